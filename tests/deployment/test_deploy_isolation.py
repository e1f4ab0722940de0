"""Isolation and collateral damage of the scenarios of a model test: from
hand-made arrays, through ``main`` with a routine stand-in whose blame is
chosen, and with the real routine on the demo model."""

import collections
import random

import numpy as np
import pytest

from quillfern_deploy.evaluation import isolation, runner
from deploy_fixtures import (  # noqa: F401 (fixtures)
    serve,
    demo_db,
    demo_model,
    evaluator,
    plant_service,
)

TAGS = [
    "QX7_40MAG20CT362",
    "QX7_40MAG20AN002GT",
    "QX7_40MAG20CE102",
    "QX7_40MAG20CT312",
    "QX7_40MAG20CT322",
    "QX7_40MAG20CT332",
]


def one_scenario(column, amplitude):
    info = runner.example_request()
    bounds = ["0"] * len(TAGS)
    bounds[column] = "%g" % amplitude
    info["assess"] = [
        collections.OrderedDict(
            [("number_fault_variable", 1), ("low_f", ",".join(bounds)), ("high_f", ",".join(bounds))]
        )
    ]
    return info


DELTA = 7.5


def blaming(column):
    """A detection routine that alarms on 4 of 5 rows and rewrites ``column`` by DELTA
    on 3 of them (the fourth alarm stays unexplained)."""

    def routine(fault_sample, fault_magnitude, v1, v2, w1, w2, sigma, mindata, maxdata):
        x = np.asarray(fault_sample, dtype=float)
        n, p = x.shape
        kind = np.arange(n) % 5
        spe = np.where(kind == 0, 0.0, 2.0 * sigma)
        recon = x.copy()
        recon[kind >= 2, column] += DELTA
        zeros = np.zeros(p)
        return np.zeros_like(x), 0.5, 0.0, zeros, zeros, 0.0, spe, recon

    return routine


@pytest.mark.parametrize("faulted, blamed", [(0, 0), (1, 2), (4, 3)])
def test_stand_in_blame_gives_known_isolation_and_collateral(evaluator, plant_service, monkeypatch, faulted, blamed):
    monkeypatch.setattr(evaluator, "AANN_SF_SBSRB", blaming(blamed))
    random.seed(0)
    np.random.seed(0)
    test = runner.run_model_test(evaluator, one_scenario(faulted, -5.0), progress=False)
    assert not test.failed, runner.failure_message(test.result)
    summary = isolation.summarize(test)
    (s,) = summary.scenarios
    assert s.rows == 1000  # demo test data: more than 1000 rows, so 1000 are drawn
    assert (s.alarms, s.explained, s.unexplained) == (800, 600, 200)
    assert s.blamed[TAGS[blamed]] == 600 and sum(s.blamed.values()) == 600
    assert s.explained_share == pytest.approx(0.75)
    right = faulted == blamed
    assert s.correct_rate == pytest.approx(0.75 if right else 0.0)
    assert summary.per_sensor() == {TAGS[faulted]: pytest.approx(0.75 if right else 0.0)}
    label, counts = summary.confusion()[0]
    assert label == TAGS[faulted]
    assert counts == [600 if j == blamed else 0 for j in range(6)] + [200]
    if right:
        assert s.collateral == []
    else:
        (c,) = s.collateral
        assert (c.sensor, c.rows, c.share) == (TAGS[blamed], 600, 0.6)
        assert c.mean_change == pytest.approx(DELTA) and c.max_change == pytest.approx(DELTA)
    assert test.cleaning.removed()["dead_zone"] > 0  # the service's reply was seen
    assert evaluator.AANN_SF_SBSRB is not None


def test_large_bias_on_ct362_is_isolated_to_ct362_by_the_real_routine(evaluator, plant_service):
    random.seed(0)
    np.random.seed(0)
    test = runner.run_model_test(evaluator, one_scenario(0, -20.0), progress=False)
    assert not test.failed, runner.failure_message(test.result)
    summary = isolation.summarize(test)
    (s,) = summary.scenarios
    assert s.alarms == s.rows  # 50 noise sigmas: every row alarms
    assert summary.per_sensor()["QX7_40MAG20CT362"] > 0.95
    assert max(s.blamed, key=s.blamed.get) == "QX7_40MAG20CT362"
    assert sum(c.rows for c in s.collateral) < 0.05 * s.rows
    record = summary.to_dict()
    assert record["confusion"]["columns"][-1] == isolation.UNEXPLAINED
    assert record["scenarios"][0]["blamed"][isolation.UNEXPLAINED] == s.unexplained


def arrays(n=6, p=3):
    x = np.arange(n * p, dtype=float).reshape(n, p)
    return x, x.copy(), np.zeros(n)


def test_isolate_from_hand_made_arrays():
    x, recon, spe = arrays()
    spe[[1, 2, 3, 4]] = 1.0  # four alarms at a limit of 0.5
    recon[1, 2] += 3.0  # blamed on column 2 (the faulted one)
    recon[2, 0] += 1.0  # two columns rewritten: blamed on the larger change
    recon[2, 1] -= 4.0
    recon[5, 0] += 2.0  # rewritten without an alarm: collateral, no blame
    s = isolation.isolate(1, ["a", "b", "c"], [2], 0.5, x, recon, spe)
    assert s.alarms == 4 and s.unexplained == 2
    assert s.blamed == collections.OrderedDict([("a", 0), ("b", 1), ("c", 1)])
    assert s.correct_rate == pytest.approx(0.25)
    assert [(c.sensor, c.rows, c.mean_change, c.max_change) for c in s.collateral] == [
        ("a", 2, 1.5, 2.0),
        ("b", 1, 4.0, 4.0),
    ]


def test_no_alarm_has_no_rates():
    x, recon, spe = arrays()
    s = isolation.isolate(1, ["a", "b", "c"], [0], 0.5, x, recon, spe)
    assert s.alarms == 0 and s.correct_rate is None and s.explained_share is None
    assert isolation.IsolationSummary(["a", "b", "c"], [s]).per_sensor() == {"a": None}


@pytest.mark.parametrize(
    "names, recon_shape, spe_size",
    [
        (["a", "b"], (6, 3), 6),
        (["a", "b", "c"], (5, 3), 6),
        (["a", "b", "c"], (6, 3), 5),
    ],
)
def test_isolate_refuses_arrays_that_do_not_match(names, recon_shape, spe_size):
    with pytest.raises(ValueError):
        isolation.isolate(1, names, [0], 0.5, np.zeros((6, 3)), np.zeros(recon_shape), np.zeros(spe_size))


@pytest.mark.parametrize(
    "low, high, faulted",
    [
        ([0, -3.0, 0], [0, -3.0, 0], [1]),
        ([-1.0, 0, 0], [1.0, 0, 0], [0]),  # a range around zero is a fault too
        ([0, 0, 0], [0, 0, 2.0], [2]),
        ([0, 0, 0, 5.0], [0, 0, 0, 5.0], []),  # bounds past the last column are never read
    ],
)
def test_faulted_columns(low, high, faulted):
    assert isolation.faulted_columns(low, high, 3) == faulted


@pytest.mark.parametrize(
    "text, removed",
    [
        (
            '{"ClearData": [[1]], "TimeData": ["t"], "RemovedSamNum": {"missing": 1, "dead_zone": 2}}',
            {"missing": 1, "dead_zone": 2},
        ),
        ('{"RemovedSamNum" :\n {"constraint": 4}, "AfterCleanSamNum": 3}', {"constraint": 4}),
        ('{"ClearData": [], "TimeData": []}', None),  # a service without counts
        ('{"note": "see \\"RemovedSamNum\\": {}", "TimeData": []}', None),  # only inside a text
        ('{"RemovedSamNum": 12}', None),
        ('{"RemovedSamNum": {"missing": ', None),
        (None, None),
    ],
)
def test_removal_counts_read_from_the_cleaning_reply(text, removed):
    assert runner.CleaningReply(text).removed() == removed
