"""A model test on a day imported after training: a setpoint unchanged all
day is judged by the runs training saw it rest in, a sensor frozen for half
the day is still removed, and a test whose rows cleaning all removes says
whose marks removed them."""

import copy
import json

import numpy as np
import pytest

from quillfern_deploy import settings, tasks
from quillfern_deploy.cleaning import imports
from quillfern_deploy.errors import UserError
from quillfern_deploy.evaluation import testdata
from quillfern_deploy.examples import historian
from quillfern_deploy.models import store as model_store
from quillfern_deploy.models import trainer

from deploy_helpers import write_db

pytestmark = pytest.mark.one_interpreter

MODEL_ID = "later"


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """A store of 11 days (six live tags) with a model trained on them, then
    a later day imported: the setpoints unchanged all day, TI_FROZEN frozen
    for its first half."""
    pytest.importorskip("quillfern_evaluate")
    folder = tmp_path_factory.mktemp("later")
    store = str(folder / "plant.sqlite")  # the module keeps its models in the store
    series = historian.plant_series(6, 11, True, historian.DAYS, 1)
    day = historian.ROWS_A_DAY
    later = np.arange(series.rows, series.rows + day)
    for tag in series.setpoints:
        series.values[tag][later] = series.values[tag][series.rows - 1]
    frozen = series.values[series.frozen]
    frozen[later[: day // 2]] = frozen[later[0]]
    times = historian.time_texts(series.times)
    write_db(
        store, dict((t, list(zip(times[: series.rows], v[: series.rows].tolist()))) for t, v in series.values.items())
    )
    with settings.module_pointed_at(store=store):
        tasks.train(store, tasks.TrainOptions(MODEL_ID, settings=trainer.TrainingSettings(layers=(8,))))
        path = historian.write_wide(str(folder / "after.csv"), series, later)
        imports.import_files(store, [path], imports.ImportOptions(progress=False))
        yield store, folder, [times[i] for i in later], series


def _fetch(store, request):
    module = pytest.importorskip("quillfern_evaluate")
    with tasks.serving(store):
        return testdata.fetch(module, request)


def test_the_learned_flatline_travels_to_a_test_on_the_later_day(trained):
    store, folder, later, series = trained
    learned = model_store.load(MODEL_ID).provenance["flatline_min_s"]
    assert set(series.setpoints) <= set(learned) and series.frozen not in learned
    data = _fetch(store, tasks.study_request(MODEL_ID, None, store))
    half = len(later) // 2
    kept = set(data.times)
    # the setpoints rest all day as they rested in training: no flat stretch
    # beyond the frozen one (a few rows of the live tags are spikes)
    assert data.cleaning.removed()["dead_zone"] <= half
    assert len(kept & set(later[half:])) >= 0.8 * half
    # the frozen half day goes all the same
    assert not kept & set(later[1:half])


def test_a_users_own_setting_wins_and_an_emptied_test_says_whose_marks(trained):
    store, folder, later, series = trained
    record = tasks.study_request(MODEL_ID, None, store).record
    sp = series.setpoints[0]
    record["Clean_Settings"][sp] = {"flatline_min_s": 1500}
    path = folder / "own.json"
    path.write_text(json.dumps(record))
    request = tasks.study_request(MODEL_ID, str(path), store)
    assert request.record["Clean_Settings"][sp] == {"flatline_min_s": 1500}
    with pytest.raises(UserError) as caught:
        _fetch(store, request)
    text = str(caught.value)
    assert "cleaning kept none of the" in text and "%s (dead_zone" % sp in text and "\n" not in text
    assert "reshape" not in text


def test_a_record_trained_before_the_learned_flatlines_tests_as_before(trained):
    store, folder, later, series = trained
    raw = copy.deepcopy(model_store.load(MODEL_ID).raw)
    assert raw["provenance"].pop("flatline_min_s")
    model_store.save_model("older", model_store.TEST_VERSION, raw)
    request = tasks.study_request("older", None, store)
    assert "Clean_Settings" not in request.record
    with pytest.raises(UserError, match="cleaning kept none of the"):
        _fetch(store, request)
