"""Dask's own logging in a batch: the faults shown, the noise of a teardown not.

While the batch runs, Dask's warnings and errors reach stderr as Dask
writes them: a worker that dies mid-test (the nanny's "Restarting
worker"), a test that killed every worker it ran on.  Taking a cluster down
is another matter: the scheduler goes first, so the workers' heartbeats and
streams fail and a nanny whose worker exits before it was told brings it
back, each with an ERROR line and a traceback about a batch that ended
well.  ``teardown`` drops those known lines, and only those, while the
client and the embedded cluster close.

The embedded cluster's worker processes load this module as a Dask
preload (``dask_setup``).  Their scheduler lives in the batch's own
process, so a worker that loses it has lost the batch, which reports
itself; the same lines are dropped there for the workers' whole life.  And
they ignore SIGINT: Ctrl-C on a terminal reaches every process of the
command, and a worker that dies of it prints a traceback and is counted
lost, while the batch's own process stores what finished and closes the
cluster, workers included.  A user's scheduler and workers are left as
they are.
"""

import contextlib
import logging
import signal
import threading

# Parts of the messages (or of their exceptions) Dask logs when a cluster
# is taken down in order; none of them is news once the batch has ended.
SHUTDOWN_NOISE = (
    "Failed to communicate with scheduler during heartbeat",
    "Stream is closed",
    "CommClosedError",
    "Connection to scheduler broken",
    "Restarting worker",
    "Worker process still alive after",
    "Failed to unregister",
    "ended with CancelledError",  # a test cut short by the close after Ctrl-C
)
# where the teardown's lines come from: Dask's own handlers, and the event
# loops' loggers for a comm's exception nobody waited for
LOGGERS = ("asyncio", "tornado.application", "tornado.general")


def is_noise(record):
    """Whether ``record`` is one of the known lines of a cluster's teardown."""
    texts = [record.getMessage()]
    if record.exc_info and record.exc_info[1] is not None:
        texts.append("%s: %s" % (type(record.exc_info[1]).__name__, record.exc_info[1]))
    return any(part in text for text in texts for part in SHUTDOWN_NOISE)


class ShutdownNoise(logging.Filter):
    def filter(self, record):
        return not is_noise(record)


def _handlers():
    return [h for h in logging.getLogger("distributed").handlers]


@contextlib.contextmanager
def teardown():
    """Drop the known teardown lines from Dask's handlers and the event loops'
    loggers while the block runs."""
    noise = ShutdownNoise()
    targets = _handlers() + [logging.getLogger(name) for name in LOGGERS]
    for target in targets:
        target.addFilter(noise)
    try:
        yield
    finally:
        for target in targets:
            target.removeFilter(noise)


def dask_setup(worker):
    """Preload of an embedded cluster's workers (see the module docstring)."""
    noise = ShutdownNoise()
    for target in _handlers() + [logging.getLogger(name) for name in LOGGERS]:
        target.addFilter(noise)
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.SIG_IGN)
