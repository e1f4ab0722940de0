"""Cleaning rules of the data-cleaning service, independent of HTTP.

A request names items (tags, each with a dead-zone flag), sampling
periods, a filter expression, a sampling period in milliseconds and a
dead-zone count.  Cleaning, per sampling period ``[start, end]``, for every
tag of the request (the items and any further tag that the constraint
reads); the raw samples read are those from ``start - T`` to ``end``:

1. Spikes (the Hampel rule).  A raw sample further from the median of its
   centred window of ``spike_window`` samples than ``spike_k`` times the
   larger of the window's robust spread (1.4826 x the median absolute
   deviation from that median) and the tag's noise level (1.4826 x the
   median absolute step between consecutive samples, / sqrt 2) is a spike: a
   sample that jumps away and comes back.  A step or a slow ramp is not one,
   and a deadband tag's steps are its noise level.  Off with ``spike_k`` 0.
2. Flatline (for items whose ``ClearDeadZone`` is ``"true"``).  A stretch of
   consecutive raw samples of the period (each period on its own) that spans
   at least the minimum duration from its first to its last sample --
   ``flatline_min_s``, or ``(DCount - 1) x T`` when that is not set -- and
   whose values stay within ``flatline_tolerance`` of each other (max - min)
   is a frozen sensor, even when it flickers within the tolerance.  It looks
   at the raw samples, not at the resampled grid, so a slow tag stored with a
   deadband (a new raw sample only when the value has moved) is not taken
   for a frozen one: its held stretches hold one raw sample, and its samples
   differ by more than the tolerance.
3. Resampling on the grid ``start, start + T, start + 2T, ... <= end``
   (``T`` = ``SamplingPeriod`` ms): the last raw sample at or before the grid
   time, no older than ``max_hold_s`` and never older than ``start - T``
   (sample and hold: an as-of join with a tolerance).  With
   ``interpolation`` ``"linear"`` a grid time between two raw samples that
   both lie within ``max_hold_s`` of it gets the straight line between them
   instead; without a later one it is held.  A grid row takes the spike and
   flatline marks of the raw samples it is made from.
4. Rows go, each counted under the first of these reasons, in this order:
   ``missing`` (a tag has no value: none yet, NULL or non-finite),
   ``max_hold`` (a tag's last value is older than the maximum hold time),
   ``dead_zone`` (a flatline), ``spike``, ``constraint`` (the filter
   expression, see ``constraint``, is false).

``RemovedSamNum`` holds these five counts.  ``BeforeCleanSamNum`` is the
number of grid rows of all periods, ``AfterCleanSamNum`` the number kept.
Periods are handled in the order given and their kept rows concatenated.

Settings (``CleaningSettings``) live on the service side: the query the
module sends carries only ItemsInfo, SamplingTimePeriods, Constraint,
SamplingPeriod and DCount.  ``clean`` without settings reads them from the
environment of the process it runs in, at every request (``settings_from_env``;
a server started in a child process has the environment it was started with):

    QUILLFERN_CLEAN_MAX_HOLD_S           900       seconds; 0 = hold for ever
    QUILLFERN_CLEAN_FLATLINE_TOLERANCE   0.01      engineering units
    QUILLFERN_CLEAN_FLATLINE_MIN_S       (DCount - 1) x SamplingPeriod
    QUILLFERN_CLEAN_SPIKE_K              6         0 = no spike filter
    QUILLFERN_CLEAN_SPIKE_WINDOW         7         raw samples, odd, >= 3
    QUILLFERN_CLEAN_INTERPOLATION        hold      or linear
"""

import ast
import collections
import datetime
import os

import numpy as np
import pandas as pd

from urllib.parse import unquote_plus

from quillfern_deploy import timestamps
from quillfern_deploy.cleaning import constraint as constraint_mod

QUERY_KEYS = ("ItemsInfo", "SamplingTimePeriods", "Constraint", "SamplingPeriod", "DCount")
MAX_ITEMS = 200
MAX_PERIODS = 100
MAX_ROWS = 1000000  # grid rows of one request, all periods together
MAX_SAMPLING_PERIOD_MS = 366 * 86400 * 1000

CleaningRequest = collections.namedtuple("CleaningRequest", "items periods constraint constraint_text period_ms dcount")
Item = collections.namedtuple("Item", "name clear_dead_zone")
CleaningSettings = collections.namedtuple(
    "CleaningSettings", "max_hold_s flatline_tolerance flatline_min_s spike_k spike_window interpolation"
)

DEFAULT_SETTINGS = CleaningSettings(900.0, 0.01, None, 6.0, 7, "hold")
SETTINGS_ENV = collections.OrderedDict(
    [
        ("max_hold_s", "QUILLFERN_CLEAN_MAX_HOLD_S"),
        ("flatline_tolerance", "QUILLFERN_CLEAN_FLATLINE_TOLERANCE"),
        ("flatline_min_s", "QUILLFERN_CLEAN_FLATLINE_MIN_S"),
        ("spike_k", "QUILLFERN_CLEAN_SPIKE_K"),
        ("spike_window", "QUILLFERN_CLEAN_SPIKE_WINDOW"),
        ("interpolation", "QUILLFERN_CLEAN_INTERPOLATION"),
    ]
)
INTERPOLATIONS = ("hold", "linear")
REMOVAL_REASONS = ("missing", "max_hold", "dead_zone", "spike", "constraint")


class QueryError(ValueError):
    """A malformed cleaning query (HTTP 400)."""


class UnknownTag(LookupError):
    """A tag without any sample in the database (HTTP 404)."""


def split_query(query):
    """Decode ``a=1&b=2`` into a dict of texts.

    Like ``urllib.parse.parse_qs(query, keep_blank_values=True)`` but with
    ``&`` as the only separator (Python 3.6's ``parse_qs`` also splits at
    ``;``) and one value per key: a repeated key is a ``QueryError``.
    """
    values = {}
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
        raise QueryError("%s is not a list literal like [{'key': 'value'}]" % key)


def _entry_text(entry, key, field, index):
    if field not in entry:
        raise QueryError("%s[%d] lacks %r" % (key, index, field))
    value = entry[field]
    if not isinstance(value, str):
        raise QueryError("%s[%d][%r] must be text" % (key, index, field))
    return value


def _entries(text, key, most, what):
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


def parse_items(text):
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


def parse_periods(text):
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
                )
        if bounds[1] < bounds[0]:
            raise QueryError("SamplingTimePeriods[%d] ends before it starts" % i)
        periods.append((bounds[0], bounds[1]))
    return periods


def _number(text, key):
    try:
        number = float(text)
    except ValueError:
        raise QueryError("%s must be a number, got %r" % (key, text))
    if number != number or number in (float("inf"), float("-inf")) or number != int(number):
        raise QueryError("%s must be a whole number, got %r" % (key, text))
    return int(number)


def parse_request(query):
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
        raise QueryError(str(exc))
    period_ms = _number(values["SamplingPeriod"], "SamplingPeriod")
    if not 1 <= period_ms <= MAX_SAMPLING_PERIOD_MS:
        raise QueryError("SamplingPeriod must be between 1 and %d ms" % MAX_SAMPLING_PERIOD_MS)
    dcount = _number(values["DCount"], "DCount")
    if dcount < 2:
        raise QueryError("DCount must be at least 2")
    rows = sum(grid_size(start, end, period_ms) for start, end in periods)
    if rows > MAX_ROWS:
        raise QueryError("the periods hold %d samples at this SamplingPeriod, more than %d" % (rows, MAX_ROWS))
    return CleaningRequest(items, periods, tree, values["Constraint"], period_ms, dcount)


_FIRST_SECOND = timestamps.to_seconds(datetime.datetime.min)


def _ms(moment):
    return timestamps.to_seconds(moment) * 1000


def grid_size(start, end, period_ms):
    return (_ms(end) - _ms(start)) // period_ms + 1


def _setting(name, text):
    text = text.strip()
    if name == "interpolation":
        if text not in INTERPOLATIONS:
            raise ValueError("%s must be one of %s, got %r" % (SETTINGS_ENV[name], ", ".join(INTERPOLATIONS), text))
        return text
    try:
        number = float(text)
    except ValueError:
        number = float("nan")
    if not np.isfinite(number) or number < 0:
        raise ValueError("%s must be a number of at least 0, got %r" % (SETTINGS_ENV[name], text))
    if name == "spike_window":
        if number != int(number) or number < 3 or int(number) % 2 == 0:
            raise ValueError("%s must be an odd whole number of at least 3, got %r" % (SETTINGS_ENV[name], text))
        return int(number)
    return number


def settings_from_env(environ=None, base=DEFAULT_SETTINGS):
    """``CleaningSettings`` from the ``QUILLFERN_CLEAN_*`` variables (see the
    module docstring); unset or empty ones keep ``base``.  Raises
    ``ValueError`` naming the variable for a bad value."""
    environ = os.environ if environ is None else environ
    values = base._asdict()
    for name, variable in SETTINGS_ENV.items():
        text = environ.get(variable, "")
        if text.strip():
            values[name] = _setting(name, text)
    return CleaningSettings(**values)


def describe_settings(settings):
    """One line naming the cleaning settings in effect."""
    hold = "%g s" % settings.max_hold_s if settings.max_hold_s > 0 else "for ever"
    flat = "%g s" % settings.flatline_min_s if settings.flatline_min_s is not None else "(DCount - 1) sampling periods"
    spike = "k %g over %d samples" % (settings.spike_k, settings.spike_window) if settings.spike_k > 0 else "off"
    return "cleaning: hold at most %s, %s; flatline within %g for %s; spikes %s" % (
        hold,
        "linear interpolation" if settings.interpolation == "linear" else "sample and hold",
        settings.flatline_tolerance,
        flat,
        spike,
    )


def asof_positions(grid_ms, raw_ms, direction, tolerance):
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


def spikes(values, k, window, at=None):
    """Whether the raw samples at positions ``at`` (default: all) are spikes.

    The Hampel rule: a sample further from the median of its centred window
    (``window`` samples, at least three of them known) than ``k`` times the
    larger of the window's robust spread (1.4826 x its median absolute
    deviation from that median) and the tag's noise level (1.4826 x the
    median absolute step between consecutive samples, / sqrt 2).  Only the
    windows of the samples asked about are looked at, so a grid coarser than
    the raw samples costs little.
    """
    v = np.asarray(values, dtype=float)
    at = np.arange(v.shape[0]) if at is None else np.asarray(at, dtype=np.int64)
    if k <= 0 or v.shape[0] < 3 or at.size == 0:
        return np.zeros(at.shape[0], dtype=bool)
    steps = np.abs(np.diff(v[~np.isnan(v)]))
    noise = 1.4826 * float(np.median(steps)) / np.sqrt(2.0) if steps.size else 0.0
    block = _windows(v, at, window // 2)
    median = _row_medians(block)
    spread = 1.4826 * _row_medians(np.abs(block - median[:, None]))
    threshold = k * np.maximum(spread, noise)
    with np.errstate(invalid="ignore"):
        return (np.abs(v[at] - median) > threshold) & np.isfinite(threshold)


def flatlines(raw_ms, values, tolerance, min_ms):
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


TagGrid = collections.namedtuple("TagGrid", "values stale flat spike")


def hold_tolerance(settings):
    """The maximum hold time in ms for ``merge_asof`` (None: unlimited)."""
    return int(round(settings.max_hold_s * 1000)) if settings.max_hold_s > 0 else None


def resample_tag(raw_ms, raw, grid_ms, prev, nxt, settings, flat_min_ms=None):
    """One tag on the grid, from its raw samples and the positions
    ``asof_positions`` paired with the grid (``nxt`` only for linear
    interpolation): its values (NaN where none) and the row marks ``stale``
    (a value existed but is older than the hold time), ``flat`` and
    ``spike``.  ``flat_min_ms`` None leaves the flatline check out."""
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
    spike_raw[used] = spikes(raw, settings.spike_k, settings.spike_window, at=used)
    flat_raw = np.zeros(raw.shape[0], dtype=bool)
    if flat_min_ms is not None:
        # each period on its own: the look-back sample before its start is not part of a stretch
        inside = raw_ms >= grid_ms[0]
        flat_raw[inside] = flatlines(raw_ms[inside], raw[inside], settings.flatline_tolerance, flat_min_ms)
    flat = np.zeros(m, dtype=bool)
    spike = np.zeros(m, dtype=bool)
    for src in sources:
        ok = src >= 0
        flat[ok] |= flat_raw[src[ok]]
        spike[ok] |= spike_raw[src[ok]]
    return TagGrid(out, stale, flat, spike)


def format_times(grid_ms):
    """Grid times as texts ``"YYYY-MM-DD HH:MM:SS"`` (``".fff"`` added when needed)."""
    grid_ms = np.asarray(grid_ms, dtype=np.int64)
    if grid_ms.size and np.all(grid_ms % 1000 == 0):
        stamps = (grid_ms // 1000).astype("datetime64[s]")
    else:
        stamps = grid_ms.astype("datetime64[ms]")
    return [t.replace("T", " ") for t in stamps.astype(str).tolist()]


def request_tags(request):
    """All tags a request reads: the items in order, then the constraint's others (sorted)."""
    tags = []
    for item in request.items:
        if item.name not in tags:
            tags.append(item.name)
    for tag in sorted(constraint_mod.tags_of(request.constraint)):
        if tag not in tags:
            tags.append(tag)
    return tags


def flatline_min_ms(request, settings):
    """The flatline check's minimum duration for ``request``, in ms."""
    if settings.flatline_min_s is not None:
        return int(round(settings.flatline_min_s * 1000))
    return (request.dcount - 1) * request.period_ms


def clean(request, read_series, settings=None):
    """Run the cleaning rules; return the reply mapping.

    ``read_series(tag, start, end)`` returns ``(seconds, values)`` of the raw
    samples with ``start <= time <= end`` (see ``samples.read_series``).
    ``settings`` (``CleaningSettings``) default to ``settings_from_env()``.
    """
    if settings is None:
        settings = settings_from_env()
    tags = request_tags(request)
    flat_tags = set(item.name for item in request.items if item.clear_dead_zone)
    min_ms = flatline_min_ms(request, settings)
    columns = [[] for _ in request.items]  # per item position (names may repeat)
    times = []
    before = 0
    removed = collections.OrderedDict((reason, 0) for reason in REMOVAL_REASONS)
    for start, end in request.periods:
        start_ms, end_ms = _ms(start), _ms(end)
        grid = np.arange(start_ms, end_ms + 1, request.period_ms, dtype=np.int64)
        oldest = start_ms - request.period_ms
        # The look-back may reach before the first representable time (a
        # period starting in year 1); no sample is older than that anyway.
        fetch_from = timestamps.from_seconds(max(-((-oldest) // 1000), _FIRST_SECOND))
        n = grid.shape[0]
        before += n
        raws = collections.OrderedDict()
        for tag in tags:
            seconds, values = read_series(tag, fetch_from, end)
            raw_ms = np.asarray(seconds, dtype=np.int64) * 1000
            keep = raw_ms >= oldest
            raws[tag] = (raw_ms[keep], np.asarray(values, dtype=float)[keep])
        hold = hold_tolerance(settings)
        series = {}
        marks = dict((reason, np.zeros(n, dtype=bool)) for reason in REMOVAL_REASONS)
        for tag in tags:
            raw_ms, raw = raws[tag]
            prev = asof_positions(grid, raw_ms, "backward", hold)
            nxt = asof_positions(grid, raw_ms, "forward", hold) if settings.interpolation == "linear" else None
            tag_grid = resample_tag(raw_ms, raw, grid, prev, nxt, settings, min_ms if tag in flat_tags else None)
            series[tag] = tag_grid.values
            marks["missing"] |= np.isnan(tag_grid.values) & ~tag_grid.stale
            marks["max_hold"] |= tag_grid.stale
            marks["dead_zone"] |= tag_grid.flat
            marks["spike"] |= tag_grid.spike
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
    return collections.OrderedDict(
        [
            ("ClearData", clear_data),
            ("TimeData", times),
            ("BeforeCleanSamNum", before),
            ("AfterCleanSamNum", len(times)),
            ("RemovedSamNum", removed),
        ]
    )
