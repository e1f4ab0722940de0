"""A model test with its PCA baseline and the overlap check; the models listing."""

import io
import json

import numpy as np
import pytest

import config
import PCA_Test
from quillfern_deploy import cli, report
from quillfern_deploy.evaluation import comparison, overlap, runner
from quillfern_deploy.models import catalog, trainer
from deploy_helpers import plant
from deploy_fixtures import serve, demo_db, demo_model, store  # noqa: F401 (fixtures)
from test_deploy_end_to_end import evaluator, plant_service, seeded_run  # noqa: F401 (fixtures)

TRAIN = [{"st": "2020-08-01 00:00:00", "et": "2020-08-28 23:59:00"}]


@pytest.mark.parametrize("time, fallback, overlaps", [
    ("2020-08-30 19:03:10,2020-09-04 12:02:16", None, None),
    # touches the training period's last minute
    ("2020-08-28 23:59:00,2020-09-02 00:00:00", False, [("2020-08-28 23:59:00", "2020-08-28 23:59:00")]),
    ("2020-09-01 00:00:00,2020-09-02 00:00:00;2020-08-20 00:00:00,2020-08-21 00:00:00", False,
     [("2020-08-20 00:00:00", "2020-08-21 00:00:00")]),
    (None, True, [("2020-08-01 00:00:00", "2020-08-28 23:59:00")]),      # no "time": the fallback
    ("not a time", None, None),                                        # the module reports that itself
])
def test_overlap_of_test_and_training_periods(time, fallback, overlaps):
    info = {"Test_Data": {"points": "A"}}
    if time is not None:
        info["Test_Data"]["time"] = time
    found = overlap.check(info, {"trainTime": TRAIN})
    if fallback is None:
        assert found is None
        return
    assert found.fallback is fallback and found.overlaps == overlaps
    assert ("no \"time\"" in found.text) is fallback and "training" in found.text


def test_baseline_rows_come_from_the_same_faulty_rows(evaluator, plant_service, demo_model):
    info = runner.example_request()
    original = evaluator.AANN_SF_SBSRB
    test = comparison.run_model_test(evaluator, info, lambda m, i: seeded_run(m, i, io.StringIO()))
    assert evaluator.AANN_SF_SBSRB is original
    result = test.result
    assert not runner.is_failure(result), runner.failure_message(result)
    assert len(test.scenarios) == 6 and test.overlap is None
    # the AANN row is what the module reported, before its rounding
    for pair, fdr, far in zip(test.scenarios, result["fdr_variable"], result["far_variable"]):
        assert round(pair.aann.fdr, 3) == fdr and round(pair.aann.far, 3) == far
        assert 0.0 <= pair.pca.fdr <= 1.0 and 0.0 <= pair.pca.far <= 1.0
    info_record = demo_model["para"]["Model_info"]
    assert test.aann_limit == info_record["sigma"] and test.pca_limit == demo_model["para"]["Baseline_info"]["sigma"]
    # on the demo plant (curved in load) the network detects the fan-current fault far better
    assert test.scenarios[1].aann.fdr > test.scenarios[1].pca.fdr + 0.1
    text = report.format_comparison(test, info)
    assert text.count("AANN ") >= 6 and text.count("PCA ") >= 6
    record = json.loads(json.dumps(runner.check_record(test)))
    assert record["scenarios"][0]["pca"]["fdr"] == test.scenarios[0].pca.fdr


def test_run_without_time_warns_that_it_measures_the_training_data(evaluator, plant_service, capsys):
    info = runner.example_request()
    del info["Test_Data"]["time"]
    info["number_sample"] = 200
    info["assess"] = info["assess"][:1]
    code = cli._evaluate(evaluator, info, "", 0, progress=False)
    out, err = capsys.readouterr()
    assert code == 0
    assert "warning: the request has no \"time\"" in err
    assert "PCA" in out


def test_no_better_note_when_the_aann_does_not_beat_pca():
    same = comparison.baseline_mod.ScenarioRates(0.9, 0.01, [0.9], [0.01], 0.8)
    better = comparison.baseline_mod.ScenarioRates(0.99, 0.01, [0.99], [0.01], 0.8)
    test = comparison.ModelTest({}, [comparison.ScenarioPair(better, same),
                                     comparison.ScenarioPair(same, same)], 0.01, 0.02, 2, None)
    info = {"Test_Data": {"points": "A"}, "assess": [{"high_f": "1"}, {"high_f": "1"}]}
    text = report.format_comparison(test, info)
    assert "no better than the linear PCA baseline in scenario 2" in text
    test = test._replace(scenarios=[comparison.ScenarioPair(better, None)])
    assert report.format_comparison(test, info) == ""


def test_models_lists_provenance_and_older_records(tmp_path, store, capsys):
    rng = np.random.RandomState(2)
    x = plant(500, rng)
    fit = trainer.fit_models(x, hidden=1, seed=4, restarts=1)
    from quillfern_deploy.models import provenance
    prov = provenance.make(x, [("2021-01-01 00:00:00", "2021-01-02 00:00:00")], fit, 4)
    record = trainer.build_record(["A", "B", "C", "D"], [("2021-01-01 00:00:00", "2021-01-02 00:00:00")],
                                  fit.model_info, baseline=fit.baseline, prov=prov)
    PCA_Test.save_model("9", "v1", record)
    old = trainer.build_record(["A", "B"], [], {k: fit.model_info[k] for k in PCA_Test._MODEL_INFO_KEYS})
    PCA_Test.save_model("8", "v0", old)
    stored = PCA_Test.get_model_by_id_and_version("9", "v1")["provenance"]
    assert stored["rows"] == 500 and stored["fit_rows"] == 375 and stored["seed"] == 4
    assert stored["layers"] == [4, 8, 1, 8, 4] and stored["libraries"]["numpy"] == np.__version__
    assert stored["data_sha256"] == provenance.data_hash(x) != provenance.data_hash(x[:-1])
    assert cli.main(["models", "--store", store]) == 0
    out = capsys.readouterr().out
    assert "9 v1" in out and "network 4-8-1-8-4" in out and stored["data_sha256"] in out
    assert "rows 500 (375 fitted, 125 held out), seed 4" in out
    assert "8 v0" in out and "provenance: -" in out
    assert catalog.format_entries([]) == "no models in the store"


def test_train_with_too_few_rows_is_a_user_error(tmp_path, capsys):
    from deploy_helpers import write_db
    rows = [("2021-03-01 00:%02d:00" % i, float(i)) for i in range(30)]
    db = write_db(str(tmp_path / "few.sqlite"), {"A": rows, "B": rows})
    code = cli.main(["train", "--store", db, "--points", "A,B", "--period",
                     "2021-03-01 00:00:00,2021-03-01 00:29:00", "--condition", "", "--interval", "60000"])
    assert code == 2
    assert "cannot train model 1274: only" in capsys.readouterr().err
