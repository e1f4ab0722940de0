"""A batch of model tests on Dask distributed.

``run_batch`` reads and checks the requests, then connects to a cluster:
an embedded ``LocalCluster`` of worker processes (one per core unless told
otherwise, one thread each), or the user's scheduler.  Each request becomes
one task (``task.run_test``); outcomes are stored as they complete, each in
its own transaction.  Worker loss is Dask's business: a task whose worker
dies is started again on another one until the scheduler's
``distributed.scheduler.allowed-failures`` is exceeded, and is then stored
as an ``error`` with the reason while the others go on.

Nothing is written before the requests are checked and the cluster is
reached.
"""

import collections
import contextlib
import importlib.util
import logging
import os
import sqlite3
import sys
import time
import uuid

from quillfern_deploy import settings as deploy_settings
from quillfern_deploy import progress as progress_mod
from quillfern_deploy.batch import quiet, require_dask, requests as batch_requests, store as batch_store, task
from quillfern_deploy.errors import UserError

DEFAULT_RESULTS = os.path.join("out", "batch.sqlite")
SCHEDULER_TIMEOUT = 10.0  # seconds to reach a user's scheduler
WORKER_SATURATION = 1.0  # tasks a worker thread holds: the running one only

Summary = collections.namedtuple(
    "Summary", "total skipped done failed errors retried wall_seconds startup_seconds per_worker results dashboard"
)
Summary.__doc__ = """What a batch did: counts of this run's outcomes, times, per-worker test counts."""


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
    except sqlite3.DatabaseError as exc:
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
        """``{key: times the task lost its worker}`` from the scheduler's task states."""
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
        settings["store_path"] = os.path.abspath(deploy_settings.STORE_PATH)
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
):
    """Run every request of ``requests_path`` not yet stored; return a ``Summary``.

    ``serve``, when given, is called with ``say`` once the requests are
    checked and returns a context manager that runs a cleaning service for
    the batch's duration and points ``settings._CLEAN_IP`` at it (the
    command's ``--serve``: the reference service on a free loopback port);
    the workers call the service at ``settings._CLEAN_IP``.  ``say`` prints one line (default: stdout).  Bad
    input, an existing results file without ``resume`` and an unreachable
    scheduler raise ``UserError`` before anything is written.
    """
    say = say or (lambda text: (sys.stdout.write(text + "\n"), sys.stdout.flush()))
    require_dask()
    if workers is not None and workers < 1:
        raise UserError("--workers must be at least 1, got %d" % workers)
    requests = batch_requests.load_requests(requests_path)
    todo, skipped = _plan(requests, results, resume, seed)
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
        settings = _settings(scheduler, store_path_given)
        return _on_engine(todo, skipped, len(requests), seed, settings, results, scheduler, workers, progress, say)


def _on_engine(todo, skipped, total, seed, settings, results, scheduler, workers, progress, say):
    try:
        engine = _Engine(scheduler, workers, say)
    except KeyboardInterrupt:
        raise UserError("interrupted while the cluster started; no test ran", exit_code=130)
    try:
        where = scheduler or "an embedded cluster of %d workers" % len(engine.cluster.workers)
        say(
            "%d model tests on %s (started in %.1f s)%s"
            % (len(todo), where, engine.startup_seconds, "; %d already stored" % skipped if skipped else "")
        )
        if engine.dashboard:
            say("Dask dashboard: %s" % engine.dashboard)
        return _fan_out(engine, todo, skipped, total, seed, settings, results, progress)
    finally:
        engine.close()


def _fan_out(engine, todo, skipped, total, seed, settings, results, progress):
    from distributed import as_completed

    token = uuid.uuid4().hex[:8]
    by_key = {}
    futures = []
    for request in todo:
        key = "model-test-%s-%s" % (token, request.id)
        by_key[key] = request
        futures.append(engine.client.submit(task.run_test, request, seed, settings, key=key, pure=False))

    counts = collections.Counter()
    per_worker = collections.Counter()
    started = time.perf_counter()
    interrupted = False
    bar = progress_mod.bar(len(todo), "model tests", "test", sys.stderr, progress)
    with batch_store.ResultStore(results) as store:
        try:
            # results arrive in the client's event loop while this thread stores the earlier ones
            for future, value in as_completed(futures, with_results=True, raise_errors=False):
                request = by_key[future.key]
                if future.status == "finished":
                    outcome = value
                else:
                    outcome = _lost(request, future, seed)
                store.put(outcome)
                counts[outcome.status] += 1
                if outcome.worker is not None:
                    per_worker[outcome.worker] += 1
                if bar is not None:
                    bar.set_postfix(failed=counts["failed"] + counts["error"], refresh=False)
                    bar.update(1)
        except KeyboardInterrupt:
            interrupted = True
        finally:
            if bar is not None:
                bar.close()
        wall = time.perf_counter() - started
        errored = {f.key for f in futures if f.status == "error"}
        retries = {}
        for key, times in engine.retries(by_key).items():
            # a task that ran out of tries lost its worker once more than it was started again
            retries[by_key[key].id] = max(0, times - 1) if key in errored else times
        store.set_retries({i: n for i, n in retries.items() if n})
    if interrupted:
        engine.client.cancel(futures)
        raise UserError(
            "interrupted: %d of %d results stored in %s; run again with --resume for the rest"
            % (sum(counts.values()), len(todo), results),
            exit_code=130,
        )
    return Summary(
        total,
        skipped,
        counts["done"],
        counts["failed"],
        counts["error"],
        sum(1 for n in retries.values() if n),
        wall,
        engine.startup_seconds,
        dict(per_worker),
        results,
        engine.dashboard,
    )
