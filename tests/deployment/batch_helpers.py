"""Worker plugins that kill a Dask worker's process when it starts a chosen test.

They live in a module of their own so that worker processes can import them
by name (the tests' folder is on their ``sys.path`` as on the test process's).
"""

import os
import signal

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
