"""Worker plugins that kill a Dask worker's process when it starts a chosen test
(or any test, on the worker that runs its host's cleaning service), and one
that counts the tests the workers compute.

They live in a module of their own so that worker processes can import them
by name (the tests' folder is on their ``sys.path`` as on the test process's).
"""

import os
import signal
import threading
import time

from distributed.diagnostics.plugin import WorkerPlugin


class KillOnStart(WorkerPlugin):
    """SIGKILL the worker process when it starts the test of ``request_id``.

    With ``marker`` (a file path) only the first worker to start it dies:
    the marker is created atomically just before the kill.
    """

    name = "test-kill-on-start"

    def __init__(self, request_id, marker=None):
        self.suffix = "-" + request_id
        self.marker = marker

    def transition(self, key, start, finish, **kwargs):
        if finish != "executing" or not str(key).endswith(self.suffix):
            return
        if self.marker is not None:
            try:
                os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            except FileExistsError:
                return
        os.kill(os.getpid(), signal.SIGKILL)


class CountRuns(WorkerPlugin):
    """Append the key of every test a worker finishes computing to the file ``path``."""

    name = "test-count-runs"

    def __init__(self, path):
        self.path = path

    def transition(self, key, start, finish, **kwargs):
        if start == "executing" and finish == "memory":
            with open(self.path, "a") as handle:
                handle.write("%s\n" % key)


class KillWhenAlone(WorkerPlugin):
    """SIGKILL the first worker to start the test of ``request_id`` once it
    holds no other task: the tests it finished are stored and let go of by
    then, unless the batch keeps them.  The test itself never starts (the
    worker's test lock is taken for it), so the kill cannot come too late."""

    name = "test-kill-when-alone"

    def __init__(self, request_id, marker, wait=120.0):
        self.suffix = "-" + request_id
        self.marker = marker
        self.wait = wait

    def setup(self, worker):
        self.worker = worker

    def transition(self, key, start, finish, **kwargs):
        if finish != "executing" or not str(key).endswith(self.suffix):
            return
        try:
            os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        except FileExistsError:
            return
        from quillfern_deploy.batch import task

        task._one_at_a_time.acquire(timeout=self.wait)
        threading.Thread(target=self._kill_when_alone, args=(key,), daemon=True).start()

    def _kill_when_alone(self, key):
        deadline = time.monotonic() + self.wait
        while time.monotonic() < deadline and any(k != key for k in list(self.worker.state.tasks)):
            time.sleep(0.05)
        os.kill(os.getpid(), signal.SIGKILL)


class KillServiceHolder(WorkerPlugin):
    """SIGKILL the worker that runs its host's cleaning service when it starts
    its ``after``-th test; only once (``marker``, as for ``KillOnStart``)."""

    name = "test-kill-service-holder"

    def __init__(self, marker, after=2):
        self.marker = marker
        self.after = after
        self.started = 0

    def setup(self, worker):
        self.worker = worker

    def transition(self, key, start, finish, **kwargs):
        if finish != "executing" or not str(key).startswith("model-test-"):
            return
        plugin = self.worker.plugins.get("quillfern-host-service")
        if plugin is None or plugin.state is None or plugin.state.running is None:
            return
        self.started += 1
        if self.started < self.after:
            return
        try:
            os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        except FileExistsError:
            return
        os.kill(os.getpid(), signal.SIGKILL)
