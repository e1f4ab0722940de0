"""A model test from request to report: demo data, trained model, the real
service, and the evaluation (the plain-Python transcription always, the
compiled module when it can be imported)."""

import io
import json
import os
import random

import numpy as np
import pytest

import config
from quillfern_deploy import cli, report
from quillfern_deploy.evaluation import comparison, runner
from deploy_fixtures import (  # noqa: F401 (fixtures)
    serve,
    demo_db,
    demo_model,
    evaluator,
    plant_service,
)
from deploy_helpers import evaluate_and_print, module_pythonpath, run_cli
from quillfern_deploy.errors import UserError

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DEPLOYMENT = os.path.join(ROOT, "deployment")

AMPLITUDES = [-3.96, -6.0, -21.12, -8.38, -8.43, -8.31]


def seeded_run(module, info, stream):
    random.seed(0)
    np.random.seed(0)
    return runner.run_request(module, info, progress=True, stream=stream)


def test_example_request_end_to_end(evaluator, plant_service, tmp_path):
    original_aann = evaluator.aann
    progress = io.StringIO()
    info = runner.example_request()
    result = seeded_run(evaluator, info, progress)

    assert not runner.is_failure(result), runner.failure_message(result)
    assert evaluator.aann is original_aann
    assert "scenarios: 6 of 6 scenarios in " in progress.getvalue()  # a log, not a terminal: plain lines
    assert result["CleanOrNot"] is True and result["time"] == "2020-08-30 19:03:10"
    assert result["amplitude"] == AMPLITUDES
    assert result["BeforeCleanSamNum"] == 2143 and 1000 < result["AfterCleanSamNum"] < 2143
    for rates in (result["fdr_variable"], result["far_variable"], result["Reconstruction_precision"]):
        assert len(rates) == 6 and all(0.0 <= r <= 1.0 for r in rates)
    # the temperature and current faults are large against their noise
    assert min(result["fdr_variable"][i] for i in (0, 1, 3, 4, 5)) > 0.9
    assert max(result["far_variable"]) < 0.05

    table = report.format_table(result, info)
    assert "QX7_40MAG20CT312" in table and "-21.12" in table
    chart = tmp_path / "rates.png"
    report.write_chart(result, info, str(chart))
    with open(str(chart), "rb") as handle:
        assert handle.read(8) == b"\x89PNG\r\n\x1a\n"


def test_baseline_rows_come_from_the_same_faulty_rows(evaluator, plant_service, demo_model):
    info = runner.example_request()
    original = evaluator.AANN_SF_SBSRB
    result, test = comparison.run_with_baseline(evaluator, info, lambda m, i: seeded_run(m, i, io.StringIO()))
    assert evaluator.AANN_SF_SBSRB is original
    assert not runner.is_failure(result), runner.failure_message(result)
    assert len(test.scenarios) == 6 and test.overlap is None
    # the AANN row is what the module reported, before its rounding
    for pair, fdr, far in zip(test.scenarios, result["fdr_variable"], result["far_variable"]):
        assert round(pair.aann.fdr, 3) == fdr and round(pair.aann.far, 3) == far
        assert 0.0 <= pair.pca.fdr <= 1.0 and 0.0 <= pair.pca.far <= 1.0
    info_record = demo_model["para"]["Model_info"]
    assert test.aann_limit == info_record["sigma"] and test.pca_limit == demo_model["para"]["Baseline_info"]["sigma"]
    # the limit-free views read the same rows: at the limits they give the rows' own rates, and
    # at the matched threshold both models let through the same share of the fault-free rows
    for pair in test.scenarios:
        for model in ("aann", "pca"):
            spe, t2 = pair.views[model]
            rates = getattr(pair, model)
            assert (spe.statistic, t2.statistic) == ("SPE", "T2")
            assert (spe.fdr, spe.far) == pytest.approx((rates.fdr, rates.far))
            for v in (spe, t2):
                assert v.matched_far <= test.far_target and v.limit > 0 and 0.0 <= v.auc <= 1.0
            assert spe.auc > 0.5
        assert pair.views["aann"][0].matched_far == pair.views["pca"][0].matched_far
    assert "at a matched false-alarm rate of 1 %, mean FDR over 6 faulted scenarios" in report.format_comparison(
        test, info
    )
    # on the demo plant (curved in load) the network detects the fan-current fault far better
    assert test.scenarios[1].aann.fdr > test.scenarios[1].pca.fdr + 0.1
    text = report.format_comparison(test, info)
    assert text.count("AANN ") >= 6 and text.count("PCA ") >= 6
    record = json.loads(json.dumps(comparison.as_record(test), allow_nan=False))
    assert record["scenarios"][0]["pca"]["fdr"] == test.scenarios[0].pca.fdr


def test_run_without_time_warns_that_it_measures_the_training_data(evaluator, plant_service, capsys):
    info = runner.example_request()
    del info["Test_Data"]["time"]
    info["number_sample"] = 200
    info["assess"] = info["assess"][:1]
    code = evaluate_and_print(evaluator, info, out_dir="", seed=0, progress=False)
    out, err = capsys.readouterr()
    assert code == 0
    assert 'WARNING: the request has no "time"' in out
    assert out.index("WARNING") < out.index("scenario") and "PCA" in out


def test_failure_record_is_reported_and_exits_non_zero(evaluator, plant_service, tmp_path):
    info = runner.example_request()
    info["Model_id"] = "no-such-model"
    with pytest.raises(UserError) as caught:
        evaluate_and_print(evaluator, info, out_dir=str(tmp_path), seed=0, progress=False)
    assert caught.value.exit_code == 1
    message = str(caught.value)
    assert "LookupError" in message and "no-such-model" in message
    assert str(tmp_path / "failure.txt") in message
    with open(str(tmp_path / "failure.txt")) as handle:
        assert handle.read().startswith("Traceback (most recent call last):")


def test_example_request_is_cleaned_to_enough_rows(plant_service):
    import requests

    info = runner.example_request()
    items = [{"ItemName": t, "ClearDeadZone": "true"} for t in info["Test_Data"]["points"].split(",")]
    periods = [
        {"StartingTime": p.split(",")[0], "TerminalTime": p.split(",")[1]} for p in info["Test_Data"]["time"].split(";")
    ]
    url = (
        "http://%s/qorwebapi/qortime/GetCleaningData?ItemsInfo=%s&SamplingTimePeriods=%s"
        "&Constraint=%s&SamplingPeriod=%s&DCount=6"
        % (config._CLEAN_IP, items, periods, "1==1 and (%s)" % info["condition"], info["Test_Data"]["interval"])
    )
    reply = requests.get(url, timeout=30).json()
    removed = reply["RemovedSamNum"]
    assert reply["AfterCleanSamNum"] > 1000  # so the scenarios draw number_sample rows
    assert removed["dead_zone"] > 0 and removed["constraint"] > 0
    assert len(reply["ClearData"]) == 6 and len(reply["ClearData"][2]) == reply["AfterCleanSamNum"]
    assert min(reply["ClearData"][2]) > 20


class FakeModule:
    """Stands in for the module: ``main`` calls ``aann`` by attribute, like the real one."""

    def __init__(self, fail_at=None):
        self.fail_at = fail_at
        self.calls = 0

    def aann(self, entry):
        self.calls += 1
        if self.calls == self.fail_at:
            raise RuntimeError("scenario failed")
        return {"fdr": 1.0}

    def main(self, info):
        return [self.aann(entry) for entry in info["assess"]]


@pytest.mark.parametrize("fail_at", [None, 2])
def test_runner_restores_aann_whatever_happens(fail_at):
    module = FakeModule(fail_at)
    original = module.aann
    stream = io.StringIO()
    info = {"assess": [{}, {}, {}]}
    if fail_at:
        with pytest.raises(RuntimeError):
            runner.run_request(module, info, stream=stream)
    else:
        assert runner.run_request(module, info, stream=stream) == [{"fdr": 1.0}] * 3
        assert "scenarios: 3 of 3 scenarios in " in stream.getvalue()
    assert module.aann == original


# scripts/install-check runs the same command on every interpreter.
@pytest.mark.one_interpreter
def test_cli_demo_writes_table_json_and_chart(tmp_path):
    pythonpath = module_pythonpath()
    store = str(tmp_path / "store.sqlite")
    code, out, err = run_cli(["demo", "--store", store, "--no-progress"], str(tmp_path), pythonpath)
    assert code == 0, err
    assert "QX7_40MAG20CE102" in out and "precision" in out
    assert "network 6-12-2-12-6" in out and "AANN beside its PCA baseline" in out
    assert "WARNING" not in out
    with open(str(tmp_path / "out" / "baseline.png"), "rb") as handle:
        assert handle.read(4) == b"\x89PNG"
    with open(str(tmp_path / "out" / "comparison.json")) as handle:
        assert len(json.load(handle)["scenarios"]) == 6
    with open(str(tmp_path / "out" / "result.json")) as handle:
        result = json.load(handle)
    assert result["CleanOrNot"] is True and result["amplitude"] == AMPLITUDES
    with open(str(tmp_path / "out" / "rates.png"), "rb") as handle:
        assert handle.read(4) == b"\x89PNG"
    assert "isolated right" in out and "minimum detectable bias" in out
    with open(str(tmp_path / "out" / "isolation.json")) as handle:
        assert len(json.load(handle)["scenarios"]) == 6
    assert (tmp_path / "out" / "report.html").stat().st_size > 0

    # run: a request for a model that is not stored is one line and exits non-zero
    request = runner.example_request()
    request["Model_id"] = "4711"
    path = tmp_path / "request.json"
    path.write_text(json.dumps(request))
    code, out, err = run_cli(["run", str(path), "--store", store, "--out", ""], str(tmp_path), pythonpath)
    assert code == 2
    assert "unknown model id '4711'" in err and len(err.splitlines()) == 1


def test_cli_without_command_prints_help(capsys):
    assert cli.main([]) == 2
    assert "demo" in capsys.readouterr().out
