"""Cleaning per tag: settings of one tag's own, the rows each tag's marks
hit, and a training run that leaves a frozen tag out instead of losing
every row to it."""

import json

import numpy as np
import pytest

from quillfern_deploy import settings
import requests

import PCA_Test
from deploy_helpers import plant, write_db
from quillfern_deploy import cli
from quillfern_deploy.cleaning import rules as cleaning, samples, settings as clean_settings
from quillfern_deploy.models import diagnosis
from quillfern_deploy.service import app as service
from deploy_fixtures import store  # noqa: F401 (fixture)

DAY = "2021-02-01 "


def stamps(count, step_s=60):
    base = np.datetime64("2021-02-01T00:00:00", "s")
    return [str(base + np.timedelta64(step_s * i, "s")).replace("T", " ") for i in range(count)]


def series(**values):
    return dict((tag, list(zip(stamps(len(v)), v))) for tag, v in values.items())


def ask(items, end="00:19:00", interval=60000, dcount=6):
    entries = [{"ItemName": t, "ClearDeadZone": "true"} for t in items]
    periods = [{"StartingTime": DAY + "00:00:00", "TerminalTime": DAY + end}]
    return "?ItemsInfo=%s&SamplingTimePeriods=%s&Constraint=1==1&SamplingPeriod=%d&DCount=%d" % (
        entries,
        periods,
        interval,
        dcount,
    )


# a ramp up to 00:15, NULL at 00:03 .. 00:05 and a spike at 00:12
RAMP = 0.5 * np.arange(16)
X = RAMP.copy()
X[[3, 4, 5]] = np.nan
X[12] += 50.0
# the same ramp frozen at 00:02 .. 00:08 (six minutes, the minimum five)
Y = RAMP.copy()
Y[2:9] = Y[2]


def test_each_tags_marks_are_counted_and_the_diagnosis_reads_them(tmp_path):
    db = write_db(str(tmp_path / "s.sqlite"), series(X=X, Y=Y))
    conn = samples.open_readonly(db)
    try:
        request = cleaning.parse_request(ask(["X", "Y"])[1:])
        settings = clean_settings.DEFAULT_SETTINGS._replace(max_hold_s=120.0)
        reply = cleaning.clean(request, lambda t, a, b: samples.read_series(conn, t, a, b), settings, tag_settings={})
    finally:
        conn.close()
    # rows 2 .. 8 frozen on Y, 3 .. 5 missing on X: the missing ones count there first;
    # both silent after 00:17, two minutes past their last sample
    counts = {"missing": 3, "max_hold": 2, "dead_zone": 4, "spike": 1, "constraint": 0}
    assert dict(reply["RemovedSamNum"]) == counts
    assert reply["AfterCleanSamNum"] == 10 and reply["EmptySamNum"] == 2
    # the rows without any value are no tag's to give back
    assert reply["RemovedByTag"] == {
        "X": {"missing": 3, "max_hold": 0, "dead_zone": 0, "spike": 1, "any": 4},
        "Y": {"missing": 0, "max_hold": 0, "dead_zone": 7, "spike": 0, "any": 7},
    }
    # Y costs 7 of the 18 rows with data: above a share of 0.36 (of all 20 rows it would not be)
    assert list(diagnosis.left_out(reply, ["X", "Y"], 0.36)) == ["Y"]
    found = diagnosis.make(reply, reply, {}, 0.5)
    assert [tag for tag, _ in diagnosis.worst(found)] == ["Y", "X"]
    lines = diagnosis.describe(found)
    assert (
        lines[0] == "cleaning: 10 of 20 grid rows kept; removed per rule: missing 3, max_hold 2, dead_zone 4, spike 1"
    )
    assert lines[1].startswith("  2 rows without any value")
    assert lines[-1].split()[:4] == ["X", "4", "rows", "(22"] and lines[-1].endswith("missing 3, spike 1")


@pytest.fixture
def frozen_twins(tmp_path):
    """Two tags frozen alike from 00:40 to 01:20, flickering by 0.001, and the
    settings file that gives one of them a tolerance below its flicker."""
    noisy = 50.0 + np.cumsum(np.random.RandomState(4).normal(0.0, 0.3, 120)).round(3)
    noisy[40:81] = 61.234 + 0.001 * (np.arange(41) % 2)
    db = write_db(str(tmp_path / "twins.sqlite"), series(LOOSE=noisy, TIGHT=noisy))
    path = tmp_path / "tags.json"
    path.write_text(json.dumps({"TIGHT": {"flatline_tolerance": 0.0005}, "ELSEWHERE": {"spike_k": 0}}))
    return db, str(path)


def test_a_settings_file_changes_its_tags_only(frozen_twins, monkeypatch):
    db, path = frozen_twins
    monkeypatch.setenv(clean_settings.TAG_SETTINGS_ENV, path)
    # a threaded service reads the variable here, a child process got it at its start
    with service.RunningService(db, workers=1) as svc:
        reply = requests.get(svc.base_url + ask(["LOOSE", "TIGHT"], end="01:59:00", interval=300000), timeout=10)
    assert reply.status_code == 200, reply.text
    marks = reply.json()["RemovedByTag"]
    assert marks["LOOSE"]["dead_zone"] == 9 and marks["TIGHT"]["dead_zone"] == 0


@pytest.mark.parametrize(
    "layers, fields",
    [
        # a later layer wins field by field
        ([{"A": {"spike_k": 0.0}}, {"A": {"flatline_tolerance": 0.5}}], {"spike_k": 0.0, "flatline_tolerance": 0.5}),
        ([{"A": {"spike_k": 0.0}}, {"A": {"spike_k": 3.0}}], {"spike_k": 3.0}),
    ],
)
def test_per_tag_layers_merge(layers, fields):
    merged = clean_settings.merge_tag_settings(layers)
    assert dict(merged["A"]) == fields
    assert clean_settings.settings_for(clean_settings.DEFAULT_SETTINGS, merged["A"]).max_hold_s == 900.0


@pytest.mark.parametrize(
    "content, fragments",
    [
        ('{"T1": {"spike_k": -1}}', ["tags.json", "tag T1", "spike_k must be a number of at least 0"]),
        ('{"T1": {"spike_window": 4}}', ["tag T1", "spike_window must be an odd whole number"]),
        ('{"T1": {"spik_k": 0}}', ["tag T1", "no setting 'spik_k'"]),
        ('{"T1": {"interpolation": "cubic"}}', ["tag T1", "interpolation must be one of hold, linear"]),
        ('{"T1": {"max_hold_s": true}}', ["tag T1", "max_hold_s must be a number"]),
        ('{"T1": 5}', ["tag T1 must be an object of settings"]),
        ('["T1"]', ["tags.json", "must hold an object of tags"]),
        ("{'T1': {}}", ["tags.json", "is not JSON"]),
        (None, ["cannot read cleaning settings file", "tags.json"]),
    ],
)
def test_serve_refuses_a_bad_settings_file_in_one_line(tmp_path, monkeypatch, capsys, content, fragments):
    path = tmp_path / "tags.json"
    if content is not None:
        path.write_text(content)
    monkeypatch.setenv(clean_settings.TAG_SETTINGS_ENV, str(path))
    assert cli.main(["serve", "--store", str(tmp_path / "s.sqlite"), "--port", "0"]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "Traceback" not in err, err
    for fragment in fragments:
        assert fragment in err, err


def frozen_plant(tmp_path):
    """Four tags of one plant and a fifth that is frozen in 80 % of the rows."""
    rng = np.random.RandomState(1)
    x = plant(1200, rng)
    stuck = np.where(np.arange(1200) < 960, 7.0, rng.normal(7.0, 1.0, 1200))
    values = dict(("P%d" % j, x[:, j]) for j in range(4))
    values["STUCK"] = stuck
    return write_db(str(tmp_path / "plant.sqlite"), series(**values)), x


def train_argv(db, points, *more):
    return [
        "train",
        "--store",
        db,
        "--model-id",
        "9",
        "--points",
        points,
        "--period",
        DAY + "00:00:00," + DAY + "19:59:00",
        "--interval",
        "60000",
        "--hidden",
        "1",
    ] + list(more)


def test_train_leaves_a_frozen_tag_out_and_keeps_the_good_rows(tmp_path, store, capsys):
    db, x = frozen_plant(tmp_path)
    assert cli.main(train_argv(db, "P0,STUCK,P1,P2,P3")) == 0
    out, err = capsys.readouterr()
    # its first live samples are spikes to the Hampel rule (the window's spread is 0)
    # (the other warning line: 300 held-out rows leave few beyond a 99 % limit)
    left_out = [line for line in err.splitlines() if "left out" in line]
    assert left_out == ["train: warning: left out STUCK: frozen in 80 %, spikes in 0.2 % of the training rows"]
    assert "cleaning: 1200 of 1200 grid rows kept (237 with every tag)" in out
    with settings.module_pointed_at(store=db):
        stored = PCA_Test.get_model_by_ID("9")
    assert [p["name"] for p in stored["pointInfo"]] == ["P0", "P1", "P2", "P3"]
    found = stored["provenance"]["cleaning"]
    assert (found["grid_rows"], found["kept_rows"], found["kept_with_every_tag"]) == (1200, 1200, 237)
    assert [e["tag"] for e in found["left_out"]] == ["STUCK"]
    assert found["left_out"][0]["counts"]["dead_zone"] == 960
    assert stored["provenance"]["rows"] == 1200
    assert np.allclose(stored["para"]["Model_info"]["mindata"], x[:900].min(axis=0))


@pytest.mark.parametrize(
    "more, code, said",
    [
        # a share above the tag's loss keeps it, and with it too few rows survive
        (["--max-tag-loss", "0.9"], 2, "cleaning: 237 of 1200 grid rows kept;"),
        # a setting of its own: only a day without a move would be frozen
        (["--clean-setting", "STUCK:flatline_min_s=86400"], 0, "cleaning: 1197 of 1200 grid rows kept;"),
    ],
)
def test_train_keeps_the_tag_when_told(tmp_path, store, capsys, more, code, said):
    db, _ = frozen_plant(tmp_path)
    assert cli.main(train_argv(db, "P0,STUCK,P1,P2,P3", *more)) == code
    out, err = capsys.readouterr()
    assert "left out" not in err and said in out
    if code:
        assert "only 237 training samples for 5 variables" in err


def test_train_with_fewer_than_two_usable_tags_says_which(tmp_path, store, capsys):
    db, _ = frozen_plant(tmp_path)
    assert cli.main(train_argv(db, "P0,STUCK")) == 2
    out, err = capsys.readouterr()
    assert err.count("\n") == 2, err  # the warning, then the error
    assert "only 1 of the 2 points left after cleaning" in err and "STUCK: frozen in 80 %" in err
    assert PCA_Test.list_models() == []


@pytest.mark.parametrize(
    "more, fault",
    [
        (["--clean-setting", "P0:spike_k=-2"], "--clean-setting P0:spike_k=-2: tag P0: spike_k must be"),
        (["--clean-setting", "P0spike_k=1"], "--clean-setting needs TAG:FIELD=VALUE"),
        (["--clean-setting", "P0:spikes=1"], "no setting 'spikes'"),
        (["--clean-settings", "nope.json"], "cannot read cleaning settings file nope.json (--clean-settings)"),
        (["--max-tag-loss", "1.5"], "invalid share '1.5'"),
    ],
)
def test_bad_per_tag_settings_of_train_are_one_line_before_any_read(tmp_path, store, capsys, monkeypatch, more, fault):
    monkeypatch.chdir(tmp_path)
    # no store at all: a fault found after a read would be its absence
    try:
        code = cli.main(train_argv(str(tmp_path / "absent.sqlite"), "P0,P1,P2", *more))
    except SystemExit as exc:  # argparse's own refusal
        code = exc.code
    assert code == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and fault in err and "Traceback" not in err, err


def test_a_setting_for_a_tag_training_does_not_read_is_refused(tmp_path, store, capsys):
    db, _ = frozen_plant(tmp_path)
    assert cli.main(train_argv(db, "P0,P1,P2", "--clean-setting", "P9:spike_k=1")) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "names a tag that is neither a point nor in the condition" in err, err
