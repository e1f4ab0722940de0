"""A batch of model tests on Dask distributed.

``run_batch`` reads and checks the requests, then connects to a cluster:
an embedded ``LocalCluster`` of worker processes (one per core unless told
otherwise, one thread each), or the user's scheduler.  Each request becomes
one task (``task.run_test``); outcomes are stored as they complete, each in
its own transaction, and its future is let go of at once: a worker lost
afterwards held no result the scheduler would compute again.  Worker loss
is Dask's business: a task whose worker dies is started again on another
one until the scheduler's ``distributed.scheduler.allowed-failures`` is
exceeded, and is then stored as an ``error`` with the reason while the
others go on.  A test whose exchange with the cleaning service broke is
tried again, and the batch waits while the service does not answer
(``_Fanout``); a scheduler that goes away or stays without workers ends
the batch with one line, the finished tests stored.

Nothing is written before the requests are checked and the cluster is
reached.
"""

import collections
import contextlib
import heapq
import importlib.util
import logging
import os
import sys
import time
import uuid

from quillfern_deploy import settings as deploy_settings
from quillfern_deploy import progress as progress_mod
from quillfern_deploy.batch import hosts, quiet, require_dask, requests as batch_requests, store as batch_store, task
from quillfern_deploy.errors import UserError

DEFAULT_RESULTS = os.path.join("out", "batch.sqlite")
SCHEDULER_TIMEOUT = 10.0  # seconds to reach a user's scheduler
WORKER_SATURATION = 1.0  # tasks a worker thread holds: the running one only
IN_FLIGHT_PER_THREAD = 2  # tests sent ahead per worker thread: enough that no thread idles
SERVICE_WAIT = 120.0  # seconds a batch waits for a cleaning service that stopped answering
WORKER_WAIT = 60.0  # seconds a batch waits for a scheduler without workers to get one
SERVICE_TRIES = 4  # tries of a test whose exchange broke while the service answered
BACKOFF, BACKOFF_MAX = 0.5, 8.0  # seconds before the next such try, doubling
PROBE_TIMEOUT = (2.0, 5.0)  # connect, read: does the service answer?
PROBE_EVERY = 1.0  # seconds between looks while it does not
CLUSTER_LOOK = 1.0  # seconds between counts of the cluster's threads
POLL = 0.2  # longest wait for an arrival before looking around

Summary = collections.namedtuple(
    "Summary",
    "total skipped done failed errors retried wall_seconds startup_seconds per_worker results dashboard "
    "service_errors service_retried",
)
Summary.__new__.__defaults__ = (0, 0)
Summary.__doc__ = """What a batch did: counts of this run's outcomes, times, per-worker test counts.

``errors`` are tests that did not finish (their worker lost too often, say);
``service_errors`` tests whose exchange with the cleaning service kept
breaking; ``service_retried`` the tries made again after such a break."""


def _plan(requests, results, resume, seed):
    """The requests still to run; raise UserError where the results file disagrees."""
    if os.path.isdir(results):
        raise UserError("--results %s is a folder; name a file" % results)
    if not batch_store.has_results(results):
        return list(requests), 0
    if not resume:
        raise UserError(
            "%s already holds results; pass --resume to run only what is missing, "
            "or name another --results file" % results
        )
    try:
        stored = {row["id"]: row for row in batch_store.load_rows(results)}
    except batch_store.Error as exc:
        raise UserError("cannot read batch results from %s: %s" % (results, exc))
    todo, skipped = [], 0
    for request in requests:
        row = stored.get(request.id)
        if row is None or row["status"] not in batch_store.FINAL_STATUSES:
            todo.append(request)
            continue
        if row["request_sha256"] != request.digest:
            raise UserError(
                'request "%s" differs from the one whose result %s holds; name another '
                "--results file" % (request.id, results)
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


class _Engine(object):
    """The Dask client, and the embedded cluster when the batch owns one."""

    def __init__(self, scheduler, workers, say):
        import dask
        from distributed import Client, LocalCluster

        self.cluster = None
        started = time.perf_counter()
        if scheduler:
            say("connecting to the Dask scheduler at %s ..." % scheduler)
            try:
                self.client = Client(scheduler, timeout=SCHEDULER_TIMEOUT)
            except (OSError, ValueError, TypeError) as exc:
                raise UserError("cannot reach the Dask scheduler at %s: %s" % (scheduler, exc))
            self.dashboard = self._remote_dashboard()
        else:
            count = workers or os.cpu_count() or 1
            say("starting a local Dask cluster of %d worker%s ..." % (count, "" if count == 1 else "s"))
            # one test a worker at a time: a test waiting in a dying worker's queue would be
            # blamed for its death along with the one that ran
            with dask.config.set({"distributed.scheduler.worker-saturation": WORKER_SATURATION}):
                self.cluster = LocalCluster(
                    n_workers=count,
                    threads_per_worker=1,
                    processes=True,
                    dashboard_address=":0" if _has_dashboard() else None,
                    # a worker lost mid-test is a warning worth seeing; the teardown's lines are not
                    silence_logs=logging.WARNING,
                    preload=[quiet.__name__],
                    env={"MPLBACKEND": "Agg"},
                )
            self.client = Client(self.cluster)
            self.dashboard = self.client.dashboard_link if _has_dashboard() else None
        self.client.register_plugin(task.WorkerSetup())
        self.startup_seconds = time.perf_counter() - started  # until every worker holds the module

    def _remote_dashboard(self):
        try:
            if "dashboard" in self.client.scheduler_info().get("services", {}):
                return self.client.dashboard_link
        except Exception:
            pass
        return None

    def retries(self, keys):
        """``{key: times the task lost its worker}`` from the scheduler's task states
        (asked while the client still holds the keys: the scheduler forgets a released task)."""
        wanted = list(keys)

        def suspicious(dask_scheduler):
            states = dask_scheduler.tasks
            return {k: states[k].suspicious for k in wanted if k in states}

        try:
            return self.client.run_on_scheduler(suspicious)
        except Exception:
            return {}

    def close(self):
        with quiet.teardown():
            self.client.close()
            if self.cluster is not None:
                self.cluster.close()


def _lost(request, future, seed):
    try:
        exc = future.exception()
    except BaseException as raised:  # a cancelled future raises instead of answering
        exc = raised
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


def _settings(scheduler, store_path_given):
    """What every task sets in its worker's ``config`` before the test."""
    settings = {"clean_ip": deploy_settings._CLEAN_IP}
    if not scheduler or store_path_given:
        settings["store_path"] = batch_store.absolute(deploy_settings.STORE_PATH)
    return settings


def run_batch(
    requests_path,
    results=DEFAULT_RESULTS,
    scheduler=None,
    workers=None,
    resume=False,
    seed=0,
    serve=None,
    store_path_given=False,
    progress=True,
    say=None,
    service_wait=SERVICE_WAIT,
    worker_wait=WORKER_WAIT,
    service_per_host=False,
):
    """Run every request of ``requests_path`` not yet stored; return a ``Summary``.

    ``serve``, when given, is called with ``say`` once the requests are
    checked and returns a context manager that runs a cleaning service for
    the batch's duration and points ``settings._CLEAN_IP`` at it (the
    command's ``--serve``: the reference service on a free loopback port);
    the workers call the service at ``settings._CLEAN_IP``.  ``say`` prints one line (default: stdout).  Bad
    input, an existing results file without ``resume``, a results file that
    cannot be written and an unreachable scheduler raise ``UserError`` before
    anything is written.  A batch that cannot go on (the scheduler gone, no
    worker for ``worker_wait`` seconds, the cleaning service silent for
    ``service_wait`` seconds, the results disk full) raises ``UserError``
    saying so and how many results are stored.  ``service_per_host`` starts
    a cleaning service on each worker host instead (``hosts``).
    """
    say = say or (lambda text: (sys.stdout.write(text + "\n"), sys.stdout.flush()))
    require_dask()
    if workers is not None and workers < 1:
        raise UserError("--workers must be at least 1, got %d" % workers)
    for name, value in (("--service-wait", service_wait), ("--worker-wait", worker_wait)):
        if not value >= 0:
            raise UserError("%s must be a number of seconds, 0 or more, got %s" % (name, value))
    if serve and service_per_host:
        raise UserError("--serve and --service-per-host exclude each other: pick one service or one a host")
    requests = batch_requests.load_requests(requests_path)
    todo, skipped = _plan(requests, results, resume, seed)
    if todo:
        try:
            batch_store.check_writable(results)
        except (OSError,) + batch_store.Error as exc:
            raise UserError("cannot write batch results to %s: %s" % (results, getattr(exc, "strerror", None) or exc))
    if not todo:
        say("nothing to run: all %d requests already have a final result in %s" % (len(requests), results))
        return Summary(len(requests), skipped, 0, 0, 0, 0, 0.0, 0.0, {}, results, None)
    if not scheduler:
        try:
            task.import_module()
        except ImportError as exc:
            raise UserError(
                "cannot import %s (%s); build it and put its folder on PYTHONPATH" % (task.MODULE_NAME, exc)
            )
    serving = serve(say) if serve else contextlib.nullcontext()
    with serving:
        settings = dict(_settings(scheduler, store_path_given), service_per_host=service_per_host)
        waits = (service_wait, worker_wait)
        return _on_engine(
            todo, skipped, len(requests), seed, settings, results, scheduler, workers, progress, say, waits
        )


def _await_workers(engine, scheduler, wait, say):
    """Say once that a user's scheduler has no worker, and wait ``wait`` seconds at most for one."""
    try:
        if engine.client.nthreads():
            return
    except Exception:
        return  # a scheduler going away shows in the batch
    say("the scheduler at %s has no workers; waiting up to %g s for one (--worker-wait)" % (scheduler, wait))
    try:
        engine.client.wait_for_workers(1, timeout=wait)
    except (TimeoutError, OSError) as exc:
        raise UserError(
            "no worker joined the scheduler at %s in %g s (%s); start some with `dask worker %s`, "
            "or leave out --scheduler for a cluster of this machine's cores"
            % (scheduler, wait, exc or "timed out", scheduler)
        )


def _on_engine(todo, skipped, total, seed, settings, results, scheduler, workers, progress, say, waits):
    try:
        engine = _Engine(scheduler, workers, say)
    except KeyboardInterrupt:
        raise UserError("interrupted while the cluster started; no test ran", exit_code=130)
    services = None
    try:
        where = scheduler or "an embedded cluster of %d workers" % len(engine.cluster.workers)
        say(
            "%d model tests on %s (started in %.1f s)%s"
            % (len(todo), where, engine.startup_seconds, "; %d already stored" % skipped if skipped else "")
        )
        if engine.dashboard:
            say("Dask dashboard: %s" % engine.dashboard)
        if scheduler:
            _await_workers(engine, scheduler, waits[1], say)
        address = scheduler or engine.cluster.scheduler_address
        if settings["service_per_host"]:
            services = hosts.Services(engine.client, settings.get("store_path")).start(say)
        return _fan_out(engine, todo, skipped, total, seed, settings, results, progress, say, waits, address)
    finally:
        if services is not None:
            services.stop(say)
        engine.close()


class _Stop(Exception):
    """The batch cannot go on; ``line`` says why, before the count of what is stored."""

    def __init__(self, line, exit_code=1):
        Exception.__init__(self, line)
        self.line = line
        self.exit_code = exit_code


def service_answers(clean_ip, timeout=PROBE_TIMEOUT):
    """Whether anything answers HTTP at ``clean_ip``: any status will do, the
    service is there; a refused, reset or silent connection is not."""
    import requests

    try:
        requests.get("http://%s/" % clean_ip, timeout=timeout).close()
    except (requests.exceptions.RequestException, OSError, ValueError):
        return False
    return True


class _Fanout(object):
    """Feeds the cluster a few tests beyond its thread count, stores each
    outcome as it arrives and then lets go of its future, so that a worker
    lost later holds nothing the scheduler would compute again.

    A test whose exchange with the cleaning service broke (``Outcome.transient``)
    is not an outcome yet: while the service answers, it is tried again after
    a growing pause, ``SERVICE_TRIES`` times in all, and is then stored as an
    ``error``; while the service does not answer, nothing new is sent to the
    cluster and the batch waits for it (``service_wait`` seconds at most).
    """

    def __init__(self, engine, todo, seed, settings, store, bar, say, waits, where):
        from distributed import as_completed

        self.engine = engine
        self.client = engine.client
        self.seed = seed
        self.settings = settings
        self.store = store
        self.bar = bar
        self.say = say
        self.service_wait, self.worker_wait = waits
        self.where = where
        self.token = uuid.uuid4().hex[:8]
        self.queue = collections.deque(todo)  # not sent yet
        self.later = []  # heap of (due, n, request): tries after a broken exchange
        self.running = {}  # key -> (request, future)
        self.held = {}  # id -> the transient outcome of a test waiting for its next try
        self.tries = collections.Counter()  # id -> broken exchanges while the service answered
        self.sent = collections.Counter()  # id -> times sent to the cluster
        self.arrived = as_completed(with_results=True, raise_errors=False)
        self.counts = collections.Counter()
        self.per_worker = collections.Counter()
        self.retried = 0
        self.service_retried = 0
        self.paused_since = None  # the service stopped answering then
        self.no_workers_since = None
        self._threads = (0.0, 1)  # (when, count) of the last look at the cluster

    # -- sending ------------------------------------------------------------

    def _thread_count(self):
        when, count = self._threads
        if time.monotonic() - when > CLUSTER_LOOK:
            try:
                count = sum(self.client.nthreads().values())
            except Exception:
                pass  # a scheduler going away shows in the futures
            self._threads = (time.monotonic(), count)
        return count

    def _send(self):
        if self.paused_since is not None:
            return
        limit = max(1, int(self._thread_count() * IN_FLIGHT_PER_THREAD))
        now = time.monotonic()
        while len(self.running) < limit:
            if self.later and self.later[0][0] <= now:
                request = heapq.heappop(self.later)[2]
            elif self.queue:
                request = self.queue.popleft()
            else:
                return
            self.sent[request.id] += 1
            key = "model-test-%s-%d-%s" % (self.token, self.sent[request.id], request.id)
            future = self.client.submit(task.run_test, request, self.seed, self.settings, key=key, pure=False)
            self.running[key] = (request, future)
            self.arrived.add(future)

    # -- receiving ----------------------------------------------------------

    def _wait(self, seconds):
        with self.arrived.thread_condition:
            if not self.arrived.has_ready():
                self.arrived.thread_condition.wait(seconds)

    def _receive(self):
        batch = self.arrived.next_batch(block=False)
        if not batch:
            return False
        if any(future.status == "cancelled" for future, _ in batch):  # only a lost scheduler cancels ours
            raise _Stop("the scheduler at %s went away" % self.where)
        retries = self.engine.retries([future.key for future, _ in batch])
        for future, value in batch:
            request, _ = self.running.pop(future.key)
            lost = retries.get(future.key, 0)
            if future.status == "finished":
                outcome = value
            else:
                outcome = _lost(request, future, self.seed)
                lost = max(0, lost - 1)  # it ran out of tries: lost once more than started again
            del future, value  # the scheduler forgets the task once stored: nothing to recompute
            self._take(request, outcome._replace(retries=outcome.retries + lost))
        return True

    def _take(self, request, outcome):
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
            if self.tries[request.id] < SERVICE_TRIES:
                self.held[request.id] = outcome
                self.service_retried += 1
                pause = min(BACKOFF_MAX, BACKOFF * 2 ** (self.tries[request.id] - 1))
                heapq.heappush(self.later, (time.monotonic() + pause, self.service_retried, request))
                return
        self.held.pop(request.id, None)
        self._put(outcome)

    def _put(self, outcome):
        try:
            self.store.put(outcome)
        except batch_store.Error as exc:
            raise _Stop("cannot store a result in %s: %s" % (self.store.path, exc))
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
        self.say(
            "the cleaning service at %s does not answer; waiting up to %g s (--service-wait)"
            % (self.settings["clean_ip"], self.service_wait)
        )

    def _look_around(self):
        """Between arrivals: the service back, the workers gone, the scheduler gone."""
        if self.client.status != "running":
            raise _Stop("the scheduler at %s went away" % self.where)
        now = time.monotonic()
        if self.paused_since is not None and now - self._last_probe >= PROBE_EVERY:
            self._last_probe = now
            if service_answers(self.settings["clean_ip"]):
                self.paused_since = None
                self.say("the cleaning service at %s answers again; going on" % self.settings["clean_ip"])
            elif now - self.paused_since > self.service_wait:
                raise _Stop(
                    "the cleaning service at %s did not answer for %g s"
                    % (self.settings["clean_ip"], self.service_wait)
                )
        if self.running and self._thread_count() == 0:
            if self.no_workers_since is None:
                self.no_workers_since = now
                self.say(
                    "the scheduler at %s has no workers; waiting up to %g s for one" % (self.where, self.worker_wait)
                )
            elif now - self.no_workers_since > self.worker_wait:
                raise _Stop("the scheduler at %s has had no workers for %g s" % (self.where, self.worker_wait))
        elif self.no_workers_since is not None and self._thread_count() > 0:
            self.no_workers_since = None

    _last_probe = 0.0

    def run(self):
        while self.queue or self.later or self.running:
            self._send()
            if self._receive():
                continue
            self._look_around()
            if self.running:
                self._wait(POLL)
            elif self.later and self.paused_since is None:
                time.sleep(max(0.0, min(POLL, self.later[0][0] - time.monotonic())))
            else:
                time.sleep(POLL)

    def stop(self):
        """Cancel what still runs and store the tests that waited for the service as errors."""
        futures = [future for _, future in self.running.values()]
        self.running.clear()
        if futures:
            try:
                self.client.cancel(futures)
            except Exception:
                pass
        for outcome in list(self.held.values()):
            try:
                self.store.put(outcome)
                self.counts["service_error"] += 1
            except batch_store.Error:
                break
        self.held.clear()


def _fan_out(engine, todo, skipped, total, seed, settings, results, progress, say, waits, where):
    started = time.perf_counter()
    bar = progress_mod.bar(len(todo), "model tests", "test", sys.stderr, progress)
    try:
        store = batch_store.ResultStore(results)
    except (OSError,) + batch_store.Error as exc:
        if bar is not None:
            bar.close()
        raise UserError("cannot write batch results to %s: %s" % (results, exc))
    fanout = _Fanout(engine, todo, seed, settings, store, bar, say, waits, where)
    with store:
        try:
            fanout.run()
        except KeyboardInterrupt:
            fanout.stop()
            raise UserError(
                "interrupted: %d of %d results stored in %s; run again with --resume for the rest"
                % (skipped + fanout.stored, total, results),
                exit_code=130,
            )
        except _Stop as stop:
            fanout.stop()
            raise UserError(
                "%s; %d of %d stored in %s; run again with --resume"
                % (stop.line, skipped + fanout.stored, total, results),
                exit_code=stop.exit_code,
            )
        finally:
            if bar is not None:
                bar.close()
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


FAILURE_LINES = 10  # failures named one a line after a batch; export lists them all


def _last_line(message):
    lines = [line.strip() for line in (message or "").splitlines() if line.strip()]
    return lines[-1] if lines else "no message"


def failure_lines(results):
    """One line per ``failed`` or ``error`` row of ``results`` (``FAILURE_LINES``
    at most, then how many more): the id, the failure's last line and what
    the cleaning service said, when it refused the query."""
    try:
        rows = [row for row in batch_store.load_rows(results) if row["status"] != "done"]
    except batch_store.Error:
        return []
    lines = []
    for row in rows[:FAILURE_LINES]:
        line = "%s %s: %s" % (row["status"], row["id"], _last_line(row["message"]))
        if row["service_reply"] and row["service_reply"] not in line:
            line += " (%s)" % row["service_reply"]
        lines.append(line)
    if len(rows) > FAILURE_LINES:
        lines.append("... and %d more; `batch export` writes every one with its message" % (len(rows) - FAILURE_LINES))
    return lines
