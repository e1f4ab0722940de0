"""A batch of model tests on Dask distributed.

``run_batch`` reads and checks the requests, then connects to a cluster:
an embedded ``LocalCluster`` of worker processes (one per core unless told
otherwise, one thread each), or the user's scheduler.  Requests go out in
chunks, one task each (``task.run_chunk``) of about ``CHUNK_SECONDS`` by
the test times measured so far, a few chunks per worker at a time; each
outcome comes back on its own as its test ends (``task.Stream``) and is
stored at once, in its own transaction.  A chunk holds no result
the scheduler would compute again: a worker lost after a test costs only
the test it was running.  Worker loss is Dask's business: a chunk whose
worker dies is started again on another one, going on after its last
stored test, until the scheduler's ``distributed.scheduler.allowed-failures``
is exceeded; the test it was running is then stored as an ``error`` with
the reason, and the rest of the chunk goes out again.

The tests ask for the worker resource ``task.RESOURCE``, which each embedded
worker process offers once; a user's cluster none of whose workers offers
it is one line before any work, saying how to start them.  A test whose exchange with the cleaning service broke is
tried again, and the batch waits while the service does not answer
(``_Fanout``); a user's scheduler that goes away is waited for
(``scheduler``); one that stays away, or without workers, ends the batch
with one line, the finished tests stored.

Nothing is written before the requests are checked and the cluster is
reached.
"""

import collections
import contextlib
import heapq
import importlib.util
import logging
import math
import os
import sys
import time
import typing
import uuid

from quillfern_deploy import settings as deploy_settings
from quillfern_deploy import progress as progress_mod
from quillfern_deploy.batch import hosts, quiet, require_dask, requests as batch_requests, scheduler as lost_scheduler
from quillfern_deploy.batch import store as batch_store, task
from quillfern_deploy.db import first_line, shown
from quillfern_deploy.errors import UserError

DEFAULT_RESULTS = os.path.join("out", "batch.sqlite")
SCHEDULER_TIMEOUT = 10.0  # seconds to reach a user's scheduler
WORKER_SATURATION = 1.0  # tasks a worker thread holds: the running one only
IN_FLIGHT_PER_SLOT = 2  # chunks sent per worker offering the test resource: the next one waits there
CHUNKS_PER_SLOT = 8  # what is left to send, cut into this many chunks a worker: the last ones are short
CHUNK_SECONDS = 0.5  # a chunk's length in its worker, by the mean test time measured so far
TAIL_SECONDS = 0.05  # the shortest chunk at the end: below it a task's own round trips weigh
FIRST_CHUNK = 8  # tests a chunk sent before any test was timed
CHUNK_MAX = 256  # tests a chunk at most, however quick: what the command holds of those sent
UNSTARTED_LOSSES = 3  # chunks holding a test lost before they started, then it is to blame
STREAM_LOOK = 0.05  # seconds between looks at the stream while chunks run
SERVICE_WAIT = 120.0  # seconds a batch waits for a cleaning service that stopped answering
WORKER_WAIT = 60.0  # seconds a batch waits for a scheduler without workers to get one
DB_WAIT = 120.0  # seconds a batch waits for a results database that went away
SERVICE_TRIES = 4  # tries of a test whose exchange broke while the service answered
BACKOFF, BACKOFF_MAX = 0.5, 8.0  # seconds before the next such try, doubling
PROBE_TIMEOUT = (2.0, 5.0)  # connect, read: does the service answer?
PROBE_EVERY = 1.0  # seconds between looks while it does not
CLUSTER_LOOK = 1.0  # seconds between counts of the cluster's threads
POLL = 0.2  # longest wait for an arrival before looking around
# Messages Dask keeps of each stream between its processes, and events of each worker, for
# its developers' post-mortems (1,000 by default): a chunk's every request rides in them, so
# by default the command and each worker hold the last thousands of tests sent.
LOW_LEVEL_LOG = 16

# What a batch says about its cluster, its service and its workers on the way; ``run_batch``
# hands each line to its ``say`` while it runs.
log = logging.getLogger("quillfern_deploy.batch")


class Summary(typing.NamedTuple):
    """What a batch did: counts of this run's outcomes, times, per-worker test counts.

    ``errors`` are tests that did not finish (their worker lost too often, say);
    ``service_errors`` tests whose exchange with the cleaning service kept
    breaking; ``service_retried`` the tries made again after such a break."""

    total: int
    skipped: int
    done: int
    failed: int
    errors: int
    retried: int
    wall_seconds: float
    startup_seconds: float
    per_worker: typing.Dict[str, int]
    results: str
    dashboard: typing.Optional[str]
    service_errors: int = 0
    service_retried: int = 0


class BatchOptions(typing.NamedTuple):
    """What a batch runs and how (the ``batch`` command's options).

    ``serve``, when given, is called with ``say`` once the requests are
    checked and returns a context manager that runs a cleaning service for
    the batch's duration and points ``settings._CLEAN_IP`` at it (``--serve``).
    ``store_path`` is the store the embedded workers read (None: the
    current ``settings.STORE_PATH``); a user's workers read their own unless
    ``store_given``.  ``service_per_host`` starts a cleaning service on each
    worker host instead (``hosts``)."""

    requests: str
    results: str = DEFAULT_RESULTS
    scheduler: typing.Optional[str] = None
    workers: typing.Optional[int] = None
    resume: bool = False
    seed: typing.Optional[int] = 0  # None: unseeded
    serve: typing.Optional[typing.Callable[[typing.Callable[[str], None]], typing.ContextManager[typing.Any]]] = None
    store_given: bool = False
    progress: bool = True
    service_wait: float = SERVICE_WAIT
    worker_wait: float = WORKER_WAIT
    service_per_host: bool = False
    store_path: typing.Optional[str] = None
    db_wait: float = DB_WAIT
    scheduler_wait: float = lost_scheduler.SCHEDULER_WAIT  # a user's scheduler that went away


class _Work(typing.NamedTuple):
    """The tests a batch still runs (where they are in ``requests``), what it skipped, and
    what every task sets in its worker."""

    todo: typing.List[batch_requests.RequestRef]
    skipped: int
    total: int
    settings: typing.Dict[str, typing.Any]
    fleet: str  # batch_store.fleet_digest of every request and the seed
    requests: batch_requests.Requests


def _plan(requests, results, resume, seed):
    """The requests still to run; raise UserError where the results file disagrees."""
    if os.path.isdir(results):
        raise UserError("--results %s is a folder; name a file" % shown(results))
    if not batch_store.has_results(results):
        return list(requests), 0
    if not resume:
        raise UserError(
            "%s already holds results; pass --resume to run only what is missing, "
            "or name another --results file" % shown(results)
        )
    try:
        stored = {row["id"]: row for row in batch_store.load_rows(results, batch_store.KEY_COLUMNS)}
    except batch_store.Error as exc:
        raise UserError("cannot read batch results from %s: %s" % (shown(results), exc)) from exc
    todo, skipped = [], 0
    for request in requests:
        row = stored.get(request.id)
        if row is None or row["status"] not in batch_store.FINAL_STATUSES:
            todo.append(request)
            continue
        if row["request_sha256"] != request.digest:
            raise UserError(
                'request "%s" differs from the one whose result %s holds; name another '
                "--results file" % (request.id, shown(results))
            )
        if row["seed"] != task.seeding.request_seed(seed, request.id):
            raise UserError(
                'request "%s" was run with another --seed; resume with the same seed or '
                "name another --results file" % request.id
            )
        skipped += 1
    return todo, skipped


def _has_dashboard():
    return importlib.util.find_spec("bokeh") is not None


def worker_environ():
    """The embedded workers' environment from Dask's nanny settings, without
    ``MALLOC_TRIM_THRESHOLD_``: at Dask's 64 KiB glibc hands the memory every
    test frees back to the system and asks for it again in the next one,
    which made each test in a worker 1.6 to 1.8 times slower than in a plain
    process.  The thread counts of numpy's libraries stay at one: a worker
    is one core."""
    import dask

    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ", default={}) or {})
    environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    return environ


def embedded_size(workers: typing.Optional[int] = None) -> typing.Tuple[int, int]:
    """``(worker processes, memory limit of each in bytes)`` of the embedded cluster:
    ``workers``, or one for each core this process may run on (its CPU affinity,
    its cgroup's CPU quota), sharing the memory it may use (the machine's, its
    cgroup's limit, its RSS limit) evenly."""
    import dask.system
    from distributed import system

    count = workers or dask.system.cpu_count()
    return count, max(1, system.memory_limit() // count)


class _Engine:
    """The Dask client, and the embedded cluster when the batch owns one."""

    def __init__(self, scheduler: typing.Optional[str], workers: typing.Optional[int]) -> None:
        import dask

        self.cluster: typing.Any = None
        started = time.perf_counter()
        # held until ``close``: the streams to workers that join later read it as they open
        self._config = dask.config.set({"distributed.admin.low-level-log-length": LOW_LEVEL_LOG})
        try:
            self._start(scheduler, workers)
        except BaseException:
            self._config.__exit__(None, None, None)
            raise
        self.client.register_plugin(task.WorkerSetup())
        self.startup_seconds = time.perf_counter() - started  # until every worker holds the module

    def _start(self, scheduler: typing.Optional[str], workers: typing.Optional[int]) -> None:
        import dask
        from distributed import Client, LocalCluster

        if scheduler:
            log.info("connecting to the Dask scheduler at %s ...", scheduler)
            try:
                self.client = Client(scheduler, timeout=SCHEDULER_TIMEOUT)
            except (OSError, ValueError, TypeError) as exc:
                raise UserError("cannot reach the Dask scheduler at %s: %s" % (scheduler, exc)) from exc
            self.dashboard = self._remote_dashboard()
        else:
            count, memory = embedded_size(workers)
            log.info("starting a local Dask cluster of %d worker%s ...", count, "" if count == 1 else "s")
            # one chunk a worker at a time: a chunk waiting in a dying worker's queue would be
            # blamed for its death along with the one that ran
            config = {
                "distributed.scheduler.worker-saturation": WORKER_SATURATION,
                "distributed.nanny.pre-spawn-environ": worker_environ(),
            }
            with dask.config.set(config):
                self.cluster = LocalCluster(
                    n_workers=count,
                    threads_per_worker=1,
                    processes=True,
                    resources={task.RESOURCE: 1},
                    memory_limit=memory,
                    dashboard_address=":0" if _has_dashboard() else None,
                    # a worker lost mid-test is a warning worth seeing; the teardown's lines are not
                    silence_logs=logging.WARNING,
                    preload=[quiet.__name__],
                    env={"MPLBACKEND": "Agg"},
                )
            self.client = Client(self.cluster)
            self.dashboard = self.client.dashboard_link if _has_dashboard() else None

    def _remote_dashboard(self):
        try:
            if "dashboard" in self.client.scheduler_info().get("services", {}):
                return self.client.dashboard_link
        except Exception:
            pass
        return None

    def close(self) -> None:
        try:
            with quiet.teardown():
                self.client.close()
                if self.cluster is not None:
                    self.cluster.close()
        finally:
            self._config.__exit__(None, None, None)


def _exception(future):
    try:
        return future.exception()
    except BaseException as raised:  # a cancelled future raises instead of answering
        return raised


def _lost(request, exc, seed):
    return task.Outcome(
        request.id,
        "error",
        None,
        "the test did not finish: %s: %s" % (type(exc).__name__, exc),
        None,
        None,
        task.now_utc(),
        0,
        task.seeding.request_seed(seed, request.id),
        request.digest,
    )


def _settings(options):
    """What every task sets in its worker's ``config`` before the test."""
    settings = {"clean_ip": deploy_settings._CLEAN_IP, "service_per_host": options.service_per_host}
    if not options.scheduler or options.store_given:
        settings["store_path"] = batch_store.absolute(options.store_path or deploy_settings.STORE_PATH)
    return settings


class _SayHandler(logging.Handler):
    def __init__(self, say):
        logging.Handler.__init__(self, logging.INFO)
        self.say = say

    def emit(self, record):
        self.say(record.getMessage())


@contextlib.contextmanager
def _said_through(say):
    """Hand the batch logger's lines to ``say`` while the block runs, and to ``say`` alone
    (not also to the package logger's own console handler above it)."""
    handler, level, propagate = _SayHandler(say), log.level, log.propagate
    log.addHandler(handler)
    log.setLevel(logging.INFO)
    log.propagate = False
    try:
        yield
    finally:
        log.removeHandler(handler)
        log.setLevel(level)
        log.propagate = propagate


def _stdout_line(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def run_batch(options: BatchOptions, say: typing.Optional[typing.Callable[[str], None]] = None) -> Summary:
    """Run every request of ``options.requests`` not yet stored; return a ``Summary``.

    ``say`` gets each line the batch has to say, its ``log`` lines included
    (default: stdout); the workers call the cleaning service at
    ``settings._CLEAN_IP``.  Bad input, an existing results file without
    ``resume``, a results file that cannot be written and an unreachable
    scheduler raise ``UserError`` before anything is written.  A batch that
    cannot go on (the scheduler gone for ``scheduler_wait`` seconds, no worker for ``worker_wait`` seconds,
    the cleaning service silent for ``service_wait`` seconds, the results
    disk full) raises ``UserError`` saying so and how many results are stored.
    """
    say = say or _stdout_line
    require_dask()
    if options.workers is not None and options.workers < 1:
        raise UserError("--workers must be at least 1, got %d" % options.workers)
    waits = (("--service-wait", options.service_wait), ("--worker-wait", options.worker_wait))
    for name, value in waits + (("--db-wait", options.db_wait), ("--scheduler-wait", options.scheduler_wait)):
        if not value >= 0:
            raise UserError("%s must be a number of seconds, 0 or more, got %s" % (name, value))
    if options.serve and options.service_per_host:
        raise UserError("--serve and --service-per-host exclude each other: pick one service or one a host")
    results = options.results
    source = batch_requests.read_requests(options.requests)
    requests = source.refs
    fleet = batch_store.fleet_digest(((r.id, r.digest) for r in requests), options.seed)
    resume = options.resume
    note = batch_store.empty_note(results, resume)
    if not resume and batch_store.has_results(results) and _unfinished(results) == fleet:
        resume = True
        note = (
            "%s holds the unfinished batch of these requests and seed: going on where it stopped "
            "(name another --results file for a new one)" % shown(results)
        )
    todo, skipped = _plan(requests, results, resume, options.seed)
    if note:
        say(note)
    if todo:
        try:
            batch_store.check_writable(results)
        except (OSError,) + batch_store.Error as exc:
            reason = getattr(exc, "strerror", None) or exc
            raise UserError("cannot write batch results to %s: %s" % (shown(results), reason)) from exc
    if not todo:
        say("nothing to run: all %d requests already have a final result in %s" % (len(requests), shown(results)))
        return Summary(len(requests), skipped, 0, 0, 0, 0, 0.0, 0.0, {}, results, None)
    if not options.scheduler:
        try:
            task.import_module()
        except ImportError as exc:
            raise UserError(
                "cannot import %s (%s); build it and put its folder on PYTHONPATH" % (task.MODULE_NAME, exc)
            ) from exc
    serving = options.serve(say) if options.serve else contextlib.nullcontext()
    try:
        with _signals_stop(), serving, _said_through(say):
            return _on_engine(options, _Work(todo, skipped, len(requests), _settings(options), fleet, source))
    except Terminated:  # before the first test or after the last
        raise UserError("terminated; run the same command again for what is missing", exit_code=143) from None


def _unfinished(results):
    try:
        return batch_store.unfinished_fleet(results)
    except batch_store.Error as exc:
        raise UserError("cannot read batch results from %s: %s" % (shown(results), exc)) from exc


class Terminated(BaseException):
    """SIGTERM arrived: the batch ends as on Ctrl-C, with exit status 143."""


def _terminate(signum, frame):
    raise Terminated()


@contextlib.contextmanager
def _signals_stop():
    """SIGTERM raises ``Terminated`` in the main thread while the block runs (a scheduler's
    or service manager's stop ends the batch as Ctrl-C does, not mid-write)."""
    import signal
    import threading

    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGTERM, _terminate)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def test_slots(workers: typing.Dict[str, typing.Dict[str, typing.Any]]) -> int:
    """How many of ``workers`` (the scheduler's ``{address: info}``) offer the test resource.
    One a worker process however much it offers: its tests run one at a time."""
    return sum(1 for info in workers.values() if (info.get("resources") or {}).get(task.RESOURCE, 0) >= 1)


def check_resources(client: typing.Any, scheduler: str) -> None:
    """Raise UserError when no worker at ``scheduler`` offers the test resource; log once when some do not."""
    try:
        workers = client.scheduler_info(n_workers=-1)["workers"]
    except Exception:
        return  # a scheduler going away shows in the batch
    _check_trim(client, scheduler)
    slots = test_slots(workers)
    if slots == len(workers):
        return
    how = "start them with `dask worker %s --nthreads 1 --resources %s=1`" % (scheduler, task.RESOURCE)
    if not slots:
        raise UserError(
            "none of the %d workers at %s offers the %s resource the tests ask for; %s"
            % (len(workers), scheduler, task.RESOURCE, how)
        )
    log.warning(
        "%d of the %d workers at %s offer no %s resource and get no tests; %s",
        len(workers) - slots,
        len(workers),
        scheduler,
        task.RESOURCE,
        how,
    )


def _check_trim(client, scheduler):
    """Log once when workers run with a glibc trim threshold (Dask's default), which slows every test."""
    try:
        set_to = {value for value in client.run(task.trim_threshold).values() if value is not None}
    except Exception:
        return  # a worker that cannot answer runs no test either
    if set_to:
        log.warning(
            "the workers at %s run with MALLOC_TRIM_THRESHOLD_=%s, which makes each test up to 1.8 times "
            "slower; see the deployment README (a user's Dask cluster) to start them without it",
            scheduler,
            ", ".join(sorted(set_to)),
        )


def _await_workers(engine, scheduler, wait):
    """Log once that a user's scheduler has no worker, and wait ``wait`` seconds at most for one."""
    try:
        if engine.client.nthreads():
            return
    except Exception:
        return  # a scheduler going away shows in the batch
    log.warning("the scheduler at %s has no workers; waiting up to %g s for one (--worker-wait)", scheduler, wait)
    try:
        engine.client.wait_for_workers(1, timeout=wait)
    except (TimeoutError, OSError) as exc:
        raise UserError(
            "no worker joined the scheduler at %s in %g s (%s); start some with `dask worker %s`, "
            "or leave out --scheduler for a cluster of this machine's cores"
            % (scheduler, wait, exc or "timed out", scheduler)
        ) from exc


def _on_engine(options, work):
    scheduler = options.scheduler
    try:
        engine = _Engine(scheduler, options.workers)
    except KeyboardInterrupt:
        raise UserError("interrupted while the cluster started; no test ran", exit_code=130) from None
    except Terminated:
        raise UserError("terminated while the cluster started; no test ran", exit_code=143) from None
    services = None
    try:
        where = scheduler or "an embedded cluster of %d workers" % len(engine.cluster.workers)
        log.info(
            "%d model tests on %s (started in %.1f s)%s",
            len(work.todo),
            where,
            engine.startup_seconds,
            "; %d already stored" % work.skipped if work.skipped else "",
        )
        if engine.dashboard:
            log.info("Dask dashboard: %s", engine.dashboard)
        if scheduler:
            _await_workers(engine, scheduler, options.worker_wait)
            check_resources(engine.client, scheduler)
        address = scheduler or engine.cluster.scheduler_address
        if options.service_per_host:
            services = hosts.Services(engine.client, work.settings.get("store_path")).start(log.info)
        return _fan_out(engine, options, work, address)
    finally:
        if services is not None:
            services.stop(log.info)
        engine.close()


class _Stop(Exception):
    """The batch cannot go on; ``line`` says why, before the count of what is stored."""

    def __init__(self, line, exit_code=1):
        Exception.__init__(self, line)
        self.line = line
        self.exit_code = exit_code


class _SchedulerLost(_Stop):
    """The scheduler went away (a user's may come back: ``scheduler.run``)."""


def service_answers(clean_ip, timeout=PROBE_TIMEOUT):
    """Whether anything answers HTTP at ``clean_ip``: any status will do, the
    service is there; a refused, reset or silent connection is not."""
    import requests

    try:
        requests.get("http://%s/" % clean_ip, timeout=timeout).close()
    except (requests.exceptions.RequestException, OSError, ValueError):
        return False
    return True


# Dask's own scheduling leaves four things of a batch to this class: a task's result leaves
# its worker only when the task ends (a worker lost before the client fetched it makes the
# scheduler compute it again), so a chunk streams each outcome on its own; tasks that ask for
# a resource are neither queued on the scheduler nor held back by ``worker-saturation``, so
# the chunks go out a few a slot as slots free up, sized by test time and what is left; a lost worker counts
# against every task assigned to it, started or not, so a chunk that never started is not
# blamed; and ``retries=`` starts a failed task again at once, counting a service outage as
# a failure, so a broken exchange is tried again from here, after a pause, once the service answers.
class _Fanout:
    """Feeds the cluster a few chunks of tests beyond its test slots, stores
    each outcome as it arrives on the stream and lets go of a chunk as soon
    as it ends, so that a worker lost later holds nothing the scheduler
    would compute again.

    A chunk's size follows the mean test time measured so far, what is left
    to send and the slots (``_chunk_size``): about ``CHUNK_SECONDS`` of tests
    while much is left, so the scheduler's cost a task is spread over many
    tests however quick they are, and shorter towards the end, so that no
    worker is left with a long tail while the others idle.

    A test whose exchange with the cleaning service broke (``Outcome.transient``)
    is not an outcome yet: while the service answers, it is tried again after
    a growing pause, ``SERVICE_TRIES`` times in all, and is then stored as an
    ``error``; while the service does not answer, nothing new is sent to the
    cluster and the batch waits for it (``service_wait`` seconds at most).
    """

    def __init__(self, engine, options, work, store, bar, where):
        from distributed import as_completed

        self.engine = engine
        self.client = engine.client
        self.seed = options.seed
        self.settings = work.settings
        self.store = store
        self.bar = bar
        self.service_wait, self.worker_wait = options.service_wait, options.worker_wait
        self.where = where
        self.token = uuid.uuid4().hex[:8]
        self.stream = task.Stream("quillfern-outcomes-%s" % self.token, self.client)
        self.requests = work.requests
        # not sent yet: where they are in the input (``RequestRef``), or, sent before, the request
        self.queue: typing.Deque[typing.Any] = collections.deque(work.todo)
        self.later = []  # heap of (due, n, request): tries after a broken exchange
        self.running = {}  # key -> (requests, future) of a chunk
        self.pending = {}  # id -> (chunk key, request): sent, its outcome not in yet
        self.held = {}  # id -> the transient outcome of a test waiting for its next try
        self.tries: typing.Counter[str] = collections.Counter()  # id -> broken exchanges while the service answered
        self.store_lost_at: typing.Dict[str, float] = {}  # id -> when its test first lost the model store
        self.chunks = 0
        self.timed, self.timed_seconds = 0, 0.0  # outcomes with a test time, and their sum
        self.unstarted: typing.Counter[str] = collections.Counter()  # id -> chunks lost before they started
        # without results: fetching a chunk's return from a worker lost since would compute the
        # chunk again, and a failure of that run would stay inside as_completed, never arriving
        self.arrived = as_completed(with_results=False)
        self.counts: typing.Counter[str] = collections.Counter()
        self.per_worker: typing.Counter[str] = collections.Counter()
        self.retried = 0
        self.service_retried = 0
        self.paused_since = None  # the service stopped answering then
        self.db_wait = options.db_wait
        # outcomes in while the results database is away
        self.unstored: typing.Deque[task.Outcome] = collections.deque()
        self.store_lost_since: typing.Optional[float] = None  # its connection was lost then
        self._store_retry = (0.0, BACKOFF)  # (when, pause) of the next connection try
        self.no_workers_since = None
        self._slots = (0.0, 1)  # (when, count) of the last look at the cluster

    # -- sending ------------------------------------------------------------

    def _slot_count(self):
        when, count = self._slots
        if time.monotonic() - when > CLUSTER_LOOK:
            try:
                count = test_slots(self.client.scheduler_info(n_workers=-1)["workers"])
            except Exception:
                pass  # a scheduler going away shows in the stream
            self._slots = (time.monotonic(), count)
        return count

    def _chunk_size(self, slots):
        left = len(self.queue) + len(self.later)
        tail = int(math.ceil(left / float(max(1, slots) * CHUNKS_PER_SLOT)))
        if not self.timed:
            return max(1, min(FIRST_CHUNK, tail))
        per_test = max(self.timed_seconds / self.timed, 1e-6)
        tail = max(tail, int(TAIL_SECONDS / per_test))
        return max(1, min(CHUNK_MAX, int(CHUNK_SECONDS / per_test), tail))

    def _send(self):
        """Fill the free room of the in-flight limit with chunks, sent in one ``map``."""
        if self.paused_since is not None or self.store_lost_since is not None:
            return
        slots = self._slot_count()
        room = max(1, slots * IN_FLIGHT_PER_SLOT) - len(self.running)
        now = time.monotonic()
        chunks: typing.List[typing.List[batch_requests.BatchRequest]] = []
        while len(chunks) < room:
            size = self._chunk_size(slots)
            chunk: typing.List[batch_requests.BatchRequest] = []
            while len(chunk) < size and self.later and self.later[0][0] <= now:
                chunk.append(heapq.heappop(self.later)[2])
            while len(chunk) < size and self.queue:
                chunk.append(self.queue.popleft())
            if not chunk:
                break
            chunks.append(self._loaded(chunk))
        if not chunks:
            return
        keys = ["model-tests-%s-%d" % (self.token, self.chunks + n) for n in range(1, len(chunks) + 1)]
        self.chunks += len(chunks)
        futures = self.client.map(
            task.run_chunk,
            chunks,
            seed=self.seed,
            settings=self.settings,
            stream=self.stream.name,
            key=keys,
            pure=False,
            resources={task.RESOURCE: 1},
        )
        for key, chunk, future in zip(keys, chunks, futures):
            self.running[key] = (chunk, future)
            for request in chunk:
                self.pending[request.id] = (key, request)
        self.arrived.update(futures)

    def _loaded(self, chunk):
        """The chunk's requests, each read from the input that was not read before."""
        refs = [item for item in chunk if isinstance(item, batch_requests.RequestRef)]
        try:
            loaded = iter(self.requests.load(refs))
        except (OSError, UserError) as exc:
            raise _Stop(str(exc)) from exc
        return [next(loaded) if isinstance(item, batch_requests.RequestRef) else item for item in chunk]

    # -- receiving ----------------------------------------------------------

    def _take_stream(self):
        try:
            return self.stream.take()
        # the connection to the scheduler closed under the call, or the client
        # reconnected to a scheduler started anew, which has no such queue
        except (OSError, KeyError):
            raise _SchedulerLost("the scheduler at %s went away" % self.where) from None

    def _wait(self, seconds):
        with self.arrived.thread_condition:
            if not self.arrived.has_ready():
                self.arrived.thread_condition.wait(seconds)

    def _receive(self):
        """Store the outcomes on the stream, then settle the chunks that ended
        (whose outcomes are all on the stream by then); whether anything came."""
        ended = self.arrived.next_batch(block=False)
        outcomes = self._take_stream()
        if not ended and not outcomes:
            return False
        for outcome in outcomes:
            entry = self.pending.pop(outcome.id, None)
            if entry is not None:  # else streamed twice: its chunk moved just after it
                self._take(entry[1], outcome)
        if any(future.status == "cancelled" for future in ended):  # only a lost scheduler cancels ours
            raise _SchedulerLost("the scheduler at %s went away" % self.where)
        for future in ended:
            self._settle(future)
        return True

    def _settle(self, future):
        """A chunk ended: what it did not stream goes out again, but for the test
        it was running when it ran out of workers, stored as an ``error``."""
        from distributed import KilledWorker

        chunk, _ = self.running.pop(future.key)
        left = [r for r in chunk if self.pending.get(r.id, (None,))[0] == future.key]
        for request in left:
            del self.pending[request.id]
        if future.status != "finished" and left:
            progress = self.stream.progress(future.key)
            exc = _exception(future)
            if not isinstance(exc, KilledWorker):
                blamed = left  # it cannot run here at all (its arguments do not unpickle, say)
            elif progress is not None or self._waited_out(left[0]):
                blamed = left[:1]  # the test running as the last worker it was given died
            else:
                blamed = []  # it only ever waited behind the chunks of workers that died
            moved = progress[1].get(progress[0], 0) if progress is not None else 0
            for request in blamed:
                self._take(request, _lost(request, exc, self.seed)._replace(retries=moved))
                moved = 0
            left = left[len(blamed) :]
        self.queue.extendleft(reversed(left))
        del future  # nothing of the chunk stays on the cluster

    def _waited_out(self, request):
        """Whether ``request`` was in too many chunks that never started before
        their workers died: something in the chunk kills its workers early."""
        self.unstarted[request.id] += 1
        return self.unstarted[request.id] > UNSTARTED_LOSSES

    def _take(self, request, outcome):
        if outcome.seconds is not None:
            self.timed += 1
            self.timed_seconds += outcome.seconds
        if outcome.transient:
            # one service a host: no one address to ask; the tries go on instead
            probe = not self.settings.get("service_per_host")
            if probe and self.paused_since is None and not service_answers(self.settings["clean_ip"]):
                self._pause()
            if self.paused_since is not None:
                self.held[request.id] = outcome
                self.queue.appendleft(request)  # the outage is not the test's: no try used
                return
            self.tries[request.id] += 1
            if outcome.store_lost:
                # the store's server restarting: tried again while --db-wait lasts
                first = self.store_lost_at.setdefault(request.id, time.monotonic())
                going_on = time.monotonic() - first < self.db_wait
            else:
                going_on = self.tries[request.id] < SERVICE_TRIES
            if going_on:
                self.held[request.id] = outcome
                self.service_retried += 1
                pause = min(BACKOFF_MAX, BACKOFF * 2 ** (self.tries[request.id] - 1))
                heapq.heappush(self.later, (time.monotonic() + pause, self.service_retried, request))
                return
        self.held.pop(request.id, None)
        self.store_lost_at.pop(request.id, None)
        self._put(outcome)

    def _put(self, outcome):
        if self.store_lost_since is not None:
            self.unstored.append(outcome)
            return
        try:
            self.store.put(outcome)
        except batch_store.Error as exc:
            if not batch_store.lost(exc):
                raise _Stop("cannot store a result in %s: %s" % (shown(self.store.path), exc)) from exc
            self._lose_store(exc)
            self.unstored.append(outcome)
            return
        self._count(outcome)

    def _count(self, outcome):
        kind = "service_error" if outcome.status == "error" and outcome.transient else outcome.status
        self.counts[kind] += 1
        if outcome.retries:
            self.retried += 1
        if outcome.worker is not None:
            self.per_worker[outcome.worker] += 1
        if self.bar is not None:
            self.bar.set_postfix(failed=self.stored - self.counts["done"], refresh=False)
            self.bar.update(1)

    @property
    def stored(self):
        return sum(self.counts.values())

    # -- waiting ------------------------------------------------------------

    def _pause(self):
        self.paused_since = time.monotonic()
        log.warning(
            "the cleaning service at %s does not answer; waiting up to %g s (--service-wait)",
            self.settings["clean_ip"],
            self.service_wait,
        )

    def _look_around(self):
        """Between arrivals: the service back, the workers gone, the scheduler gone."""
        if self.client.status != "running":
            raise _SchedulerLost("the scheduler at %s went away" % self.where)
        if self.store_lost_since is not None:
            self._reach_store()
        now = time.monotonic()
        if self.paused_since is not None and now - self._last_probe >= PROBE_EVERY:
            self._last_probe = now
            if service_answers(self.settings["clean_ip"]):
                self.paused_since = None
                log.info("the cleaning service at %s answers again; going on", self.settings["clean_ip"])
            elif now - self.paused_since > self.service_wait:
                raise _Stop(
                    "the cleaning service at %s did not answer for %g s"
                    % (self.settings["clean_ip"], self.service_wait)
                )
        if self.running and self._slot_count() == 0:
            if self.no_workers_since is None:
                self.no_workers_since = now
                log.warning(
                    "the scheduler at %s has no workers; waiting up to %g s for one", self.where, self.worker_wait
                )
            elif now - self.no_workers_since > self.worker_wait:
                raise _Stop("the scheduler at %s has had no workers for %g s" % (self.where, self.worker_wait))
        elif self.no_workers_since is not None and self._slot_count() > 0:
            self.no_workers_since = None

    _last_probe = 0.0

    def _lose_store(self, exc):
        self.store_lost_since = time.monotonic()
        self._store_retry = (self.store_lost_since, BACKOFF)
        log.warning(
            "lost the connection to the results database %s (%s); sending no more tests, keeping what "
            "finishes, trying again for up to %g s (--db-wait)",
            shown(self.store.path),
            first_line(exc),
            self.db_wait,
        )

    def _reach_store(self):
        """While the results database is away: try it again after a growing pause; once it
        answers store what waited, in order.  Give up after ``db_wait`` seconds."""
        now, since = time.monotonic(), self.store_lost_since or 0.0
        due, pause = self._store_retry
        if now < due:
            return
        try:
            self.store.reconnect()
            while self.unstored:
                self.store.put(self.unstored[0])
                self._count(self.unstored.popleft())
        except batch_store.Error as exc:
            if not batch_store.lost(exc):
                raise _Stop("cannot store a result in %s: %s" % (shown(self.store.path), exc)) from exc
            if now - since > self.db_wait:
                raise _Stop(
                    "the results database %s did not answer for %g s (%s)"
                    % (shown(self.store.path), self.db_wait, first_line(exc))
                ) from exc
            self._store_retry = (now + pause, min(BACKOFF_MAX, pause * 2))
            return
        log.info(
            "the results database %s answers again after %.1f s; going on",
            shown(self.store.path),
            now - since,
        )
        self.store_lost_since = None

    def run(self):
        while self.queue or self.later or self.running or self.unstored:
            self._send()
            if self._receive():
                continue
            self._look_around()
            if self.running:
                self._wait(STREAM_LOOK if self.paused_since is None else POLL)
            elif self.later and self.paused_since is None:
                time.sleep(max(0.0, min(POLL, self.later[0][0] - time.monotonic())))
            else:
                time.sleep(POLL)

    def stop(self):
        """Store what is on the stream, cancel what still runs, and store the
        tests that waited for the service as errors."""
        try:
            for outcome in self.stream.take():
                entry = self.pending.pop(outcome.id, None)
                if entry is not None and not outcome.transient:
                    self.held.pop(outcome.id, None)
                    self._put(outcome)
        except Exception:
            pass  # the scheduler gone, or the store full: what is stored stays
        futures = [future for _, future in self.running.values()]
        self.running.clear()
        if futures:
            try:
                self.client.cancel(futures)
            except Exception:
                pass
        if self.unstored:  # one more try of a results database that went away
            self.store_lost_since, self._store_retry, self.db_wait = time.monotonic(), (0.0, 0.0), 0.0
            try:
                self._reach_store()
            except _Stop:
                pass
        for outcome in list(self.held.values()):
            try:
                self.store.put(outcome)
                self.counts["service_error"] += 1
            except batch_store.Error:
                break
        self.held.clear()

    def close(self):
        self.stream.close()


class Stopped(UserError):
    """A batch that ended before its last test: ``str()`` says why and how to go on,
    ``summary`` what it did until then when a signal stopped it (every finished
    outcome stored), None when it could not go on."""

    def __init__(self, message: str, exit_code: int, summary: typing.Optional[Summary]) -> None:
        UserError.__init__(self, message, exit_code)
        self.summary = summary


# how a batch that ends early says so, and its exit status: a signal's is 128 + its number
_ENDINGS = {KeyboardInterrupt: ("interrupted", 130), Terminated: ("terminated", 143)}


def _fan_out(engine, options, work, where):
    started = time.perf_counter()
    results, skipped, total = options.results, work.skipped, work.total
    bar = progress_mod.bar(len(work.todo), "model tests", "test", sys.stderr, options.progress)
    try:
        store = batch_store.ResultStore(results)
        store.mark(work.fleet, batch_store.RUNNING)
    except (OSError,) + batch_store.Error as exc:
        if bar is not None:
            bar.close()
        raise UserError("cannot write batch results to %s: %s" % (shown(results), exc)) from exc
    fanout = _Fanout(engine, options, work, store, bar, where)

    def summary():
        counts = fanout.counts
        return Summary(
            total,
            skipped,
            counts["done"],
            counts["failed"],
            counts["error"],
            fanout.retried,
            time.perf_counter() - started,
            engine.startup_seconds,
            dict(fanout.per_worker),
            results,
            engine.dashboard,
            counts["service_error"],
            fanout.service_retried,
        )

    def signalled(line, code):
        fanout.stop()
        message = "%s: %d of %d results stored in %s; run the same command again (or with --resume) for the rest"
        raise Stopped(message % (line, skipped + fanout.stored, total, shown(results)), code, summary())

    def stopped(line, code, cause):
        fanout.stop()
        message = "%s; %d of %d stored in %s; run again with --resume"
        raise Stopped(message % (line, skipped + fanout.stored, total, shown(results)), code, None) from cause

    with store, contextlib.closing(fanout):
        try:
            # the host services' plugin went with the scheduler: that batch stops as before
            wait = options.scheduler_wait if options.scheduler and not options.service_per_host else 0.0
            lost_scheduler.run(fanout, where, wait, _SchedulerLost)
            store.mark(work.fleet, batch_store.FINISHED)
        except (KeyboardInterrupt, Terminated) as ending:
            signalled(*_ENDINGS[type(ending)])
        except _Stop as stop:
            stopped(stop.line, stop.exit_code, stop)
        except batch_store.Error as exc:  # the finished mark: every result is stored
            stopped("cannot mark the batch finished in %s: %s" % (shown(results), exc), 1, exc)
        finally:
            if bar is not None:
                bar.close()
    return summary()


FAILURE_LINES = 10  # failures named one a line after a batch; export lists them all


def _last_line(message):
    lines = [line.strip() for line in (message or "").splitlines() if line.strip()]
    return lines[-1] if lines else "no message"


def failure_lines(results):
    """One line per ``failed`` or ``error`` row of ``results`` (``FAILURE_LINES``
    at most, then how many more): the id, the failure's last line and what
    the cleaning service said, when it refused the query."""
    try:
        rows, count = batch_store.load_failures(results, FAILURE_LINES)
    except batch_store.Error:
        return []
    lines = []
    for row in rows:
        line = "%s %s: %s" % (row["status"], row["id"], _last_line(row["message"]))
        if row["service_reply"] and row["service_reply"] not in line:
            line += " (%s)" % row["service_reply"]
        lines.append(line)
    if count > FAILURE_LINES:
        lines.append("... and %d more; `batch export` writes every one with its message" % (count - FAILURE_LINES))
    return lines
