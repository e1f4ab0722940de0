"""Training on a plant's historian export: flat stretches judged against each
tag's own behaviour, tag choice that keeps rows, and a model that says when
it does not generalise."""

import json

import numpy as np
import pytest

from quillfern_deploy import cli, settings
from quillfern_deploy.cleaning import rules as cleaning
from quillfern_deploy.models import trainer
from quillfern_deploy.models.record import ModelRecord
from quillfern_deploy.report import plant as plant_report

import PCA_Test
from deploy_fixtures import store  # noqa: F401 (fixture)
from deploy_helpers import write_db
from historian import deadbanded, historian_store

SPAN = ("2023-03-01 00:00:00", "2023-03-12 00:00:00")


@pytest.fixture(scope="module")
def hundred(tmp_path_factory):
    """About a hundred tags (90 deadband live tags and their neighbours) and
    what cleaning them with no settings made."""
    found = historian_store(str(tmp_path_factory.mktemp("historian") / "plant.sqlite"))
    tags = found.live + found.setpoints + found.valves + found.analyzers + [found.frozen] + found.constant
    warned = []
    spec = trainer.TrainingSpec("", found.path, tags, [SPAN], "")
    return found, trainer.ModelTrainer().clean(spec, warn=warned.append), warned, tags


def test_a_historian_export_keeps_nine_rows_of_ten_and_still_catches_the_frozen_sensor(hundred):
    found, data, warned, tags = hundred
    cleaned = data.diagnosis
    assert len(data.points) == len(tags) - 2 == 96
    assert cleaned["grid_rows"] == found.rows
    assert cleaned["kept_rows"] >= 0.9 * found.rows
    by_tag = cleaned["by_tag"]
    # the live tags' long equal runs, the setpoints' holds, the valves at
    # their limit and the analyzer's waits cost no row
    for tag in found.live + found.setpoints + found.valves + found.analyzers:
        assert by_tag[tag]["dead_zone"] == 0, (tag, by_tag[tag])
    assert by_tag[found.frozen]["dead_zone"] == found.frozen_rows
    assert cleaned["removed"]["dead_zone"] == found.frozen_rows
    # a constant column goes with one line, not row by row
    assert [e["tag"] for e in cleaned["constant"]] == found.constant
    assert not set(found.constant) & set(data.points)
    assert warned == [
        "left out SPARE: constant at 0 over the training span",
        "left out PI_IDLE: nearly constant, at 3 in 99.8 % of its samples of the training span",
    ]
    assert list(cleaned["held"]) == found.analyzers


def _minutes(n, step=5):
    return np.arange(n, dtype=np.int64) * step * 60000


RNG = np.random.RandomState(3)
WALK = 100.0 + np.cumsum(RNG.normal(0.0, 0.3, 3000))
EXPORT = deadbanded(WALK, 1.0).round(3)
# the same export with the sensor stuck for a day (288 samples) from sample 1500
EXPORT_STUCK = EXPORT.copy()
EXPORT_STUCK[1500:1788] = EXPORT_STUCK[1500]
NOISY_STUCK = WALK.round(3)
NOISY_STUCK[1000:1030] = NOISY_STUCK[1000]
# an analyzer's results within the tolerance of each other: its stillness is no rest
SMALL_MOVES = np.repeat((0.25 + np.cumsum(RNG.normal(0.0, 0.003, 600))).round(4), 5)


@pytest.mark.parametrize(
    "values, rests, stuck",
    [
        (EXPORT, True, None),
        (EXPORT_STUCK, True, (1500, 1788)),  # far beyond the tag's usual rest
        (NOISY_STUCK, False, (1000, 1030)),  # one stretch: the flatline minimum as it is
        (SMALL_MOVES, False, None),
    ],
)
def test_a_tag_rests_by_its_own_runs_and_a_freeze_far_beyond_them_is_caught(values, rests, stuck):
    raw_ms = _minutes(values.shape[0])
    base = 5 * 300000
    tolerance = cleaning.quiet_tolerance([(raw_ms, values)])
    learned = cleaning.usual_rest_ms([(raw_ms, values)], tolerance, base)
    assert (learned is not None) == rests
    if rests:
        assert learned > base
    flat = cleaning.flatlines(raw_ms, values, tolerance, base if learned is None else learned)
    if stuck is None:
        # a deadband export keeps its rows; small moves within the tolerance stay a flatline, as before
        assert flat.any() != rests
    else:
        # the freeze, with the equal samples it joins, and nothing else
        marked = np.flatnonzero(flat)
        assert flat[stuck[0] : stuck[1]].all() and marked.min() > stuck[0] - 20 and marked.max() < stuck[1] + 20


def _shifted_freezes(tmp_path):
    """Five live tags, each frozen in a third of the rows, each in another third
    or so, and three that are sound: every row has some frozen tag."""
    rng = np.random.RandomState(5)
    n = 1500
    t = rng.uniform(0, 1, n)
    values = {}
    for j in range(8):
        x = (j + 1) * t + 0.02 * rng.normal(0.0, 1.0, n) + j
        if j < 5:
            start = j * 300
            x[start : start + 450] = x[start]
        values["F%d" % j] = x.round(4)
    stamps = (np.datetime64("2023-03-01T00:00:00") + np.arange(n) * np.timedelta64(60, "s")).astype(str)
    times = [s.replace("T", " ") for s in stamps]
    path = write_db(
        str(tmp_path / "freezes.sqlite"), dict((k, list(zip(times, v.tolist()))) for k, v in values.items())
    )
    return path, sorted(values), (times[0], times[-1])


@pytest.mark.parametrize("keep_rows, gone", [(0.9, ["F0", "F1", "F2", "F3", "F4"]), (0.0, [])])
def test_tag_choice_leaves_out_the_costliest_tags_until_enough_rows_are_kept(tmp_path, keep_rows, gone):
    path, tags, span = _shifted_freezes(tmp_path)
    warned = []
    spec = trainer.TrainingSpec("", path, tags, [span], "", sampling_ms=60000)
    data = trainer.ModelTrainer(trainer.TrainingSettings(keep_rows=keep_rows)).clean(spec, warn=warned.append)
    chosen = data.diagnosis["chosen_out"]
    assert sorted(e["tag"] for e in chosen) == gone
    assert data.points == [t for t in tags if t not in gone]
    if gone:
        assert data.diagnosis["kept_rows"] >= 0.9 * 1500
        # what each gave back adds up to the rows tag choice won
        assert 0 < sum(e["gave_back"] for e in chosen) <= data.diagnosis["kept_rows"]
        assert all(w.startswith("left out F") and "(--keep-rows)" in w and "gave back" in w for w in warned)
        assert len(warned) == len(gone)
    else:
        assert data.diagnosis["kept_rows"] < 0.1 * 1500 and warned == []


def test_a_refusal_for_too_few_rows_names_the_costly_tags_and_no_demo_id(tmp_path, store, capsys):
    path, tags, span = _shifted_freezes(tmp_path)
    code = cli.main(["train", "--store", path, "--keep-rows", "0", "--interval", "60000", "--no-progress"])
    err = capsys.readouterr().err
    assert code == 2
    assert "1274" not in err and "cannot train: only" in err
    assert "most for F" in err and "--keep-rows" in err and "--clean-setting" in err
    assert "shorter --interval" not in err


@pytest.fixture(scope="module")
def regimes(tmp_path_factory):
    return historian_store(str(tmp_path_factory.mktemp("regimes") / "plant.sqlite"), live=20)


@pytest.mark.parametrize("blocks, generalises", [(1, False), (4, True)])
def test_a_model_says_when_its_held_out_rows_are_another_regime(
    regimes, tmp_path, monkeypatch, capsys, blocks, generalises
):
    import config

    monkeypatch.setattr(config, "STORE_PATH", str(tmp_path / "models.sqlite"))
    argv = ["train", "--store", regimes.path, "--model-id", "P1", "--no-progress", "--holdout-blocks", str(blocks)]
    assert cli.main(argv) == 0
    out, err = capsys.readouterr()
    # the left-out lines once, as warnings; the held tags by name
    assert out.count("left out SPARE") == 0 and err.count("left out SPARE") == 1
    assert "held tags (values kept between updates): 1, AI1 every 30 min" in out
    warned = [line for line in err.splitlines() if "does not generalise" in line]
    assert cli.main(["models", "--store", regimes.path, "--json"]) == 0
    entry = [e for e in json.loads(capsys.readouterr().out) if e["version"] == "v1"][0]
    ratio = entry["loss_held_out"] / entry["loss_fit"]
    assert entry["holdout_blocks"] == blocks
    with settings.module_pointed_at(store=regimes.path):
        record = ModelRecord.of(PCA_Test.get_model_by_ID("P1"))
    verdict = plant_report.generalisation_verdict(record)
    if generalises:
        assert ratio < trainer.GENERALISATION_FACTOR and warned == [] and verdict == []
    else:
        assert ratio > trainer.GENERALISATION_FACTOR
        assert len(warned) == 1 and "--holdout-blocks" in warned[0]
        worst = [tag for tag, _ in trainer.worst_held_out(record.convergence, record.points)]
        assert len(worst) == 3 and all(tag in warned[0] for tag in worst)
        assert verdict == ["note: " + warned[0][len("train: warning: ") :]]


@pytest.mark.parametrize(
    "n, holdout, blocks, held",
    [
        (8, 0.25, 1, [6, 7]),
        (12, 0.25, 3, [3, 7, 11]),
        (10, 0.5, 2, [3, 4, 7, 8, 9]),  # 2.5 rows for the first half: 2
        (101, 0.25, 4, None),  # 26 rows in all, as split_rows leaves
    ],
)
def test_held_out_blocks_close_each_span_and_keep_the_share(n, holdout, blocks, held):
    mask = trainer.held_out_mask(n, holdout, blocks)
    assert np.count_nonzero(mask) == n - trainer.split_rows(n, holdout)
    if held is not None:
        assert np.flatnonzero(mask).tolist() == held
