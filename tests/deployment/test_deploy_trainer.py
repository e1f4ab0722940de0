"""Trainer: cleaned training data from SQLite, the fitted record, the store."""

import numpy as np
import pytest

import PCA_Test
from deploy_helpers import plant, write_db
from quillfern_deploy.models import trainer
from quillfern_deploy.cleaning import rules as cleaning
from deploy_fixtures import store, small_model  # noqa: F401 (fixtures)


def test_control_limit_is_the_99th_percentile_of_held_out_spe_only():
    from AANN_SF_SBSRB import scale, spe_of

    rng = np.random.RandomState(7)
    # the held-out tail is noisier than the fitting rows: a limit taken from
    # the fitted rows would sit far below the tail's 99th percentile
    x = np.vstack([plant(900, rng, noise=0.01), plant(300, rng, noise=0.03)])
    info = trainer.fit_aann(x, hidden=1, seed=0, restarts=1)
    fit_x, held_x = x[:900], x[900:]
    net = (info["v1"], info["v2"], info["w1"], info["w2"])
    held = spe_of(scale(held_x, info["mindata"], info["maxdata"]), *net)
    fitted = spe_of(scale(fit_x, info["mindata"], info["maxdata"]), *net)
    assert info["sigma"] == pytest.approx(np.percentile(held, 99.0), rel=1e-12)
    assert info["sigma"] > 2 * np.percentile(fitted, 99.0)
    assert np.allclose(info["mindata"], fit_x.min(axis=0)) and np.allclose(info["maxdata"], fit_x.max(axis=0))
    assert np.allclose(info["Train_X_mean"], fit_x.mean(axis=0))
    assert np.allclose(info["Train_X_std"], fit_x.std(axis=0))
    limit = info["limit"]
    assert limit["method"] == "percentile" and limit["level"] == 0.99 and limit["rows"] == 300
    assert limit["band"][0] <= info["sigma"] <= limit["band"][1]
    conv = info["convergence"]
    assert (conv["fit_rows"], conv["holdout_rows"]) == (900, 300)
    assert conv["iterations"] >= 1 and conv["final_loss"] > 0 and conv["validation_loss"] > 0


def test_default_network_is_a_kramer_network_sized_from_the_sensor_count():
    rng = np.random.RandomState(3)
    x = np.column_stack([plant(600, rng), plant(600, rng)[:, :2]])  # six sensors
    info = trainer.fit_aann(x, seed=0, restarts=1, max_iter=50)
    assert info["layers"] == [6, 12, 2, 12, 6]
    assert np.array(info["v1"]).shape == (3, 12, 12) and np.array(info["w1"]).shape == (3, 12)
    assert np.array(info["v2"]).shape == (12, 6) and np.array(info["w2"]).shape == (6,)
    info = trainer.fit_aann(x, hidden=3, mapping=8, seed=0, restarts=1, max_iter=50)
    assert info["layers"] == [6, 8, 3, 8, 6]
    info = trainer.fit_aann(x, layers=(2,), seed=0, restarts=1, max_iter=50)
    assert info["layers"] == [6, 2, 6] and np.array(info["v1"]).shape == (6, 2)


@pytest.mark.parametrize("method", ["percentile", "kde"])
def test_limit_methods_and_their_band(method):
    from quillfern_deploy.models import limits

    spe = np.random.RandomState(0).chisquare(3, size=2000) * 1e-3
    limit = limits.control_limit(spe, method=method, level=0.95)
    exact = 7.814727903251178e-3  # chi-square(3) 95 % quantile, scaled
    assert limit.value == pytest.approx(exact, rel=0.08)
    assert limit.band[0] < limit.value < limit.band[1]
    assert limit.method == method and limit.level == 0.95 and limit.rows == 2000


@pytest.mark.parametrize(
    "rows, level, tail",
    [
        (125, 0.99, 2),  # a 99 % limit from 125 rows: about the second-largest value
        (10, 0.9, 1),
        (91, 0.9, 9),  # the limit on a row: that row is not beyond it
        (101, 0.9, 10),
        (901, 0.99, 9),
        (1000, 0.99, 10),
    ],
)
def test_limit_counts_the_held_out_rows_beyond_it_and_warns_below_ten(rows, level, tail):
    from quillfern_deploy.models import limits

    spe = np.random.RandomState(rows).permutation(np.arange(1.0, rows + 1.0))  # time order does not matter
    limit = limits.control_limit(spe, level=level)
    assert limit.tail == tail == np.count_nonzero(spe > limit.value)
    entry = limits.as_record(limit)
    assert entry["tail_rows"] == tail
    warning = limits.record_warning(entry)
    if tail >= limits.STEADY_TAIL:
        assert warning is None
    else:
        rows_word = "row" if tail == 1 else "rows"
        assert warning.startswith(
            "control limit at level %g rests on %d held-out %s beyond it;" % (level, tail, rows_word)
        )
        assert "--holdout" in warning and "--period" in warning and "\n" not in warning
        assert "about %d held-out rows put 10 beyond it" % round(10 / (1 - level)) in warning


def test_a_limit_recorded_without_its_tail_count_still_reads():
    from quillfern_deploy.models import limits

    entry = limits.as_record(limits.control_limit(np.arange(1.0, 126.0)))
    del entry["tail_rows"]
    assert limits.record_warning(entry) is None and limits.record_warning(None) is None
    record = {"para": {"Model_info": {"sigma": entry["value"], "w1": [0.0], "limit": entry}}}
    assert "on 125 held-out rows, 95% band" in trainer.describe_training("7", "v1", record, 500)


@pytest.mark.parametrize(
    "settings, fault",
    [
        ({"method": "mean"}, "method"),
        ({"level": 1.0}, "level"),
        ({"level": 0.99, "size": 50}, "held-out rows"),
    ],
)
def test_limit_refuses_unusable_settings(settings, fault):
    from quillfern_deploy.models import limits

    size = settings.pop("size", 500)
    with pytest.raises(ValueError) as info:
        limits.control_limit(np.ones(size), **settings)
    assert fault in str(info.value)


@pytest.mark.parametrize(
    "shape, hidden, fault",
    [
        ((30, 4), 2, "training samples"),
        ((300, 4), 2, "training samples"),  # too few rows held out for a 99 % limit
        ((500, 1), None, "two variables"),
        ((500, 4), 4, "bottleneck"),
        ((500, 4), 0, "bottleneck"),
    ],
)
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
    load = np.where(np.arange(1200) % 100 < 10, 5.0, 50.0)  # 10 % of rows below the condition
    series = {}
    for j, tag in enumerate(["P0", "P1", "P2", "P3"]):
        series.update(minute_series(tag, x[:, j]))
    series.update(minute_series("LOAD", load))
    db = write_db(str(tmp_path / "plant.sqlite"), series)
    periods = [("2021-03-01 00:00:00", "2021-03-01 19:59:00")]

    data = trainer.load_training_data(db, ["P0", "P1", "P2", "P3"], periods, "[LOAD]>20", sampling_ms=60000)
    assert data.shape == (1080, 4)
    assert np.allclose(data, x[load > 20])

    record, n = trainer.train_and_store(
        "7", db, ["P0", "P1", "P2", "P3"], periods, "[LOAD]>20", version="v3", sampling_ms=60000, hidden=2
    )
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


def four_tag_store(tmp_path, rows=600):
    rng = np.random.RandomState(0)
    x = plant(rows, rng)
    series = {}
    for j, tag in enumerate(["P0", "P1", "P2", "P3"]):
        series.update(minute_series(tag, list(x[:, j])))
    return write_db(str(tmp_path / "plant.sqlite"), series)


def train_argv(db):
    return [
        "train",
        "--store",
        db,
        "--points",
        "P0,P1,P2,P3",
        "--period",
        "2021-03-01 00:00:00,2021-03-01 09:59:00",
        "--condition",
        "[P0]>-100",
        "--interval",
        "60000",
        "--hidden",
        "2",
    ]


@pytest.mark.parametrize(
    "change, tail, warned",
    [
        ([], 2, True),  # 150 held-out rows under a 99 % limit
        (["--holdout", "0.5"], 3, True),  # more rows held out, still too few beyond it
        (["--limit-level", "0.9"], 15, False),
    ],
)
def test_train_warns_of_a_limit_on_few_held_out_rows(tmp_path, store, capsys, change, tail, warned):
    from quillfern_deploy import cli

    assert cli.main(train_argv(four_tag_store(tmp_path)) + change) == 0
    out, err = capsys.readouterr()
    limit = PCA_Test.get_model_by_ID("1274")["para"]["Model_info"]["limit"]
    assert limit["tail_rows"] == tail
    assert "(%d beyond it)" % tail in out
    warning = "train: warning: control limit at level %g rests on %d held-out rows beyond it;" % (limit["level"], tail)
    assert (warning in err) == warned and err.count("control limit at level") == warned, err


@pytest.mark.parametrize(
    "change, fault",
    [
        (["--interval", "0"], "sampling interval must be between 1 and"),
        (["--interval", "-5"], "sampling interval must be between 1 and"),
        (["--points", "P0,NOPE,P1"], "unknown tag: NOPE"),
        (["--condition", "[P0]>>1"], "is not a filter expression"),
        (["--condition", "__import__('os')"], "is not a filter expression"),
        (["--hidden", "0"], "bottleneck must have between 1 and 3 neurons, got 0"),
        (["--hidden", "4"], "bottleneck must have between 1 and 3 neurons, got 4"),
        (["--holdout", "0.9"], "invalid share '0.9': give a number from 0.05 to 0.5"),
        (["--holdout", "half"], "invalid share 'half'"),
    ],
)
def test_train_settings_it_cannot_use_are_one_line_errors(tmp_path, store, capsys, change, fault):
    from quillfern_deploy import cli

    argv = train_argv(four_tag_store(tmp_path)) + change
    try:
        code = cli.main(argv)
    except SystemExit as exc:  # argparse's own refusal
        code = exc.code
    assert code == 2
    out, err = capsys.readouterr()
    assert err.count("\n") == 1 and fault in err and "Traceback" not in err, err
    assert PCA_Test.list_models() == []
