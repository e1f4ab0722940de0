"""Time-ordered fault scenarios: the persistence filter, detection delay on
hand-made series, fault injection, the scenario file and its errors, and a
run on the demo model through the ``scenarios`` command."""

import collections
import json

import numpy as np
import pytest

from quillfern_deploy import cli
from quillfern_deploy.errors import UserError
from quillfern_deploy.evaluation import testdata, timeline
from quillfern_deploy.evaluation.records import ModelTestRequest
from deploy_fixtures import demo_db, demo_model  # noqa: F401 (fixtures)

A = [bool(int(c)) for c in "0110100111"]


@pytest.mark.parametrize(
    "alarm, n, m, expected",
    [
        (A, 1, 1, "0110100111"),  # 1 of 1 is the raw alarm
        (A, 2, 2, "0010000011"),  # n = m: n alarms in a row
        (A, 2, 3, "0011100011"),
        (A, 3, 3, "0000000001"),
        (A, 3, 5, "0000110011"),
        (A, 2, 20, "0011111111"),  # m longer than the series: counts what there is
        ([True, True], 3, 5, "00"),  # never n alarms
        ([], 3, 5, ""),
    ],
)
def test_persistence_filter(alarm, n, m, expected):
    got = timeline.persistent(alarm, n, m)
    assert "".join("1" if v else "0" for v in got) == expected


@pytest.mark.parametrize("n, m", [(0, 5), (6, 5), (2.0, 5), (True, 5), (3, None)])
def test_persistence_filter_refuses_impossible_settings(n, m):
    with pytest.raises(UserError, match="n <= m"):
        timeline.persistent([True], n, m)


SECONDS = np.arange(20) * 300.0  # a sample every five minutes
SERIES = np.zeros(20, dtype=bool)
SERIES[[3, 11, 12, 14, 15]] = True


@pytest.mark.parametrize(
    "start, flags, expected",
    [
        (5, SERIES, (6, 30.0)),  # the alarm at 3 is before the fault
        (3, SERIES, (0, 0.0)),  # an alarm on the fault's first sample
        (16, SERIES, (None, None)),  # none after the start
        (5, timeline.persistent(SERIES, 2, 3), (7, 35.0)),  # 11, 12 then 2-of-3 at 12
        (5, timeline.persistent(SERIES, 3, 4), (9, 45.0)),  # 11, 12, 14 within 4 samples at 14
    ],
)
def test_detection_delay(start, flags, expected):
    assert timeline.delay(flags, start, SECONDS) == expected


def test_delay_in_minutes_follows_the_time_stamps_across_a_gap():
    seconds = np.array([0, 300, 600, 4200, 4500], dtype=float)
    assert timeline.delay([False, False, False, False, True], 1, seconds) == (3, 70.0)


X = np.array([10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0, 17.0])


@pytest.mark.parametrize(
    "kind, kwargs, expected",
    [
        ("bias", {"size": 2.0}, [0, 0, 0, 2, 2, 2, 2, 2]),
        ("drift", {"size": 5.0}, [0, 0, 0, 1, 2, 3, 4, 5]),
        ("stuck", {}, [0, 0, 0, -1, -2, -3, -4, -5]),  # holds 12, the last value before
        ("stuck", {"value": 20.0}, [0, 0, 0, 7, 6, 5, 4, 3]),
        ("spikes", {"size": -3.0, "period": 2}, [0, 0, 0, -3, 0, -3, 0, -3]),
    ],
)
def test_injected_fault_magnitudes(kind, kwargs, expected):
    assert timeline.inject(kind, X, 3, **kwargs).tolist() == expected


def test_injected_noise_is_seeded_and_only_in_the_fault():
    a = timeline.inject("noise", np.zeros(4000), 1000, size=2.0, seed=3)
    b = timeline.inject("noise", np.zeros(4000), 1000, size=2.0, seed=3)
    assert np.array_equal(a, b) and not a[:1000].any()
    assert a[1000:].std() == pytest.approx(2.0, rel=0.05)


class Threshold:
    """Stands in for the module: its routine's SPE is the fault magnitude on column 0."""

    @staticmethod
    def AANN_SF_SBSRB(fault_sample, fault_magnitude, v1, v2, w1, w2, sigma, mindata, maxdata):
        magnitude = np.asarray(fault_magnitude)
        spe = np.abs(magnitude[:, 0])
        return (
            np.zeros_like(magnitude),
            0.25,
            0.125,
            np.zeros(2),
            np.zeros(2),
            0.0,
            spe,
            np.asarray(fault_sample, dtype=float).copy(),
        )


def small_test(rows=40):
    times = ["2020-09-01 %02d:%02d:00" % divmod(5 * i, 60) for i in range(rows)]
    data = np.column_stack([np.zeros(rows), np.linspace(0.0, 1.0, rows)])
    model = {
        "v1": [[1.0], [1.0]],
        "v2": [[1.0, 1.0]],
        "w1": [0.0],
        "w2": [0.0, 0.0],
        "sigma": 0.5,
        "mindata": [0.0, 0.0],
        "maxdata": [1.0, 1.0],
    }
    info = {"Model_id": "7", "Test_Data": {"points": "A,B", "interval": 300000}}
    return testdata.TestData(
        ModelTestRequest(info),
        ["A", "B"],
        data,
        times,
        model,
        [],
        1000,
        True,
        "FAI",
        0.0,
        np.array(times).reshape(-1, 1),
    )


def test_a_drift_is_found_where_it_crosses_the_limit():
    # drift to 1.0 over 10 samples: above the limit 0.5 from its 6th sample on
    scenarios = timeline.parse(
        {
            "persistence": {"n": 2, "m": 3},
            "scenarios": [
                {
                    "kind": "drift",
                    "sensor": "A",
                    "start": "2020-09-01 01:00:00",
                    "rows": 10,
                    "magnitude": 1.0,
                    "lead": 4,
                }
            ],
        }
    )
    (r,), _ = timeline.run(Threshold, small_test(), scenarios, progress=False)
    assert (r.start_row, r.fault_start, len(r.times)) == (12, 4, 14)
    assert r.first_alarm == (5, 25.0)
    assert r.first_persistent == (6, 30.0)
    assert (r.fdr, r.far, r.lead_alarm_share) == (0.25, 0.125, 0.0)
    record = r.to_dict()
    assert record["delay_samples"] == 5 and record["persistent_delay_minutes"] == 30.0
    assert len(record["series"]["spe"]) == 14 and record["start_time"] == "2020-09-01 01:00:00"
    json.dumps(record, allow_nan=False)


def test_persistence_given_on_the_command_line_overrides_the_file():
    scenarios = timeline.parse(
        {
            "persistence": {"n": 2, "m": 3},
            "scenarios": [{"kind": "drift", "sensor": "A", "start": 12, "rows": 10, "magnitude": 1.0, "lead": 4}],
        }
    )
    (r,), _ = timeline.run(Threshold, small_test(), scenarios, persistence=(4, 4), progress=False)
    assert r.first_persistent == (8, 40.0)


def good(**changes):
    entry = collections.OrderedDict([("kind", "bias"), ("sensor", "A"), ("start", 10), ("rows", 5), ("sigmas", 3)])
    entry.update(changes)
    return {"scenarios": [entry]}


def without(key):
    content = good()
    del content["scenarios"][0][key]
    return content


@pytest.mark.parametrize(
    "content, field",
    [
        ([], "(top level)"),
        ({"scenario": []}, "scenario"),
        ({"scenarios": []}, "scenarios"),
        ({"scenarios": [3]}, "scenarios[0]"),
        (good(kind="ramp"), "scenarios[0].kind"),
        (without("kind"), "scenarios[0].kind"),
        (without("sensor"), "scenarios[0].sensor"),
        (good(start=-1), "scenarios[0].start"),
        (good(start="yesterday"), "scenarios[0].start"),
        (good(start=1.5), "scenarios[0].start"),
        (good(rows=0), "scenarios[0].rows"),
        (without("rows"), "scenarios[0].rows"),
        (good(lead=-2), "scenarios[0].lead"),
        (good(magnitude=1.0), "scenarios[0].magnitude"),  # both sizes
        (without("sigmas"), "scenarios[0].magnitude"),  # no size
        (good(sigmas=0), "scenarios[0].sigmas"),
        (good(sigmas="3"), "scenarios[0].sigmas"),
        (good(kind="noise", sigmas=-1), "scenarios[0].sigmas"),
        (good(kind="spikes", period=0), "scenarios[0].period"),
        (good(kind="noise", seed=-1), "scenarios[0].seed"),
        (good(magnitud=2), "scenarios[0].magnitud"),  # a typo is not ignored
        (good(period=3), "scenarios[0].period"),  # period belongs to spikes
        (good(name=5), "scenarios[0].name"),
        ({"scenarios": [{"kind": "stuck", "sensor": "A", "start": 1, "rows": 2, "value": "x"}]}, "scenarios[0].value"),
        (dict(good(), persistence={"n": 4, "m": 3}), "persistence"),
        (dict(good(), persistence={"n": 1}), "persistence"),
    ],
)
def test_bad_scenario_files_name_the_field(content, field):
    with pytest.raises(UserError) as caught:
        timeline.parse(content, "my.json")
    assert str(caught.value).startswith("my.json: ") and (": %s: " % field) in str(caught.value)


@pytest.mark.parametrize(
    "text, needle",
    [
        ('{"scenarios": [', "not valid JSON"),
        (None, "cannot read scenario file"),
    ],
)
def test_unreadable_scenario_files(tmp_path, text, needle):
    path = tmp_path / "s.json"
    if text is not None:
        path.write_text(text)
    with pytest.raises(UserError, match=needle):
        timeline.load(str(path))


@pytest.mark.parametrize(
    "entry, needle",
    [
        ({"sensor": "C"}, "sensor C is not in model 7"),
        ({"start": 38, "rows": 5}, "do not fit into the 40 test samples"),
        ({"start": "2020-09-02 00:00:00"}, "after the last test sample"),
        ({"sensor": "A", "sigmas": 2}, "noise sigma of A in the clean test data is 0"),
    ],
)
def test_scenarios_that_do_not_fit_the_test_data(entry, needle):
    content = good(**entry)
    with pytest.raises(UserError, match=needle):
        timeline.run(Threshold, small_test(), timeline.parse(content), progress=False)


def test_example_scenarios_on_the_demo_model(demo_db, demo_model, tmp_path, capsys):
    pytest.importorskip("quillfern_evaluate")
    code = cli.main(
        [
            "scenarios",
            "1274",
            "--store",
            demo_db,
            "--serve",
            "--no-progress",
            "--out",
            str(tmp_path),
            "--n",
            "2",
            "--m",
            "4",
        ]
    )
    out = capsys.readouterr().out
    assert code == 0
    assert "delay 2-of-4" in out and "summary: 6 scenarios" in out
    with open(str(tmp_path / "scenarios.json")) as handle:
        results = {r["name"]: r for r in json.load(handle)}
    step = results["bearing temperature offset"]
    assert step["kind"] == "bias" and step["delay_samples"] == 0 and step["fdr"] > 0.9
    assert step["persistence"] == {"n": 2, "m": 4}
    assert step["isolation"]["correct_isolation_rate"] > 0.9
    drift = results["winding temperature drift"]
    assert 0 < drift["delay_samples"] < drift["rows"]  # a ramp is seen late, but seen
    assert drift["delay_minutes"] == pytest.approx(5.0 * drift["delay_samples"])


def test_scenarios_command_reports_a_bad_file_in_one_line(demo_db, demo_model, tmp_path, capsys):
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(good(kind="ramp")))
    assert cli.main(["scenarios", "1274", str(path), "--store", demo_db, "--serve"]) == 2
    err = capsys.readouterr().err.strip()
    assert "\n" not in err and "scenarios[0].kind: 'ramp' is not a kind" in err
