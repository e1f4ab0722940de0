"""A plant's store as a process historian exports it, for the training tests.

Every tag is exported every 5 minutes over 11 days, and most are stored
with a deadband: the historian keeps a new value only when it has moved
beyond the tag's deadband, and the export repeats the kept value, so a live
tag shows runs of tens of equal samples.  Beside those: setpoints changed
now and then, valves that sit at their limit each afternoon of the high load, an
analyzer that holds its result for 30 minutes, one sensor that freezes for a
day, one constant tag, one nearly constant, and three operating regimes (the
load steps at days 4 and 8)."""

import typing

import numpy as np

from deploy_helpers import write_db

START = np.datetime64("2023-03-01T00:00:00")
STEP_MIN = 5
DAYS = 11
FROZEN_FROM_DAY, FROZEN_DAYS = 5, 1


class Historian(typing.NamedTuple):
    path: str
    rows: int  # grid rows of the whole span
    live: typing.List[str]  # deadband-compressed live tags
    setpoints: typing.List[str]
    valves: typing.List[str]  # at their limit in the high-load regime
    analyzers: typing.List[str]
    frozen: str  # a live tag that freezes for a day
    constant: typing.List[str]  # one constant, one nearly so
    frozen_rows: int  # grid rows of its freeze


def deadbanded(x, band):
    """What a historian exports of ``x`` with a deadband: the last value kept,
    a new one kept only when it is more than ``band`` away from it."""
    out = np.empty_like(x)
    kept = x[0]
    for i, v in enumerate(x):
        if abs(v - kept) > band:
            kept = v
        out[i] = kept
    return out


def _times(n):
    stamps = START + np.arange(n) * np.timedelta64(STEP_MIN, "m")
    return [str(t).replace("T", " ") for t in stamps]


def historian_store(path, live=90, seed=11, regimes=True):
    """Write the store to ``path``; ``live`` deadband tags (the others are
    nine more: 101 tags at 90).  ``regimes`` False keeps one load level."""
    rng = np.random.RandomState(seed)
    n = DAYS * 24 * 60 // STEP_MIN + 1
    day = np.arange(n) * STEP_MIN / 1440.0
    # the load steps between three regimes; the ambient swings daily
    level = np.where(day < 4, 0.3, np.where(day < 8.5, 0.6, 1.2)) if regimes else np.full(n, 0.5)
    load = level + np.cumsum(rng.normal(0.0, 0.004, n))
    load -= np.convolve(load - level, np.ones(289) / 289.0, mode="same")  # no drift beyond a day
    ambient = np.sin(2 * np.pi * day) + 0.1 * rng.normal(0.0, 1.0, n).cumsum() / np.sqrt(n)
    values = {}
    names = []
    for j in range(live):
        a, b = rng.uniform(0.5, 3.0), rng.uniform(-1.0, 1.0)
        offset, noise = rng.uniform(10.0, 500.0), rng.uniform(0.005, 0.02)
        x = offset + 20.0 * a * load + 5.0 * b * ambient + offset * noise * rng.normal(0.0, 1.0, n) * 0.05
        band = rng.uniform(0.5, 1.5) * float(np.std(np.diff(x)))
        tag = "tag%d" % j
        values[tag] = deadbanded(x, band).round(3)
        names.append(tag)
    setpoints = ["SP1", "SP2"]
    changes = np.sort(rng.choice(n, 6, replace=False))
    for k, tag in enumerate(setpoints):
        sp = np.full(n, 50.0 + 10 * k)
        for c in changes:
            sp[c:] += rng.choice([-2.0, 2.0])
        values[tag] = sp
    valves = ["FV1", "FV2"]
    for k, tag in enumerate(valves):
        out = 60.0 + 20.0 * (load - 0.5) + (12 + k) * ambient + rng.normal(0.0, 0.5, n)
        values[tag] = np.clip(out, 0.0, 75.0 + 5 * k).round(2)
    analyzers = ["AI1"]
    result = 0.2 + 0.05 * load[::6] + rng.normal(0.0, 0.002, load[::6].shape[0])
    values["AI1"] = np.repeat(result.round(4), 6)[:n]
    frozen = "TI_FROZEN"
    x = 80.0 + 10.0 * load + 3.0 * ambient + rng.normal(0.0, 0.2, n)
    first = FROZEN_FROM_DAY * 1440 // STEP_MIN
    last = first + FROZEN_DAYS * 1440 // STEP_MIN
    x[first:last] = x[first]
    values[frozen] = x.round(3)
    values["SPARE"] = np.zeros(n)
    nearly = np.full(n, 3.0)
    nearly[rng.choice(n, 5, replace=False)] = 3.5
    values["PI_IDLE"] = nearly
    times = _times(n)
    write_db(path, dict((tag, list(zip(times, v.tolist()))) for tag, v in values.items()))
    return Historian(path, n, names, setpoints, valves, analyzers, frozen, ["SPARE", "PI_IDLE"], last - first)
