"""Deployment settings read by ``quillfern_evaluate`` and the deployment tools.

``quillfern_evaluate`` imports them as the sibling module ``config``, which
is this very module under that name (``sibling_modules/config.py`` puts it
in ``sys.modules``), so a value rebound on either name is seen on both.

Everything is computed from the environment once, at import; importing this
module prints nothing, creates no file and opens no connection.

``_CLEAN_IP``
    ``host:port`` of the data-cleaning service, without scheme or path.
    Default ``127.0.0.1:8765``; override with ``QUILLFERN_CLEAN_IP``.
    ``quillfern_evaluate`` reads it again at every call of ``main``, so a
    program may rebind it after import (the ``demo`` command does, once it
    knows the port its in-process service got).

``STORE_PATH``
    SQLite file holding the model store and the raw plant samples.
    Default, in a source tree, ``deployment/var/quillfern.sqlite`` (ignored
    by git); installed, ``$XDG_DATA_HOME/quillfern/quillfern.sqlite``
    (``~/.local/share/quillfern``) rather than a file inside site-packages;
    override with ``QUILLFERN_STORE``.  The file is created only by the
    tools that write (``seed``, ``train``), never by a lookup.

``_CLEAN_TIMEOUT``
    Optional time limit of the module's call of the cleaning service, from
    ``QUILLFERN_CLEAN_TIMEOUT``: ``none`` (wait forever), one number of
    seconds, or ``connect,read`` seconds.  The read limit bounds each wait
    for bytes and the whole reply body.  When the variable is unset the
    attribute is not defined at all and the module keeps its own default.

A malformed value raises ``ValueError`` naming the variable, so a bad
setting stops the import instead of being silently ignored.
"""

import contextlib
import os
import re

DEFAULT_CLEAN_PORT = 8765
DEFAULT_CLEAN_IP = "127.0.0.1:%d" % DEFAULT_CLEAN_PORT

_PACKAGE = os.path.dirname(os.path.abspath(__file__))
_DEPLOYMENT = os.path.dirname(_PACKAGE)

# host name, IPv4 address or bracketed IPv6 address, then an optional port.
# No "%" (the module substitutes into the URL with the % operator), no "/".
_HOST_PORT = re.compile(r"^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.\-]+)(:[0-9]{1,5})?$")


def in_source_tree():
    """True when this package runs from the repository's ``deployment/`` folder."""
    return os.path.isfile(os.path.join(os.path.dirname(_DEPLOYMENT), "quillfern_evaluate.cpp"))


def user_store_path():
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "quillfern", "quillfern.sqlite")


def parse_clean_ip(text):
    """Return ``text`` stripped if it is a valid ``host[:port]``, else raise ValueError."""
    value = text.strip()
    if not _HOST_PORT.match(value):
        raise ValueError("QUILLFERN_CLEAN_IP must be host[:port] (for example 127.0.0.1:8765), got %r" % text)
    return value


def parse_timeout(text):
    """Parse a time-out setting: ``none`` -> None, ``"5"`` -> 5.0, ``"3,30"`` -> (3.0, 30.0)."""
    value = text.strip()
    if value.lower() == "none":
        return None
    parts = [p.strip() for p in value.split(",")]
    if len(parts) not in (1, 2):
        raise ValueError("QUILLFERN_CLEAN_TIMEOUT must be 'none', SECONDS or CONNECT,READ; got %r" % text)
    numbers = []
    for part in parts:
        try:
            number = float(part)
        except ValueError:
            raise ValueError("QUILLFERN_CLEAN_TIMEOUT: %r is not a number of seconds" % part) from None
        if not number > 0 or number == float("inf"):
            raise ValueError("QUILLFERN_CLEAN_TIMEOUT: %r must be a positive finite number" % part)
        numbers.append(number)
    if len(numbers) == 1:
        return numbers[0]
    return tuple(numbers)


def clean_address(clean_ip):
    """Split ``host[:port]`` into ``(host, port)``; the port defaults to 80."""
    if clean_ip.startswith("["):
        host, _, rest = clean_ip[1:].partition("]")
        port = rest[1:] if rest.startswith(":") else ""
    else:
        host, _, port = clean_ip.rpartition(":") if ":" in clean_ip else (clean_ip, "", "")
    return host, int(port) if port else 80


DEFAULT_STORE_PATH = os.path.join(_DEPLOYMENT, "var", "quillfern.sqlite") if in_source_tree() else user_store_path()

_CLEAN_IP = parse_clean_ip(os.environ.get("QUILLFERN_CLEAN_IP", DEFAULT_CLEAN_IP))

STORE_PATH = os.environ.get("QUILLFERN_STORE") or DEFAULT_STORE_PATH

if "QUILLFERN_CLEAN_TIMEOUT" in os.environ:
    _CLEAN_TIMEOUT = parse_timeout(os.environ["QUILLFERN_CLEAN_TIMEOUT"])


def point_module_at(store=None, clean_ip=None):
    """Point ``quillfern_evaluate`` at a store and a cleaning service.

    The module reads ``config.STORE_PATH`` (through ``PCA_Test``'s lookups)
    and ``config._CLEAN_IP`` at every call of ``main``; those two names are
    its interface, so they are the one configuration the package sets as
    module globals, and it sets them here only.  The package's own code takes
    the store and the address from its options.  For a process that serves
    one store for its whole life (a batch worker); ``module_pointed_at``
    sets them for a block."""
    global STORE_PATH, _CLEAN_IP
    if store is not None:
        STORE_PATH = store
    if clean_ip is not None:
        _CLEAN_IP = clean_ip


@contextlib.contextmanager
def module_pointed_at(store=None, clean_ip=None):
    """``point_module_at`` for the length of a ``with`` block, then the values before it."""
    before = STORE_PATH, _CLEAN_IP
    point_module_at(store, clean_ip)
    try:
        yield
    finally:
        point_module_at(*before)
