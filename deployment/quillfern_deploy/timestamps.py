"""Small time-stamp helpers shared by the deployment tools.

Plant historians and the cleaning service write time stamps as local wall
clock texts ``"YYYY-MM-DD HH:MM:SS"`` (a ``T`` between date and time is also
read).  These helpers convert between such texts, ``datetime`` objects and
whole seconds since 1970-01-01 00:00:00 of the same wall clock (no time
zone is applied anywhere).

Importing this module has no side effect.
"""

import datetime

TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
_EPOCH = datetime.datetime(1970, 1, 1)


def parse_time(text):
    """Parse ``"YYYY-MM-DD HH:MM:SS"`` (or with ``T``) into a ``datetime``.

    Raises ``ValueError`` with the offending text for anything else.
    """
    if not isinstance(text, str):
        raise ValueError("a time must be text like '2020-08-30 19:03:10', got %r" % (text,))
    value = text.strip().replace("T", " ", 1)
    try:
        return datetime.datetime.strptime(value, TIME_FORMAT)
    except ValueError:
        raise ValueError("%r is not a time like '2020-08-30 19:03:10'" % (text,)) from None


def format_time(moment):
    """Format a ``datetime`` as ``"YYYY-MM-DD HH:MM:SS"``."""
    return moment.strftime(TIME_FORMAT)


def to_seconds(moment):
    """Whole seconds from 1970-01-01 00:00:00 to ``moment`` (same wall clock)."""
    delta = moment - _EPOCH
    return delta.days * 86400 + delta.seconds


def from_seconds(seconds):
    """Inverse of :func:`to_seconds`."""
    return _EPOCH + datetime.timedelta(seconds=int(seconds))
