"""Starting the cleaning service for the command line, with a user's words
for what goes wrong.

``bind`` makes the server (for ``serve``); ``serving`` runs one in the
background (a thread, or gunicorn's child process) for the length of a
``with`` block and points ``config._CLEAN_IP`` at it (for ``demo``, and for
``run``, ``sweep`` and ``scenarios`` with ``--serve``).  A port that is
taken, or one the user may not listen on, is a ``UserError`` naming the port
and how to pick another; ``port_number`` checks a ``--port`` value.
"""

import argparse
import contextlib
import errno
import socket

import config
from quillfern_deploy.errors import UserError
from quillfern_deploy.service import app as service

_PICK = "pick another with --port N, or --port 0 for a free one"


def port_number(text):
    """argparse type of ``--port``: an integer from 0 (a free port) to 65535."""
    try:
        port = int(text)
    except ValueError:
        port = None
    if port is None or not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(
            "invalid port %r: a port is a number from 1 to 65535, or 0 for a free one" % text)
    return port


def _bind_error(exc, host, port):
    code = getattr(exc, "errno", None)
    if code == errno.EADDRINUSE:
        return UserError("port %d on %s is already in use (another cleaning service?); %s"
                         % (port, host, _PICK))
    if code == errno.EACCES:
        return UserError("not allowed to listen on port %d on %s (ports below 1024 need "
                         "privileges); %s" % (port, host, _PICK))
    if code == errno.EADDRNOTAVAIL or isinstance(exc, socket.gaierror):
        return UserError("cannot listen on host %r: %s; use --host 127.0.0.1 or an address "
                         "of this machine" % (host, getattr(exc, "strerror", None) or exc))
    return None


@contextlib.contextmanager
def _binding(host, port):
    try:
        yield
    except (OSError, OverflowError) as exc:
        error = _bind_error(exc, host, port)
        if error is None:
            raise
        raise error from None


def bind(db_path, host, port):
    """``service.make_server`` with binding failures as ``UserError``."""
    with _binding(host, port):
        return service.make_server(db_path, host, port)


@contextlib.contextmanager
def serving(db_path, host=service.DEFAULT_HOST, port=0):
    """Run a cleaning service for the block; ``config._CLEAN_IP`` points at it meanwhile."""
    with _binding(host, port):
        running = service.RunningService(db_path, host, port)
    previous = config._CLEAN_IP
    running.start()
    config._CLEAN_IP = running.clean_ip
    try:
        yield running
    finally:
        config._CLEAN_IP = previous
        running.stop()
