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
   whose values stay within the tag's tolerance of each other (max - min)
   is a frozen sensor, even when it flickers within the tolerance.  It looks
   at the raw samples, not at the resampled grid, so a slow tag stored with a
   deadband (a new raw sample only when the value has moved) is not taken
   for a frozen one: its held stretches hold one raw sample, and its samples
   differ by more than the tolerance.

   The tolerance is ``flatline_tolerance`` when one is set (the variable or
   a tag's own setting), taken as it is.  Unset, it is
   ``FLATLINE_TOLERANCE`` (0.01) or less on a quiet tag
   (``quiet_tolerance``): half the tag's typical step (the median absolute
   step between consecutive raw samples of the request, all periods, steps
   within a period only), but never below 1.5 times its smallest non-zero
   step (its resolution: a range of quantised values is a whole number of
   steps, and stored decimals are rounded).  One engineering-unit bound
   cannot suit a tag reading 0.25 and one reading 2,700: on the Tennessee
   Eastman data the purge rate (XMEAS 10) and the A feed (XMEAS 1), live
   tags whose median step is 0.003, lost a third and a tenth of the rows to it.
   A live tag's stretch of five steps all below half its typical step is
   rare (each step is that small about one time in four; with the whole
   median step XMEAS 10 still lost 27 rows, with half none), while a frozen
   sensor still goes: one stuck at a value has no step at all, one
   flickering by a step of its resolution spans less than 1.5 of them, and
   a tag stuck for most of the request has a median step of 0 and keeps the
   full 0.01.  What this gives up is a sensor frozen with a noise of its own
   below 0.01 for most of the request: its typical step is then its frozen
   noise, and it takes a tolerance of its own to catch it.  Counting the
   distinct values of a stretch instead was weighed: it misses a sensor
   stuck with a little analog noise (every value distinct) that the
   tolerance catches, and costs a rolling count per stretch.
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

Held tags.  An analyzer keeps its last result between updates: its raw
samples repeat one value exactly until the next result, at a steady spacing
(a 6-minute analyzer read every 3 minutes repeats every other sample).  For
the rules above each update would be a spike and each wait a flatline.  A
tag is held when the store's ``tags`` table says so (``hold`` 1), or when
it says nothing (NULL, or no row) and its raw samples read for the request
(all periods, steps within a period only) show the pattern
(``hold_pattern``):

* at least ``HOLD_MIN_UPDATES`` (6) updates -- steps between two known
  values that change it;
* at least ``HOLD_REPEAT_SHARE`` (40 %) of the steps between two known
  values repeat it exactly;
* at least ``HOLD_STEADY_SHARE`` (2/3) of the times between consecutive
  updates lie within ``HOLD_SPACING_SLACK`` (25 %) of their median, the
  tag's usual update spacing;
* that spacing is at least ``HOLD_MIN_SPACING`` (1.5) times the median
  time between raw samples: the value waits between updates.

A quantised or slow tag that repeats at random is not held (its updates come
at scattered spacings), nor is a deadband tag (its raw samples never
repeat), nor a tag frozen for the whole read (no updates).  ``hold`` 0
forces the rules above.  For a held tag:

* the spike rule runs on the series of its updates (the first raw sample of
  each run of one value), and each raw sample takes its update's mark;
* the flatline check sees a frozen analyzer: raw samples that keep exactly
  one value (``flatline_tolerance`` plays no part: between updates the
  value does not move at all) from first to last for at least
  ``HOLD_FROZEN_FACTOR`` (3) times its usual update spacing, and at least
  the flatline minimum duration (that alone when the spacing is unknown: a
  flagged tag with fewer than two updates in the read);
* its last value is not stale before that long either: its maximum hold
  time is at least ``HOLD_FROZEN_FACTOR`` times its update spacing (an
  analyzer whose store keeps its updates only).

Per-tag settings.  Any field of ``CleaningSettings`` may be set for one tag
(``tag_settings``: ``{tag: {field: value}}``); the others keep the
service-wide value.  The service reads them from the JSON file named by
``QUILLFERN_CLEAN_TAG_SETTINGS`` (``{"TAG": {"spike_k": 0,
"flatline_tolerance": 0.5}, ...}``; values as numbers or as the texts the
variables take, ``null`` for ``flatline_min_s`` or ``flatline_tolerance``
meaning its default), read again when the file changes.

``RemovedSamNum`` holds the five counts.  ``BeforeCleanSamNum`` is the
number of grid rows of all periods, ``AfterCleanSamNum`` the number kept.
``EmptySamNum`` is the number of grid rows where no tag has a value (a gap
in the data: no tag left out gives them back).  ``RemovedByTag`` holds, per
tag the request reads, the other rows each of its own marks hits
(``missing``, ``max_hold``, ``dead_zone``, ``spike``; a row may count under
several) and ``any``, those hit by at least one: what leaving that tag out
would give back at most.  ``HeldTags`` names the
held tags with their usual update spacing (``spacing_s``, null when
unknown) and what made them held (``source``: ``"store"``, the hold flag,
or ``"detected"``).  Periods are handled in the order given and their kept
rows concatenated.

Settings (``CleaningSettings``) live on the service side: the query the
module sends carries only ItemsInfo, SamplingTimePeriods, Constraint,
SamplingPeriod and DCount.  ``clean`` without settings reads them from the
environment of the process it runs in, at every request (``settings_from_env``;
a server started in a child process has the environment it was started with):

    QUILLFERN_CLEAN_MAX_HOLD_S           900       seconds; 0 = hold for ever
    QUILLFERN_CLEAN_FLATLINE_TOLERANCE   0.01      engineering units; unset: less on a quiet tag
    QUILLFERN_CLEAN_FLATLINE_MIN_S       (DCount - 1) x SamplingPeriod
    QUILLFERN_CLEAN_SPIKE_K              6         0 = no spike filter
    QUILLFERN_CLEAN_SPIKE_WINDOW         7         raw samples, odd, >= 3
    QUILLFERN_CLEAN_INTERPOLATION        hold      or linear
    QUILLFERN_CLEAN_TAG_SETTINGS         (none)    JSON file of per-tag settings
"""

import ast
import collections
import datetime
import json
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

# flatline_tolerance None: FLATLINE_TOLERANCE, or less on a quiet tag (quiet_tolerance)
DEFAULT_SETTINGS = CleaningSettings(900.0, None, None, 6.0, 7, "hold")
FLATLINE_TOLERANCE = 0.01
QUIET_STEP_SHARE = 0.5
QUIET_RESOLUTION_STEPS = 1.5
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
TAG_SETTINGS_ENV = "QUILLFERN_CLEAN_TAG_SETTINGS"
REMOVAL_REASONS = ("missing", "max_hold", "dead_zone", "spike", "constraint")
TAG_REASONS = REMOVAL_REASONS[:4]  # a tag's own marks; the constraint belongs to the row

HOLD_MIN_UPDATES = 6
HOLD_REPEAT_SHARE = 0.4
HOLD_STEADY_SHARE = 2.0 / 3.0
HOLD_SPACING_SLACK = 0.25
HOLD_MIN_SPACING = 1.5
HOLD_FROZEN_FACTOR = 3.0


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


class SettingsError(ValueError):
    """A cleaning setting that cannot be used; ``str()`` is one line naming it."""


def _setting(name, value, label=None):
    """The checked value of setting ``name`` from ``value`` (a text as the
    variables hold it, or a number); ``label`` names it in the message."""
    label = label or SETTINGS_ENV[name]
    text = value.strip() if isinstance(value, str) else value
    if name == "interpolation":
        if text not in INTERPOLATIONS:
            raise SettingsError("%s must be one of %s, got %r" % (label, ", ".join(INTERPOLATIONS), value))
        return text
    number = float("nan")
    if isinstance(value, str):
        try:
            number = float(text)
        except ValueError:
            pass
    elif isinstance(value, (int, float)) and not isinstance(value, bool):
        number = float(value)
    if not np.isfinite(number) or number < 0:
        raise SettingsError("%s must be a number of at least 0, got %r" % (label, value))
    if name == "spike_window":
        if number != int(number) or number < 3 or int(number) % 2 == 0:
            raise SettingsError("%s must be an odd whole number of at least 3, got %r" % (label, value))
        return int(number)
    return number


def settings_from_env(environ=None, base=DEFAULT_SETTINGS):
    """``CleaningSettings`` from the ``QUILLFERN_CLEAN_*`` variables (see the
    module docstring); unset or empty ones keep ``base``.  Raises
    ``SettingsError`` (a ``ValueError``) naming the variable for a bad value."""
    environ = os.environ if environ is None else environ
    values = base._asdict()
    for name, variable in SETTINGS_ENV.items():
        text = environ.get(variable, "")
        if text.strip():
            values[name] = _setting(name, text)
    return CleaningSettings(**values)


def tag_setting(tag, field, value, where):
    """The checked value of ``field`` for ``tag``; ``where`` opens the message
    of a fault.  ``flatline_min_s`` and ``flatline_tolerance`` may be None:
    their defaults."""
    if field not in CleaningSettings._fields:
        raise SettingsError(
            "%s: tag %s: no setting %r (settings: %s)" % (where, tag, field, ", ".join(CleaningSettings._fields))
        )
    if field in ("flatline_min_s", "flatline_tolerance") and value is None:
        return None
    try:
        return _setting(field, value, field)
    except SettingsError as exc:
        raise SettingsError("%s: tag %s: %s" % (where, tag, exc))


def tag_settings_of(data, where):
    """``{tag: {field: value}}`` checked, from the decoded JSON ``data``."""
    shape = 'an object of tags, each an object of settings, like {"TAG": {"spike_k": 0}}'
    if not isinstance(data, dict):
        raise SettingsError("%s must hold %s" % (where, shape))
    out = collections.OrderedDict()
    for tag, fields in data.items():
        if not isinstance(fields, dict):
            raise SettingsError('%s: tag %s must be an object of settings, like {"spike_k": 0}' % (where, tag))
        out[tag] = collections.OrderedDict((f, tag_setting(tag, f, v, where)) for f, v in fields.items())
    return out


def load_tag_settings(path, named_by=None):
    """The per-tag settings of the JSON file ``path`` (see the module
    docstring); ``named_by`` (a variable or option) goes into messages."""
    where = "cleaning settings file %s%s" % (path, " (%s)" % named_by if named_by else "")
    try:
        with open(path, "rb") as handle:
            raw = handle.read()
    except (IOError, OSError) as exc:
        raise SettingsError("cannot read %s: %s" % (where, getattr(exc, "strerror", None) or exc))
    try:
        data = json.loads(raw.decode("utf-8"), object_pairs_hook=collections.OrderedDict)
    except ValueError as exc:
        raise SettingsError("%s is not JSON: %s" % (where, exc))
    return tag_settings_of(data, where)


_loaded_tag_settings = {}  # type: dict


def tag_settings_from_env(environ=None):
    """The per-tag settings of the file ``QUILLFERN_CLEAN_TAG_SETTINGS`` names
    ({} when it names none), read again only when the file changes."""
    environ = os.environ if environ is None else environ
    path = environ.get(TAG_SETTINGS_ENV, "").strip()
    if not path:
        return {}
    try:
        st = os.stat(path)
        stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
    except OSError:
        stamp = None
    known = _loaded_tag_settings.get(path)
    if stamp is not None and known is not None and known[0] == stamp:
        return known[1]
    found = load_tag_settings(path, TAG_SETTINGS_ENV)
    if stamp is not None:
        _loaded_tag_settings[path] = (stamp, found)
    return found


def parse_tag_setting(text, option="--clean-setting"):
    """``(tag, field, value)`` of ``TAG:FIELD=VALUE`` (a tag may hold ':')."""
    head, equals, value = text.rpartition("=")
    tag, colon, field = head.rpartition(":")
    if not equals or not colon or not tag or not field:
        raise SettingsError("%s needs TAG:FIELD=VALUE, like XMEAS37:spike_k=0; got %r" % (option, text))
    return tag, field.strip(), tag_setting(tag, field.strip(), value, "%s %s" % (option, text))


def merge_tag_settings(layers):
    """One ``{tag: {field: value}}`` of several, a later layer's field winning."""
    out = collections.OrderedDict()
    for layer in layers:
        for tag, fields in (layer or {}).items():
            out.setdefault(tag, collections.OrderedDict()).update(fields)
    return out


def settings_for(settings, overrides):
    """``settings`` with one tag's ``overrides`` ({field: value}) put in."""
    return settings._replace(**overrides) if overrides else settings


def describe_settings(settings, tag_settings=None):
    """One line naming the cleaning settings in effect (and how many tags
    have settings of their own)."""
    hold = "%g s" % settings.max_hold_s if settings.max_hold_s > 0 else "for ever"
    flat = "%g s" % settings.flatline_min_s if settings.flatline_min_s is not None else "(DCount - 1) sampling periods"
    spike = "k %g over %d samples" % (settings.spike_k, settings.spike_window) if settings.spike_k > 0 else "off"
    if settings.flatline_tolerance is None:
        within = "%g (less on a quiet tag)" % FLATLINE_TOLERANCE
    else:
        within = "%g" % settings.flatline_tolerance
    return "cleaning: hold at most %s, %s; flatline within %s for %s; spikes %s" % (
        hold,
        "linear interpolation" if settings.interpolation == "linear" else "sample and hold",
        within,
        flat,
        spike,
    ) + ("; settings of their own for %d tag(s)" % len(tag_settings) if tag_settings else "")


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


def quiet_tolerance(chunks, cap=FLATLINE_TOLERANCE):
    """The flatline tolerance of a tag without one of its own, from its raw
    samples ``chunks`` (``[(raw_ms, values), ...]``, one a period): ``cap``,
    or half its median absolute step when that is smaller, but at least 1.5
    times its smallest non-zero step; ``cap`` when its median step is 0 (a
    tag that mostly repeats: frozen, held or stored with a deadband)."""
    steps = []
    for _, values in chunks:
        v = np.asarray(values, dtype=float)
        with np.errstate(invalid="ignore"):
            step = np.abs(np.diff(v))
        steps.append(step[np.isfinite(step)])
    steps = np.concatenate(steps) if steps else np.zeros(0)
    if steps.size == 0:
        return cap
    typical = float(np.median(steps))
    if typical <= 0:
        return cap
    resolution = float(np.min(steps[steps > 0]))
    return min(cap, max(QUIET_STEP_SHARE * typical, QUIET_RESOLUTION_STEPS * resolution))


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


# held: whether the rules treat the tag as held; spacing_ms: its usual update
# spacing (None: unknown); source: "store" (its hold flag), "detected" or None
HoldPattern = collections.namedtuple("HoldPattern", "held spacing_ms source")
NOT_HELD = HoldPattern(False, None, None)


def hold_pattern(chunks, flag=None):
    """Whether a tag holds its value between updates, from its raw samples
    ``chunks`` (``[(raw_ms, values), ...]``, one a period) and the store's
    ``flag`` (True, False or None for not said); see the module docstring."""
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


def held_frozen_ms(hold, min_ms):
    """A held tag's flatline duration: no update for this long is a frozen analyzer."""
    if hold.spacing_ms is None:
        return min_ms
    return max(min_ms, int(round(HOLD_FROZEN_FACTOR * hold.spacing_ms)))


def updates_of(values):
    """``(runs, firsts)``: for each raw sample the number of the run of one
    value it lies in, and the position of each run's first sample (its
    update); a non-finite value is a run of its own."""
    v = np.asarray(values, dtype=float)
    change = np.ones(v.shape[0], dtype=bool)
    change[1:] = ~(v[1:] == v[:-1])
    return np.cumsum(change) - 1, np.flatnonzero(change)


TagGrid = collections.namedtuple("TagGrid", "values stale flat spike")


def hold_tolerance(settings, hold=NOT_HELD):
    """The maximum hold time in ms for ``merge_asof`` (None: unlimited); a
    held tag's value keeps until it would count as frozen."""
    if settings.max_hold_s <= 0:
        return None
    ms = int(round(settings.max_hold_s * 1000))
    if hold.held and hold.spacing_ms is not None:
        ms = max(ms, int(round(HOLD_FROZEN_FACTOR * hold.spacing_ms)))
    return ms


def resample_tag(raw_ms, raw, grid_ms, prev, nxt, settings, flat_min_ms=None, hold=NOT_HELD):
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
        spike_raw[used] = spikes(raw, settings.spike_k, settings.spike_window, at=used)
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


def _hold_flag(info):
    return getattr(info, "hold", info if isinstance(info, bool) else None)


def clean(request, read_series, settings=None, tag_settings=None, tag_info=None):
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
    for tag in tags:
        if own[tag].flatline_tolerance is None and tag in flat_tags:
            quiet = quiet_tolerance([raws[tag] for _, raws in reads])
            own[tag] = own[tag]._replace(flatline_tolerance=quiet)
    columns = [[] for _ in request.items]  # per item position (names may repeat)
    times = []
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
                [
                    ("spacing_s", None if holds[tag].spacing_ms is None else holds[tag].spacing_ms / 1000.0),
                    ("source", holds[tag].source),
                ]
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
            # the counts go last: a reader finds them without decoding the samples
            ("RemovedSamNum", removed),
        ]
    )
