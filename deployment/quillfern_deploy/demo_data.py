"""Plausible plant data for the demo model.

Six tags of one unit, sampled every 60 s from 2020-08-01 to 2020-09-09:

* ``QX7_40MAG20CE102``   unit load [MW]: daily and weekly cycle, a slow
  random wander, and a few low-load spells (below 20 MW for hours);
* ``QX7_40MAG20CT362``   a bearing temperature [degC], rising with the square
  of the load (friction losses) and with ambient temperature, lagging the
  load by a thermal time constant of 20 minutes;
* ``QX7_40MAG20AN002GT`` a fan motor current [A], a steep S-shaped function of
  load (no lag: it is electrical);
* ``QX7_40MAG20CT312``, ``..CT322``, ``..CT332`` three parallel winding
  temperatures [degC]: the copper losses grow with the square of the load,
  so the temperature rise is strongly curved in load, and it follows the
  load through a first-order lag of 45 minutes; small offsets between the
  three.

The ambient temperature itself is not measured: it is a second hidden
driver besides the load.  The curvature and the lags are what a linear
model (PCA) cannot follow and a nonlinear auto-associative network can
follow in part (the lag only as far as the static map of the slow load
cycle allows).  Every measurement has Gaussian noise; on top of
it the generator plants the faults that cleaning has to deal with: stuck
sensors (a value frozen for 40 minutes to 3 hours), single-sample outliers
and short communication gaps (NULL values).  Everything comes from one
seeded generator, so the same seed gives the same data.
"""

import collections

import numpy as np

from quillfern_deploy.cleaning import samples

TAGS = (
    "QX7_40MAG20CT362",
    "QX7_40MAG20AN002GT",
    "QX7_40MAG20CE102",
    "QX7_40MAG20CT312",
    "QX7_40MAG20CT322",
    "QX7_40MAG20CT332",
)
LOAD_TAG = "QX7_40MAG20CE102"

DATA_START = "2020-08-01 00:00:00"
DATA_END = "2020-09-09 00:00:00"  # exclusive
RAW_STEP_S = 60

TRAIN_PERIODS = (("2020-08-01 00:00:00", "2020-08-28 23:59:00"),)
TEST_TIME = "2020-08-30 19:03:10,2020-09-04 12:02:16;2020-09-05 22:00:33,2020-09-08 15:35:07"

NOISE = collections.OrderedDict(
    [
        ("QX7_40MAG20CT362", 0.4),
        ("QX7_40MAG20AN002GT", 0.6),
        ("QX7_40MAG20CE102", 2.0),
        ("QX7_40MAG20CT312", 0.7),
        ("QX7_40MAG20CT322", 0.7),
        ("QX7_40MAG20CT332", 0.7),
    ]
)


# what the tags table says of each tag, so that a report speaks of a bearing
# temperature in degC rather than of CT362; hold is left to the cleaning rules
TAG_INFO = collections.OrderedDict(
    [
        ("QX7_40MAG20CT362", samples.TagInfo("degC", "bearing temperature", None)),
        ("QX7_40MAG20AN002GT", samples.TagInfo("A", "fan motor current", None)),
        ("QX7_40MAG20CE102", samples.TagInfo("MW", "unit load", None)),
        ("QX7_40MAG20CT312", samples.TagInfo("degC", "winding temperature 1", None)),
        ("QX7_40MAG20CT322", samples.TagInfo("degC", "winding temperature 2", None)),
        ("QX7_40MAG20CT332", samples.TagInfo("degC", "winding temperature 3", None)),
    ]
)

WINDING_LAG_S = 45 * 60
BEARING_LAG_S = 20 * 60


def first_order_lag(values, time_constant_s, step_s=RAW_STEP_S):
    """``values`` through a first-order lag (exponential smoothing), starting settled."""
    from scipy.signal import lfilter

    a = 1.0 - np.exp(-float(step_s) / time_constant_s)
    values = np.asarray(values, dtype=float)
    out, _ = lfilter([a], [1.0, a - 1.0], values, zi=[(1.0 - a) * values[0]])
    return out


def _time_axis():
    start = np.datetime64(DATA_START.replace(" ", "T"), "s")
    end = np.datetime64(DATA_END.replace(" ", "T"), "s")
    stamps = np.arange(start, end, np.timedelta64(RAW_STEP_S, "s"))
    return stamps


def _wander(rng, n, step_sd, keep):
    """Mean-reverting random walk (AR(1) with coefficient ``keep``)."""
    shocks = rng.normal(0.0, step_sd, n)
    out = np.empty(n)
    level = 0.0
    for i in range(n):
        level = keep * level + shocks[i]
        out[i] = level
    return out


def _low_load_spells(rng, days, n):
    """Multiplier that pulls the load down during a few spells (shut-downs)."""
    factor = np.ones(n)
    per_day = 86400 // RAW_STEP_S
    # about one spell a week, one of them inside the first test period
    starts = sorted(
        set(rng.randint(0, n - per_day, size=max(1, int(days // 7))).tolist() + [int((30.0 + 1.4) * per_day)])
    )
    for s in starts:
        length = int(rng.uniform(3, 7) * 60 * 60 // RAW_STEP_S)
        ramp = min(60, length // 4)
        shape = np.ones(length) * 0.04
        shape[:ramp] = np.linspace(1.0, 0.04, ramp)
        shape[-ramp:] = np.linspace(0.04, 1.0, ramp)
        end = min(n, s + length)
        factor[s:end] = np.minimum(factor[s:end], shape[: end - s])
    return factor


def generate(seed=20200801):
    """Return ``(times, {tag: values})``: texts and float arrays (NaN = missing)."""
    rng = np.random.RandomState(seed)
    stamps = _time_axis()
    n = stamps.shape[0]
    days = (stamps - stamps[0]).astype(np.int64) / 86400.0
    total_days = float(n * RAW_STEP_S) / 86400.0

    load = (
        215.0
        + 45.0 * np.sin(2 * np.pi * (days - 0.30))
        + 15.0 * np.sin(2 * np.pi * days / 7.0)
        + _wander(rng, n, 0.7, 0.995)
    )
    load = np.clip(load, 120.0, 320.0) * _low_load_spells(rng, total_days, n)
    ambient = 19.0 + 5.0 * np.sin(2 * np.pi * (days - 0.60)) - 0.08 * days + _wander(rng, n, 0.05, 0.998)

    winding_load = first_order_lag(load, WINDING_LAG_S)
    bearing_load = first_order_lag(load, BEARING_LAG_S)
    clean = collections.OrderedDict()
    clean["QX7_40MAG20CT362"] = 30.0 + 0.45 * ambient + 24.0 * (bearing_load / 260.0) ** 2
    clean["QX7_40MAG20AN002GT"] = 42.0 + 0.04 * load + 12.0 * np.tanh((load - 170.0) / 40.0)
    clean["QX7_40MAG20CE102"] = load
    base = 38.0 + 0.85 * ambient + 58.0 * (winding_load / 260.0) ** 2
    clean["QX7_40MAG20CT312"] = base
    clean["QX7_40MAG20CT322"] = base + 1.6
    clean["QX7_40MAG20CT332"] = base - 1.1

    values = collections.OrderedDict()
    for tag in TAGS:
        v = clean[tag] + rng.normal(0.0, NOISE[tag], n)
        v = np.round(v, 3)
        _plant_faults(rng, v, NOISE[tag], total_days)
        values[tag] = v
    times = [t.replace("T", " ") for t in stamps.astype(str).tolist()]
    return times, values


def _plant_faults(rng, v, noise, days):
    n = v.shape[0]
    # stuck sensor: about one spell every ten days per tag
    for _ in range(max(1, int(days // 10))):
        s = rng.randint(0, n - 200)
        length = rng.randint(40, 180)
        v[s : s + length] = v[s]
    # single-sample outliers, about one per day
    for s in rng.randint(0, n, size=int(days)):
        v[s] += rng.choice([-1.0, 1.0]) * rng.uniform(12.0, 20.0) * noise
    # communication gaps of a few minutes
    for _ in range(max(1, int(days // 8))):
        s = rng.randint(0, n - 20)
        v[s : s + rng.randint(2, 15)] = np.nan


def seed_database(path, seed=20200801):
    """Write the demo samples into the ``samples`` table of ``path`` and the
    tags' units and descriptions into its ``tags`` table; return the sample count."""
    times, values = generate(seed)
    conn = samples.open_writable(path)
    try:
        total = 0
        for tag in TAGS:
            total += samples.write_samples(conn, tag, times, values[tag])
        samples.write_tag_info(conn, TAG_INFO)
    finally:
        conn.close()
    return total


def describe_tags(path):
    """Give the demo tags of ``path`` that nobody described their units and
    descriptions (a store seeded before the demo wrote them); a user's own
    entry stays as it is."""
    conn = samples.open_writable(path)
    try:
        known = samples.read_tag_info(conn, TAGS)
        missing = collections.OrderedDict((t, i) for t, i in TAG_INFO.items() if t not in known)
        return samples.write_tag_info(conn, missing) if missing else 0
    finally:
        conn.close()


def holds_demo(conn):
    """True when the sample store open on ``conn`` has samples of every demo tag."""
    return samples.known_tags(conn, TAGS) == set(TAGS)


def has_demo_data(path):
    """True when ``path`` holds samples for every demo tag."""
    try:
        conn = samples.open_readonly(path)
    except samples.SampleStoreMissing:
        return False
    try:
        return holds_demo(conn)
    finally:
        conn.close()
