"""The historian's cleaning rules on small hand-made series, through the real
service on 127.0.0.1 (settings from the service's environment)."""

import contextlib
import os

import numpy as np
import pytest
import requests

from deploy_helpers import write_db
from quillfern_deploy.service import app as service
from quillfern_deploy.cleaning import rules as cleaning, samples, settings as clean_settings

DAY = "2021-02-01 "
START, END = DAY + "00:00:00", DAY + "01:59:00"


def minutes(values, step=1, offset=0):
    """(time, value) pairs every ``step`` minutes from 00:00 + ``offset`` minutes."""
    out = []
    for i, v in enumerate(values):
        m = offset + i * step
        out.append((DAY + "%02d:%02d:00" % (m // 60, m % 60), v))
    return out


RNG = np.random.RandomState(4)
NOISY = (50.0 + np.cumsum(RNG.normal(0.0, 0.3, 120))).round(3)
# the sensor stops reporting after 30 minutes
STOPPED = minutes(NOISY[:30])
# slow tag archived with a 0.5 deadband: a new raw value only when it has moved
# 0.5 or more, so the archive holds one sample every 8 minutes
DEADBAND = minutes(20.0 + 0.5 * np.arange(15), step=8)
# frozen sensor flickering by 0.001 from 00:40 to 01:20, noisy around it
FROZEN_VALUES = NOISY.copy()
FROZEN_VALUES[40:81] = 61.234 + 0.001 * (np.arange(41) % 2)
FROZEN = minutes(FROZEN_VALUES)
# two spikes on the noisy signal, at 00:30 and 01:10
SPIKY_VALUES = NOISY.copy()
SPIKY_VALUES[[30, 70]] += [9.0, -8.0]
SPIKY = minutes(SPIKY_VALUES)
SERIES = {"NOISY": minutes(NOISY), "STOPPED": STOPPED, "DEADBAND": DEADBAND, "FROZEN": FROZEN, "SPIKY": SPIKY}
# a live flow reading 0.25 whose whole noise (and range: 0.0045) lies within
# 0.01, stored with five decimals: a purge rate, not a frozen sensor
QUIET = (0.25 + np.random.RandomState(7).normal(0.0, 0.001, 120)).round(5)
# ... stuck at one value from 00:40 to 01:20
QUIET_STUCK = QUIET.copy()
QUIET_STUCK[40:81] = QUIET[40]
# ... flickering by one step of its resolution from 00:10 to 01:49, most of
# the read: its typical step is that one step
QUIET_FLICKER = QUIET.copy()
QUIET_FLICKER[10:110] = QUIET[10] + 0.00001 * (np.arange(100) % 2)
SERIES.update(QUIET=minutes(QUIET), QUIET_STUCK=minutes(QUIET_STUCK), QUIET_FLICKER=minutes(QUIET_FLICKER))


def analyzer(every, seed):
    """An analyzer read every minute: a new result every ``every`` minutes,
    held in between; its results move by less than the flatline tolerance
    as often as not (a composition in mole fractions)."""
    rng = np.random.RandomState(seed)
    results = (0.25 + np.cumsum(rng.normal(0.0, 0.006, 120 // every + 1))).round(4)
    for k in range(1, results.shape[0]):  # a new result always differs from the last
        if results[k] == results[k - 1]:
            results[k] += 0.0001
    return np.repeat(results, every)[:120]


HELD2, HELD5 = analyzer(2, 5), analyzer(5, 6)
# no new result from 00:40 to 01:40: the analyzer hangs for an hour
HUNG = HELD5.copy()
HUNG[40:100] = HUNG[40]
# two results missed (00:40, 00:45): a wait of 15 minutes, no hang
LATE = HELD5.copy()
LATE[40:50] = LATE[39]
# the result of 01:00 is off by 0.2 and the next one is back
SPIKY_HELD = HELD5.copy()
SPIKY_HELD[60:65] += 0.2
# hung on a result that was off: frozen and a spike, the same rows
HUNG_OFF = HUNG.copy()
HUNG_OFF[40:100] += 0.5
HELD = {"HELD2": HELD2, "HELD5": HELD5, "HUNG": HUNG, "HUNG_OFF": HUNG_OFF, "LATE": LATE, "SPIKY_HELD": SPIKY_HELD}
HELD.update({"HELD2_FLAGGED": HELD2, "HELD5_FLAGGED": HELD5, "HELD5_NOT_HELD": HELD5})
SERIES.update((tag, minutes(values)) for tag, values in HELD.items())
HOLD_FLAGS = {"HELD2_FLAGGED": True, "HELD5_FLAGGED": True, "HELD5_NOT_HELD": False}


@contextlib.contextmanager
def settings_env(env):
    """The cleaning settings of ``env`` alone in this process's environment."""
    saved = dict((name, os.environ.get(name)) for name in clean_settings.SETTINGS_ENV.values())
    try:
        for name in clean_settings.SETTINGS_ENV.values():
            os.environ.pop(name, None)
        os.environ.update(env)
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


class Service:
    """A running service with its settings: a service in a child process keeps
    the environment it was started with, one in a thread of this process reads
    this process's environment at each request, so both get ``env``."""

    def __init__(self, db, env):
        self.env = env
        with settings_env(env):
            self.running = service.RunningService(db, workers=1).start()

    def get(self, url):
        with settings_env(self.env):
            return requests.get(self.running.base_url + url, timeout=10)


@pytest.fixture(scope="module")
def rules_db(tmp_path_factory):
    """The hand-made series in a sample store, with the hold flags."""
    db = write_db(str(tmp_path_factory.mktemp("rules") / "rules.sqlite"), SERIES)
    conn = samples.open_writable(db)
    try:
        samples.write_tag_info(conn, dict((t, samples.TagInfo(None, None, h)) for t, h in HOLD_FLAGS.items()))
    finally:
        conn.close()
    return db


@pytest.fixture(scope="module")
def services(rules_db):
    """``start(env)``: a ``Service`` on the hand-made series, one per distinct ``env``."""
    db = rules_db
    running = {}

    def start(env):
        key = tuple(sorted(env.items()))
        if key not in running:
            running[key] = Service(db, env)
        return running[key]

    yield start
    for svc in running.values():
        svc.running.stop()


@pytest.fixture(scope="module")
def svc(services):
    return services({})


def clean(svc, tag, interval=300000, dcount=6, dead=True):
    items = [{"ItemName": tag, "ClearDeadZone": "true" if dead else "false"}]
    periods = [{"StartingTime": START, "TerminalTime": END}]
    url = "?ItemsInfo=%s&SamplingTimePeriods=%s&Constraint=1==1&SamplingPeriod=%d&DCount=%d" % (
        items,
        periods,
        interval,
        dcount,
    )
    reply = svc.get(url)
    assert reply.status_code == 200, reply.text
    return reply.json()


def kept_minutes(reply):
    return [int(t[11:13]) * 60 + int(t[14:16]) for t in reply["TimeData"]]


def removed(reply):
    return dict((k, v) for k, v in reply["RemovedSamNum"].items() if v)


@pytest.mark.parametrize(
    "tag, env, kept, counts",
    [
        # held for the maximum hold time (15 min) after its last sample at 00:29, then missing
        ("STOPPED", {}, list(range(0, 45, 5)), {"max_hold": 15}),
        # with the hold unlimited the old behaviour returns: the last value for ever
        ("STOPPED", {"QUILLFERN_CLEAN_MAX_HOLD_S": "0"}, list(range(0, 120, 5)), {}),
        # a deadband tag survives both the hold time and the flatline check
        ("DEADBAND", {}, list(range(0, 120, 5)), {}),
        # a frozen sensor flickering within the tolerance is caught (00:40 .. 01:20)
        ("FROZEN", {}, [m for m in range(0, 120, 5) if not 40 <= m <= 80], {"dead_zone": 9}),
        # ... unless the tolerance is below its flicker
        ("FROZEN", {"QUILLFERN_CLEAN_FLATLINE_TOLERANCE": "0.0005"}, list(range(0, 120, 5)), {}),
        # ... or the stretch must last longer than its 40 minutes
        ("FROZEN", {"QUILLFERN_CLEAN_FLATLINE_MIN_S": "3000"}, list(range(0, 120, 5)), {}),
        # the grid rows that would take a spike go; the noisy tag keeps every row
        ("SPIKY", {}, [m for m in range(0, 120, 5) if m not in (30, 70)], {"spike": 2}),
        ("SPIKY", {"QUILLFERN_CLEAN_SPIKE_K": "0"}, list(range(0, 120, 5)), {}),
        ("NOISY", {}, list(range(0, 120, 5)), {}),
        # a quiet live tag is no flatline, though its range is below 0.01 ...
        ("QUIET", {}, list(range(0, 120, 5)), {}),
        # ... but stuck at one value it is one (00:40 .. 01:20)
        ("QUIET_STUCK", {}, [m for m in range(0, 120, 5) if not 40 <= m <= 80], {"dead_zone": 9}),
        # ... and flickering by a step of its resolution, however long (00:10 .. 01:45)
        ("QUIET_FLICKER", {}, [m for m in range(0, 120, 5) if not 10 <= m <= 105], {"dead_zone": 20}),
        # a tolerance set for the service decides alone: within 0.01 the live tag is frozen
        ("QUIET", {"QUILLFERN_CLEAN_FLATLINE_TOLERANCE": "0.01"}, [], {"dead_zone": 24}),
    ],
)
def test_each_rule_on_a_hand_made_series(services, tag, env, kept, counts):
    reply = clean(services(env), tag)
    assert kept_minutes(reply) == kept
    assert removed(reply) == counts
    assert reply["BeforeCleanSamNum"] == 24
    assert reply["AfterCleanSamNum"] == 24 - sum(counts.values())


EVERY_2, EVERY_5 = {"spacing_s": 120.0, "source": "detected"}, {"spacing_s": 300.0, "source": "detected"}


@pytest.mark.parametrize(
    "tag, counts, marks, held",
    [
        # results every 2 and every 5 minutes, told apart from the samples alone
        ("HELD2", {}, {}, EVERY_2),
        ("HELD5", {}, {}, EVERY_5),
        # ... and from the store's hold flag
        ("HELD2_FLAGGED", {}, {}, {"spacing_s": 120.0, "source": "store"}),
        ("HELD5_FLAGGED", {}, {}, {"spacing_s": 300.0, "source": "store"}),
        # an hour without a new result is a hung analyzer: 00:40 .. 01:39
        ("HUNG", {"dead_zone": 60}, {"dead_zone": 60}, EVERY_5),
        # ... on a result that was off: each row counts once among the rows the tag costs
        ("HUNG_OFF", {"dead_zone": 60}, {"dead_zone": 60, "spike": 60}, EVERY_5),
        # a wait of three spacings (first to last sample: 14 minutes) is none yet
        ("LATE", {}, {}, EVERY_5),
        # a result off and back is a spike, each of its five samples
        ("SPIKY_HELD", {"spike": 5}, {"spike": 5}, EVERY_5),
    ],
)
def test_a_held_tag_is_judged_by_its_updates(svc, tag, counts, marks, held):
    reply = clean(svc, tag, interval=60000)
    assert removed(reply) == counts
    assert reply["AfterCleanSamNum"] == 120 - sum(counts.values())
    assert reply["HeldTags"] == {tag: held}
    own = reply["RemovedByTag"][tag]
    assert dict((k, v) for k, v in own.items() if v and k != "any") == marks
    assert own["any"] == sum(counts.values())


def test_a_tag_the_store_says_is_not_held_gets_the_rules_of_any_tag(svc):
    # results within the tolerance of the last one look like a frozen sensor: every row goes
    reply = clean(svc, "HELD5_NOT_HELD", interval=60000)
    assert reply["HeldTags"] == {}
    assert removed(reply) == {"dead_zone": 120}


@pytest.mark.parametrize(
    "values, held",
    [
        # repeats in one stretch, a change at every sample in the other: no hold
        (np.concatenate([np.full(60, 99.5), np.arange(60.0) % 17]), False),
        # a quantised tag that stays put at random (scattered spacings)
        ((np.cumsum(np.random.RandomState(2).choice([0, 0, 0, 1, -1], 120)) * 0.1).round(1), False),
        # never changes: a frozen tag, for the flatline check
        (np.full(120, 3.0), False),
        # a result every third sample, one NULL among them
        (np.where(np.arange(120) == 50, np.nan, np.repeat(np.arange(40.0) * 1.7 % 5, 3)), True),
    ],
)
def test_hold_pattern_needs_steady_updates(values, held):
    raw_ms = np.arange(120, dtype=np.int64) * 60000
    assert cleaning.hold_pattern([(raw_ms, values)]).held is held


@pytest.mark.parametrize(
    "env, tag_settings, frozen",
    [
        ({}, {}, 0),
        # a tolerance of the tag's own is taken as it is ...
        ({}, {"QUIET": {"flatline_tolerance": 0.01}}, 24),
        # ... and null gives the tag back the default under a service-wide one
        ({"QUILLFERN_CLEAN_FLATLINE_TOLERANCE": "0.01"}, {"QUIET": {"flatline_tolerance": None}}, 0),
        # ... that tag's only
        ({"QUILLFERN_CLEAN_FLATLINE_TOLERANCE": "0.01"}, {"QUIET_STUCK": {"flatline_tolerance": None}}, 24),
    ],
)
def test_a_tolerance_set_for_a_tag_decides_its_flatlines(rules_db, env, tag_settings, frozen):
    request = cleaning.parse_request(
        "ItemsInfo=[{'ItemName': 'QUIET', 'ClearDeadZone': 'true'}]&SamplingTimePeriods=[{'StartingTime': '%s', "
        "'TerminalTime': '%s'}]&Constraint=1==1&SamplingPeriod=300000&DCount=6" % (START, END)
    )
    settings = clean_settings.settings_from_env(env)
    checked = clean_settings.tag_settings_of(tag_settings, "test")
    conn = samples.open_readonly(rules_db)
    try:
        reply = cleaning.clean(request, lambda t, a, b: samples.read_series(conn, t, a, b), settings, checked)
    finally:
        conn.close()
    assert reply["RemovedSamNum"]["dead_zone"] == frozen


def test_flatline_check_only_for_items_that_ask_for_it(svc):
    assert removed(clean(svc, "FROZEN", dead=False)) == {}


def test_the_old_identical_run_rule_took_the_deadband_tag_for_a_stuck_one(svc):
    # resampled every 2 minutes the deadband tag repeats each raw value four
    # times; the flatline check looks at the raw samples and keeps it
    reply = clean(svc, "DEADBAND", interval=120000, dcount=3)
    assert reply["AfterCleanSamNum"] == reply["BeforeCleanSamNum"] == 60


def test_linear_interpolation_between_raw_samples(services):
    reply = clean(services({"QUILLFERN_CLEAN_INTERPOLATION": "linear"}), "DEADBAND", interval=240000)
    values = reply["ClearData"][0]
    # raw: 20.0 at 00:00, 20.5 at 00:08, ...; 00:04 lies halfway
    assert values[:4] == pytest.approx([20.0, 20.25, 20.5, 20.75])
    # after the last raw sample (01:52) nothing follows: held
    assert values[-1] == pytest.approx(27.0)
    held = clean(services({"QUILLFERN_CLEAN_INTERPOLATION": "hold"}), "DEADBAND", interval=240000)
    assert held["ClearData"][0][:4] == [20.0, 20.0, 20.5, 20.5]


@pytest.mark.parametrize(
    "env, fault",
    [
        ({"QUILLFERN_CLEAN_MAX_HOLD_S": "-1"}, "QUILLFERN_CLEAN_MAX_HOLD_S"),
        ({"QUILLFERN_CLEAN_FLATLINE_TOLERANCE": "abc"}, "QUILLFERN_CLEAN_FLATLINE_TOLERANCE"),
        ({"QUILLFERN_CLEAN_SPIKE_WINDOW": "4"}, "QUILLFERN_CLEAN_SPIKE_WINDOW"),
        ({"QUILLFERN_CLEAN_INTERPOLATION": "cubic"}, "QUILLFERN_CLEAN_INTERPOLATION"),
    ],
)
def test_bad_settings_are_named(env, fault):
    with pytest.raises(ValueError) as info:
        clean_settings.settings_from_env(env)
    assert fault in str(info.value)


def test_settings_defaults_and_overrides():
    assert clean_settings.settings_from_env({}) == clean_settings.DEFAULT_SETTINGS
    got = clean_settings.settings_from_env(
        {
            "QUILLFERN_CLEAN_MAX_HOLD_S": "60",
            "QUILLFERN_CLEAN_SPIKE_WINDOW": "9",
            "QUILLFERN_CLEAN_INTERPOLATION": " linear ",
        }
    )
    assert (got.max_hold_s, got.spike_window, got.interpolation) == (60.0, 9, "linear")


@pytest.mark.parametrize(
    "direction, tolerance",
    [
        ("backward", None),
        ("backward", 0),
        ("backward", 45000),
        ("forward", None),
        ("forward", 45000),
    ],
)
def test_asof_pairs_are_those_of_pandas_merge_asof(direction, tolerance):
    import pandas as pd

    rng = np.random.RandomState(1)
    raw = np.unique(rng.randint(0, 3600, size=200)).astype(np.int64) * 1000
    grid = np.arange(-60000, 3700000, 30000, dtype=np.int64)
    grid = np.union1d(grid, raw[::7])  # exact matches too
    ours = cleaning.asof_positions(grid, raw, direction, tolerance)
    merged = pd.merge_asof(
        pd.DataFrame({"t": grid}),
        pd.DataFrame({"t": raw, "pos": np.arange(raw.shape[0])}),
        on="t",
        direction=direction,
        tolerance=tolerance,
        allow_exact_matches=True,
    )
    assert np.array_equal(ours, merged["pos"].fillna(-1).to_numpy().astype(np.int64))


def hampel_reference(values, k, window):
    """The Hampel rule written with pandas rolling windows over every sample."""
    import pandas as pd

    v = pd.Series(values)
    rolled = v.rolling(window, center=True, min_periods=3)
    median = rolled.median()
    spread = 1.4826 * rolled.apply(
        lambda w: np.nanmedian(np.abs(w - np.nanmedian(w))) if np.count_nonzero(~np.isnan(w)) >= 3 else np.nan, raw=True
    )
    steps = np.abs(np.diff(v.dropna().to_numpy()))
    noise = 1.4826 * np.median(steps) / np.sqrt(2.0)
    threshold = k * np.maximum(spread.to_numpy(), noise)
    with np.errstate(invalid="ignore"):
        return (np.abs(v.to_numpy() - median.to_numpy()) > threshold) & np.isfinite(threshold)


@pytest.mark.parametrize("window, k, seed", [(7, 6.0, 0), (5, 3.0, 1), (9, 2.0, 2), (3, 1.5, 3)])
def test_spike_rule_agrees_with_rolling_windows(window, k, seed):
    rng = np.random.RandomState(seed)
    v = np.cumsum(rng.normal(0.0, 0.3, 400))
    v[rng.choice(400, 12, replace=False)] += rng.choice([-1, 1], 12) * rng.uniform(3, 9, 12)
    v[rng.choice(400, 15, replace=False)] = np.nan
    v[:2] = np.nan  # windows at the edges hold few values
    expected = hampel_reference(v, k, window)
    assert np.array_equal(cleaning.spikes(v, k, window), expected)
    at = np.arange(0, 400, 3)
    assert np.array_equal(cleaning.spikes(v, k, window, at=at), expected[at])
    assert expected.sum() >= 5


@pytest.mark.parametrize(
    "times_min, values, min_min, flat",
    [
        # 5 held from 00:10 to 00:30 only: 20 minutes, shorter than 25
        ([0, 10, 30], [1.0, 5.0, 5.0], 25, [False, False, False]),
        ([0, 10, 30], [1.0, 5.0, 5.0], 20, [False, True, True]),
        # flicker within the tolerance for 30 minutes, then a move
        ([0, 10, 20, 30, 40], [2.0, 2.004, 2.0, 2.003, 3.0], 30, [True, True, True, True, False]),
        # a slow creep: every step small, the range not
        (list(range(0, 60, 2)), list(np.arange(30) * 0.008), 20, [False] * 30),
        # a missing value breaks a stretch
        ([0, 10, 20, 30], [4.0, np.nan, 4.0, 4.0], 20, [False, False, False, False]),
    ],
)
def test_flatline_stretches(times_min, values, min_min, flat):
    raw_ms = np.array(times_min, dtype=np.int64) * 60000
    got = cleaning.flatlines(raw_ms, np.array(values, dtype=float), 0.01, min_min * 60000)
    assert got.tolist() == flat
