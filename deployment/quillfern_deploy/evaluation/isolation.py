"""Isolation and collateral damage of fault scenarios, from their full results.

A scenario result of ``aann`` carries the faulty samples ("test_data"), the
reconstruction ("ReconRes": the faulty samples with the isolated variable of
each explained alarm replaced by the network's estimate) and the SPE of
each sample ("original_line").  With the model's control limit and the
scenario's fault bounds that tells, row by row:

* whether the row alarms (``spe > sigma``);
* which sensor the alarm was blamed on: the one variable the reconstruction
  rewrote (an alarm with no rewritten variable is *unexplained*: its
  reconstructed SPE stayed above the limit);
* which healthy sensors (fault bounds 0 and 0) were rewritten, and by how
  much, in engineering units: the damage a wrong isolation does to the
  values an operator would be shown.

A scenario's faulted sensors are those whose bounds are not both zero;
``aann`` adds a magnitude to every test row, so every row is a faulted row.
"""

import collections
from typing import Dict, Tuple

import numpy as np

UNEXPLAINED = "unexplained"

Collateral = collections.namedtuple("Collateral", "sensor rows share mean_change max_change")
Collateral.__doc__ = """A healthy sensor the reconstruction rewrote: in how many rows
(and which share of the scenario's rows), by how much on average and at most
(absolute change, engineering units)."""


class ScenarioIsolation:
    """Isolation figures of one scenario.

    ``blamed`` maps every point (in model order) to the number of alarmed
    rows blamed on it; ``unexplained`` counts the alarms blamed on none.
    """

    def __init__(self, scenario, points, faulted, rows, alarms, blamed, unexplained, collateral):
        self.scenario = scenario
        self.points = list(points)
        self.faulted = list(faulted)
        self.rows = rows
        self.alarms = alarms
        self.blamed = blamed
        self.unexplained = unexplained
        self.collateral = list(collateral)

    @property
    def label(self):
        return " + ".join(self.faulted) if self.faulted else "(no fault)"

    @property
    def explained(self):
        return self.alarms - self.unexplained

    @property
    def correct(self):
        """Alarms blamed on a faulted sensor."""
        return sum(self.blamed[p] for p in self.faulted)

    @property
    def correct_rate(self):
        """Share of the alarms that are blamed on a faulted sensor (None without alarms)."""
        return _share(self.correct, self.alarms)

    @property
    def explained_share(self):
        return _share(self.explained, self.alarms)

    def blamed_share(self, point):
        return _share(self.blamed[point], self.alarms)

    def to_dict(self):
        return collections.OrderedDict(
            [
                ("scenario", self.scenario),
                ("faulted", self.faulted),
                ("rows", self.rows),
                ("alarms", self.alarms),
                ("explained", self.explained),
                ("explained_share", self.explained_share),
                ("correct", self.correct),
                ("correct_isolation_rate", self.correct_rate),
                ("blamed", collections.OrderedDict(list(self.blamed.items()) + [(UNEXPLAINED, self.unexplained)])),
                ("collateral", [collections.OrderedDict(c._asdict()) for c in self.collateral]),
            ]
        )


def _share(count, total):
    return float(count) / total if total else None


def isolate(scenario, points, faulted, sigma, fault_sample, recon, spe):
    """Isolation figures of one scenario from its arrays (see the module docstring).

    ``faulted`` lists the faulted column positions.  A row where the
    reconstruction changed several variables is blamed on the one it changed
    most (the reference routine changes one).
    """
    x = np.asarray(fault_sample, dtype=float)
    r = np.asarray(recon, dtype=float)
    e = np.asarray(spe, dtype=float).reshape(-1)
    if x.ndim != 2 or r.shape != x.shape or e.shape[0] != x.shape[0]:
        raise ValueError("test data %s, reconstruction %s and SPE %s do not match" % (x.shape, r.shape, e.shape))
    n, p = x.shape
    if len(points) != p:
        raise ValueError("%d point names for %d columns" % (len(points), p))
    change = r - x
    rewritten = change != 0
    alarm = e > float(sigma)
    any_change = rewritten.any(axis=1)
    blamed_column = np.where(any_change, np.argmax(np.abs(change), axis=1), -1)
    blamed = collections.OrderedDict()
    for j, point in enumerate(points):
        blamed[point] = int(np.count_nonzero(alarm & (blamed_column == j)))
    unexplained = int(np.count_nonzero(alarm & (blamed_column < 0)))
    collateral = []
    for j, point in enumerate(points):
        if j in faulted:
            continue
        hit = rewritten[:, j]
        count = int(np.count_nonzero(hit))
        if count:
            size = np.abs(change[hit, j])
            collateral.append(Collateral(point, count, float(count) / n, float(size.mean()), float(size.max())))
    return ScenarioIsolation(
        scenario, points, [points[j] for j in faulted], n, int(np.count_nonzero(alarm)), blamed, unexplained, collateral
    )


def faulted_columns(low_f, high_f, count):
    """Positions (below ``count``) whose fault bounds are not both zero."""
    return [
        j
        for j in range(count)
        if j < len(low_f) and j < len(high_f) and (float(low_f[j]) != 0 or float(high_f[j]) != 0)
    ]


def scenario_isolation(number, points, call):
    """Isolation figures of one recorded ``aann`` call (a runner ``ScenarioCall``)."""
    arguments, result = call.arguments, call.result
    faulted = faulted_columns(arguments["low_f"], arguments["high_f"], len(points))
    return isolate(
        number,
        points,
        faulted,
        arguments["model"]["sigma"],
        result["test_data"],
        result["ReconRes"],
        result["original_line"],
    )


class IsolationSummary:
    """Isolation over the scenarios of one model test."""

    def __init__(self, points, scenarios):
        self.points = list(points)
        self.scenarios = list(scenarios)

    @property
    def columns(self):
        """Columns of the confusion: every point, then the unexplained alarms."""
        return self.points + [UNEXPLAINED]

    def confusion(self):
        """``[(faulted label, [count per column]), ...]``, one row per scenario."""
        return [(s.label, [s.blamed[p] for p in self.points] + [s.unexplained]) for s in self.scenarios]

    def per_sensor(self):
        """Sensor -> correct-isolation rate over the scenarios that fault only that sensor.

        Sensors faulted in no single-sensor scenario are left out.
        """
        counts: Dict[str, Tuple[int, int]] = collections.OrderedDict()
        for s in self.scenarios:
            if len(s.faulted) == 1:
                correct, alarms = counts.get(s.faulted[0], (0, 0))
                counts[s.faulted[0]] = (correct + s.correct, alarms + s.alarms)
        return collections.OrderedDict((p, _share(c, a)) for p, (c, a) in counts.items())

    def to_dict(self):
        return collections.OrderedDict(
            [
                ("points", self.points),
                ("per_sensor_correct_isolation", self.per_sensor()),
                (
                    "confusion",
                    collections.OrderedDict(
                        [
                            ("columns", self.columns),
                            (
                                "rows",
                                [
                                    collections.OrderedDict([("faulted", label), ("counts", counts)])
                                    for label, counts in self.confusion()
                                ],
                            ),
                        ]
                    ),
                ),
                ("scenarios", [s.to_dict() for s in self.scenarios]),
            ]
        )


def summarize(model_test):
    """``IsolationSummary`` of a runner ``ModelTest`` (its recorded scenario calls)."""
    points = model_test.points
    return IsolationSummary(
        points, [scenario_isolation(i + 1, points, call) for i, call in enumerate(model_test.scenarios)]
    )
