"""Cleaning rules of the data-cleaning service, independent of HTTP.

A request names items (tags, each with a dead-zone flag), sampling
periods, a filter expression, a sampling period in milliseconds and a
dead-zone count.  Cleaning, per sampling period ``[start, end]``:

1. Resampling.  The grid is ``start, start + T, start + 2T, ... <= end``
   (``T`` = ``SamplingPeriod`` ms).  A tag's value at a grid time is its
   last raw sample at or before that time, looking back no further than
   ``start - T`` (sample and hold).  Every tag of the request -- the items
   and any further tag that the constraint reads -- is resampled.
2. Missing values.  A grid row where one of these tags has no value (none
   yet, NULL or non-finite) is dropped.
3. Dead zone.  For every item whose ``ClearDeadZone`` is ``"true"``, runs of
   at least ``DCount`` identical consecutive resampled values (a stuck
   sensor) are found within the period; their rows are dropped.
4. Constraint.  Rows where the filter expression (see ``constraint``) is
   false are dropped.

The rules are masks on the same grid, so their order does not change the
result; ``RemovedSamNum`` reports each row under the first rule (in the
order above) that removed it.  ``BeforeCleanSamNum`` is the number of grid
rows of all periods, ``AfterCleanSamNum`` the number kept.  Periods are
handled in the order given and their kept rows concatenated.
"""

import ast
import collections
import datetime

import numpy as np

try:  # Python 3
    from urllib.parse import unquote_plus
except ImportError:  # pragma: no cover
    from urllib import unquote_plus

import brenmoor_util
from quillfern_deploy.service import constraint as constraint_mod

QUERY_KEYS = ("ItemsInfo", "SamplingTimePeriods", "Constraint", "SamplingPeriod", "DCount")
MAX_ITEMS = 200
MAX_PERIODS = 100
MAX_ROWS = 1000000          # grid rows of one request, all periods together
MAX_SAMPLING_PERIOD_MS = 366 * 86400 * 1000

CleaningRequest = collections.namedtuple(
    "CleaningRequest", "items periods constraint constraint_text period_ms dcount")
Item = collections.namedtuple("Item", "name clear_dead_zone")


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
                bounds.append(brenmoor_util.parse_time(raw))
            except ValueError:
                raise QueryError("SamplingTimePeriods[%d][%r]: %r is not a time like "
                                 "'2020-08-30 19:03:10'" % (i, field, raw))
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
        raise QueryError("the periods hold %d samples at this SamplingPeriod, more than %d"
                         % (rows, MAX_ROWS))
    return CleaningRequest(items, periods, tree, values["Constraint"], period_ms, dcount)


_FIRST_SECOND = brenmoor_util.to_seconds(datetime.datetime.min)


def _ms(moment):
    return brenmoor_util.to_seconds(moment) * 1000


def grid_size(start, end, period_ms):
    return (_ms(end) - _ms(start)) // period_ms + 1


def resample(seconds, values, grid_ms, oldest_ms):
    """Sample-and-hold ``values`` (at ``seconds``) onto ``grid_ms``; NaN where none."""
    raw_ms = np.asarray(seconds, dtype=np.int64) * 1000
    idx = np.searchsorted(raw_ms, grid_ms, side="right") - 1
    out = np.full(grid_ms.shape[0], np.nan)
    ok = idx >= 0
    ok[ok] = raw_ms[idx[ok]] >= oldest_ms
    out[ok] = np.asarray(values, dtype=float)[idx[ok]]
    return out


def stuck_runs(values, dcount):
    """Mask of the elements lying in runs of >= ``dcount`` identical consecutive values."""
    v = np.asarray(values, dtype=float)
    if v.size == 0:
        return np.zeros(0, dtype=bool)
    new_run = np.ones(v.size, dtype=bool)
    new_run[1:] = v[1:] != v[:-1]            # NaN never equals, so it breaks runs
    run_id = np.cumsum(new_run) - 1
    lengths = np.bincount(run_id)
    return lengths[run_id] >= dcount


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


def clean(request, read_series):
    """Run the cleaning rules; return the reply mapping.

    ``read_series(tag, start, end)`` returns ``(seconds, values)`` of the raw
    samples with ``start <= time <= end`` (see ``samples.read_series``).
    """
    tags = request_tags(request)
    columns = [[] for _ in request.items]      # per item position (names may repeat)
    times = []
    before = 0
    removed = collections.OrderedDict([("missing", 0), ("dead_zone", 0), ("constraint", 0)])
    for start, end in request.periods:
        start_ms, end_ms = _ms(start), _ms(end)
        grid = np.arange(start_ms, end_ms + 1, request.period_ms, dtype=np.int64)
        oldest = start_ms - request.period_ms
        # The look-back may reach before the first representable time (a
        # period starting in year 1); no sample is older than that anyway.
        fetch_from = brenmoor_util.from_seconds(max(-((-oldest) // 1000), _FIRST_SECOND))
        series = {}
        for tag in tags:
            seconds, values = read_series(tag, fetch_from, end)
            series[tag] = resample(seconds, values, grid, oldest)
        n = grid.shape[0]
        before += n
        missing = np.zeros(n, dtype=bool)
        for tag in tags:
            missing |= np.isnan(series[tag])
        dead = np.zeros(n, dtype=bool)
        for item in request.items:
            if item.clear_dead_zone:
                dead |= stuck_runs(series[item.name], request.dcount)
        passed = constraint_mod.evaluate(request.constraint, series, n)
        keep = ~missing & ~dead & passed
        removed["missing"] += int(np.count_nonzero(missing))
        removed["dead_zone"] += int(np.count_nonzero(dead & ~missing))
        removed["constraint"] += int(np.count_nonzero(~passed & ~dead & ~missing))
        for position, item in enumerate(request.items):
            columns[position].append(series[item.name][keep])
        times.extend(format_times(grid[keep]))
    clear_data = []
    for parts in columns:
        clear_data.append(np.concatenate(parts).tolist() if parts else [])
    return collections.OrderedDict([
        ("ClearData", clear_data),
        ("TimeData", times),
        ("BeforeCleanSamNum", before),
        ("AfterCleanSamNum", len(times)),
        ("RemovedSamNum", removed),
    ])
