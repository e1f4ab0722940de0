"""The package's console output: one logger, ``quillfern_deploy``.

Information (``log.info``) goes to standard output and warnings and errors to
standard error, each as its bare message.  A command's result is written by
the command layer alone (text, or one JSON document with ``--json``); what the
package says on the way there goes through this logger, so that ``--quiet``
and ``--verbose`` act on all of it and a program embedding the package can
route it where it likes with the ``logging`` module.

The streams are looked up when a line is written, not when the handler is
made, so a caller that swaps ``sys.stdout`` (a test's capture, a redirect)
gets the lines.
"""

import contextlib
import logging
import sys

log = logging.getLogger("quillfern_deploy")

QUIET, NORMAL, VERBOSE = -1, 0, 1


class _ConsoleHandler(logging.Handler):
    """INFO and below to stdout (stderr when stdout carries a JSON document), WARNING and above to stderr."""

    def __init__(self, info_to_stderr: bool = False) -> None:
        logging.Handler.__init__(self)
        self.info_to_stderr = info_to_stderr

    def emit(self, record: logging.LogRecord) -> None:
        try:
            to_stderr = record.levelno >= logging.WARNING or self.info_to_stderr
            stream = sys.stderr if to_stderr else sys.stdout
            stream.write(self.format(record) + "\n")
            stream.flush()
        except Exception:  # logging's own contract: a failing handler never raises
            self.handleError(record)


def configure(verbosity: int = NORMAL, info_to_stderr: bool = False) -> None:
    """Route the package's lines to the console for one command.

    ``verbosity`` QUIET keeps warnings and errors only; VERBOSE adds debug
    lines.  ``info_to_stderr`` keeps standard output for a JSON document."""
    for handler in list(log.handlers):
        if isinstance(handler, _ConsoleHandler):
            log.removeHandler(handler)
    handler = _ConsoleHandler(info_to_stderr)
    handler.setFormatter(logging.Formatter("%(message)s"))
    log.addHandler(handler)
    log.propagate = False
    log.setLevel({QUIET: logging.WARNING, VERBOSE: logging.DEBUG}.get(verbosity, logging.INFO))


def say(text: str) -> None:
    """One line of information; the callback shape older callers pass around."""
    log.info(text)


def warn(text: str) -> None:
    log.warning(text)


@contextlib.contextmanager
def configured(verbosity: int = NORMAL, info_to_stderr: bool = False):
    """``configure`` for the length of one command, then the logger as it was
    (a program that runs several commands, or embeds the package, keeps its own routing)."""
    handlers, level, propagate = list(log.handlers), log.level, log.propagate
    configure(verbosity, info_to_stderr)
    try:
        yield
    finally:
        log.handlers[:] = handlers
        log.setLevel(level)
        log.propagate = propagate
