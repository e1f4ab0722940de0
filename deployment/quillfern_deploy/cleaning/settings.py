"""The cleaning rules' settings: service-wide ones from the environment,
per-tag ones from a JSON file or ``TAG:FIELD=VALUE`` options.

The variables (unset or empty ones keep the default); docs/cleaning.md
says what each setting does:

    QUILLFERN_CLEAN_MAX_HOLD_S           900       seconds; 0 = hold for ever
    QUILLFERN_CLEAN_FLATLINE_TOLERANCE   0.01      engineering units; unset: less on a quiet tag
    QUILLFERN_CLEAN_FLATLINE_MIN_S       (DCount - 1) x SamplingPeriod
    QUILLFERN_CLEAN_SPIKE_K              6         0 = no spike filter
    QUILLFERN_CLEAN_SPIKE_WINDOW         7         raw samples, odd, >= 3
    QUILLFERN_CLEAN_INTERPOLATION        hold      or linear
    QUILLFERN_CLEAN_TAG_SETTINGS         (none)    JSON file of per-tag settings

A per-tag settings file is ``{"TAG": {"spike_k": 0, "flatline_tolerance":
0.5}, ...}``: any field of ``CleaningSettings``, as a number or as the text
its variable takes, ``null`` for ``flatline_min_s`` or
``flatline_tolerance`` meaning its default.  A bad value is a
``SettingsError``, one line naming the variable, file or option.
"""

import collections
import json
import math
import os
import typing
from typing import Any, Dict, Iterable, Mapping, Optional, Tuple

TagSettings = Dict[str, Dict[str, Any]]  # {tag: {field: value}}


class CleaningSettings(typing.NamedTuple):
    """The settings of the cleaning rules, service-wide or one tag's."""

    max_hold_s: float
    flatline_tolerance: Optional[float]  # None: FLATLINE_TOLERANCE, or less on a quiet tag
    flatline_min_s: Optional[float]  # None: (DCount - 1) sampling periods
    spike_k: float
    spike_window: int
    interpolation: str


DEFAULT_SETTINGS = CleaningSettings(900.0, None, None, 6.0, 7, "hold")
FLATLINE_TOLERANCE = 0.01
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


class SettingsError(ValueError):
    """A cleaning setting that cannot be used; ``str()`` is one line naming it."""


def _setting(name: str, value: Any, label: Optional[str] = None) -> Any:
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
    if not math.isfinite(number) or number < 0:
        raise SettingsError("%s must be a number of at least 0, got %r" % (label, value))
    if name == "spike_window":
        if number != int(number) or number < 3 or int(number) % 2 == 0:
            raise SettingsError("%s must be an odd whole number of at least 3, got %r" % (label, value))
        return int(number)
    return number


def settings_from_env(
    environ: Optional[Mapping[str, str]] = None, base: CleaningSettings = DEFAULT_SETTINGS
) -> CleaningSettings:
    """``CleaningSettings`` from the ``QUILLFERN_CLEAN_*`` variables; unset or
    empty ones keep ``base``.  Raises ``SettingsError`` naming the variable
    for a bad value."""
    environ = os.environ if environ is None else environ
    values = base._asdict()
    for name, variable in SETTINGS_ENV.items():
        text = environ.get(variable, "")
        if text.strip():
            values[name] = _setting(name, text)
    return CleaningSettings(**values)


def tag_setting(tag: str, field: str, value: Any, where: str) -> Any:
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
        raise SettingsError("%s: tag %s: %s" % (where, tag, exc)) from exc


def tag_settings_of(data: Any, where: str) -> TagSettings:
    """``{tag: {field: value}}`` checked, from the decoded JSON ``data``."""
    shape = 'an object of tags, each an object of settings, like {"TAG": {"spike_k": 0}}'
    if not isinstance(data, dict):
        raise SettingsError("%s must hold %s" % (where, shape))
    out = collections.OrderedDict()  # type: TagSettings
    for tag, fields in data.items():
        if not isinstance(fields, dict):
            raise SettingsError('%s: tag %s must be an object of settings, like {"spike_k": 0}' % (where, tag))
        out[tag] = collections.OrderedDict((f, tag_setting(tag, f, v, where)) for f, v in fields.items())
    return out


def load_tag_settings(path: str, named_by: Optional[str] = None) -> TagSettings:
    """The per-tag settings of the JSON file ``path``; ``named_by`` (a
    variable or option) goes into messages."""
    where = "cleaning settings file %s%s" % (path, " (%s)" % named_by if named_by else "")
    try:
        with open(path, "rb") as handle:
            raw = handle.read()
    except OSError as exc:
        raise SettingsError("cannot read %s: %s" % (where, exc.strerror or exc)) from exc
    try:
        data = json.loads(raw.decode("utf-8"), object_pairs_hook=collections.OrderedDict)
    except ValueError as exc:
        raise SettingsError("%s is not JSON: %s" % (where, exc)) from exc
    return tag_settings_of(data, where)


# path -> ((mtime, size, inode) when read, its settings)
_loaded_tag_settings = {}  # type: Dict[str, Tuple[Tuple[int, int, int], TagSettings]]


def tag_settings_from_env(environ: Optional[Mapping[str, str]] = None) -> TagSettings:
    """The per-tag settings of the file ``QUILLFERN_CLEAN_TAG_SETTINGS`` names
    ({} when it names none), read again only when the file changes."""
    environ = os.environ if environ is None else environ
    path = environ.get(TAG_SETTINGS_ENV, "").strip()
    if not path:
        return {}
    stamp = None  # type: Optional[Tuple[int, int, int]]
    try:
        st = os.stat(path)
        stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
    except OSError:
        pass
    known = _loaded_tag_settings.get(path)
    if stamp is not None and known is not None and known[0] == stamp:
        return known[1]
    found = load_tag_settings(path, TAG_SETTINGS_ENV)
    if stamp is not None:
        _loaded_tag_settings[path] = (stamp, found)
    return found


def parse_tag_setting(text: str, option: str = "--clean-setting") -> Tuple[str, str, Any]:
    """``(tag, field, value)`` of ``TAG:FIELD=VALUE`` (a tag may hold ':')."""
    head, equals, value = text.rpartition("=")
    tag, colon, field = head.rpartition(":")
    if not equals or not colon or not tag or not field:
        raise SettingsError("%s needs TAG:FIELD=VALUE, like XMEAS37:spike_k=0; got %r" % (option, text))
    return tag, field.strip(), tag_setting(tag, field.strip(), value, "%s %s" % (option, text))


def merge_tag_settings(layers: Iterable[Optional[Mapping[str, Mapping[str, Any]]]]) -> TagSettings:
    """One ``{tag: {field: value}}`` of several, a later layer's field winning."""
    out = collections.OrderedDict()  # type: TagSettings
    for layer in layers:
        for tag, fields in (layer or {}).items():
            out.setdefault(tag, collections.OrderedDict()).update(fields)
    return out


def settings_for(settings: CleaningSettings, overrides: Optional[Mapping[str, Any]]) -> CleaningSettings:
    """``settings`` with one tag's ``overrides`` ({field: value}) put in."""
    return settings._replace(**overrides) if overrides else settings


def describe_settings(settings: CleaningSettings, tag_settings: Optional[TagSettings] = None) -> str:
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
