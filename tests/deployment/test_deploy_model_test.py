"""The overlap check, the baseline note, the models listing and training errors
(the baseline on the demo plant: test_deploy_end_to_end)."""

import numpy as np
import pytest

import PCA_Test
from quillfern_deploy import cli, report
from quillfern_deploy.evaluation import comparison, overlap
from quillfern_deploy.models import catalog, trainer
from quillfern_deploy.models import store as model_store
from deploy_helpers import plant
from deploy_fixtures import store  # noqa: F401 (fixtures)

TRAIN = [{"st": "2020-08-01 00:00:00", "et": "2020-08-28 23:59:00"}]


@pytest.mark.parametrize(
    "time, fallback, overlaps",
    [
        ("2020-08-30 19:03:10,2020-09-04 12:02:16", None, None),
        # touches the training period's last minute
        ("2020-08-28 23:59:00,2020-09-02 00:00:00", False, [("2020-08-28 23:59:00", "2020-08-28 23:59:00")]),
        (
            "2020-09-01 00:00:00,2020-09-02 00:00:00;2020-08-20 00:00:00,2020-08-21 00:00:00",
            False,
            [("2020-08-20 00:00:00", "2020-08-21 00:00:00")],
        ),
        (None, True, [("2020-08-01 00:00:00", "2020-08-28 23:59:00")]),  # no "time": the fallback
        ("not a time", None, None),  # the module reports that itself
    ],
)
def test_overlap_of_test_and_training_periods(time, fallback, overlaps):
    info = {"Test_Data": {"points": "A"}}
    if time is not None:
        info["Test_Data"]["time"] = time
    found = overlap.check(info, {"trainTime": TRAIN})
    if fallback is None:
        assert found is None
        return
    assert found.fallback is fallback and found.overlaps == overlaps
    assert ('no "time"' in found.text) is fallback and "training" in found.text


def test_no_better_note_when_the_aann_does_not_beat_pca():
    same = comparison.baseline_mod.ScenarioRates(0.9, 0.01, [0.9], [0.01], 0.8)
    better = comparison.baseline_mod.ScenarioRates(0.99, 0.01, [0.99], [0.01], 0.8)
    test = comparison.Comparison(
        [comparison.ScenarioPair(better, same), comparison.ScenarioPair(same, same)], 0.01, 0.02, 2, None
    )
    info = {"Test_Data": {"points": "A"}, "assess": [{"high_f": "1"}, {"high_f": "1"}]}
    text = report.format_comparison(test, info)
    assert "no better than the linear PCA baseline in scenario 2" in text
    test = test._replace(scenarios=[comparison.ScenarioPair(better, None)])
    assert report.format_comparison(test, info) == ""


def test_models_lists_provenance_and_older_records(tmp_path, store, capsys):
    rng = np.random.RandomState(2)
    x = plant(500, rng)
    fit = trainer.ModelTrainer(trainer.TrainingSettings(hidden=1, seed=4, restarts=1)).fit(x)
    from quillfern_deploy.models import provenance

    prov = provenance.make(x, [("2021-01-01 00:00:00", "2021-01-02 00:00:00")], fit, 4)
    record = trainer.build_record(
        ["A", "B", "C", "D"],
        [("2021-01-01 00:00:00", "2021-01-02 00:00:00")],
        fit.model_info,
        baseline=fit.baseline,
        prov=prov,
    )
    PCA_Test.save_model("9", "v1", record)
    old = trainer.build_record(["A", "B"], [], {k: fit.model_info[k] for k in model_store.MODEL_INFO_KEYS})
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
    assert "models in %s:" % store in out
    assert "  points (4): A, B, C, D\n" in out and "  points (2): A, B\n" in out
    base, t2 = fit.baseline, fit.model_info["t2"]["limit"]["value"]
    assert "; T2 limit %.5f\n" % t2 in out
    assert "  PCA baseline: autoscaled, %d component" % base.components in out
    assert "SPE limit %.5f, T2 limit %.5f\n" % (base.sigma, base.t2_limit["value"]) in out
    # the older record has neither T2 nor a baseline, and says nothing of them
    assert out.count("PCA baseline:") == 1 and out.count("T2 limit") == 2
    assert catalog.format_entries([]) == "no models in the store"


@pytest.mark.parametrize(
    "extra, fault",
    [
        ([], "cannot train: only 30 training samples"),  # the option's default id is the demo's, not the user's
        (["--layers", "4,x"], "--layers needs positive whole widths"),
        (["--layers", "0"], "--layers needs positive whole widths"),
    ],
)
def test_training_mistakes_are_user_errors(tmp_path, capsys, extra, fault):
    from deploy_helpers import write_db

    rows = [("2021-03-01 00:%02d:00" % i, float(i)) for i in range(30)]
    db = write_db(str(tmp_path / "few.sqlite"), {"A": rows, "B": rows})
    code = cli.main(
        [
            "train",
            "--store",
            db,
            "--points",
            "A,B",
            "--period",
            "2021-03-01 00:00:00,2021-03-01 00:29:00",
            "--condition",
            "",
            "--interval",
            "60000",
            "--hidden",
            "1",
        ]
        + extra
    )
    err = capsys.readouterr().err
    assert code == 2 and fault in err and "Traceback" not in err


def test_serve_refuses_a_bad_cleaning_setting(monkeypatch, capsys):
    monkeypatch.setenv("QUILLFERN_CLEAN_SPIKE_WINDOW", "4")
    assert cli.main(["serve", "--port", "0"]) == 2
    assert "QUILLFERN_CLEAN_SPIKE_WINDOW must be an odd whole number" in capsys.readouterr().err


def test_scoring_never_changes_what_the_module_gets():
    rng = np.random.RandomState(3)
    fit = trainer.ModelTrainer(trainer.TrainingSettings(hidden=1, seed=0, restarts=1)).fit(plant(500, rng))
    x = plant(50, rng)
    eight = tuple(range(8))
    scoring = comparison.ScoringRoutine(lambda *args: eight, fit.baseline)
    assert scoring(x, np.zeros_like(x)) is eight  # the very object goes back
    assert scoring.scenarios[0].aann.fdr == 1.0 and scoring.scenarios[0].pca is not None
    wrong = np.zeros((5, 3))  # a batch the baseline cannot score
    real = comparison.ScoringRoutine(
        lambda s, m, *rest: (s, 1.0, 0.0, np.zeros(3), np.zeros(3), 0.5, np.zeros(5), s), fit.baseline
    )
    out = real(wrong, wrong)
    assert out[1] == 1.0 and real.scenarios == [] and "variables" in real.errors[0]
    pairs = comparison.ScoringRoutine(lambda s, m, *rest: iter(eight), None)
    result = pairs(x, x)
    assert list(result) == list(eight)  # an iterator goes back unread


def test_html_report_carries_the_baseline_rows_and_the_overlap_warning():
    from html.parser import HTMLParser
    from quillfern_deploy.evaluation import runner
    from quillfern_deploy.report import html

    info = {
        "Model_id": "7",
        "version": "v1",
        "Test_Data": {"points": "A,B"},
        "assess": [{"high_f": "1,0"}, {"high_f": "0,1"}],
    }
    result = {
        "time": "2021-01-01 00:00:00",
        "BeforeCleanSamNum": 10,
        "AfterCleanSamNum": 9,
        "amplitude": [1.0, 1.0],
        "fdr_variable": [0.9, 0.8],
        "far_variable": [0.01, 0.02],
        "Reconstruction_precision": [0.7, 0.6],
    }
    test = runner.ModelTest(info, result, [], None)
    rates = comparison.baseline_mod.ScenarioRates
    against = comparison.Comparison(
        [
            comparison.ScenarioPair(rates(0.9, 0.01, [], [], 0.7), rates(0.5, 0.02, [], [], 0.3)),
            comparison.ScenarioPair(rates(0.8, 0.02, [], [], 0.6), rates(0.8, 0.02, [], [], 0.6)),
        ],
        0.003,
        0.005,
        1,
        overlap.Overlap(True, [("a", "b")], 'the request has no "time" <b>'),
    )
    page = html.render(html.ReportPage([(test, None)], comparison=against))
    assert "AANN beside its PCA baseline" in page and page.count(">PCA</td>") == 2
    assert "no better than the linear PCA baseline in scenario 2" in page
    assert "WARNING: the request has no &quot;time&quot; &lt;b&gt;" in page
    assert page.index("WARNING") < page.index("Result of the model test</h2>")
    HTMLParser().feed(page)
    plain = html.render(html.ReportPage([(test, None)]))
    assert "PCA baseline" not in plain and "WARNING" not in plain
