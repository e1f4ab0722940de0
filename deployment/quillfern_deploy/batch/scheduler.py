"""Waiting in the batch for a user's Dask scheduler that went away.

A user's scheduler that stops (its supervisor restarting it, its host
rebooting) takes along the batch's queue of outcomes and every chunk it
held.  Instead of ending there, the batch waits for it in its own process
for up to ``--scheduler-wait`` seconds (``SCHEDULER_WAIT`` unless told):
it connects again after a growing pause (0.5, 1, 2 ... 8 s), and once the
scheduler answers and a worker offering the test resource has joined it
(workers under a supervisor come back on their own), it goes on with the
tests not yet stored: those of the chunks that were in flight go out
first, then the ones never sent.  A stored test is never sent again, and
an outcome that was still on the lost queue is run again and stored once.
After the wait the batch ends as before, with the count stored and the
``--resume`` line.  An embedded cluster's scheduler is the batch's own: its
loss ends the batch at once.
"""

import logging
import time
import typing
import uuid

from quillfern_deploy.batch import quiet, task

SCHEDULER_WAIT = 120.0  # seconds a batch waits for a user's scheduler that went away
CONNECT_TIMEOUT = 10.0  # seconds one try to connect may take
PAUSE, PAUSE_MAX = 0.5, 8.0  # seconds between tries, doubling

log = logging.getLogger("quillfern_deploy.batch")


def run(fanout: typing.Any, address: str, wait: float, lost: typing.Type[Exception]) -> None:
    """``fanout.run()`` through losses of the scheduler at ``address``: after
    each (``lost`` raised), wait up to ``wait`` seconds for the scheduler to
    come back with a worker, carry the fan-out over to it and go on.  Raises
    ``lost`` (its ``line`` saying how long it waited) when it did not come
    back in time; with ``wait`` 0, at once."""
    while True:
        try:
            return fanout.run()
        except lost as exc:
            if wait <= 0:
                raise
            cause = exc
        in_flight = _in_flight(fanout)
        log.warning(
            "the scheduler at %s went away; waiting up to %g s for it to come back with a worker "
            "(--scheduler-wait); %d tests in flight go out again then",
            address,
            wait,
            in_flight,
        )
        since = time.monotonic()
        client = _reach(address, since + wait)
        if client is None:
            raise lost("the scheduler at %s went away and did not come back in %g s" % (address, wait)) from cause
        _carry_over(fanout, client)
        log.info("the scheduler at %s is back after %.1f s; going on", address, time.monotonic() - since)


def _in_flight(fanout):
    return sum(1 for key, _ in fanout.pending.values() if key in fanout.running)


def _reach(address, deadline):
    """A client of the scheduler at ``address`` once it has a worker offering the
    test resource, set up for the batch; None when none came by ``deadline``."""
    from distributed import Client

    pause = PAUSE
    client = None
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        if client is None:
            try:
                client = Client(address, timeout=max(1.0, min(CONNECT_TIMEOUT, left)))
                client.register_plugin(task.WorkerSetup())
            except Exception as exc:  # refused, timed out, or gone again mid-way
                log.debug("the scheduler at %s does not answer yet: %s", address, exc)
                _close(client)
                client = None
        if client is not None and _slots(client):
            return client
        time.sleep(max(0.0, min(pause, deadline - time.monotonic())))
        pause = min(PAUSE_MAX, pause * 2)
    _close(client)
    return None


def _slots(client):
    try:
        workers = client.scheduler_info(n_workers=-1)["workers"]
    except Exception:
        return 0
    return sum(1 for info in workers.values() if (info.get("resources") or {}).get(task.RESOURCE, 0) >= 1)


def _close(client):
    if client is None:
        return
    try:
        with quiet.teardown():
            client.close()
    except Exception:
        pass


def _carry_over(fanout, client):
    """Point ``fanout`` at the scheduler's new ``client``: a new stream for the
    outcomes, and every test of the lost chunks not stored yet back at the
    head of its queue (stored ones are not in ``pending`` any more)."""
    from distributed import as_completed

    old = fanout.engine.client
    fanout.engine.client = fanout.client = client
    _close(old)
    fanout.stream = task.Stream("%s-%s" % (fanout.stream.name, uuid.uuid4().hex[:8]), client)
    fanout.arrived = as_completed(with_results=False)
    again = []  # type: typing.List[typing.Any]
    for key, (chunk, _) in fanout.running.items():
        again.extend(r for r in chunk if fanout.pending.get(r.id, (None,))[0] == key)
    for request in again:
        del fanout.pending[request.id]
    fanout.running.clear()
    fanout.queue.extendleft(reversed(again))
    fanout._slots = (0.0, 1)
    fanout.no_workers_since = None
