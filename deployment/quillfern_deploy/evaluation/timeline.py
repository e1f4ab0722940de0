"""Time-ordered fault scenarios on contiguous windows of the test data.

A scenario puts one fault on one sensor, starting at a given sample and
lasting a given number of samples, in the order the samples were taken:

``bias``    a constant offset (a step at the start);
``drift``   an offset growing linearly from 0 to its size at the last sample;
``stuck``   the sensor keeps one value (by default the last one before the fault);
``spikes``  single-sample offsets every ``period`` samples;
``noise``   extra Gaussian noise of the given standard deviation (seeded).

The window handed to the detection routine holds ``lead`` fault-free
samples before the fault and the fault itself.  Detection delay counts from
the fault's first sample to the first alarm (SPE above the control limit),
and to the first alarm of the persistence filter: an alarm at a sample when
at least ``n`` of the last ``m`` samples (that one included) alarm.

Scenario file (JSON, written by hand)::

    {"persistence": {"n": 3, "m": 5},            # optional, default 3 of 5
     "scenarios": [
       {"kind": "bias", "sensor": "TAG", "start": "2020-09-01 08:00:00",
        "rows": 72, "sigmas": 6},
       {"kind": "drift", "sensor": "TAG", "start": 400, "rows": 144,
        "magnitude": 7.5, "lead": 24, "name": "slow drift"},
       {"kind": "stuck", "sensor": "TAG", "start": 900, "rows": 72},
       {"kind": "spikes", "sensor": "TAG", "start": 1200, "rows": 144,
        "sigmas": 8, "period": 12},
       {"kind": "noise", "sensor": "TAG", "start": 1500, "rows": 72,
        "sigmas": 5, "seed": 1}]}

``start`` is a row number of the cleaned test data (0 = first) or a time
text (the first sample at or after it).  The size is ``magnitude`` in
engineering units or ``sigmas``, multiples of the sensor's noise sigma in the
clean test data; exactly one of them for every kind but ``stuck``, which may
give ``value``.  ``lead`` defaults to 36 samples.  Anything else is an error
that names the field.
"""

import collections
import json
import os
import time
import typing
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from quillfern_deploy import timestamps
from quillfern_deploy import progress as progress_mod
from quillfern_deploy.errors import UserError
from quillfern_deploy.evaluation import isolation, testdata

KINDS = ("bias", "drift", "stuck", "spikes", "noise")
DEFAULT_PERSISTENCE = (3, 5)
DEFAULT_LEAD = 36
DEFAULT_PERIOD = 12

_COMMON = ("name", "kind", "sensor", "start", "rows", "lead")
_FIELDS = {
    "bias": _COMMON + ("magnitude", "sigmas"),
    "drift": _COMMON + ("magnitude", "sigmas"),
    "spikes": _COMMON + ("magnitude", "sigmas", "period"),
    "noise": _COMMON + ("magnitude", "sigmas", "seed"),
    "stuck": _COMMON + ("value",),
}


def example_path() -> str:
    """The example scenario file shipped with the package (for the demo model)."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "example_scenarios.json")


class Scenario(typing.NamedTuple):
    """One parsed scenario; ``size`` and ``unit`` ("units" or "sigmas") as written."""

    name: str
    kind: str
    sensor: str
    start: Union[int, str]
    rows: int
    lead: int
    size: Optional[float] = None
    unit: Optional[str] = None
    value: Optional[float] = None
    period: int = DEFAULT_PERIOD
    seed: int = 0


class ScenarioFile(typing.NamedTuple):
    """The scenarios of a file, and its persistence filter ``(n, m)``."""

    scenarios: List[Scenario]
    persistence: Tuple[int, int]


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and np.isfinite(value)


def check_persistence(n: Any, m: Any, where: str = "persistence") -> Tuple[int, int]:
    """``(n, m)`` as ints; ``UserError`` unless 1 <= n <= m."""
    if not _is_int(n) or not _is_int(m) or not 1 <= n <= m:
        raise UserError("%s: need whole numbers 1 <= n <= m, got n=%r, m=%r" % (where, n, m))
    return n, m


def parse(content: Any, source: str = "scenario file") -> ScenarioFile:
    """A ``ScenarioFile`` from the decoded JSON ``content``; ``UserError`` names the bad field."""

    def fail(field, message):
        raise UserError("%s: %s: %s" % (source, field, message))

    if not isinstance(content, dict):
        fail("(top level)", 'must be a JSON object with a "scenarios" list')
    unknown = sorted(set(content) - {"scenarios", "persistence"})
    if unknown:
        fail(unknown[0], "unknown field (known: scenarios, persistence)")
    persistence = DEFAULT_PERSISTENCE
    if "persistence" in content:
        p = content["persistence"]
        if not isinstance(p, dict) or sorted(p) != ["m", "n"]:
            fail("persistence", 'must be an object {"n": N, "m": M}')
        persistence = check_persistence(p["n"], p["m"], "%s: persistence" % source)
    entries = content.get("scenarios")
    if not isinstance(entries, list) or not entries:
        fail("scenarios", "must be a non-empty list of scenarios")
    scenarios = []
    for i, entry in enumerate(entries):
        at = "scenarios[%d]" % i
        if not isinstance(entry, dict):
            fail(at, "must be an object")
        kind = entry.get("kind")
        if kind not in KINDS:
            fail(
                at + ".kind",
                "%s; use one of %s" % ("missing" if kind is None else "%r is not a kind" % (kind,), ", ".join(KINDS)),
            )
        for key in entry:
            if key not in _FIELDS[kind]:
                fail("%s.%s" % (at, key), "unknown field for kind %s (known: %s)" % (kind, ", ".join(_FIELDS[kind])))
        sensor = entry.get("sensor")
        if not isinstance(sensor, str) or not sensor:
            fail(at + ".sensor", "missing; name the faulted tag")
        start = entry.get("start")
        if isinstance(start, str):
            try:
                timestamps.parse_time(start)
            except ValueError:
                fail(at + ".start", "%r is not a row number or a time like '2020-09-01 08:00:00'" % start)
        elif not _is_int(start) or start < 0:
            fail(at + ".start", "must be a row number >= 0 or a time text, got %r" % (start,))
        rows = entry.get("rows")
        if not _is_int(rows) or rows < 1:
            fail(at + ".rows", "must be the fault's length in samples (a whole number >= 1), got %r" % (rows,))
        lead = entry.get("lead", DEFAULT_LEAD)
        if not _is_int(lead) or lead < 0:
            fail(at + ".lead", "must be a whole number of samples >= 0, got %r" % (lead,))
        name = entry.get("name", "%s on %s" % (kind, sensor))
        if not isinstance(name, str):
            fail(at + ".name", "must be text")
        size, unit, value, period, seed = None, None, None, DEFAULT_PERIOD, 0
        if kind == "stuck":
            value = entry.get("value")
            if value is not None and not _is_number(value):
                fail(at + ".value", "must be a number, got %r" % (value,))
        else:
            given = [k for k in ("magnitude", "sigmas") if k in entry]
            if len(given) != 1:
                fail(
                    at + ".magnitude",
                    "give exactly one of magnitude (engineering units) or sigmas (multiples of the noise sigma)",
                )
            size = entry[given[0]]
            if not _is_number(size) or size == 0 or (kind == "noise" and size < 0):
                fail(
                    "%s.%s" % (at, given[0]),
                    "must be a non-zero number%s, got %r" % (" above 0" if kind == "noise" else "", size),
                )
            size, unit = float(size), "units" if given[0] == "magnitude" else "sigmas"
            if kind == "spikes":
                period = entry.get("period", DEFAULT_PERIOD)
                if not _is_int(period) or period < 1:
                    fail(at + ".period", "must be a whole number of samples >= 1, got %r" % (period,))
            if kind == "noise":
                seed = entry.get("seed", 0)
                if not _is_int(seed) or seed < 0:
                    fail(at + ".seed", "must be a whole number >= 0, got %r" % (seed,))
        scenario = Scenario(name, kind, sensor, start, rows, lead, size, unit, value, period, seed)
        scenarios.append(scenario)
    return ScenarioFile(scenarios, persistence)


def load(path: str) -> ScenarioFile:
    """Read and check a scenario file; ``UserError`` for anything wrong with it."""
    try:
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
    except OSError as exc:
        raise UserError("cannot read scenario file %s: %s" % (path, exc.strerror or exc)) from exc
    try:
        content = json.loads(text, object_pairs_hook=collections.OrderedDict)
    except ValueError as exc:
        raise UserError("scenario file %s is not valid JSON: %s" % (path, exc)) from exc
    return parse(content, "scenario file %s" % path)


def persistent(alarm: Any, n: int, m: int) -> np.ndarray:
    """The persistence filter: True at i when at least n of alarm[i-m+1 .. i] are True.

    Before the m-th sample the window holds the samples there are.
    """
    check_persistence(n, m)
    total = np.concatenate([[0], np.cumsum(np.asarray(alarm, dtype=bool))])
    # alarms among samples i-m+1 .. i: total[i + 1] - total[max(0, i + 1 - m)]
    ends = np.arange(1, total.size)
    return (total[ends] - total[np.maximum(0, ends - m)]) >= n


def first_at_or_after(flags: Any, start: int) -> Optional[int]:
    """Position of the first True of ``flags`` at or after ``start``; None when there is none."""
    hits = np.flatnonzero(np.asarray(flags, dtype=bool)[start:])
    return int(hits[0]) + start if hits.size else None


def delay(flags: Any, start: int, seconds: Sequence[float]) -> Tuple[Optional[int], Optional[float]]:
    """``(samples, minutes)`` from ``start`` to the first True at or after it; Nones when none."""
    first = first_at_or_after(flags, start)
    if first is None:
        return None, None
    return first - start, (float(seconds[first]) - float(seconds[start])) / 60.0


def inject(
    kind: str,
    x: Any,
    start: int,
    size: Any = None,
    value: Optional[float] = None,
    period: int = DEFAULT_PERIOD,
    seed: int = 0,
) -> np.ndarray:
    """Fault magnitudes (added to ``x``, one column) for rows ``start`` to the end of ``x``."""
    x = np.asarray(x, dtype=float)
    magnitude = np.zeros(x.shape[0])
    length = x.shape[0] - start
    if kind == "bias":
        magnitude[start:] = size
    elif kind == "drift":
        magnitude[start:] = size * np.arange(1, length + 1) / float(length)
    elif kind == "stuck":
        held = value if value is not None else x[start - 1] if start > 0 else x[start]
        magnitude[start:] = held - x[start:]
    elif kind == "spikes":
        magnitude[start::period] = size
    elif kind == "noise":
        magnitude[start:] = np.random.RandomState(seed).normal(0.0, size, length)
    else:
        raise ValueError("unknown fault kind %r" % (kind,))
    return magnitude


class TimelineResult(typing.NamedTuple):
    """One time-ordered scenario through the detection routine.

    Series cover the window (``lead`` fault-free samples, then the fault);
    ``fault_start`` is the window position of the fault's first sample;
    ``first_alarm`` and ``first_persistent`` the ``(samples, minutes)``
    of ``delay`` from it.
    """

    scenario: Scenario
    start_row: int
    fault_start: int
    times: Sequence[str]
    spe: np.ndarray
    limit: float
    measured: np.ndarray
    truth: np.ndarray
    reconstructed: np.ndarray
    alarm: np.ndarray
    filtered: np.ndarray
    persistence: Tuple[int, int]
    size_units: Optional[float]
    fdr: float
    far: float
    isolation: Any
    first_alarm: Tuple[Optional[int], Optional[float]]
    first_persistent: Tuple[Optional[int], Optional[float]]

    @property
    def lead_alarm_share(self) -> Optional[float]:
        """Share of the fault-free lead samples that alarm (None without a lead)."""
        lead = self.alarm[: self.fault_start]
        return float(np.mean(lead)) if lead.size else None

    def to_dict(self) -> Dict[str, Any]:
        s = self.scenario
        return collections.OrderedDict(
            [
                ("name", s.name),
                ("kind", s.kind),
                ("sensor", s.sensor),
                ("start_row", self.start_row),
                ("start_time", self.times[self.fault_start]),
                ("rows", s.rows),
                ("lead", self.fault_start),
                ("size", s.size),
                ("size_unit", s.unit),
                ("size_units", self.size_units),
                ("fdr", self.fdr),
                ("far", self.far),
                ("lead_alarm_share", self.lead_alarm_share),
                ("persistence", collections.OrderedDict(zip(("n", "m"), self.persistence))),
                ("delay_samples", self.first_alarm[0]),
                ("delay_minutes", self.first_alarm[1]),
                ("persistent_delay_samples", self.first_persistent[0]),
                ("persistent_delay_minutes", self.first_persistent[1]),
                ("isolation", self.isolation.to_dict()),
                ("control_limit", self.limit),
                (
                    "series",
                    collections.OrderedDict(
                        [
                            ("time", list(self.times)),
                            ("spe", self.spe.tolist()),
                            ("measured", self.measured.tolist()),
                            ("truth", self.truth.tolist()),
                            ("reconstructed", self.reconstructed.tolist()),
                            ("alarm", self.alarm.astype(int).tolist()),
                            ("persistent_alarm", self.filtered.astype(int).tolist()),
                        ]
                    ),
                ),
            ]
        )


def _start_row(scenario, test, where):
    if isinstance(scenario.start, str):
        wanted = timestamps.to_seconds(timestamps.parse_time(scenario.start))
        seconds = test.seconds()
        after = np.flatnonzero(seconds >= wanted)
        if not after.size:
            raise UserError("%s.start: %s is after the last test sample (%s)" % (where, scenario.start, test.times[-1]))
        return int(after[0])
    return scenario.start


def run_one(
    routine: Callable[..., Any],
    test: testdata.TestData,
    scenario: Scenario,
    noise: Any,
    persistence: Tuple[int, int],
    where: str = "scenario",
) -> TimelineResult:
    """Run ``scenario`` on ``test`` (a ``testdata.TestData``) through ``routine``."""
    j = test.column(scenario.sensor)
    start = _start_row(scenario, test, where)
    end = start + scenario.rows
    if end > test.data.shape[0]:
        raise UserError(
            "%s: rows %d to %d do not fit into the %d test samples" % (where, start, end - 1, test.data.shape[0])
        )
    first = max(0, start - scenario.lead)
    window = test.data[first:end]
    fault_start = start - first
    size: Any = scenario.size
    if scenario.unit == "sigmas":
        if not noise[j] > 0:
            raise UserError(
                "%s.sigmas: the noise sigma of %s in the clean test data is 0; "
                "give magnitude instead" % (where, scenario.sensor)
            )
        size = size * float(noise[j])
    column = inject(scenario.kind, window[:, j], fault_start, size, scenario.value, scenario.period, scenario.seed)
    magnitude = np.zeros_like(window)
    magnitude[:, j] = column
    faulty = window + magnitude
    m = test.model
    out = routine(
        faulty,
        magnitude,
        np.array(m["v1"]),
        np.array(m["v2"]),
        np.array(m["w1"]),
        np.array(m["w2"]),
        m["sigma"],
        m["mindata"],
        m["maxdata"],
    )
    spe = np.asarray(out[6], dtype=float).reshape(-1)
    recon = np.asarray(out[7], dtype=float)
    alarm = spe > test.sigma
    n, mm = persistence
    iso = isolation.isolate(
        scenario.name, test.points, [j], test.sigma, faulty[fault_start:], recon[fault_start:], spe[fault_start:]
    )
    times = test.times[first:end]
    filtered = persistent(alarm, n, mm)
    seconds = [timestamps.to_seconds(timestamps.parse_time(t)) for t in times]
    return TimelineResult(
        scenario,
        start,
        fault_start,
        times,
        spe,
        test.sigma,
        faulty[:, j],
        window[:, j],
        recon[:, j],
        alarm,
        filtered,
        persistence,
        size,
        float(out[1]),
        float(out[2]),
        iso,
        delay(alarm, fault_start, seconds),
        delay(filtered, fault_start, seconds),
    )


def run(
    module: Any,
    test: testdata.TestData,
    scenario_file: ScenarioFile,
    persistence: Optional[Tuple[int, int]] = None,
    progress: bool = True,
    stream: Any = None,
) -> Tuple[List[TimelineResult], float]:
    """Run every scenario of a ``ScenarioFile``; return ``(results, seconds)``.

    The routine is the one the module calls, its ``AANN_SF_SBSRB``.
    ``persistence`` ``(n, m)`` overrides the file's.
    """
    routine = module.AANN_SF_SBSRB
    persistence = check_persistence(*persistence) if persistence else scenario_file.persistence
    noise = testdata.sensor_noise(test)
    started = time.time()
    bar = progress_mod.bar(len(scenario_file.scenarios), "time-ordered scenarios", "scenario", stream, progress)
    results = []
    try:
        for i, scenario in enumerate(scenario_file.scenarios):
            results.append(run_one(routine, test, scenario, noise, persistence, "scenarios[%d]" % i))
            if bar is not None:
                bar.update(1)
    finally:
        if bar is not None:
            bar.close()
    return results, time.time() - started
