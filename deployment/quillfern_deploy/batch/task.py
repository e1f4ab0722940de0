"""What a Dask worker runs: model tests, seeded, timed and labelled.

``run_chunk`` is submitted once per chunk of requests: it runs them one
after the other with ``run_test`` and streams each outcome back on its own
(``Stream``) as soon as it has it, so the client stores it while the rest of
the chunk runs.  A chunk started again on another worker (its worker lost)
skips what it streamed before: the scheduler keeps, under the chunk's key,
how far it got (``task_metadata``), and a test running when its worker was
lost is counted as moved once in its outcome's ``retries``.  The outcome
and that progress travel together, one wait for the scheduler a test
(``Stream.report``), which the next test does not start before: a worker
lost during a test never takes a finished one along.

``run_test`` runs one request.  It points the worker's settings (``config``
to the module) at the batch's cleaning service (with a service a host, at
its host's: ``hosts``) and model store (``point_module_at``), seeds both
random generators for the request (``evaluation.seeding``) and calls
``quillfern_evaluate.main`` through ``evaluation.runner``.  Tests in one
worker process run one at a time, whatever the worker's thread count: the
generators, the settings and the module's ``aann`` attribute are process-wide.
The batch asks each chunk for one unit of the worker resource ``RESOURCE``,
which a worker process offers once: a process with several threads then
runs one chunk at a time and its other threads stay free for Dask's own
work instead of waiting on ``_one_at_a_time`` (which only still guards a
worker offering the resource more than once).

The worker's own machinery draws from the same ``random`` generator while a
test runs in the task thread: ``dask.sizeof`` samples large lists with
``random.sample`` whenever the worker measures data.  Each such draw would
move the generator between the seed and ``main``'s own draws, so before
every test the Dask and Tornado modules are given a generator of their own
(``isolate_random``); their behaviour does not change, only the state they
draw from.

``WorkerSetup`` is registered on every worker (also on one that a nanny
starts again after a crash): it puts the sibling modules on the worker's
path, as the command does for itself, and imports the
module once, before the first test, so that no test pays for the start-up
imports.  The worker's model lookups keep one connection a store across its
tests (``models.store.keep_connections``).
"""

import datetime
import importlib
import os
import pickle
import random
import sys
import threading
import time
import traceback
import typing

from quillfern_deploy import settings as deploy_settings, siblings
from quillfern_deploy.batch import hosts
from quillfern_deploy.evaluation import runner, seeding
from quillfern_deploy.models import store as model_store


class Outcome(typing.NamedTuple):
    """One request's outcome, as the results store keeps it (see ``batch.store``).

    ``service`` is what the cleaning service said when the test's exchange with
    it failed (its reason for refusing the query, or how the call broke);
    ``transient`` whether that failure was the exchange's (no connection, a
    time-out, a 5xx status) rather than the test's: such an outcome is an
    ``error``, worth trying again once the service answers."""

    id: str
    status: str
    result: typing.Any
    message: typing.Optional[str]
    seconds: typing.Optional[float]
    worker: typing.Optional[str]
    finished: str
    retries: int
    seed: typing.Optional[int]  # None: unseeded
    request_sha256: str
    service: typing.Optional[str] = None
    transient: bool = False
    store_lost: bool = False  # transient because the model store's server went away mid-test


# a failure record whose last line names one of these came from the call of the service
_EXCHANGE_ERRORS = ("requests.exceptions.", "urllib3.exceptions.", "ConnectionError", "ConnectionResetError")

# and one whose traceback ends in one of these lost the store's server (a restart, a
# failover) while main read the model: the store's outage, not the test's failure
_STORE_LOST = (
    "psycopg.OperationalError: connection failed",
    "server closed the connection unexpectedly",
    "terminating connection due to administrator command",
    "the database system is shutting down",
    "the database system is starting up",
)

MODULE_NAME = "quillfern_evaluate"

_one_at_a_time = threading.Lock()

RESOURCE = "quillfern-test"  # a worker process offers one: one chunk of tests at a time

LIBRARIES = ("dask", "distributed", "tornado")


class _LibraryRandom(random.Random):
    """A generator of the libraries' own that also answers for the rest of the ``random`` module."""

    def __getattr__(self, name):
        return getattr(random, name)


_library_random = _LibraryRandom()


_modules_seen = 0  # len(sys.modules) at the last look: a look over 2,000 modules is 0.3 ms a test


def isolate_random():
    """Point the ``random`` global of every loaded Dask or Tornado module at a private generator."""
    global _modules_seen
    if len(sys.modules) == _modules_seen:  # nothing imported since (these libraries unload nothing)
        return
    for name, module in list(sys.modules.items()):
        if name.partition(".")[0] in LIBRARIES and getattr(module, "random", None) is random:
            module.random = _library_random  # type: ignore[attr-defined]
    _modules_seen = len(sys.modules)


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")


def import_module():
    os.environ.setdefault("MPLBACKEND", "Agg")
    siblings.use()  # the module imports them by their bare names
    return importlib.import_module(MODULE_NAME)


def worker_name():
    try:
        from distributed import get_worker

        worker = get_worker()
    except (ImportError, ValueError):
        return "local"
    return str(worker.name)


def point_module_at(settings: typing.Mapping[str, typing.Any]) -> None:
    """Point the module in this worker process at the batch's cleaning service
    (``clean_ip``) and store (``store_path``); a setting left out stays as the
    worker's environment made it."""
    # The module takes both from process-wide globals (``config._CLEAN_IP`` at every call of
    # ``main``, ``config.STORE_PATH`` through its model store), never from its arguments, so a
    # worker process serving a batch holds them for that batch; its tests run one at a time,
    # and only a batch of another store or service (or a host's service started anew) changes them.
    clean_ip, store_path = settings.get("clean_ip"), settings.get("store_path")
    if clean_ip and deploy_settings._CLEAN_IP != clean_ip:
        deploy_settings._CLEAN_IP = clean_ip
    if store_path and deploy_settings.STORE_PATH != store_path:
        deploy_settings.STORE_PATH = store_path


def exchange_failure(result, cleaning):
    """``(transient, service)`` of a failure record and the service's reply
    as ``runner.run_model_test`` saw it (a ``CleaningReply``, or None)."""
    if cleaning is not None and cleaning.transient:
        return True, cleaning.broken or cleaning.refusal()
    if cleaning is not None and cleaning.refusal():
        return False, cleaning.refusal()
    line = runner.failure_line(result)
    return line.startswith(_EXCHANGE_ERRORS), None


def store_lost(result) -> bool:
    """Whether a failure record's traceback ends in the model store's server going away."""
    message = runner.failure_message(result)
    last = message[max(0, message.rfind("Traceback")) :]
    return any(text in last for text in _STORE_LOST)


def run_test(request, seed, settings):
    """Run one ``batch.requests.BatchRequest``; return its ``Outcome``.

    A failure record from ``main`` is an outcome with status ``failed`` and
    ``main``'s message, unless the exchange with the cleaning service broke
    (``exchange_failure``): that one is a transient ``error`` with the same
    message.  An exception outside ``main`` (the module cannot be imported
    here, say) is status ``error`` with the exception's line.
    """
    service, transient, lost = None, False, False
    message: typing.Optional[str]
    with _one_at_a_time:
        isolate_random()
        start = time.perf_counter()
        used = seeding.request_seed(seed, request.id)
        try:
            point_module_at(hosts.on_this_host(settings))
            module = import_module()
            seeding.seed_generators(seed, request.id)
            test = runner.run_model_test(module, request.info, progress=False)
            result = test.result
        except Exception as exc:
            status, result = "error", None
            message = "".join(traceback.format_exception_only(type(exc), exc)).strip()
            if isinstance(exc, hosts.ServiceUnavailable):  # the host's, not the test's: worth trying again
                transient, service = True, str(exc)
        else:
            if runner.is_failure(result):
                message = runner.failure_message(result)
                transient, service = exchange_failure(result, test.cleaning)
                if not transient and store_lost(result):
                    transient = lost = True
                status = "error" if transient else "failed"
                if transient:
                    result = None  # nothing final to keep: the test runs again
            else:
                status, message = "done", None
        return Outcome(
            request.id,
            status,
            result,
            message,
            time.perf_counter() - start,
            worker_name(),
            now_utc(),
            0,
            used,
            request.digest,
            service,
            transient,
            lost,
        )


class Stream:
    """The outcomes of a batch's chunks on their way to its client: a Dask
    ``Queue`` named ``name`` on the scheduler, and the progress of each chunk.

    ``put`` returns once the scheduler holds the outcome: a worker lost
    afterwards does not take it along.  Outcomes travel pickled (the queue
    itself speaks msgpack, which would turn them into lists)."""

    def __init__(self, name, client=None):
        from distributed import Queue, get_client

        self.name = name
        self.client = client or get_client()
        self.queue = Queue(name, client=self.client)

    def put(self, outcome):
        self.queue.put(pickle.dumps(outcome, protocol=pickle.HIGHEST_PROTOCOL))

    def report(self, outcome: Outcome, key: str, done: int, lost: typing.Dict[int, int]) -> None:
        """``put`` the outcome and ``record`` the chunk's progress, both sent at once and
        waited for together: one round trip a test instead of two.  Whichever the
        scheduler took of a worker lost under the call, nothing is lost: an outcome not
        on the stream is sent again by the client when its chunk ends, and one streamed
        whose progress did not arrive comes twice, of which the client keeps the first."""
        data = pickle.dumps(outcome, protocol=pickle.HIGHEST_PROTOCOL)
        self.client.sync(self._report, data, str(key), _progress_state(done, lost))

    async def _report(self, data: bytes, key: str, state: typing.Dict[str, typing.Any]) -> None:
        import asyncio

        scheduler: typing.Any = self.client.scheduler
        await asyncio.gather(self.queue._put(data), scheduler.set_metadata(keys=[self.name, key], value=state))

    def take(self):
        """The outcomes waiting on the scheduler, without waiting.  (A wait on
        the queue that times out is an error in the scheduler's log.)"""
        return [pickle.loads(value) for value in self.queue.get(batch=True)]

    def progress(self, key: str) -> typing.Optional[typing.Tuple[int, typing.Dict[int, int]]]:
        """``(streamed, moves)`` of chunk ``key``: its outcomes streamed, and ``{position:
        times the test there lost its worker}``; None before it first started."""
        state = self.client.get_metadata([self.name, str(key)], None)
        if state is None:
            return None
        return state["done"], {int(n): count for n, count in state["lost"].items()}

    def record(self, key: str, done: int, lost: typing.Dict[int, int]) -> None:
        self.client.set_metadata([self.name, str(key)], _progress_state(done, lost))

    def close(self):
        try:
            self.client.set_metadata([self.name], None)
            self.queue.close()
        except Exception:
            pass  # a scheduler gone takes both along


def _progress_state(done, lost):
    return {"done": done, "lost": {str(n): c for n, c in lost.items()}}


def trim_threshold():
    """This process's ``MALLOC_TRIM_THRESHOLD_``, which Dask's nanny sets by default (None: unset)."""
    return os.environ.get("MALLOC_TRIM_THRESHOLD_")


_streams = {}  # type: dict  # name -> Stream of this worker process


def run_chunk(requests, seed, settings, stream):
    """Run ``requests`` one after the other, each outcome put on the ``Stream``
    named ``stream`` as it comes; return how many ran here.

    Started again after its worker was lost, the chunk goes on after the
    last outcome it streamed, and that next test's outcome counts the loss
    in ``retries``.  (An outcome streamed just before the loss, whose
    progress did not reach the scheduler, comes twice; the client keeps
    the first.)"""
    from distributed import get_worker

    if stream not in _streams:
        _streams.clear()  # a long-lived worker keeps only the batch it serves now
        _streams[stream] = Stream(stream)
    out = _streams[stream]
    key = get_worker().get_current_task()
    started = out.progress(key)
    lost: typing.Dict[int, int] = {}
    done = 0
    if started is not None:
        done, lost = started
        lost[done] = lost.get(done, 0) + 1
    out.record(key, done, lost)
    model_store.keep_connections()  # one connection a store for the worker's every test
    for n in range(done, len(requests)):
        outcome = run_test(requests[n], seed, settings)
        out.report(outcome._replace(retries=lost.get(n, 0)), key, n + 1, lost)
    return len(requests) - done


try:
    from distributed.diagnostics.plugin import WorkerPlugin
except ImportError:  # no Dask here (Python 3.6): only run_test is of use
    WorkerPlugin = object  # type: ignore[misc, assignment]


class WorkerSetup(WorkerPlugin):
    """Imports the module in each worker when the worker joins the batch."""

    name = "quillfern-worker-setup"

    def setup(self, worker):
        isolate_random()
        model_store.keep_connections()
        try:
            import_module()
        except ImportError:
            pass  # the first test reports it as its error, with the reason

    def teardown(self, worker):
        model_store.close_kept()
