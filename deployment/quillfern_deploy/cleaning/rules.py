"""The cleaning rules of the data-cleaning service, independent of HTTP.

``parse_request`` checks the query the module sends (ItemsInfo,
SamplingTimePeriods, Constraint, SamplingPeriod, DCount) into a
``CleaningRequest``, or raises ``QueryError`` naming the first fault.
``clean(request, read_series, ...)`` resamples every tag the request reads
on the grid of each period, drops the rows a rule removes (missing,
max_hold, dead_zone, spike, constraint: each row counted under the first)
and returns the reply mapping.  The rules, the hold detection and the
reply's counts are described in docs/cleaning.md; the settings come from
``cleaning.settings``.
"""

import ast
import collections
import datetime
import json
import typing
from typing import Any, Callable, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from urllib.parse import unquote_plus

from quillfern_deploy import timestamps
from quillfern_deploy.cleaning import constraint as constraint_mod
from quillfern_deploy.cleaning.settings import (  # noqa: F401 (a caller of clean gives or catches them)
    DEFAULT_SETTINGS,
    FLATLINE_TOLERANCE,
    CleaningSettings,
    SettingsError,
    settings_for,
    TagSettings,
    settings_from_env,
    tag_settings_from_env,
    merge_tag_settings,
    tag_settings_of,
)

QUERY_KEYS = ("ItemsInfo", "SamplingTimePeriods", "Constraint", "SamplingPeriod", "DCount")
# optional: per-tag settings of this request alone, JSON like the settings file
TAG_SETTINGS_KEY = "TagSettings"
MAX_ITEMS = 200
MAX_PERIODS = 100
MAX_ROWS = 1000000  # grid rows of one request, all periods together
MAX_SAMPLING_PERIOD_MS = 366 * 86400 * 1000


class Item(typing.NamedTuple):
    """One entry of ItemsInfo: a tag and whether its flatlines are removed."""

    name: str
    clear_dead_zone: bool


class CleaningRequest(typing.NamedTuple):
    """A checked cleaning query; ``constraint`` is the parsed tree of
    ``constraint_text``."""

    items: List[Item]
    periods: List[Tuple[datetime.datetime, datetime.datetime]]
    constraint: Any
    constraint_text: str
    period_ms: int
    dcount: int
    tag_settings: Optional[TagSettings] = None  # the query's own, over the service's


# (raw sample times in ms, their values) of one tag in one period
RawSeries = Tuple[np.ndarray, np.ndarray]
# read_series(tag, start, end) -> (seconds, values) of its raw samples
SeriesReader = Callable[[str, datetime.datetime, datetime.datetime], Tuple[Any, Any]]

QUIET_STEP_SHARE = 0.5
QUIET_RESOLUTION_STEPS = 1.5
REMOVAL_REASONS = ("missing", "max_hold", "dead_zone", "spike", "constraint")
TAG_REASONS = REMOVAL_REASONS[:4]  # a tag's own marks; the constraint belongs to the row

HOLD_MIN_UPDATES = 6
HOLD_REPEAT_SHARE = 0.4
HOLD_STEADY_SHARE = 2.0 / 3.0
HOLD_SPACING_SLACK = 0.25
HOLD_MIN_SPACING = 1.5
HOLD_FROZEN_FACTOR = 3.0

# a tag that rests in flat stretches again and again (a deadband export, a
# setpoint, a valve at its limit) is frozen only far beyond its usual rest
REST_MIN_STRETCHES = 2
REST_MIN_SHARE = 0.05
REST_QUANTILE = 90.0
REST_FACTOR = 5.0
REST_STEP_FACTOR = 2.0


class QueryError(ValueError):
    """A malformed cleaning query (HTTP 400)."""


class UnknownTag(LookupError):
    """A tag without any sample in the database (HTTP 404)."""


def split_query(query: str) -> Dict[str, str]:
    """Decode ``a=1&b=2`` into a dict of texts.

    Like ``urllib.parse.parse_qs(query, keep_blank_values=True)`` but with
    ``&`` as the only separator (Python 3.6's ``parse_qs`` also splits at
    ``;``) and one value per key: a repeated key is a ``QueryError``.
    """
    values = {}  # type: Dict[str, str]
    if not query:
        return values
    for piece in query.split("&"):
        if not piece:
            continue
        key, _, value = piece.partition("=")
        key = unquote_plus(key)
        if key in values:
            raise QueryError("query key %s is given more than once" % key)
        values[key] = unquote_plus(value)
    return values


def _literal(text, key):
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
        raise QueryError("%s is not a list literal like [{'key': 'value'}]" % key) from None


def _entry_text(entry, key, field, index):
    if field not in entry:
        raise QueryError("%s[%d] lacks %r" % (key, index, field))
    value = entry[field]
    if not isinstance(value, str):
        raise QueryError("%s[%d][%r] must be text" % (key, index, field))
    return value


def _entries(text: str, key: str, most: int, what: str) -> Iterator[Tuple[int, Dict[Any, Any]]]:
    """(position, entry) of the query list under `key`, a non-empty list of
    at most `most` mappings; each entry is checked as it comes, so the first
    fault in list order is the one reported."""
    value = _literal(text, key)
    if not isinstance(value, (list, tuple)) or not value:
        raise QueryError("%s must be a non-empty list of %s" % (key, what))
    if len(value) > most:
        raise QueryError("%s has more than %d %s" % (key, most, what))
    for i, entry in enumerate(value):
        if not isinstance(entry, dict):
            raise QueryError("%s[%d] must be a mapping" % (key, i))
        yield i, entry


def parse_items(text: str) -> List[Item]:
    """``ItemsInfo``: ``[{'ItemName': TAG, 'ClearDeadZone': 'true'|'false'}, ...]``."""
    items = []
    for i, entry in _entries(text, "ItemsInfo", MAX_ITEMS, "items"):
        name = _entry_text(entry, "ItemsInfo", "ItemName", i)
        if not name or "[" in name or "]" in name:
            raise QueryError("ItemsInfo[%d]: %r is not a tag name" % (i, name))
        flag = entry.get("ClearDeadZone")
        if isinstance(flag, bool):
            clear = flag
        elif isinstance(flag, str) and flag.lower() in ("true", "false"):
            clear = flag.lower() == "true"
        else:
            raise QueryError("ItemsInfo[%d]['ClearDeadZone'] must be 'true' or 'false'" % i)
        items.append(Item(name, clear))
    return items


def parse_periods(text: str) -> List[Tuple[datetime.datetime, datetime.datetime]]:
    """``SamplingTimePeriods``: ``[{'StartingTime': T, 'TerminalTime': T}, ...]``."""
    periods = []
    for i, entry in _entries(text, "SamplingTimePeriods", MAX_PERIODS, "periods"):
        bounds = []
        for field in ("StartingTime", "TerminalTime"):
            raw = _entry_text(entry, "SamplingTimePeriods", field, i)
            try:
                bounds.append(timestamps.parse_time(raw))
            except ValueError:
                raise QueryError(
                    "SamplingTimePeriods[%d][%r]: %r is not a time like '2020-08-30 19:03:10'" % (i, field, raw)
                ) from None
        if bounds[1] < bounds[0]:
            raise QueryError("SamplingTimePeriods[%d] ends before it starts" % i)
        periods.append((bounds[0], bounds[1]))
    return periods


def _number(text, key):
    try:
        number = float(text)
    except ValueError:
        raise QueryError("%s must be a number, got %r" % (key, text)) from None
    if number != number or number in (float("inf"), float("-inf")) or number != int(number):
        raise QueryError("%s must be a whole number, got %r" % (key, text))
    return int(number)


def parse_request(query: str) -> CleaningRequest:
    """Validate a raw query string into a ``CleaningRequest``.

    Raises ``QueryError`` naming the first fault.
    """
    values = split_query(query)
    missing = [k for k in QUERY_KEYS if k not in values]
    if missing:
        raise QueryError("query lacks %s" % ", ".join(missing))
    items = parse_items(values["ItemsInfo"])
    periods = parse_periods(values["SamplingTimePeriods"])
    try:
        tree = constraint_mod.parse(values["Constraint"])
    except constraint_mod.ConstraintError as exc:
        raise QueryError(str(exc)) from exc
    period_ms = _number(values["SamplingPeriod"], "SamplingPeriod")
    if not 1 <= period_ms <= MAX_SAMPLING_PERIOD_MS:
        raise QueryError("SamplingPeriod must be between 1 and %d ms" % MAX_SAMPLING_PERIOD_MS)
    dcount = _number(values["DCount"], "DCount")
    if dcount < 2:
        raise QueryError("DCount must be at least 2")
    rows = sum(grid_size(start, end, period_ms) for start, end in periods)
    if rows > MAX_ROWS:
        raise QueryError("the periods hold %d samples at this SamplingPeriod, more than %d" % (rows, MAX_ROWS))
    own = None
    if values.get(TAG_SETTINGS_KEY, "").strip():
        own = parse_tag_settings(values[TAG_SETTINGS_KEY])
    return CleaningRequest(items, periods, tree, values["Constraint"], period_ms, dcount, own)


def parse_tag_settings(text: str) -> TagSettings:
    """``TagSettings``: ``{"TAG": {"flatline_min_s": 3600}, ...}``, checked like the settings file."""
    try:
        data = json.loads(text, object_pairs_hook=collections.OrderedDict)
    except ValueError:
        raise QueryError('%s is not JSON like {"TAG": {"flatline_min_s": 3600}}' % TAG_SETTINGS_KEY) from None
    try:
        return tag_settings_of(data, TAG_SETTINGS_KEY)
    except SettingsError as exc:
        raise QueryError(str(exc)) from exc


_FIRST_SECOND = timestamps.to_seconds(datetime.datetime.min)


def _ms(moment: datetime.datetime) -> int:
    return timestamps.to_seconds(moment) * 1000


def grid_size(start: datetime.datetime, end: datetime.datetime, period_ms: int) -> int:
    return (_ms(end) - _ms(start)) // period_ms + 1


def asof_positions(grid_ms: np.ndarray, raw_ms: np.ndarray, direction: str, tolerance: Optional[int]) -> np.ndarray:
    """Position of the raw sample (times ``raw_ms``, ascending) that an as-of
    join pairs with each grid time, -1 for none: the last one at or before it
    (``"backward"``) or the first one at or after it (``"forward"``), no
    further away than ``tolerance`` ms (None: any distance).  The same pairs
    as ``pandas.merge_asof(..., direction, tolerance, allow_exact_matches=True)``
    (a test holds them to it), from two binary searches: the join's frames
    would cost more than the cleaning rules together."""
    n = raw_ms.shape[0]
    if direction == "backward":
        pos = np.searchsorted(raw_ms, grid_ms, side="right") - 1
        found = pos >= 0
        if tolerance is not None:
            found[found] = grid_ms[found] - raw_ms[pos[found]] <= tolerance
    else:
        pos = np.searchsorted(raw_ms, grid_ms, side="left")
        found = pos < n
        if tolerance is not None:
            found[found] = raw_ms[pos[found]] - grid_ms[found] <= tolerance
    return np.where(found, pos, -1)


def _row_medians(block):
    """Median of the non-NaN values of each row (NaN for fewer than three)."""
    ordered = np.sort(block, axis=1)  # NaN sort last
    count = np.count_nonzero(~np.isnan(block), axis=1)
    low = np.take_along_axis(ordered, np.maximum((count - 1) // 2, 0)[:, None], axis=1)[:, 0]
    high = np.take_along_axis(ordered, np.maximum(count // 2, 0)[:, None], axis=1)[:, 0]
    out = (low + high) / 2.0
    out[count < 3] = np.nan
    return out


def _windows(values, centres, half):
    """The values of ``values[c - half .. c + half]`` for each centre, NaN outside the series."""
    n = values.shape[0]
    idx = centres[:, None] + np.arange(-half, half + 1)
    inside = (idx >= 0) & (idx < n)
    return np.where(inside, values[np.clip(idx, 0, max(n - 1, 0))], np.nan)


def spikes(values: Any, k: float, window: int, at: Optional[Any] = None, rests: bool = False) -> np.ndarray:
    """Whether the raw samples at positions ``at`` (default: all) are spikes.

    The Hampel rule: a sample further from the median of its centred window
    (``window`` samples, at least three of them known) than ``k`` times the
    larger of the window's robust spread (1.4826 x its median absolute
    deviation from that median) and the tag's noise level (1.4826 x the
    median absolute step between consecutive samples, / sqrt 2; of the
    steps that are not 0 for a tag that ``rests``).  Only the
    windows of the samples asked about are looked at, so a grid coarser than
    the raw samples costs little.
    """
    v = np.asarray(values, dtype=float)
    at = np.arange(v.shape[0]) if at is None else np.asarray(at, dtype=np.int64)
    if k <= 0 or v.shape[0] < 3 or at.size == 0:
        return np.zeros(at.shape[0], dtype=bool)
    steps = np.abs(np.diff(v[~np.isnan(v)]))
    if rests and np.any(steps > 0):
        # a tag that rests between moves (a deadband archive's export): its
        # noise is in the steps it takes, not in its repeats
        steps = steps[steps > 0]
    noise = 1.4826 * float(np.median(steps)) / np.sqrt(2.0) if steps.size else 0.0
    block = _windows(v, at, window // 2)
    median = _row_medians(block)
    spread = 1.4826 * _row_medians(np.abs(block - median[:, None]))
    threshold = k * np.maximum(spread, noise)
    with np.errstate(invalid="ignore"):
        return (np.abs(v[at] - median) > threshold) & np.isfinite(threshold)


def quiet_tolerance(chunks: Sequence[RawSeries], cap: float = FLATLINE_TOLERANCE) -> float:
    """The flatline tolerance of a tag without one of its own, from its raw
    samples ``chunks`` (``[(raw_ms, values), ...]``, one a period): ``cap``,
    or half its median absolute step when that is smaller, but at least 1.5
    times its smallest non-zero step; ``cap`` when its median step is 0 (a
    tag that mostly repeats: frozen, held or stored with a deadband)."""
    parts = []
    for _, values in chunks:
        v = np.asarray(values, dtype=float)
        with np.errstate(invalid="ignore"):
            step = np.abs(np.diff(v))
        parts.append(step[np.isfinite(step)])
    steps = np.concatenate(parts) if parts else np.zeros(0)
    if steps.size == 0:
        return cap
    typical = float(np.median(steps))
    if typical <= 0:
        return cap
    resolution = float(np.min(steps[steps > 0]))
    return min(cap, max(QUIET_STEP_SHARE * typical, QUIET_RESOLUTION_STEPS * resolution))


def flatlines(raw_ms: Any, values: Any, tolerance: float, min_ms: int) -> np.ndarray:
    """Mask of the raw samples lying in a stretch of consecutive samples that
    spans at least ``min_ms`` (first to last sample) and whose values stay
    within ``tolerance`` (max - min)."""
    raw_ms = np.asarray(raw_ms, dtype=np.int64)
    v = np.asarray(values, dtype=float)
    n = raw_ms.shape[0]
    none = np.zeros(n, dtype=bool)
    if n < 2 or min_ms <= 0:
        return none
    # such a stretch has no step above the tolerance: without a run of small
    # steps that long (the usual case for a live sensor) there is none
    with np.errstate(invalid="ignore"):
        big = np.flatnonzero(~(np.abs(np.diff(v)) <= tolerance))
    firsts = np.concatenate([[0], big + 1])
    lasts = np.concatenate([big, [n - 1]])
    if not np.any(raw_ms[lasts] - raw_ms[firsts] >= min_ms):
        return none
    # a stretch ending at sample i starts at p, the last sample at or before
    # t_i - min: the window [t_i - min, t_i] (pandas, time based) and p itself
    series = pd.Series(v, index=pd.to_datetime(raw_ms, unit="ms"))
    window = series.rolling("%dms" % int(min_ms), closed="both")
    high, low = window.max().to_numpy(), window.min().to_numpy()
    start = np.searchsorted(raw_ms, raw_ms - min_ms, side="right") - 1
    has = start >= 0
    spread = np.full(n, np.inf)
    first = v[start[has]]
    spread[has] = np.maximum(high[has], first) - np.minimum(low[has], first)
    with np.errstate(invalid="ignore"):
        ends = np.flatnonzero(has & (spread <= tolerance) & ~np.isnan(v))
    if ends.size == 0:
        return none
    # sample k lies in a stretch when the first stretch end at or after it starts at or before it
    nxt = np.searchsorted(ends, np.arange(n), side="left")
    inside = nxt < ends.size
    flat = none.copy()
    flat[inside] = start[ends[nxt[inside]]] <= np.arange(n)[inside]
    return flat


def still_runs(raw_ms: Any, values: Any, tolerance: float) -> np.ndarray:
    """Durations (ms, first to last sample) of the runs of consecutive raw
    samples whose steps all stay within ``tolerance``; a non-finite value
    ends a run."""
    raw_ms = np.asarray(raw_ms, dtype=np.int64)
    v = np.asarray(values, dtype=float)
    if raw_ms.shape[0] < 2:
        return np.zeros(0, dtype=np.int64)
    with np.errstate(invalid="ignore"):
        big = np.flatnonzero(~(np.abs(np.diff(v)) <= tolerance))
    firsts = np.concatenate([[0], big + 1])
    lasts = np.concatenate([big, [raw_ms.shape[0] - 1]])
    return raw_ms[lasts] - raw_ms[firsts]


def usual_rest_ms(chunks: Sequence[RawSeries], tolerance: float, min_ms: int) -> Optional[int]:
    """The flatline duration learned from a tag's own raw samples ``chunks``
    (``[(raw_ms, values), ...]``, one a period, the look-back sample left
    out), or None for a tag that does not rest: one with fewer than
    ``REST_MIN_STRETCHES`` still runs (``still_runs``) of at least
    ``min_ms``, or with less than ``REST_MIN_SHARE`` of its time in them (a
    live sensor that froze now and then), or whose typical move (the median of its steps that are not
    0) is less than ``REST_STEP_FACTOR`` times ``tolerance`` (its stillness
    cannot be told from its motion).  For one that rests, at least
    ``REST_FACTOR`` times the ``REST_QUANTILE`` percentile of the durations
    of those runs (see docs/cleaning.md, flat stretches)."""
    durations = []
    moves = []
    span = 0
    for raw_ms, values in chunks:
        durations.append(still_runs(raw_ms, values, tolerance))
        if len(raw_ms):
            span += int(raw_ms[-1]) - int(raw_ms[0])
        with np.errstate(invalid="ignore"):
            step = np.abs(np.diff(np.asarray(values, dtype=float)))
        moves.append(step[np.isfinite(step) & (step > 0)])
    found = np.concatenate(durations) if durations else np.zeros(0, dtype=np.int64)
    found = found[found >= min_ms]
    moved = np.concatenate(moves) if moves else np.zeros(0)
    if found.size < REST_MIN_STRETCHES or int(found.sum()) < REST_MIN_SHARE * span:
        return None
    if not moved.size or float(np.median(moved)) < REST_STEP_FACTOR * tolerance:
        return None
    # the percentile taken as one of the runs ("lower"), not a blend with a longer one
    ordered = np.sort(found)
    usual = float(ordered[int(np.floor(REST_QUANTILE / 100.0 * (ordered.size - 1)))])
    return max(min_ms, int(round(REST_FACTOR * usual)))


class HoldPattern(typing.NamedTuple):
    """Whether the rules treat a tag as held, its usual update spacing (None:
    unknown) and what said so: "store" (its hold flag), "detected" or None;
    ``rests``: a tag not held that rests between moves (``usual_rest_ms``)."""

    held: bool
    spacing_ms: Optional[float]
    source: Optional[str]
    rests: bool = False


NOT_HELD = HoldPattern(False, None, None)


def hold_pattern(chunks: Sequence[RawSeries], flag: Optional[bool] = None) -> HoldPattern:
    """Whether a tag holds its value between updates, from its raw samples
    ``chunks`` (``[(raw_ms, values), ...]``, one a period) and the store's
    ``flag`` (True, False or None for not said); see docs/cleaning.md."""
    if flag is False:
        return HoldPattern(False, None, "store")
    steps = repeats = 0
    pairs = []
    for raw_ms, values in chunks:
        v = np.asarray(values, dtype=float)
        if v.shape[0] < 2:
            continue
        a, b = v[:-1], v[1:]
        known = np.isfinite(a) & np.isfinite(b)
        same = known & (a == b)
        steps += int(np.count_nonzero(known))
        repeats += int(np.count_nonzero(same))
        pairs.append((np.asarray(raw_ms, dtype=np.int64), known & ~same))
    # most tags change at nearly every sample: told apart without a median
    if flag is None and (steps == 0 or repeats < HOLD_REPEAT_SHARE * steps):
        return NOT_HELD
    updated = [raw_ms[1:][changed] for raw_ms, changed in pairs]
    gaps = np.concatenate([np.diff(t) for t in updated]) if updated else np.zeros(0, dtype=np.int64)
    spacing = float(np.median(gaps)) if gaps.size else None
    if flag:
        return HoldPattern(True, spacing, "store")
    if sum(t.shape[0] for t in updated) < HOLD_MIN_UPDATES or not spacing:
        return NOT_HELD
    steady = np.count_nonzero(np.abs(gaps - spacing) <= HOLD_SPACING_SLACK * spacing)
    if steady < HOLD_STEADY_SHARE * gaps.size:
        return NOT_HELD
    # updates at every raw sample are no hold, however many repeats lie elsewhere
    if spacing < HOLD_MIN_SPACING * float(np.median(np.concatenate([np.diff(t) for t, _ in pairs]))):
        return NOT_HELD
    return HoldPattern(True, spacing, "detected")


def held_frozen_ms(hold: HoldPattern, min_ms: int) -> int:
    """A held tag's flatline duration: no update for this long is a frozen analyzer."""
    if hold.spacing_ms is None:
        return min_ms
    return max(min_ms, int(round(HOLD_FROZEN_FACTOR * hold.spacing_ms)))


def updates_of(values: Any) -> Tuple[np.ndarray, np.ndarray]:
    """``(runs, firsts)``: for each raw sample the number of the run of one
    value it lies in, and the position of each run's first sample (its
    update); a non-finite value is a run of its own."""
    v = np.asarray(values, dtype=float)
    change = np.ones(v.shape[0], dtype=bool)
    change[1:] = ~(v[1:] == v[:-1])
    return np.cumsum(change) - 1, np.flatnonzero(change)


class TagGrid(typing.NamedTuple):
    """One tag on the grid: its values (NaN where none) and the row marks."""

    values: np.ndarray
    stale: np.ndarray
    flat: np.ndarray
    spike: np.ndarray


def hold_tolerance(settings: CleaningSettings, hold: HoldPattern = NOT_HELD) -> Optional[int]:
    """The maximum hold time in ms for ``merge_asof`` (None: unlimited); a
    held tag's value keeps until it would count as frozen."""
    if settings.max_hold_s <= 0:
        return None
    ms = int(round(settings.max_hold_s * 1000))
    if hold.held and hold.spacing_ms is not None:
        ms = max(ms, int(round(HOLD_FROZEN_FACTOR * hold.spacing_ms)))
    return ms


def resample_tag(
    raw_ms: np.ndarray,
    raw: np.ndarray,
    grid_ms: np.ndarray,
    prev: np.ndarray,
    nxt: Optional[np.ndarray],
    settings: CleaningSettings,
    flat_min_ms: Optional[int] = None,
    hold: HoldPattern = NOT_HELD,
) -> TagGrid:
    """One tag on the grid, from its raw samples and the positions
    ``asof_positions`` paired with the grid (``nxt`` only for linear
    interpolation): its values (NaN where none) and the row marks ``stale``
    (a value existed but is older than the hold time), ``flat`` and
    ``spike``.  ``flat_min_ms`` None leaves the flatline check out; ``hold``
    (a ``HoldPattern``) says whether the tag is held."""
    m = grid_ms.shape[0]
    if raw_ms.shape[0] == 0:
        none = np.zeros(m, dtype=bool)
        return TagGrid(np.full(m, np.nan), none, none, none)
    older = np.searchsorted(raw_ms, grid_ms, side="right") > 0
    stale = (prev < 0) & older
    has = prev >= 0
    out = np.full(m, np.nan)
    out[has] = raw[prev[has]]
    sources = [prev]
    if nxt is not None:
        between = has & (nxt >= 0)
        between[between] = raw_ms[nxt[between]] > raw_ms[prev[between]]
        t0, t1 = raw_ms[prev[between]], raw_ms[nxt[between]]
        share = (grid_ms[between] - t0) / (t1 - t0).astype(float)
        out[between] = raw[prev[between]] + share * (raw[nxt[between]] - raw[prev[between]])
        sources.append(np.where(between, nxt, -1))
    wanted = np.zeros(raw.shape[0], dtype=bool)
    for src in sources:
        wanted[src[src >= 0]] = True
    used = np.flatnonzero(wanted)
    spike_raw = np.zeros(raw.shape[0], dtype=bool)
    if hold.held:
        # the repeats between two results are no samples of their own
        runs, firsts = updates_of(raw)
        spike_raw[used] = spikes(raw[firsts], settings.spike_k, settings.spike_window, at=runs[used])
    else:
        spike_raw[used] = spikes(raw, settings.spike_k, settings.spike_window, at=used, rests=hold.rests)
    flat_raw = np.zeros(raw.shape[0], dtype=bool)
    if flat_min_ms is not None:
        # each period on its own: the look-back sample before its start is not part of a stretch
        inside = raw_ms >= grid_ms[0]
        if hold.held:
            found = flatlines(raw_ms[inside], raw[inside], 0.0, held_frozen_ms(hold, flat_min_ms))
        else:
            tolerance = settings.flatline_tolerance
            if tolerance is None:  # ``clean`` settles it from every period; alone, this one's samples
                tolerance = quiet_tolerance([(raw_ms, raw)])
            found = flatlines(raw_ms[inside], raw[inside], tolerance, flat_min_ms)
        flat_raw[inside] = found
    flat = np.zeros(m, dtype=bool)
    spike = np.zeros(m, dtype=bool)
    for src in sources:
        ok = src >= 0
        flat[ok] |= flat_raw[src[ok]]
        spike[ok] |= spike_raw[src[ok]]
    return TagGrid(out, stale, flat, spike)


def format_times(grid_ms: Any) -> List[str]:
    """Grid times as texts ``"YYYY-MM-DD HH:MM:SS"`` (``".fff"`` added when needed)."""
    grid_ms = np.asarray(grid_ms, dtype=np.int64)
    if grid_ms.size and np.all(grid_ms % 1000 == 0):
        stamps = (grid_ms // 1000).astype("datetime64[s]")
    else:
        stamps = grid_ms.astype("datetime64[ms]")
    return [t.replace("T", " ") for t in stamps.astype(str).tolist()]


def request_tags(request: CleaningRequest) -> List[str]:
    """All tags a request reads: the items in order, then the constraint's others (sorted)."""
    tags = []
    for item in request.items:
        if item.name not in tags:
            tags.append(item.name)
    for tag in sorted(constraint_mod.tags_of(request.constraint)):
        if tag not in tags:
            tags.append(tag)
    return tags


def flatline_min_ms(request: CleaningRequest, settings: CleaningSettings) -> int:
    """The flatline check's minimum duration for ``request``, in ms."""
    if settings.flatline_min_s is not None:
        return int(round(settings.flatline_min_s * 1000))
    return (request.dcount - 1) * request.period_ms


def _seconds_or_none(ms: Optional[float]) -> Optional[float]:
    return None if ms is None else ms / 1000.0


def _inside(raw: RawSeries, grid: np.ndarray) -> RawSeries:
    """A period's raw samples without the look-back sample before its start."""
    keep = raw[0] >= grid[0]
    return raw[0][keep], raw[1][keep]


def _hold_flag(info):
    return getattr(info, "hold", info if isinstance(info, bool) else None)


def clean(
    request: CleaningRequest,
    read_series: SeriesReader,
    settings: Optional[CleaningSettings] = None,
    tag_settings: Optional[Mapping[str, Mapping[str, Any]]] = None,
    tag_info: Optional[Mapping[str, Any]] = None,
) -> "collections.OrderedDict[str, Any]":
    """Run the cleaning rules; return the reply mapping.

    ``read_series(tag, start, end)`` returns ``(seconds, values)`` of the raw
    samples with ``start <= time <= end`` (see ``samples.read_series``).
    ``settings`` (``CleaningSettings``) default to ``settings_from_env()``,
    ``tag_settings`` (``{tag: {field: value}}``) to ``tag_settings_from_env()``;
    ``tag_info`` (``{tag: samples.TagInfo}``) gives the store's hold flags.
    """
    if settings is None:
        settings = settings_from_env()
    if tag_settings is None:
        tag_settings = tag_settings_from_env()
    if request.tag_settings:
        tag_settings = merge_tag_settings([tag_settings, request.tag_settings])
    tag_info = tag_info or {}
    tags = request_tags(request)
    flat_tags = set(item.name for item in request.items if item.clear_dead_zone)
    own = dict((tag, settings_for(settings, tag_settings.get(tag))) for tag in tags)
    reads = []
    for start, end in request.periods:
        start_ms, end_ms = _ms(start), _ms(end)
        grid = np.arange(start_ms, end_ms + 1, request.period_ms, dtype=np.int64)
        oldest = start_ms - request.period_ms
        # The look-back may reach before the first representable time (a
        # period starting in year 1); no sample is older than that anyway.
        fetch_from = timestamps.from_seconds(max(-((-oldest) // 1000), _FIRST_SECOND))
        raws = collections.OrderedDict()
        for tag in tags:
            seconds, values = read_series(tag, fetch_from, end)
            raw_ms = np.asarray(seconds, dtype=np.int64) * 1000
            keep = raw_ms >= oldest
            raws[tag] = (raw_ms[keep], np.asarray(values, dtype=float)[keep])
        reads.append((grid, raws))
    # whether a tag is held is read from all of its samples at once: one
    # short period alone may hold too few updates to tell
    holds = dict((tag, hold_pattern([raws[tag] for _, raws in reads], _hold_flag(tag_info.get(tag)))) for tag in tags)
    learned = collections.OrderedDict()  # type: Dict[str, float]  # flatline durations told by the tags' own runs
    for tag in tags:
        if own[tag].flatline_tolerance is None and tag in flat_tags:
            quiet = quiet_tolerance([raws[tag] for _, raws in reads])
            own[tag] = own[tag]._replace(flatline_tolerance=quiet)
        if holds[tag].held:
            continue
        # a tag that rests between moves is frozen only far beyond its usual rest
        tolerance = own[tag].flatline_tolerance
        if tolerance is None:
            tolerance = quiet_tolerance([raws[tag] for _, raws in reads])
        base = flatline_min_ms(request, own[tag])
        rest = usual_rest_ms([_inside(raws[tag], grid) for grid, raws in reads], tolerance, base)
        if rest is not None:
            holds[tag] = holds[tag]._replace(rests=True)
            if own[tag].flatline_min_s is None:
                own[tag] = own[tag]._replace(flatline_min_s=rest / 1000.0)
                learned[tag] = rest / 1000.0
    columns = [[] for _ in request.items]  # type: List[List[np.ndarray]]  # per item position (names may repeat)
    times = []  # type: List[str]
    before = empty = 0
    removed = collections.OrderedDict((reason, 0) for reason in REMOVAL_REASONS)
    by_tag = collections.OrderedDict(
        (tag, collections.OrderedDict((reason, 0) for reason in TAG_REASONS + ("any",))) for tag in tags
    )
    for grid, raws in reads:
        n = grid.shape[0]
        before += n
        series = {}
        marks = dict((reason, np.zeros(n, dtype=bool)) for reason in REMOVAL_REASONS)
        own_marks = []
        for tag in tags:
            raw_ms, raw = raws[tag]
            mine, hold = own[tag], holds[tag]
            tolerance = hold_tolerance(mine, hold)
            prev = asof_positions(grid, raw_ms, "backward", tolerance)
            nxt = asof_positions(grid, raw_ms, "forward", tolerance) if mine.interpolation == "linear" else None
            flat_min = flatline_min_ms(request, mine) if tag in flat_tags else None
            tag_grid = resample_tag(raw_ms, raw, grid, prev, nxt, mine, flat_min, hold)
            series[tag] = tag_grid.values
            tag_marks = (
                ("missing", np.isnan(tag_grid.values) & ~tag_grid.stale),
                ("max_hold", tag_grid.stale),
                ("dead_zone", tag_grid.flat),
                ("spike", tag_grid.spike),
            )
            for reason, mark in tag_marks:
                marks[reason] |= mark
            own_marks.append((by_tag[tag], tag_marks))
        # a row without any value is lost whatever tag is left out: no tag's count
        has_value = ~np.all(np.isnan(np.vstack([series[tag] for tag in tags])), axis=0)
        empty += n - int(np.count_nonzero(has_value))
        for counts, tag_marks in own_marks:
            hit = np.zeros(n, dtype=bool)
            for reason, mark in tag_marks:
                hit |= mark
                counts[reason] += int(np.count_nonzero(mark & has_value))
            counts["any"] += int(np.count_nonzero(hit & has_value))
        marks["constraint"] = ~constraint_mod.evaluate(request.constraint, series, n)
        taken = np.zeros(n, dtype=bool)
        for reason in REMOVAL_REASONS:
            removed[reason] += int(np.count_nonzero(marks[reason] & ~taken))
            taken |= marks[reason]
        keep = ~taken
        for position, item in enumerate(request.items):
            columns[position].append(series[item.name][keep])
        times.extend(format_times(grid[keep]))
    clear_data = []
    for parts in columns:
        clear_data.append(np.concatenate(parts).tolist() if parts else [])
    held = collections.OrderedDict(
        (
            tag,
            collections.OrderedDict(
                [("spacing_s", _seconds_or_none(holds[tag].spacing_ms)), ("source", holds[tag].source)]
            ),
        )
        for tag in tags
        if holds[tag].held
    )
    return collections.OrderedDict(
        [
            ("ClearData", clear_data),
            ("TimeData", times),
            ("BeforeCleanSamNum", before),
            ("AfterCleanSamNum", len(times)),
            ("HeldTags", held),
            ("EmptySamNum", empty),
            ("RemovedByTag", by_tag),
            ("RestingTags", learned),
            # the counts go last: a reader finds them without decoding the samples
            ("RemovedSamNum", removed),
        ]
    )
