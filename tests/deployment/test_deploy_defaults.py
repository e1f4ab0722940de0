"""Settings a user leaves out, taken from the store's own data: what ``train``
uses on a plant's import and on the demo store, and the request a study of
a non-demo model makes for itself."""

import numpy as np
import pytest

import PCA_Test
from deploy_fixtures import demo_db, demo_model, store  # noqa: F401
from deploy_helpers import plant, run_cli_here, write_db
from quillfern_deploy import demo_data
from quillfern_deploy.errors import UserError
from quillfern_deploy.evaluation import default_request
from quillfern_deploy.models import trainer, training_defaults


def series(tag, values, step_s, start="2021-03-01 00:00:00"):
    base = np.datetime64(start.replace(" ", "T"), "s")
    return {tag: [(str(base + np.timedelta64(step_s * i, "s")).replace("T", " "), v) for i, v in enumerate(values)]}


@pytest.fixture
def plant_db(tmp_path):
    """Four tags at 3-minute steps; P3 starts an hour late and ends an hour early."""
    x = plant(900, np.random.RandomState(3))
    data = {}
    for j, tag in enumerate(["P1", "P0", "P2"]):
        data.update(series(tag, x[:, j], 180))
    data.update(series("P3", x[20:880, 3], 180, start="2021-03-01 01:00:00"))
    return write_db(str(tmp_path / "plant.sqlite"), data)


def test_a_plants_store_gives_all_tags_their_common_span_and_median_interval(plant_db):
    chosen = training_defaults.resolve(plant_db)
    assert chosen.points == ["P0", "P1", "P2", "P3"]
    assert chosen.periods == [("2021-03-01 01:00:00", "2021-03-02 19:57:00")]
    assert (chosen.condition, chosen.interval_ms, chosen.demo) == ("", 180000, False)
    assert len(chosen.notes) == 4


def test_named_settings_are_kept_and_only_the_rest_filled_in(plant_db):
    chosen = training_defaults.resolve(plant_db, points=["P2", "P0"], condition="[P0]>0")
    assert chosen.points == ["P2", "P0"]
    assert chosen.periods == [("2021-03-01 00:00:00", "2021-03-02 20:57:00")]
    assert chosen.condition == "[P0]>0"
    assert [n.split(":")[0] for n in chosen.notes] == ["period", "interval"]


def test_the_median_interval_is_the_median_over_tags(tmp_path):
    data = {}
    for tag, step in [("FAST", 60), ("MID", 300), ("SLOW", 900)]:
        data.update(series(tag, list(np.arange(50.0)), step))
    db = write_db(str(tmp_path / "p.sqlite"), data)
    assert training_defaults.resolve(db).interval_ms == 300000


def test_the_demo_store_keeps_the_demo_settings(demo_db):
    chosen = training_defaults.resolve(demo_db)
    assert chosen.points == list(demo_data.TAGS)
    assert chosen.periods == [tuple(p) for p in demo_data.TRAIN_PERIODS]
    assert (chosen.condition, chosen.interval_ms, chosen.demo, chosen.notes) == (
        training_defaults.DEMO_CONDITION,
        300000,
        True,
        [],
    )


@pytest.mark.parametrize(
    "data, fault",
    [
        ({}, "holds no samples"),
        (
            dict(
                list(series("A", [1.0, 2.0, 3.0], 60).items())
                + list(series("B", [1.0, 2.0], 60, "2022-01-01 00:00:00").items())
            ),
            "share no time span: B starts at 2022-01-01 00:00:00, after A ends at 2021-03-01 00:02:00",
        ),
    ],
)
def test_stores_the_defaults_cannot_come_from_are_one_line(tmp_path, data, fault):
    db = write_db(str(tmp_path / "p.sqlite"), data)
    with pytest.raises(UserError, match=fault.replace("(", r"\(")):
        training_defaults.resolve(db)


def test_a_store_that_does_not_exist_says_how_to_fill_one(tmp_path):
    with pytest.raises(UserError, match="import command"):
        training_defaults.resolve(str(tmp_path / "none.sqlite"))


def test_train_without_arguments_on_a_plants_store(plant_db, store, tmp_path, monkeypatch, capsys):
    code, out, err = run_cli_here(["train", "--store", plant_db, "--model-id", "P"], tmp_path, monkeypatch, capsys)
    assert code == 0, err
    assert "train: points: all 4 tags of the store" in out
    assert "interval: 180000 ms" in out
    record = PCA_Test.get_model_by_ID("P", path=plant_db)
    assert [p["name"] for p in record["pointInfo"]] == ["P0", "P1", "P2", "P3"]
    assert record["trainTime"] == [{"st": "2021-03-01 01:00:00", "et": "2021-03-02 19:57:00"}]
    assert len(record["para"]["Model_info"]["layers"]) == 5  # the Kramer default, not the demo's one layer


def train_in(plant_db, model_id, points, until, condition=""):
    """A small model of ``points`` trained from the first sample to ``until``, stored in ``plant_db``."""
    spec = trainer.TrainingSpec(
        model_id,
        plant_db,
        points,
        [("2021-03-01 00:00:00", until)],
        condition,
        sampling_ms=180000,
        models_path=plant_db,
    )
    trainer.ModelTrainer(trainer.TrainingSettings(hidden=1)).train_and_store(spec)


@pytest.fixture
def plant_model(plant_db, monkeypatch):
    """Model P of P0..P2, trained on the first day; the samples after it are its test data."""
    import config

    monkeypatch.setattr(config, "STORE_PATH", plant_db)
    train_in(plant_db, "P", ["P0", "P1", "P2"], "2021-03-01 23:57:00")
    return "P"


def test_a_studys_own_request_for_a_plant_model(plant_db, plant_model):
    request = default_request.for_model(plant_model, plant_db)
    record = request.record
    assert record["Test_Data"]["points"] == "P0,P1,P2"
    assert record["Test_Data"]["time"] == "2021-03-02 00:00:00,2021-03-02 20:57:00"
    assert record["Test_Data"]["interval"] == 180000
    assert (record["dead"], record["limit"], record["condition"]) == ("1,1,1", "0,0,0", "1==1")
    faulted = [[i for i, b in enumerate(a["low_f"].split(",")) if b != "0"] for a in record["assess"]]
    assert faulted == [[0], [1], [2]]


def test_a_model_trained_under_a_condition_is_tested_under_it(plant_db, monkeypatch, capsys):
    import config
    from quillfern_deploy import cli

    monkeypatch.setattr(config, "STORE_PATH", plant_db)
    train_in(plant_db, "C", ["P0", "P1"], "2021-03-01 23:57:00", condition="[P0]>-100")
    assert default_request.for_model("C", plant_db).record["condition"] == "[P0]>-100"
    assert cli.main(["models", "--store", plant_db]) == 0
    assert "; condition [P0]>-100\n" in capsys.readouterr().out


def test_a_model_trained_on_everything_is_tested_on_its_training_periods(plant_db, monkeypatch):
    import config

    monkeypatch.setattr(config, "STORE_PATH", plant_db)
    train_in(plant_db, "Q", ["P0", "P1"], "2021-03-02 20:57:00")
    assert "time" not in default_request.for_model("Q", plant_db).record["Test_Data"]


def test_the_demo_model_keeps_the_example_request(demo_db, demo_model, monkeypatch):
    import config

    monkeypatch.setattr(config, "STORE_PATH", demo_db)
    request = default_request.for_model("1274", demo_db)
    assert request.record["Test_Data"]["time"].startswith("2020-08-30 19:03:10")


def test_scenarios_without_a_file_fault_the_models_own_points(plant_db, plant_model, tmp_path, monkeypatch, capsys):
    pytest.importorskip("quillfern_evaluate")
    code, out, err = run_cli_here(
        ["scenarios", plant_model, "--store", plant_db, "--serve", "--out", "", "--no-progress"],
        tmp_path,
        monkeypatch,
        capsys,
    )
    assert code == 0, err
    for point in ["P0", "P1", "P2"]:
        assert "bias step on %s" % point in out
    assert "summary: 3 scenarios" in out
