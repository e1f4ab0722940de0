"""Recorded data scored with a stored model and its PCA baseline, and the
store's models as JSON.

The stand-in model makes every SPE a sum of squares: its network has zero
weights and biases, so its estimate of every scaled sample is 0, and the
scaling is the identity (training range 0 .. 1); AANN SPE = A^2 + B^2.  Its
PCA baseline keeps the one component along A, so PCA SPE = B^2.
"""

import json

import numpy as np
import pandas as pd
import pytest

import browser_check
import PCA_Test
from quillfern_deploy import cli, demo_data, timestamps
from quillfern_deploy.cleaning import samples
from quillfern_deploy.errors import UserError
from quillfern_deploy.evaluation import replay
from quillfern_deploy.models import trainer
from quillfern_deploy.report import html
from deploy_helpers import run_cli_here
from deploy_fixtures import store, demo_db, demo_model  # noqa: F401 (fixtures)

AANN_LIMIT = 1.0
PCA_LIMIT = 0.5
START = "2021-01-01 01:00:00"

# rows 0-5 normal, 6-11 faulty, 10 minutes apart
A = [0, 2, 0, 0, 2, 0, 0, 0, 2, 2, 2, 2]
B = [0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0]
FAULTY = [False] * 6 + [True] * 6
# AANN SPE 0 4 0 0 4 0 | 0 1 4 5 5 4: row 7 sits on the limit and does not alarm
# PCA SPE  0 0 0 0 0 0 | 0 1 0 1 1 0


def stand_in_record(baseline=True):
    info = {
        "v1": [[0.0], [0.0]],
        "v2": [[0.0, 0.0]],
        "w1": [0.0],
        "w2": [0.0, 0.0],
        "sigma": AANN_LIMIT,
        "mindata": [0.0, 0.0],
        "maxdata": [1.0, 1.0],
        "Train_X_mean": [0.0, 0.0],
        "Train_X_std": [1.0, 1.0],
    }
    record = trainer.build_record(["A", "B"], [("2020-01-01 00:00:00", "2020-02-01 00:00:00")], info)
    if baseline:
        record["para"]["Baseline_info"] = {
            "method": "pca",
            "components": 1,
            "mean": [0.0, 0.0],
            "loadings": [[1.0], [0.0]],
            "sigma": PCA_LIMIT,
            "mindata": [0.0, 0.0],
            "maxdata": [1.0, 1.0],
        }
    return record


def frame(a=A, b=B, **extra):
    index = pd.date_range("2021-01-01 00:00:00", periods=len(a), freq="10min")
    columns = {"A": np.array(a, dtype=float), "B": np.array(b, dtype=float)}
    columns.update(extra)
    return pd.DataFrame(columns, index=index)


def scored(data, **how):
    return replay.score(data, stand_in_record(), "plant.csv", persistence=(2, 3), **how).to_dict()


# hand-computed from the rows above
EXPECTED_AANN = {
    "alarms": 6,
    "fdr": 4 / 6.0,
    "far": 2 / 6.0,
    "first_alarm": 2,
    "first_alarm_minutes": 20.0,
    # 2 of 3: rows 7-9 hold the first two alarms in a window of three
    "first_persistent_alarm": 3,
    "first_persistent_alarm_minutes": 30.0,
    # onsets at rows 1 and 4 in one hour of normal rows
    "false_alarms_per_day": 48.0,
    "persistent_false_alarms_per_day": 0.0,
}
EXPECTED_PCA = {
    "alarms": 3,
    "fdr": 0.5,
    "far": 0.0,
    "first_alarm": 1,
    "first_alarm_minutes": 10.0,
    "first_persistent_alarm": 3,
    "first_persistent_alarm_minutes": 30.0,
    "false_alarms_per_day": 0.0,
    "persistent_false_alarms_per_day": 0.0,
}


def assert_scores(found, expected):
    for key, value in expected.items():
        assert found[key] == pytest.approx(value), key


@pytest.mark.parametrize(
    "how",
    [
        {"labels": FAULTY},
        {"fault_start": START},
        {"fault_start": "2021-01-01 00:55:00"},  # between rows: the first row at or after it
        {"fault_start": pd.Timestamp(START)},
        {"label_column": "faulty"},
        {"label_column": "text"},
    ],
    ids=["labels", "start", "start-between-rows", "start-timestamp", "label-column", "label-text"],
)
def test_rates_delays_and_false_alarms_by_hand(how):
    data = frame(faulty=np.array(FAULTY, dtype=float), text=["True" if f else " false" for f in FAULTY])
    out = scored(data, **how)
    assert_scores(out["aann"], EXPECTED_AANN)
    assert_scores(out["pca"], EXPECTED_PCA)
    assert out["aann"]["limit"] == AANN_LIMIT and out["pca"]["limit"] == PCA_LIMIT
    assert (out["rows"], out["rows_used"], out["rows_skipped"], out["rows_faulty"]) == (12, 12, 0, 6)
    assert out["fault_start"] == START and out["step_minutes"] == 10.0
    # rows 9 and 10 stay above the limit whichever tag is reconstructed
    assert out["aann"]["most_blamed"] == [["A", 4]] and out["pca"]["most_blamed"] == [["B", 3]]


def test_the_default_persistence_is_that_of_the_time_ordered_scenarios():
    out = replay.score(frame(), stand_in_record(), labels=FAULTY).to_dict()
    assert out["persistence"] == {"n": 3, "m": 5}
    # 3 of 5: rows 8, 9, 10
    assert (out["aann"]["first_persistent_alarm"], out["aann"]["first_persistent_alarm_minutes"]) == (4, 40.0)


def test_rows_lacking_a_value_are_skipped_and_counted():
    a, b = list(A), list(B)
    b[7] = np.nan  # a faulty row: the delays count used rows, the minutes the clock
    a[2] = np.inf
    labels = np.array(FAULTY, dtype=float)
    labels[3] = np.nan  # a row without a label
    out = scored(frame(a, b, faulty=labels), label_column="faulty")
    assert (out["rows"], out["rows_used"], out["rows_skipped"], out["rows_faulty"]) == (12, 9, 3, 5)
    assert_scores(
        out["aann"],
        {"fdr": 4 / 5.0, "far": 2 / 4.0, "first_alarm": 1, "first_alarm_minutes": 20.0},
    )
    # with rows 2 and 3 skipped, row 4's alarm continues row 1's: one onset
    # among four normal rows, 40 minutes of them
    assert out["aann"]["false_alarms_per_day"] == pytest.approx(1 / (40 / 1440.0))
    assert_scores(out["pca"], {"fdr": 2 / 5.0, "first_alarm": 2, "first_alarm_minutes": 30.0})
    assert out["step_minutes"] == 10.0  # the file's step, skipped rows or not


@pytest.mark.parametrize(
    "how, fdr, far, fault_start",
    [
        ({}, None, 6 / 12.0, None),  # nothing marks a fault: false alarms only
        ({"fault_start": "2020-12-31 00:00:00"}, 6 / 12.0, None, "2021-01-01 00:00:00"),
    ],
    ids=["no-fault", "all-faulty"],
)
def test_rates_without_normal_or_faulty_rows_are_null(how, fdr, far, fault_start):
    out = scored(frame(), **how)
    assert (out["aann"]["fdr"], out["aann"]["far"], out["fault_start"]) == (fdr, far, fault_start)
    if fault_start is None:
        assert out["aann"]["first_alarm"] is None and out["aann"]["first_alarm_minutes"] is None
        # onsets at rows 1, 4 and 8 in two hours
        assert out["aann"]["false_alarms_per_day"] == pytest.approx(3 / (120 / 1440.0))
    else:
        assert out["aann"]["false_alarms_per_day"] is None
    json.dumps(out, allow_nan=False)


def test_no_alarm_after_the_fault_start_leaves_the_delays_null():
    quiet = [0.0] * 6
    out = scored(frame(A[:6] + quiet, B[:6] + quiet), labels=FAULTY)
    assert out["aann"]["fdr"] == 0.0
    assert [out["aann"][k] for k in ("first_alarm", "first_alarm_minutes", "first_persistent_alarm")] == [None] * 3


def test_a_single_row_has_no_step_and_no_rate_per_day():
    out = scored(frame([2.0], [0.0]))
    assert out["step_minutes"] is None and out["aann"]["false_alarms_per_day"] is None
    assert out["aann"]["far"] == 1.0


def test_a_record_without_baseline_scores_the_aann_only():
    out = replay.score(frame(), stand_in_record(baseline=False), labels=FAULTY).to_dict()
    assert out["pca"] is None and out["aann"]["fdr"] == pytest.approx(4 / 6.0)


def test_the_routine_called_is_the_one_given_with_no_fault_added():
    calls = []

    def routine(sample, magnitude, *model):
        calls.append((np.array(sample), np.array(magnitude), model[4]))
        return replay.network.AANN_SF_SBSRB(sample, magnitude, *model)

    replay.score(frame(), stand_in_record(), labels=FAULTY, routine=routine)
    ((sample, magnitude, sigma),) = calls
    assert np.array_equal(sample, np.column_stack([A, B])) and not magnitude.any() and sigma == AANN_LIMIT


@pytest.mark.parametrize(
    "data, how, message",
    [
        (frame().drop(columns=["B"]), {}, "plant.csv lacks 1 of the model's 2 points: B"),
        (frame(), {"label_column": "faulty"}, "plant.csv has no label column faulty"),
        (frame(), {"label_column": "B"}, "--label-column B is a point of the model, not a label"),
        (
            frame(faulty=[0, 1, 2] + [0] * 9),
            {"label_column": "faulty"},
            "plant.csv: label column faulty: row 2 (2021-01-01 00:20:00) holds 2;",
        ),
        (frame(faulty=["yes"] * 12), {"label_column": "faulty"}, "holds 'yes'; a label is 0/1 or true/false"),
        (frame(), {"fault_start": "soon"}, "--fault-start: 'soon' is not a time"),
    ],
    ids=["missing-point", "missing-label-column", "label-is-a-point", "label-number", "label-text", "bad-start"],
)
def test_mistakes_are_one_line(data, how, message):
    with pytest.raises(UserError) as raised:
        scored(data, **how)
    assert message in str(raised.value) and "\n" not in str(raised.value)


def test_models_json_gives_nulls_for_what_an_old_record_lacks(demo_model, store, capsys):
    PCA_Test.save_model("1274", "v1", demo_model, path=store)
    PCA_Test.save_model("8", "v0", stand_in_record(baseline=False), path=store)
    assert cli.main(["models", "--json", "--store", store]) == 0
    listed = {(m["model_id"], m["version"]): m for m in json.loads(capsys.readouterr().out)}
    new, old = listed[("1274", "v1")], listed[("8", "v0")]
    conv = demo_model["para"]["Model_info"]["convergence"]
    assert new["points"] == [p["name"] for p in demo_model["pointInfo"]]
    assert (new["interval_ms"], new["rows_fit"], new["rows_held_out"]) == (
        300000,
        conv["fit_rows"],
        conv["holdout_rows"],
    )
    assert new["limit"] == demo_model["para"]["Model_info"]["sigma"]
    base = demo_model["para"]["Baseline_info"]
    assert new["baseline_limit"] == base["sigma"] and new["baseline_t2_limit"] == base["t2_limit"]["value"]
    assert new["t2_limit"] == demo_model["para"]["Model_info"]["t2"]["limit"]["value"]
    assert (new["baseline_scaling"], new["baseline_components"]) == ("autoscale", base["components"])
    assert new["baseline_explained"] == pytest.approx(sum(base["explained"]))
    assert old["points"] == ["A", "B"] and old["limit"] == AANN_LIMIT
    for key in (
        "interval_ms",
        "rows_fit",
        "rows_held_out",
        "baseline_limit",
        "baseline_t2_limit",
        "baseline_scaling",
        "baseline_components",
        "baseline_explained",
        "t2_limit",
        "layers",
        "trained_at",
    ):
        assert old[key] is None, key
    assert {"model_id", "version", "points", "interval_ms", "rows_fit", "rows_held_out", "limit"} <= set(old)


def write_csv(path, a=A, b=B, labels=None, header="time,A,B"):
    """The stand-in rows as a historian's wide export: an empty cell is a gap."""
    lines = [header + (",faulty" if labels is not None else "")]
    times = pd.date_range("2021-01-01 00:00:00", periods=len(a), freq="10min").strftime(timestamps.TIME_FORMAT)
    for k, t in enumerate(times):
        cells = [t] + ["" if v != v else repr(float(v)) for v in (a[k], b[k])]
        lines.append(",".join(cells + ([labels[k]] if labels is not None else [])))
    with open(str(path), "w", encoding="utf-8") as handle:
        handle.write("\n".join(lines) + "\n")
    return str(path)


def test_files_are_read_with_their_gaps_and_text_labels(tmp_path):
    b = list(B)
    b[7] = np.nan
    labels = ["TRUE" if f else "false" for f in FAULTY]
    labels[3] = ""  # a row without a label
    path = write_csv(tmp_path / "plant.csv", A, b, labels)
    done = replay.run(
        stand_in_record(),
        replay.ReplayOptions([path], "9", "v1", label_column="faulty", persistence=(2, 3), progress=False),
    )
    (out,) = [f.to_dict() for f in done.files]
    assert (out["file"], out["rows"], out["rows_used"], out["rows_skipped"], out["duplicates"]) == (
        "plant.csv",
        12,
        10,
        2,
        0,
    )
    assert_scores(out["aann"], {"fdr": 4 / 5.0, "far": 2 / 5.0, "first_alarm": 1, "first_alarm_minutes": 20.0})


def test_every_file_is_checked_before_the_first_is_scored(tmp_path, monkeypatch):
    good = write_csv(tmp_path / "good.csv")
    bad = write_csv(tmp_path / "bad.csv", header="time,A,C")
    scored = []
    monkeypatch.setattr(replay, "score", lambda *args, **kw: scored.append(args))
    with pytest.raises(UserError) as raised:
        replay.run(stand_in_record(), replay.ReplayOptions([good, bad], progress=False))
    assert str(raised.value) == "bad.csv lacks 1 of the model's 2 points: B" and scored == []
    with pytest.raises(UserError) as raised:
        replay.run(stand_in_record(), replay.ReplayOptions([good], fault_start="2021-01-02 00:00:00", progress=False))
    assert "--fault-start 2021-01-02 00:00:00 is after the last row of good.csv (2021-01-01 01:50:00)" in str(
        raised.value
    )


def demo_rows(db, start="2020-09-01 00:00:00", end="2020-09-01 12:00:00", step=300):
    """The demo plant's recorded rows on a grid, the first row with a gap in every tag."""
    conn = samples.open_readonly(db)
    try:
        series = [samples.read_series(conn, tag, *map(timestamps.parse_time, (start, end))) for tag in demo_data.TAGS]
    finally:
        conn.close()
    seconds = series[0][0][:: step // 60]
    x = np.column_stack([np.interp(seconds, s, v) for s, v in series])
    x[0, :] = np.nan
    times = [timestamps.format_time(timestamps.from_seconds(t)) for t in seconds]
    return times, x


def write_demo_csv(path, times, x, tags=demo_data.TAGS):
    with open(str(path), "w", encoding="utf-8") as handle:
        handle.write("time," + ",".join(tags) + "\n")
        for t, row in zip(times, x):
            handle.write(t + "," + ",".join("" if v != v else "%.6f" % v for v in row) + "\n")
    return str(path)


@pytest.fixture
def demo_files(demo_db, tmp_path):
    """Two recorded files of the demo plant, as recorded and with a large
    bias on one winding temperature from 06:00, and how many of their rows
    have a gap."""
    times, x = demo_rows(demo_db)
    faulty = x.copy()
    at = times.index("2020-09-01 06:00:00")
    faulty[at:, demo_data.TAGS.index("QX7_40MAG20CT312")] += 15.0
    gaps = int(np.isnan(x).any(axis=1).sum())
    return (
        write_demo_csv(tmp_path / "recorded.csv", times, x),
        write_demo_csv(tmp_path / "upset.csv", times, faulty),
        gaps,
    )


def test_replay_command_writes_the_scores_as_json(demo_db, demo_model, demo_files, tmp_path, monkeypatch, capsys):
    argv = ["replay", "1274", demo_files[0], demo_files[1], "--store", demo_db, "--version", "v1"]
    argv += [
        "--fault-start",
        "2020-09-01 06:00:00",
        "--json-out",
        str(tmp_path / "out" / "replay.json"),
        "--no-progress",
    ]
    code, out, err = run_cli_here(argv, str(tmp_path), monkeypatch, capsys)
    assert code == 0, err
    assert "replay of model 1274 (v1) on 2 files" in out and "upset.csv" in out and "AANN FDR" in out
    with open(str(tmp_path / "out" / "replay.json")) as handle:
        written = json.load(handle)
    recorded, upset = written["files"]
    assert (recorded["file"], upset["file"]) == ("recorded.csv", "upset.csv")
    for f in (recorded, upset):
        assert (f["rows"], f["rows_used"], f["rows_skipped"]) == (145, 145 - demo_files[2], demo_files[2])
        assert f["fault_start"] == "2020-09-01 06:00:00" and f["step_minutes"] == 5.0
        assert set(f["aann"]) == set(f["pca"]) >= {"fdr", "far", "first_alarm", "false_alarms_per_day"}
    assert upset["aann"]["fdr"] > 0.9 and upset["aann"]["first_alarm"] == 0
    assert upset["aann"]["far"] == recorded["aann"]["far"]  # the same normal rows
    assert upset["aann"]["limit"] == demo_model["para"]["Model_info"]["sigma"]


@pytest.mark.parametrize(
    "extra, message",
    [
        (["--fault-start", "x", "--label-column", "y"], "not allowed with argument"),
        (["--n", "4", "--m", "2"], "--n/--m: need whole numbers 1 <= n <= m"),
        (["--version", "v9"], "unknown model id '1274' (version 'v9')"),
    ],
)
def test_replay_command_mistakes_are_one_line(
    demo_db, demo_model, demo_files, tmp_path, monkeypatch, capsys, extra, message
):
    argv = ["replay", "1274", demo_files[0], "--store", demo_db, "--no-progress"] + extra
    code, out, err = run_cli_here(argv, str(tmp_path), monkeypatch, capsys)
    assert code == 2 and message in err and len(err.strip().splitlines()) == 1 and "Traceback" not in err


@pytest.mark.one_interpreter
def test_replay_report_renders_in_chromium(tmp_path):
    paths = [write_csv(tmp_path / name) for name in ("first.csv", "second.csv")]
    done = replay.run(stand_in_record(), replay.ReplayOptions(paths, "9", "v1", fault_start=START, progress=False))
    page = html.write(str(tmp_path / "replay.html"), html.ReportPage([], replay=done))
    seen = browser_check.load(page, str(tmp_path))
    assert seen["errors"] == [] and seen["broken"] == []
    assert seen["images"] == 2 == html.chart_count([], replay=done)
    with open(page, encoding="utf-8") as handle:
        text = handle.read()
    assert "Replay of model 9 (v1)" in text and "<h3>second.csv</h3>" in text
    assert '<td class="bad">0.667</td>' in text  # the AANN's FDR, below 0.9
