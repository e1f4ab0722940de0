"""Trainer: cleaned training data from SQLite, the fitted record, the store."""

import numpy as np
import pytest

import PCA_Test
from deploy_helpers import plant, write_db
from quillfern_deploy.models import trainer
from quillfern_deploy.service import cleaning
from deploy_fixtures import store, small_model  # noqa: F401 (fixtures)


def test_control_limit_is_the_99th_percentile_of_training_spe(small_model):
    from AANN_SF_SBSRB import scale, spe_of
    info, _ = small_model
    rng = np.random.RandomState(7)
    x = plant(3000, rng)                     # the same samples the fixture trained on
    spe = spe_of(scale(x, info["mindata"], info["maxdata"]), info["v1"], info["v2"], info["w1"], info["w2"])
    assert np.mean(spe > info["sigma"]) == pytest.approx(0.01, abs=0.001)
    assert np.allclose(info["mindata"], x.min(axis=0)) and np.allclose(info["maxdata"], x.max(axis=0))
    assert np.allclose(info["Train_X_mean"], x.mean(axis=0))
    assert np.allclose(info["Train_X_std"], x.std(axis=0))
    assert np.array(info["v1"]).shape == (4, 2) and np.array(info["v2"]).shape == (2, 4)


@pytest.mark.parametrize("shape, hidden, fault", [
    ((30, 4), 2, "training samples"),
    ((500, 1), None, "two variables"),
    ((500, 4), 4, "bottleneck"),
    ((500, 4), 0, "bottleneck"),
])
def test_fit_refuses_unusable_settings(shape, hidden, fault):
    x = np.random.RandomState(0).normal(size=shape)
    with pytest.raises(ValueError) as info:
        trainer.fit_aann(x, hidden=hidden)
    assert fault in str(info.value)


def test_fit_refuses_missing_values():
    x = np.random.RandomState(0).normal(size=(500, 3))
    x[5, 1] = np.nan
    with pytest.raises(ValueError):
        trainer.fit_aann(x, hidden=1)


def minute_series(tag, values, start="2021-03-01 00:00:00"):
    base = np.datetime64(start.replace(" ", "T"), "s")
    stamps = [str(base + np.timedelta64(60 * i, "s")).replace("T", " ") for i in range(len(values))]
    return {tag: list(zip(stamps, values))}


def test_train_and_store_uses_cleaned_samples(tmp_path, store):
    rng = np.random.RandomState(1)
    x = plant(1200, rng)
    load = np.where(np.arange(1200) % 100 < 10, 5.0, 50.0)      # 10 % of rows below the condition
    series = {}
    for j, tag in enumerate(["P0", "P1", "P2", "P3"]):
        series.update(minute_series(tag, x[:, j]))
    series.update(minute_series("LOAD", load))
    db = write_db(str(tmp_path / "plant.sqlite"), series)
    periods = [("2021-03-01 00:00:00", "2021-03-01 19:59:00")]

    data = trainer.load_training_data(db, ["P0", "P1", "P2", "P3"], periods, "[LOAD]>20", sampling_ms=60000)
    assert data.shape == (1080, 4)
    assert np.allclose(data, x[load > 20])

    record, n = trainer.train_and_store("7", db, ["P0", "P1", "P2", "P3"], periods, "[LOAD]>20",
                                        version="v3", sampling_ms=60000, hidden=2)
    assert n == 1080
    assert PCA_Test.get_model_by_ID("7") == PCA_Test.get_model_by_id_and_version("7", "v3")
    stored = PCA_Test.get_model_by_ID("7")
    assert [p["name"] for p in stored["pointInfo"]] == ["P0", "P1", "P2", "P3"]
    assert [p["lock"] for p in stored["pointInfo"]] == [0, 0, 0, 0]
    assert stored["trainTime"] == [{"st": periods[0][0], "et": periods[0][1]}]
    assert stored["para"]["Model_info"]["sigma"] == record["para"]["Model_info"]["sigma"]


def test_training_on_unknown_tags_fails(tmp_path):
    db = write_db(str(tmp_path / "p.sqlite"), minute_series("P0", [1.0, 2.0]))
    with pytest.raises(cleaning.UnknownTag):
        trainer.load_training_data(db, ["P0", "NOPE"], [("2021-03-01 00:00:00", "2021-03-01 01:00:00")], "")


@pytest.mark.parametrize("change, fault", [
    (["--interval", "0"], "sampling interval must be between 1 and"),
    (["--interval", "-5"], "sampling interval must be between 1 and"),
    (["--points", "P0,NOPE,P1"], "unknown tag: NOPE"),
    (["--condition", "[P0]>>1"], "is not a filter expression"),
    (["--condition", "__import__('os')"], "is not a filter expression"),
    (["--hidden", "0"], "bottleneck must have between 1 and 3 neurons, got 0"),
    (["--hidden", "4"], "bottleneck must have between 1 and 3 neurons, got 4"),
])
def test_train_settings_it_cannot_use_are_one_line_errors(tmp_path, store, capsys, change, fault):
    from quillfern_deploy import cli
    series = {}
    for tag in ["P0", "P1", "P2", "P3"]:
        series.update(minute_series(tag, list(np.random.RandomState(0).normal(size=600))))
    db = write_db(str(tmp_path / "plant.sqlite"), series)
    argv = ["train", "--store", db, "--points", "P0,P1,P2,P3", "--period",
            "2021-03-01 00:00:00,2021-03-01 09:59:00", "--condition", "[P0]>-100",
            "--interval", "60000", "--hidden", "2"] + change
    assert cli.main(argv) == 2
    out, err = capsys.readouterr()
    assert err.count("\n") == 1 and fault in err and "Traceback" not in err, err
    assert PCA_Test.list_models() == []
