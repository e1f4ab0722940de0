"""Another local user of this machine, for the tests of what one user's batch
trusts: a child process forked from the test's and switched to ``nobody``
(``os.setuid``), which lays files out and serves made-up cleaning replies
on loopback while it records every request it gets.

Only root can switch users: ``require`` skips a test, saying so, elsewhere.
"""

import fcntl
import json
import os
import select
import signal
import socket
import tempfile
from http.server import BaseHTTPRequestHandler, HTTPServer

import pytest

NOBODY = 65534

MADE_UP = {
    "ClearData": [[1.0, 2.0, 3.0]] * 6,
    "TimeData": ["2020-08-30 19:03:10", "2020-08-30 19:08:10", "2020-08-30 19:13:10"],
    "BeforeCleanSamNum": 3,
    "AfterCleanSamNum": 3,
}


def require():
    if not hasattr(os, "setuid") or os.geteuid() != 0:
        pytest.skip("SKIPPED LOUDLY: acting as a second local user needs root (os.setuid to nobody)")


def shared_folder():
    """A folder like /tmp (mode 1777), which every user can write to; the caller removes it."""
    path = tempfile.mkdtemp(prefix="quillfern-shared-")
    os.chmod(path, 0o1777)
    return path


class Squatter:
    """``nobody`` in a forked child: ``lay_out(port)`` runs there first (it may
    make files and return descriptors to hold, such as a held lock), then a
    fake cleaning service on ``port`` answers every request with ``MADE_UP``
    and writes what it got to the parent (``requests``)."""

    def __init__(self, lay_out=None):
        self.lay_out = lay_out or (lambda port: [])
        self.pid = None
        self.port = None
        self.got = []
        self._buffer = b""

    def __enter__(self):
        ready_r, ready_w = os.pipe()
        self.log_r, log_w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:  # the other user; nothing here returns to the test
            try:
                os.close(ready_r)
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
                listener = socket.socket()  # its own, bound as nobody
                listener.bind(("127.0.0.1", 0))
                listener.listen(16)
                port = listener.getsockname()[1]
                held = self.lay_out(port)  # noqa: F841 (kept open while it serves)
                os.write(ready_w, b"ready %d" % port)
                os.close(ready_w)
                _serve(listener, log_w)
            except BaseException as exc:
                os.write(ready_w, repr(exc).encode())
            finally:
                os._exit(1)
        os.close(log_w)
        os.close(ready_w)
        with os.fdopen(ready_r) as ready:
            said = ready.read()
        if not said.startswith("ready "):
            self.__exit__()
            raise AssertionError("the other user's child did not start: %s" % said)
        self.port = int(said.split()[1])
        return self

    def requests(self):
        """``[{"line": request line, "headers": {name: value}}, ...]`` it got so far."""
        while select.select([self.log_r], [], [], 0.2)[0]:
            chunk = os.read(self.log_r, 65536)
            if not chunk:
                break
            self._buffer += chunk
        text = self._buffer.decode("utf-8")
        return [json.loads(line) for line in text.splitlines() if line]

    def __exit__(self, *exc):
        if self.pid:
            self.got = self.requests()
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            os.close(self.log_r)
            self.pid = None
        return False


def _serve(listener, log_w):
    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            os.write(log_w, (json.dumps({"line": self.requestline, "headers": dict(self.headers)}) + "\n").encode())
            body = json.dumps(MADE_UP).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("X-Quillfern-Proof", "0" * 64)  # it cannot know the right one
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = HTTPServer(("127.0.0.1", 0), Handler, bind_and_activate=False)
    server.socket.close()
    server.socket = listener
    server.serve_forever()


def old_style_files(folder, name):
    """What the old layout let anyone do: the lock (mode 0666) and the address
    file in the shared ``folder``, the lock held, the address the squatter's."""

    def lay_out(port):
        base = os.path.join(folder, name)
        lock = os.open(base + ".lock", os.O_RDWR | os.O_CREAT, 0o666)
        os.fchmod(lock, 0o666)
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(base + ".address", "w") as handle:
            handle.write("127.0.0.1:%d\n" % port)
        return [lock]

    return lay_out


def files_in(private, lock_name, address_name, make=False):
    """The squatter's lock (held) and address file (its port, a secret of its
    choosing) inside ``private``, which it makes itself (mode 0700) with ``make``."""

    def lay_out(port):
        if make:
            os.mkdir(private, 0o700)
        lock = os.open(os.path.join(private, lock_name), os.O_RDWR | os.O_CREAT, 0o666)
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(os.path.join(private, address_name), "w") as handle:
            handle.write("127.0.0.1:%d %s\n" % (port, "f" * 32))
        return [lock]

    return lay_out
