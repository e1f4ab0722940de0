"""Detectability sweep: the noise and spread estimates, the figures from a
stand-in with a known answer, the seeds' blocks of rows, impossible sweeps,
the PCA baseline and T2 beside the AANN on the rows the routine judged,
and the ``sweep`` command on the demo model."""

import json
import random

import numpy as np
import pytest

from quillfern_deploy import cli, demo_data, tasks
from quillfern_deploy.errors import UserError
from quillfern_deploy.evaluation import separation, sweep, testdata
from quillfern_deploy.evaluation.records import ModelTestRequest
from quillfern_deploy.models import baseline, bottleneck, trainer
from quillfern_deploy.models.record import ModelRecord
from quillfern_deploy.report import tables
from deploy_fixtures import demo_db, demo_model  # noqa: F401 (fixtures)
from deploy_helpers import plant


def five_minute_times(rows):
    return ["2020-09-%02d %02d:%02d:00" % (1 + (5 * i) // 1440, (5 * i) // 60 % 24, 5 * i % 60) for i in range(rows)]


def test_noise_estimate_ignores_slow_process_movement_and_gaps():
    rng = np.random.RandomState(1)
    rows = 6000
    t = np.arange(rows, dtype=float)
    x = np.column_stack(
        [
            0.01 * t + rng.normal(0, 0.5, rows),  # trend + noise 0.5
            10 * np.sin(t / 300.0) + rng.normal(0, 2.0, rows),
        ]
    )  # slow cycle + noise 2
    seconds = t * 300.0
    seconds[3000:] += 86400.0  # a day missing: one jump that is not noise
    x[3000:] += 50.0
    got = testdata.noise_sigma(x, seconds, 300.0)
    assert got == pytest.approx([0.5, 2.0], rel=0.05)


def test_noise_of_a_held_analyzer_is_that_of_its_updates():
    rng = np.random.RandomState(2)
    updates = 5.0 + rng.normal(0, 0.3, 400)
    held = np.repeat(updates, 5)  # a new value every fifth sample, held between
    x = np.column_stack([held, np.full(held.shape, 7.0)])  # and a tag that never moves
    got = testdata.noise_sigma(x, np.arange(held.shape[0]) * 180.0, 180.0)
    assert got[0] == pytest.approx(0.3, rel=0.1)
    assert got[1] == 0.0


@pytest.mark.parametrize(
    "data, seconds, needle",
    [
        (np.zeros((2, 3)), None, "at least three test samples"),
        (np.zeros((4, 1)), [0.0, 600.0, 1200.0, 1800.0], "no three consecutive test samples 300 s apart"),
    ],
)
def test_noise_estimate_needs_consecutive_samples(data, seconds, needle):
    with pytest.raises(UserError, match=needle):
        testdata.noise_sigma(data, seconds, 300.0)


def test_spread_is_that_of_the_bulk_of_the_rows():
    rng = np.random.RandomState(5)
    x = rng.normal(0.0, 2.0, (4000, 3))
    x[:200, 0] += 60.0  # an upset on one row in twenty
    x[::20, 1] = 1e6  # every twentieth sample a wild reading
    x[:, 2] = 10.0 * np.sin(np.arange(4000) / 300.0) + rng.normal(0.0, 0.5, 4000)  # slow cycle, little noise
    got = testdata.robust_std(x)
    assert np.std(x[:, 0]) > 8 and np.std(x[:, 1]) > 1e5  # what a plain standard deviation makes of them
    assert got[:2] == pytest.approx([2.0, 2.0], rel=0.1)
    # a slow process: its spread, not its noise, is the scale an operator sees
    assert got[2] == pytest.approx(10.0 * 1.4826 * np.sin(np.pi / 4), rel=0.1)
    assert testdata.noise_sigma(x[:, 2:])[0] == pytest.approx(0.5, rel=0.1)


@pytest.mark.parametrize("data", [np.zeros((1, 2)), np.zeros(5)])
def test_spread_needs_two_rows_of_columns(data):
    with pytest.raises(UserError, match="at least two test samples"):
        testdata.robust_std(data)


@pytest.mark.parametrize(
    "values, expected",
    [
        ([0.25], (0.25, 0.25, 0.25)),
        ([0.1, 0.1, 0.1], (0.1, 0.1, 0.1)),
        ([0.01, 0.02, 0.03], (0.02, 0.0, 0.02 + 4.302653 * 0.01 / 3**0.5)),  # clipped at 0
        ([0.98, 1.0], (0.99, 0.99 - 12.7062 * 0.01, 1.0)),  # clipped at 1
    ],
)
def test_confidence_interval_of_the_mean(values, expected):
    assert sweep.interval(values) == pytest.approx(expected, abs=1e-4)


@pytest.mark.parametrize(
    "sigmas, needle",
    [
        ([0], "0 is not a bias size"),
        (["0"], "'0' is not a bias size"),
        ([-1.0], "-1.0 is not a bias size"),
        ([float("nan")], "is not a bias size"),
        ([float("inf")], "is not a bias size"),
        (["two"], "'two' is not a number"),
        ([], "at least one bias size"),
    ],
)
def test_impossible_sizes(sigmas, needle):
    with pytest.raises(UserError, match=needle):
        sweep.check_sizes(sigmas)


class Ramp:
    """Stands in for the module's ``aann``: the SPE of row i of n is
    ``bias * i / n`` (bias = the sum of the fault bounds), so a fraction
    ``1 - limit / bias`` of the rows alarms."""

    calls = 0

    def aann(self, model, lock, data, number_sample, nfv, low_f, high_f, *rest):
        self.calls += 1
        n = data.shape[0]
        bias = float(np.sum(np.abs(high_f)))
        return {"original_line": bias * np.arange(n) / float(n), "test_data": data, "ReconRes": data}


class Drawn:
    """Stands in for the module's ``aann`` as far as its rows go: draws
    ``number_sample`` of the rows with ``random.sample`` (every row when it
    asks for all), SPE the square of the first column plus the bias."""

    def aann(self, model, lock, data, number_sample, nfv, low_f, high_f, *rest):
        drawn = data[np.array(random.sample(range(data.shape[0]), number_sample))]
        spe = (drawn[:, 0] + float(np.sum(np.abs(high_f)))) ** 2
        return {"original_line": spe, "test_data": drawn, "ReconRes": drawn}


def noisy_test(rows=5000, constant=False, number_sample=1000, data=None):
    if data is None:
        data = np.random.RandomState(4).normal(0.0, 1.0, (rows, 2))
    if constant:
        data[:, 1] = 3.0
    rows = data.shape[0]
    times = five_minute_times(rows)
    model = {"sigma": 1.0}
    info = {"Model_id": "9", "Test_Data": {"points": "A,B", "interval": 300000}}
    return testdata.TestData(
        ModelTestRequest(info),
        ["A", "B"],
        data,
        times,
        model,
        [],
        number_sample,
        True,
        "FAI",
        0.0,
        np.array(times).reshape(-1, 1),
    )


def test_minimum_detectable_fault_is_the_first_size_reaching_the_rate():
    module = Ramp()
    test = noisy_test()
    result = sweep.run(module, test, sigmas=[20, 5, 9, 11], seeds=2, progress=False)
    assert module.calls == 2 * (1 + 2 * 4) and result.runs == module.calls
    a = result.sensors[0]
    assert a.sizes == [5.0, 9.0, 11.0, 20.0]  # sorted
    assert a.scale == pytest.approx(1.0, rel=0.05) and a.noise == pytest.approx(1.0, rel=0.05)  # white noise
    expected = [1.0 - 1.0 / (k * a.scale) for k in a.sizes]  # 0.8, 0.889, 0.909, 0.95
    assert a.mean_fdr == pytest.approx(expected, abs=2e-3)
    assert a.minimum_detectable == 11.0
    assert a.minimum_detectable_units == pytest.approx(11.0 * a.scale)
    assert result.far == [0.0, 0.0] and result.far_interval == (0.0, 0.0, 0.0)
    assert a.auc == sorted(a.auc) and a.auc[-1] > 0.9
    record = json.loads(json.dumps(result.to_dict(), allow_nan=False))
    assert record["sensors"][0]["minimum_detectable_sigma"] == 11.0
    assert record["sensors"][0]["robust_std"] == a.scale and record["sensors"][0]["noise_second_differences"] == a.noise
    assert "robust standard deviation" in record["sigma"] and "second differences" in record["noise"]
    assert record["sensors"][0]["roc"][0]["fpr"][0] == 0.0
    assert record["block_rows"] == 2500  # two seeds, 5000 rows


@pytest.mark.parametrize("number_sample, per_run", [(10**6, 1000), (300, 300)])
def test_each_seed_runs_on_a_block_of_its_own(number_sample, per_run):
    # a level shift through the test period: the first half alarms on a
    # tenth of its rows, the second on two tenths
    rng = np.random.RandomState(6)
    first = np.where(rng.uniform(size=2000) < 0.1, 2.0, 0.0)
    second = np.where(rng.uniform(size=2000) < 0.2, 2.0, 0.0)
    data = np.column_stack([np.concatenate([first, second]), rng.normal(size=4000)])
    result = sweep.run(
        Drawn(), noisy_test(data=data, number_sample=number_sample), sigmas=[1], seeds=4, sensors=["B"], progress=False
    )
    assert result.rows == per_run
    if per_run == 1000:  # a block drawn whole: its rate is the block's own
        blocks = data[:, 0].reshape(4, 1000)
        assert result.far == pytest.approx(list(np.mean(blocks**2 > 1.0, axis=1)))
    mean, low, high = result.far_interval
    assert low < mean < high and np.mean(result.far[:2]) < np.mean(result.far[2:])
    assert "4 consecutive blocks of 1000 test rows" in tables.format_sweep(result)


def test_a_bias_never_detected_has_no_minimum():
    result = sweep.run(Ramp(), noisy_test(), sigmas=[1, 2], seeds=1, sensors=["A"], progress=False)
    assert result.sensors[0].minimum_detectable is None
    assert result.sensors[0].minimum_detectable_units is None


@pytest.mark.parametrize(
    "kwargs, needle",
    [
        ({"sensors": ["C"]}, "sensor C is not in model 9"),
        ({"sensors": []}, "--sensors: name at least one sensor"),
        ({"seeds": 0}, "--seeds: need at least one seed"),
        ({"sigmas": [0, 1]}, "--sigmas: 0 is not a bias size"),
        ({"sensors": ["B"], "constant": True}, "sensor B: its robust standard deviation in the clean test data is 0"),
        ({"seeds": 501}, "501 seeds split the 5000 test rows into blocks of 9; each seed needs at least 10"),
    ],
)
def test_impossible_sweeps(kwargs, needle):
    module = Ramp()
    test = noisy_test(constant=kwargs.pop("constant", False))
    with pytest.raises(UserError, match=needle):
        sweep.run(module, test, progress=False, **kwargs)
    assert module.calls == 0  # refused before any run


def test_noise_of_the_demo_plant_is_estimated_from_its_clean_test_data(demo_db, demo_model):
    qe = pytest.importorskip("quillfern_evaluate")
    import config
    from quillfern_deploy.evaluation import runner

    previous_store = config.STORE_PATH
    config.STORE_PATH = demo_db
    try:
        with tasks.cleaning_service(demo_db):
            test = testdata.fetch(qe, runner.example_request())
    finally:
        config.STORE_PATH = previous_store
    assert test.data.shape == (test.result["AfterCleanSamNum"], 6)
    assert test.cleaning.removed()["constraint"] > 0
    noise = testdata.sensor_noise(test)
    assert noise == pytest.approx(list(demo_data.NOISE.values()), rel=0.2)


def test_sweep_command_on_the_demo_model(demo_db, demo_model, tmp_path, capsys):
    pytest.importorskip("quillfern_evaluate")
    code = cli.main(
        [
            "sweep",
            "1274",
            "--store",
            demo_db,
            "--serve",
            "--no-progress",
            "--seeds",
            "3",
            "--sigmas",
            "0.1,0.25",
            "0.5",
            "--out",
            str(tmp_path),
        ]
    )
    out = capsys.readouterr().out
    assert code == 0
    assert "false-alarm rate" in out and "summary: 57 runs" in out  # 3 seeds x (1 + 6 sensors x 3 sizes)
    assert "sigma: robust std" in out and "noise (2nd differences)" in out
    with open(str(tmp_path / "sweep.json")) as handle:
        record = json.load(handle)
    by_sensor = {s["sensor"]: s for s in record["sensors"]}
    assert by_sensor["QX7_40MAG20CT362"]["minimum_detectable_sigma"] == 0.5
    assert by_sensor["QX7_40MAG20CE102"]["minimum_detectable_sigma"] is None  # the load hides
    for s in record["sensors"]:
        assert s["fdr_mean"] == sorted(s["fdr_mean"]) and s["auc"] == sorted(s["auc"])
    far = record["far"]
    # the limit comes from held-out training rows and the test period lies
    # later: the demo model's false alarms run above the 1 % of its level (a
    # limit from the fitted rows hid that), and they bunch in one stretch of
    # the test period, so the three blocks disagree
    assert 0.01 < far["mean"] < 0.05 and far["low"] < far["mean"] < far["high"]
    assert max(record["far_per_seed"]) > 3 * min(record["far_per_seed"])
    assert record["rows_per_run"] == record["block_rows"] == 669  # 2009 test rows in three blocks
    # the stored model has its PCA baseline and both T2 entries: the two models side by side
    beside = record["beside"]
    assert beside["far_target"] == pytest.approx(0.01) and beside["baseline"].startswith("PCA baseline: autoscaled")
    for statistic in ("SPE", "T2"):
        obtained = [beside["matched"][model][statistic]["matched_far"] for model in ("aann", "pca")]
        assert max(obtained) <= 0.01 and abs(obtained[0] - obtained[1]) <= 1.0 / (3 * 669) + 1e-12
    for s in record["sensors"]:
        assert len(s["pca"]["fdr_per_seed"]) == 3 and len(s["separation"]["pca"]["T2"]["auc"]) == 3
    assert "AANN beside the PCA baseline" in out and record["verdict"] and record["verdict"][0] in out


@pytest.mark.parametrize(
    "args, needle",
    [
        (["--sensors", "QX7_NOPE"], "sensor QX7_NOPE is not in model 1274"),
        (["--sigmas", "0"], "--sigmas: '0' is not a bias size"),
        (["--request", "/no/such/request.json"], "cannot read request /no/such/request.json"),
    ],
)
def test_sweep_command_refuses_in_one_line(demo_db, demo_model, capsys, args, needle):
    pytest.importorskip("quillfern_evaluate")
    assert cli.main(["sweep", "1274", "--store", demo_db, "--serve", "--out", ""] + args) == 2
    err = capsys.readouterr().err.strip()
    assert "\n" not in err and needle in err


def test_sweep_of_a_model_that_is_not_stored(demo_db, capsys):
    pytest.importorskip("quillfern_evaluate")
    assert cli.main(["sweep", "4711", "--store", demo_db, "--serve", "--out", ""]) == 2
    err = capsys.readouterr().err
    assert "unknown model id '4711'" in err and "train --model-id 4711" in err


def test_sweep_without_a_service_says_so(demo_db, demo_model, monkeypatch, capsys):
    pytest.importorskip("quillfern_evaluate")
    import socket
    import config

    with socket.socket() as sock:  # a port nobody listens on
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    monkeypatch.setattr(config, "_CLEAN_IP", "127.0.0.1:%d" % port)
    assert cli.main(["sweep", "1274", "--store", demo_db, "--out", ""]) == 2
    err = capsys.readouterr().err.strip()
    assert "\n" not in err and "no cleaning service answers at 127.0.0.1:%d" % port in err


@pytest.fixture(scope="module")
def plant_record():
    """A small AANN with T2 and its autoscaled PCA baseline, fitted on plant rows."""
    rng = np.random.RandomState(11)
    fit = trainer.ModelTrainer(trainer.TrainingSettings(hidden=1, seed=0, restarts=1, max_iter=300)).fit(
        plant(900, rng)
    )
    raw = trainer.build_record(list("ABCD"), [], fit.model_info, baseline=fit.baseline)
    return ModelRecord(json.loads(json.dumps(raw))), plant(1200, rng)


class Routed:
    """Stands in for the module's ``aann``: draws ``number_sample`` rows with
    ``random.sample``, adds the bias ``high_f`` to every drawn row and hands
    back those rows as ``test_data`` with ``spe(clean, faulty)`` as their SPE;
    keeps each call's faulty rows."""

    def __init__(self, spe):
        self.spe = spe
        self.calls = []

    def aann(self, model, lock, data, number_sample, nfv, low_f, high_f, *rest):
        clean = data[np.array(random.sample(range(data.shape[0]), number_sample))]
        faulty = clean + np.asarray(high_f, dtype=float)
        self.calls.append((list(high_f), faulty))
        return {"original_line": self.spe(clean, faulty), "test_data": faulty, "ReconRes": faulty}


def plant_test(record, data, number_sample=150):
    times = five_minute_times(data.shape[0])
    info = {"Model_id": "5", "Test_Data": {"points": "A,B,C,D", "interval": 300000}}
    return testdata.TestData(
        ModelTestRequest(info),
        list("ABCD"),
        data,
        times,
        record.model_info,
        [],
        number_sample,
        True,
        "FAI",
        0.0,
        np.array(times).reshape(-1, 1),
    )


def aann_spe(record):
    return lambda clean, faulty: bottleneck.statistics(record, faulty)[0]


def pca_spe(record):
    return lambda clean, faulty: baseline.statistics(record.baseline, faulty)[0]


SIZES = [0.5, 2.0, 6.0]
SENSORS = ["A", "C"]


@pytest.fixture(scope="module")
def swept(plant_record):
    record, data = plant_record
    module = Routed(aann_spe(record))
    result = sweep.run(
        module, plant_test(record, data), sigmas=SIZES, seeds=3, sensors=SENSORS, progress=False, record=record
    )
    return record, module, result


STATISTIC_OF = {
    ("aann", "SPE"): lambda record, x: bottleneck.statistics(record, x)[0],
    ("aann", "T2"): lambda record, x: bottleneck.statistics(record, x)[1],
    ("pca", "SPE"): lambda record, x: baseline.statistics(record.baseline, x)[0],
    ("pca", "T2"): lambda record, x: baseline.statistics(record.baseline, x)[1],
}


def by_call(module, sensors, sizes, seeds):
    """The faulty rows of each run, as the stand-in saw them: ``clean[s]`` and ``faulted[a][k][s]``."""
    calls = iter(module.calls)
    clean, faulted = [], [[[] for _ in sizes] for _ in sensors]
    for _ in range(seeds):
        bias, rows = next(calls)
        assert not any(bias)
        clean.append(rows)
        for a in range(len(sensors)):
            for k in range(len(sizes)):
                bias, rows = next(calls)
                assert bias[list("ABCD").index(sensors[a])] > 0
                faulted[a][k].append(rows)
    return clean, faulted


@pytest.mark.parametrize("key", sorted(STATISTIC_OF))
def test_both_models_are_scored_on_the_rows_the_routine_judged(swept, key):
    record, module, result = swept
    model, statistic = key
    value = STATISTIC_OF[key]
    clean, faulted = by_call(module, SENSORS, SIZES, 3)
    normal = np.concatenate([value(record, rows) for rows in clean])
    target = separation.far_target(record)
    assert result.beside.far_target == pytest.approx(0.01)
    threshold, obtained = separation.matched_threshold(normal, target)
    assert result.beside.matched[model][statistic]["threshold"] == threshold
    assert result.beside.matched[model][statistic]["matched_far"] == obtained
    for a, s in enumerate(result.sensors):
        for k, view in enumerate(s.views_of(model, statistic)):
            faulty = np.concatenate([value(record, rows) for rows in faulted[a][k]])
            assert view.auc == pytest.approx(separation.auc(normal, faulty), abs=1e-12)
            assert view.matched_fdr == pytest.approx(np.mean(faulty > threshold), abs=1e-12)
            if key == ("aann", "SPE"):  # the sweep's own ROC area of the module's SPE agrees
                assert view.auc == pytest.approx(s.auc[k], abs=1e-9)
            if key == ("pca", "SPE"):
                per_seed = [np.mean(value(record, rows) > record.baseline.sigma) for rows in faulted[a][k]]
                assert s.pca_fdr[k] == pytest.approx(per_seed, abs=1e-12)


def test_the_pca_is_not_scored_on_the_fault_free_rows(swept):
    # a bias of six robust standard deviations on a sensor the plant ties to the others
    _, _, result = swept
    for s in result.sensors:
        assert s.pca_mean_fdr[-1] > 0.9 and s.pca_minimum_detectable is not None
        assert s.pca_mean_fdr == sorted(s.pca_mean_fdr)
        assert s.views_of("pca", "SPE")[-1].auc > 0.95


@pytest.mark.parametrize("statistic", ["SPE", "T2"])
def test_the_matched_false_alarm_rate_is_the_same_for_both_models(swept, statistic):
    _, module, result = swept
    rows = sum(len(rows) for rows in by_call(module, SENSORS, SIZES, 3)[0])
    aann, pca = (result.beside.matched[model][statistic]["matched_far"] for model in sweep.MODELS)
    assert aann <= 0.01 and pca <= 0.01
    assert abs(aann - pca) <= 1.0 / rows + 1e-12  # a tie at the threshold at most


def strip_baseline(record):
    raw = json.loads(json.dumps(record.raw))
    del raw["para"]["Baseline_info"]
    return ModelRecord(raw)


def narrower_baseline(record):
    raw = json.loads(json.dumps(record.raw))
    entry = raw["para"]["Baseline_info"]
    entry["mean"] = entry["mean"][:3]
    entry["loadings"] = entry["loadings"][:3]
    return ModelRecord(raw)


@pytest.mark.parametrize(
    "make, note",
    [
        (lambda record: None, None),
        (strip_baseline, None),
        (
            narrower_baseline,
            "the record's PCA baseline has 3 variables and the test data 4: the sweep scores the AANN only",
        ),
    ],
)
def test_without_a_baseline_the_sweep_is_the_aann_alone(swept, plant_record, make, note):
    record, data = plant_record
    result = sweep.run(
        Routed(aann_spe(record)),
        plant_test(record, data),
        sigmas=SIZES,
        seeds=3,
        sensors=SENSORS,
        progress=False,
        record=make(record),
    )
    with_baseline = swept[2].to_dict()
    got = result.to_dict()
    assert result.beside is None and result.verdict() == [] and got.get("baseline_note") == note
    assert "beside" not in got and "verdict" not in got
    assert all("pca" not in s and "separation" not in s for s in got["sensors"])
    for name in ("far_per_seed", "control_limit", "rows_per_run"):
        assert got[name] == with_baseline[name]
    for mine, theirs in zip(got["sensors"], with_baseline["sensors"]):
        assert mine == {k: v for k, v in theirs.items() if k not in ("pca", "separation")}
    text = tables.format_sweep(result)
    assert "PCA" not in text.replace(note or "", "")
    assert text.endswith(
        tables.text_table(tables.SWEEP_HEADER, tables.sweep_rows(result)) + ("\n\nnote: %s" % note if note else "")
    )


@pytest.mark.parametrize(
    "spe, no_better",
    [
        (pca_spe, True),  # the AANN's SPE is the baseline's own: no better at any rate
        (lambda record: lambda clean, faulty: np.sum(np.abs(faulty - clean), axis=1), False),  # sees every bias
    ],
)
def test_a_plain_line_when_the_aann_is_no_better_than_pca(plant_record, spe, no_better):
    record, data = plant_record
    result = sweep.run(
        Routed(spe(record)),
        plant_test(record, data),
        sigmas=SIZES,
        seeds=3,
        sensors=SENSORS,
        progress=False,
        record=record,
    )
    lines = result.verdict()
    assert lines[0].startswith("at a matched false-alarm rate of 1 %, mean FDR over 2 faulted sensors")
    note = "note: at a matched false-alarm rate of 1 % the AANN is no better than the linear PCA baseline"
    assert any(line.startswith(note) for line in lines) == no_better
    assert (len(lines) == 1) != no_better
    text = tables.format_sweep(result)
    assert all(line in text for line in lines)
    assert json.loads(json.dumps(result.to_dict(), allow_nan=False))["verdict"] == lines


def test_the_tables_set_both_models_side_by_side(swept):
    _, _, result = swept
    text = tables.format_sweep(result)
    minimum = tables.sweep_minimum_rows(result)
    assert [row[0] for row in minimum] == SENSORS
    for row, s in zip(minimum, result.sensors):
        assert row[2] == tables._sigmas(s.pca_minimum_detectable, SIZES[-1])
    labels = [row[1] for row in tables.sweep_size_rows(result, "auc")]
    assert labels == ["AANN SPE", "PCA SPE", "AANN T2", "PCA T2"] * len(SENSORS)
    for needle in (
        "AANN beside the PCA baseline",
        "ROC area",
        "FDR at the matched false-alarm rate",
        "PCA at matched FAR",
    ):
        assert needle in text
