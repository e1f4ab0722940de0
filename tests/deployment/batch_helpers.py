"""Worker plugins that step into a Dask worker's tests: one kills the worker's
process as it starts a chosen test, one counts the tests the workers finish,
one holds a test back until the client has stored others, and one kills
the worker that runs its host's cleaning service.

Each wraps ``task.run_test`` in the worker process, which ``run_chunk``
calls for every request of its chunk.  They live in a module of their own
so that worker processes can import them by name (the tests' folder is on
their ``sys.path`` as on the test process's).
"""

import os
import signal
import sqlite3
import time

from distributed.diagnostics.plugin import WorkerPlugin


class _AroundTests(WorkerPlugin):
    def setup(self, worker):
        from quillfern_deploy.batch import task

        inner = task.run_test
        self._inner = inner

        def run_test(request, *args):
            self.before(request)
            outcome = inner(request, *args)
            self.after(request)
            return outcome

        task.run_test = run_test

    def teardown(self, worker):
        from quillfern_deploy.batch import task

        task.run_test = self._inner

    def before(self, request):
        pass

    def after(self, request):
        pass


class KillOnStart(_AroundTests):
    """SIGKILL the worker process when it starts the test of ``request_id``.

    With ``marker`` (a file path) only the first worker to start it dies:
    the marker is created atomically just before the kill.
    """

    name = "test-kill-on-start"

    def __init__(self, request_id, marker=None):
        self.request_id = request_id
        self.marker = marker

    def before(self, request):
        if request.id != self.request_id:
            return
        if self.marker is not None:
            try:
                os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            except FileExistsError:
                return
        os.kill(os.getpid(), signal.SIGKILL)


class CountRuns(_AroundTests):
    """Append the id of every test a worker finishes to the file ``path``."""

    name = "test-count-runs"

    def __init__(self, path):
        self.path = path

    def after(self, request):
        with open(self.path, "a") as handle:
            handle.write("%s\n" % request.id)


class HoldUntilStored(_AroundTests):
    """Hold each test of ``holds`` (``{request id: ids}``) back until the results
    file ``results`` holds a row for each of its ids (``wait`` seconds at most,
    then it runs and the file at ``gave_up`` says the rows never came)."""

    name = "test-hold-until-stored"

    def __init__(self, holds, results, gave_up, wait=120.0):
        self.holds = {request_id: set(ids) for request_id, ids in holds.items()}
        self.results = results
        self.gave_up = gave_up
        self.wait = wait

    def _stored(self):
        try:
            conn = sqlite3.connect(self.results)
            try:
                return {row[0] for row in conn.execute("SELECT id FROM batch_results")}
            finally:
                conn.close()
        except sqlite3.Error:
            return set()

    def before(self, request):
        ids = self.holds.get(request.id)
        if not ids:
            return
        deadline = time.monotonic() + self.wait
        while not ids <= self._stored():
            if time.monotonic() > deadline:
                open(self.gave_up, "w").close()
                return
            time.sleep(0.05)


class KillServiceHolder(_AroundTests):
    """SIGKILL the worker that runs its host's cleaning service when it starts
    its ``at``-th test; only once (``marker``, as for ``KillOnStart``)."""

    name = "test-kill-service-holder"

    def __init__(self, marker, at=2):
        self.marker = marker
        self.at = at
        self.started = 0

    def setup(self, worker):
        self.worker = worker
        super().setup(worker)

    def before(self, request):
        plugin = self.worker.plugins.get("quillfern-host-service")
        if plugin is None or plugin.state is None or plugin.state.running is None:
            return
        self.started += 1
        if self.started < self.at:
            return
        try:
            os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        except FileExistsError:
            return
        os.kill(os.getpid(), signal.SIGKILL)


class CountConnects(WorkerPlugin):
    """Append ``PID TARGET`` to the file ``path`` for every read-only store
    connection a worker opens (``db.connect_readonly``)."""

    name = "test-count-connects"

    def __init__(self, path):
        self.path = path

    def setup(self, worker):
        from quillfern_deploy import db

        inner = self._inner = db.connect_readonly
        path = self.path

        def connect_readonly(target, *args, **options):
            with open(path, "a") as handle:
                handle.write("%d %s\n" % (os.getpid(), target))
            return inner(target, *args, **options)

        db.connect_readonly = connect_readonly

    def teardown(self, worker):
        from quillfern_deploy import db

        db.connect_readonly = self._inner
