"""A plant's data as a process historian keeps it, and the files it hands over.

``plant_series`` makes the data (seeded): every tag every 5 minutes, most
of them stored with a deadband: the historian keeps a new value only when
it has moved beyond the tag's deadband, and the export repeats the kept
value, so a live tag shows runs of tens of equal samples.  Beside those:
setpoints changed now and then, valves that sit at their limit in the high
load, an analyzer that holds its result for 30 minutes, one sensor that
freezes (for a day in 11), one constant tag, one nearly constant, and three
operating regimes (the load steps at days 4 and 8.5 of 11; a shorter span
has them at the same shares of it).  Days beyond the span continue its last
regime.

``write_wide`` writes rows as a European spreadsheet saves them (``;``
between fields, a decimal comma, day-first dates), ``write_long`` as a
PI-style sampled export (``timestamp,tagname,value,status``), and
``write_tags`` the tags file; a status text put in a cell (``Outage``)
stands for the sample there.
"""

import collections
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

START = np.datetime64("2023-03-01T00:00:00", "s")
STEP_MIN = 5
DAYS = 11
FROZEN_FROM_DAY, FROZEN_DAYS = 5, 1
ROWS_A_DAY = 24 * 60 // STEP_MIN


class Series(NamedTuple):
    """The plant's samples: ``times`` (datetime64, one a row) and ``values``
    (one array a tag, in export order), with what each tag is."""

    times: np.ndarray
    values: "collections.OrderedDict[str, np.ndarray]"
    rows: int  # rows of the span (``days``), the days beyond it not counted
    live: List[str]  # deadband-compressed live tags
    setpoints: List[str]
    valves: List[str]  # at their limit in the high-load regime
    analyzers: List[str]
    frozen: str  # a live tag that freezes
    constant: List[str]  # one constant, one nearly so
    frozen_rows: Tuple[int, int]  # the rows of its freeze, first and past the last

    @property
    def tags(self) -> List[str]:
        return list(self.values)


def deadbanded(x: np.ndarray, band: float) -> np.ndarray:
    """What a historian exports of ``x`` with a deadband: the last value kept,
    a new one kept only when it is more than ``band`` away from it."""
    out = np.empty_like(x)
    kept = x[0]
    for i, v in enumerate(x):
        if abs(v - kept) > band:
            kept = v
        out[i] = kept
    return out


def plant_series(
    live: int = 90,
    seed: int = 11,
    regimes: bool = True,
    days: float = DAYS,
    extra_days: float = 0,
    frozen_hours: Optional[float] = None,
) -> Series:
    """The plant over ``days`` (and ``extra_days`` after them): ``live``
    deadband tags and eight more (98 tags at 90); ``regimes`` False keeps one
    load level; ``frozen_hours`` (default a day in 11) how long the sensor
    freezes, from day 5 of 11."""
    rng = np.random.RandomState(seed)
    share = days / float(DAYS)
    rows = int(round(days * ROWS_A_DAY)) + 1
    n = rows + int(round(extra_days * ROWS_A_DAY))
    day = np.arange(n) * STEP_MIN / 1440.0
    # the load steps between three regimes; the ambient swings daily
    steps = np.where(day < 4 * share, 0.3, np.where(day < 8.5 * share, 0.6, 1.2))
    level = steps if regimes else np.full(n, 0.5)
    load = level + np.cumsum(rng.normal(0.0, 0.004, n))
    load -= np.convolve(load - level, np.ones(289) / 289.0, mode="same")  # no drift beyond a day
    ambient = np.sin(2 * np.pi * day) + 0.1 * rng.normal(0.0, 1.0, n).cumsum() / np.sqrt(n)
    values = collections.OrderedDict()  # type: collections.OrderedDict[str, np.ndarray]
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
    hours = FROZEN_DAYS * 24 * share if frozen_hours is None else frozen_hours
    first = int(round(FROZEN_FROM_DAY * share * ROWS_A_DAY))
    last = first + int(round(hours * 60 / STEP_MIN))
    x[first:last] = x[first]
    values[frozen] = x.round(3)
    values["SPARE"] = np.zeros(n)
    nearly = np.full(n, 3.0)
    nearly[rng.choice(n, 5, replace=False)] = 3.5
    values["PI_IDLE"] = nearly
    times = START + np.arange(n) * np.timedelta64(STEP_MIN * 60, "s")
    return Series(times, values, rows, names, setpoints, valves, analyzers, frozen, ["SPARE", "PI_IDLE"], (first, last))


def time_texts(times: np.ndarray) -> List[str]:
    """ISO times without the ``T``, to the second."""
    return [str(t).replace("T", " ") for t in times.astype("datetime64[s]")]


# cells that hold a status text instead of a number: {tag: {row: text}}
Outage = Dict[str, Dict[int, str]]


def _european(value: float) -> str:
    return ("%.6g" % value).replace(".", ",")


def write_wide(
    path: str, series: Series, rows: Sequence[int], outage: Optional[Outage] = None, labels: Optional[np.ndarray] = None
) -> str:
    """``rows`` of ``series`` as a spreadsheet in a European locale saves
    them: ``Timestamp;TAG;...`` (and ``;fault`` with ``labels``), times as
    ``01.03.2023 00:05``, numbers with a decimal comma."""
    outage = outage or {}
    tags = series.tags
    day_first = [t[8:10] + "." + t[5:7] + "." + t[0:4] + " " + t[11:16] for t in time_texts(series.times)]
    with open(path, "w", encoding="utf-8", newline="") as handle:
        handle.write(";".join(["Timestamp"] + tags + (["fault"] if labels is not None else [])) + "\r\n")
        for k, i in enumerate(rows):
            cells = [day_first[i]]
            for tag in tags:
                text = outage.get(tag, {}).get(i)
                cells.append(text if text is not None else _european(float(series.values[tag][i])))
            if labels is not None:
                cells.append(str(int(labels[k])))
            handle.write(";".join(cells) + "\r\n")
    return path


def write_long(path: str, series: Series, rows: Sequence[int], outage: Optional[Outage] = None) -> str:
    """``rows`` of ``series`` as a PI-style sampled export, tag after tag:
    ``timestamp,tagname,value,status`` with the status ``Good``, or the
    outage's text and no value."""
    outage = outage or {}
    stamps = time_texts(series.times)
    with open(path, "w", encoding="utf-8", newline="") as handle:
        handle.write("timestamp,tagname,value,status\n")
        for tag in series.tags:
            column, texts = series.values[tag], outage.get(tag, {})
            for i in rows:
                text = texts.get(i)
                if text is None:
                    handle.write("%s,%s,%.6g,Good\n" % (stamps[i], tag, column[i]))
                else:
                    handle.write("%s,%s,,%s\n" % (stamps[i], tag, text))
    return path


def write_tags(path: str, series: Series) -> str:
    """The tags file of ``series`` (``;``-separated): unit and description;
    the hold column is left empty (``train`` tells the analyzer from its data)."""
    kinds = [
        (series.live, "degC", "process value"),
        (series.setpoints, "%", "controller setpoint"),
        (series.valves, "%", "control valve output"),
        (series.analyzers, "mol%", "online analyzer (30-min cycle)"),
        ([series.frozen], "degC", "reactor outlet temperature"),
        (series.constant, "bar", "spare or idle transmitter"),
    ]
    with open(path, "w", encoding="utf-8", newline="") as handle:
        handle.write("tag;unit;description;hold\n")
        for tags, unit, description in kinds:
            for tag in tags:
                handle.write("%s;%s;%s;\n" % (tag, unit, description))
    return path
