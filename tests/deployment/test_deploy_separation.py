"""The limit-free views of a statistic: ROC area, the matched threshold, and
the verdict lines they give in the model test and the replay."""

import numpy as np
import pytest

from quillfern_deploy import report
from quillfern_deploy.evaluation import comparison, replay, separation
from quillfern_deploy.report import tables
from test_deploy_replay import FAULTY, frame, stand_in_record


@pytest.mark.parametrize(
    "normal, faulty, expected",
    [
        ([0, 1, 2], [3, 4], 1.0),
        ([3, 4], [0, 1, 2], 0.0),
        ([1, 1], [1, 1], 0.5),  # ties count half
        ([0, 1, 2, 3], [2], 0.625),  # above 0 and 1, tied with 2, below 3: (2 + 0.5) / 4
        ([], [1], None),
        ([1], [], None),
    ],
)
def test_roc_area_counts_the_pairs_in_order(normal, faulty, expected):
    assert separation.auc(normal, faulty) == (None if expected is None else pytest.approx(expected))


def test_roc_area_agrees_with_scikit_learn_on_a_large_sample():
    from sklearn.metrics import roc_auc_score

    rng = np.random.RandomState(0)
    normal, faulty = rng.gamma(2.0, size=700), np.round(rng.gamma(3.0, size=300), 1)  # rounded: ties
    labels = np.r_[np.zeros(700), np.ones(300)]
    assert separation.auc(normal, faulty) == pytest.approx(roc_auc_score(labels, np.r_[normal, faulty]))


@pytest.mark.parametrize("n, target, allowed", [(100, 0.01, 1), (99, 0.01, 0), (1000, 0.05, 50), (7, 0.5, 3)])
def test_the_matched_threshold_lets_through_at_most_the_target(n, target, allowed):
    values = np.random.RandomState(n).permutation(np.arange(n, dtype=float))
    threshold, far = separation.matched_threshold(values, target)
    assert far == allowed / float(n) <= target
    assert np.count_nonzero(values > threshold) == allowed


def test_two_statistics_on_the_same_rows_get_the_same_false_alarm_rate():
    rng = np.random.RandomState(5)
    small, large = rng.rand(500), 100.0 * rng.rand(500) ** 3  # different scales, one set of rows
    assert separation.matched_threshold(small, 0.02)[1] == separation.matched_threshold(large, 0.02)[1] == 0.02


def test_a_view_reads_the_limit_and_the_matched_threshold():
    normal = np.arange(100, dtype=float)  # 0 .. 99
    faulty = np.array([50.0, 98.5, 120.0, 200.0])
    v = separation.view("SPE", normal, faulty, 99.0, 0.01)
    assert (v.fdr, v.far) == (0.5, 0.0)  # above 99: 120 and 200
    # the threshold is 98 (only 99 above it): 98.5 now counts too
    assert (v.matched_fdr, v.matched_far) == (0.75, 0.01)
    assert separation.view("SPE", normal, [], 99.0, 0.01).matched_fdr is None


def rates(fdr):
    return comparison.baseline_mod.ScenarioRates(fdr, 0.01, [fdr], [0.01], 0.8)


def scenario(aann, pca):
    views = {
        "aann": [separation.View("SPE", 1.0, aann, 0.01, 0.9, aann, 0.01)],
        "pca": [separation.View("SPE", 1.0, pca, 0.01, 0.8, pca, 0.01)],
    }
    return comparison.ScenarioPair(rates(aann), rates(pca), views)


@pytest.mark.parametrize(
    "matched, expected",
    [
        ([(0.9, 0.5), (0.8, 0.6)], []),
        ([(0.9, 0.5), (1.0, 1.0)], []),  # a tie is no loss
        ([(0.9, 0.5), (0.5, 0.6)], ["the AANN detects less than PCA in scenario 2"]),
        (
            [(0.5, 0.9), (0.6, 0.6)],
            [
                "the AANN is no better than the linear PCA baseline (mean FDR 0.550 against 0.750)",
                "the AANN detects less than PCA in scenario 1",
            ],
        ),
    ],
)
def test_the_verdict_at_the_matched_rate(matched, expected):
    test = comparison.Comparison([scenario(a, p) for a, p in matched], 0.01, 0.02, 2, None, 0.01)
    info = {"Test_Data": {"points": "A"}, "assess": [{"high_f": "1"}] * len(matched)}
    text = report.format_comparison(test, info)
    assert "at a matched false-alarm rate of 1 %, mean FDR over 2 faulted scenarios" in text
    notes = [line for line in text.splitlines() if line.startswith("note: at a matched")]
    assert notes == ["note: at a matched false-alarm rate of 1 % " + line for line in expected]


def test_a_comparison_without_views_has_no_limit_free_table():
    test = comparison.Comparison([comparison.ScenarioPair(rates(0.9), rates(0.5))], 0.01, 0.02, 2, None)
    text = report.format_comparison(test, {"Test_Data": {"points": "A"}, "assess": [{"high_f": "1"}]})
    assert "FDR" in text and "limit-free" not in text and "matched" not in text


def test_replay_matches_each_file_on_the_other_files_normal_rows():
    record = stand_in_record()
    normal_only = replay.score(frame(), record, "normal.csv")
    faulty = replay.score(frame(), record, "fault.csv", labels=FAULTY)
    result = replay.Replay("m", "v1", ["A", "B"], [normal_only, faulty], far_target=0.2)
    assert result.normal_rows() == 12 + 6
    views = result.views()
    (aann,) = views["fault.csv"]["aann"]
    (pca,) = views["fault.csv"]["pca"]
    # fault.csv is read against normal.csv's 12 rows alone. AANN SPE there: six 0, one 1, three
    # 4, two 5; at most 2 may pass: the threshold is 4, which lets the two 5s through, and of the
    # faulty 0 1 4 5 5 4 the two 5s; of fault.csv's own normal 0 4 0 0 4 0 none
    assert (aann.matched_far, aann.matched_fdr) == pytest.approx((2 / 12.0, 2 / 6.0))
    assert result.own_far("fault.csv", "aann") == [0.0]
    # PCA SPE (B^2) there: nine 0, three 1: the threshold is 1, none above, none of the faulty
    assert (pca.matched_far, pca.matched_fdr) == pytest.approx((0.0, 0.0))
    assert pca.auc == pytest.approx(separation.auc([0] * 9 + [1] * 3, [0, 1, 0, 1, 1, 0]))
    assert result.threshold_rows("fault.csv") == (12, True) and result.threshold_rows("normal.csv") == (6, True)
    text = tables.format_replay(result)
    assert "the other files' normal rows (leave one file out: 12 of the 18 normal rows;" in text
    files = result.to_dict()["files"]
    assert files[1]["views"]["aann"][0]["matched_fdr"] == aann.matched_fdr
    assert files[1]["views"]["aann"][0]["own_far"] == 0.0
    assert (files[1]["threshold_rows"], files[1]["threshold_set_on"]) == (12, "other files")
    assert result.verdict()[0].startswith("at a matched false-alarm rate of 20 %, mean FDR over 1 faulted file:")


def test_a_file_no_other_file_has_normal_rows_for_is_matched_on_every_files():
    record = stand_in_record()
    alone = replay.Replay("m", "v1", ["A", "B"], [replay.score(frame(), record, "fault.csv", labels=FAULTY)], 0.2)
    (aann,) = alone.views()["fault.csv"]["aann"]
    # its own 6 normal rows 0 4 0 0 4 0: one may pass, so the threshold is 4 and none does
    assert (aann.matched_far, aann.matched_fdr) == pytest.approx((0.0, 2 / 6.0))
    assert alone.threshold_rows("fault.csv") == (6, False)
    assert alone.to_dict()["files"][0]["threshold_set_on"] == "every file"
    assert "the normal rows of every file, its own among them (6 rows;" in tables.format_replay(alone)


def test_replay_names_the_blamed_tags_whole_and_the_unexplained_alarms():
    record = stand_in_record()
    result = replay.Replay("m", "v1", ["A", "B"], [replay.score(frame(), record, "fault.csv", labels=FAULTY)], 0.2)
    scored = result.files[0].aann
    assert scored.unexplained + sum(count for _, count in scored.blamed) <= int(scored.alarm.sum())
    assert result.to_dict()["files"][0]["aann"]["unexplained_alarms"] == scored.unexplained
    rows = tables.replay_blame_rows(result)
    assert rows[0][:3] == ("fault.csv", "AANN", int(scored.alarm.sum())) and rows[0][4] == scored.unexplained


def _rates(fdr=0.9, far=0.01, precision=0.8):
    return comparison.baseline_mod.ScenarioRates(fdr, far, [fdr], [far], precision)


@pytest.mark.parametrize(
    "aann, pca, listed",
    [
        (_rates(), _rates(), True),  # the same rates
        (_rates(fdr=0.904), _rates(), True),  # better by less than the margin
        (_rates(fdr=0.906), _rates(), False),
        (_rates(far=0.004), _rates(), False),  # fewer false alarms
        (_rates(precision=0.81), _rates(), False),
        (_rates(fdr=0.5, far=0.5, precision=0.1), None, False),  # no baseline row: nothing to be worse than
    ],
)
def test_scenarios_where_the_aann_is_no_better_than_pca(aann, pca, listed):
    test = comparison.Comparison(
        [comparison.ScenarioPair(_rates(0.99), _rates(0.5)), comparison.ScenarioPair(aann, pca)], 0.01, 0.02, 2, None
    )
    assert separation.no_better_scenarios(test) == ([2] if listed else [])


def test_the_matched_verdict_keeps_each_scenarios_own_number():
    # scenario 1 has no views (its baseline could not score): the means are
    # over scenario 2 alone, and the loss names it by its own number
    unscored = comparison.ScenarioPair(rates(0.9), rates(0.5))
    test = comparison.Comparison([unscored, scenario(0.5, 0.9)], 0.01, 0.02, 2, None, 0.01)
    lines = separation.matched_verdict(test)
    assert lines[0].startswith("at a matched false-alarm rate of 1 %, mean FDR over 1 faulted scenario: AANN 0.500")
    assert lines[-1].endswith("detects less than PCA in scenario 2")
    assert separation.matched_verdict(test._replace(scenarios=[unscored])) == []
