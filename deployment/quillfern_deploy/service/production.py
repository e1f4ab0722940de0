"""The cleaning service on gunicorn: pre-forked worker processes.

A cleaning request is CPU work in Python (reading some ten thousand rows a
tag from SQLite, resampling, the JSON body), so threads of one process take
turns on the interpreter lock and requests sent at once queue behind each
other.  Here the listening socket is shared by ``workers`` processes forked
by gunicorn's arbiter (its ``sync`` workers, one request at a time each),
so requests run in parallel on as many cores.  Per connection, one deadline
covers receiving the request, the work and sending the reply (a timer
signal in the worker); the kernel's listen backlog holds the connections
that wait for a free worker, so slow clients cost no thread and no memory
beyond that.

Each worker makes its copy of the samples (``samples.SampleCopy``) before
it takes a request and again when, waiting for one, it finds the store
changed (``CleaningWorker``).

Errors of the HTTP parser get the service's JSON errors with a real status
line: 400 for a garbage request line, 505 for an HTTP version other than
1.x, 414 for an over-long request target, 408 when the request did not
arrive before the deadline, 503 when its answer was not ready by then.

gunicorn needs Python 3.10 or newer; ``AVAILABLE`` is false without it and
the service then runs on the threaded server of ``app``.

    python -m quillfern_deploy.service.production --fd N --store PATH [--workers W]

runs the arbiter on an inherited listening socket (what ``RunningService``
starts in a child process).
"""

import argparse
import collections
import errno
import logging
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time
from http import HTTPStatus
from urllib.parse import quote

from quillfern_deploy.cleaning import samples
from quillfern_deploy.service import exchange

try:
    from gunicorn import util as _gunicorn_util
    from gunicorn.app.base import BaseApplication
    from gunicorn.http import errors as _http_errors
    from gunicorn.http import get_parser as _get_parser
    from gunicorn.http import message as _http_message
    from gunicorn.workers.sync import SyncWorker

    AVAILABLE = True
except ImportError:
    AVAILABLE = False

BACKLOG = 1024
STOP_TIMEOUT = 10.0
HANGUPS = (errno.EPIPE, errno.ECONNRESET, errno.ENOTCONN, errno.ECONNABORTED)
# how often an idle worker looks whether the store changed (a stat and a pragma)
WATCH_INTERVAL = 0.25
# how long a worker waits for the request of a connection it just accepted
# before it holds it aside (``Arrivals.add``)
FIRST_BYTES_WAIT = 0.01

log = logging.getLogger("quillfern_deploy.service")

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def default_workers():
    return os.cpu_count() or 1


def _reason(status):
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return "Error"


def reply_bytes(status, payload, headers=()):
    """A whole HTTP/1.1 reply with a JSON body, the connection to be closed."""
    body = exchange.encode(payload)
    lines = [
        "HTTP/1.1 %d %s" % (status, _reason(status)),
        "Content-Type: application/json",
        "Content-Length: %d" % len(body),
        "Connection: close",
    ]
    lines.extend("%s: %s" % pair for pair in headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


class DeadlinePassed(BaseException):
    """Raised by the timer signal when a connection passes its deadline.

    A BaseException, so that no ``except Exception`` of the request's own
    code takes it for a fault of the request."""


def _deadline_passed(signum, frame):
    raise DeadlinePassed()


def _header_of(environ):
    return lambda name: environ.get("HTTP_" + name.upper().replace("-", "_"))


class CleaningApp:
    """The WSGI application: ``exchange.respond`` and its JSON body."""

    def __init__(self, db_path, limits):
        self.db_path = db_path
        self.limits = limits
        # made in the arbiter (the app is preloaded), so every worker it
        # forks, however late, knows the store the service has been reading
        samples.share_store(db_path)

    def __call__(self, environ, start_response):
        method = environ["REQUEST_METHOD"]
        target = environ.get("RAW_URI")
        if not target:
            target = quote(environ.get("PATH_INFO", ""))
            if environ.get("QUERY_STRING"):
                target += "?" + environ["QUERY_STRING"]
        has_body = environ.get("CONTENT_LENGTH") not in (None, "", "0") or bool(environ.get("HTTP_TRANSFER_ENCODING"))
        try:
            reply = exchange.answer(self.db_path, method, target, has_body, self.limits, _header_of(environ))
        except Exception:
            log.exception("cleaning request failed: %s", target[:200])
            reply = exchange.error(500, "internal error")
        body = exchange.encode(reply.payload)
        sock = environ.get("gunicorn.socket")
        if sock is not None and hasattr(signal, "setitimer"):
            # The reply is ready: from here the deadline is the socket's time-out,
            # so a client that does not read cannot keep the worker.
            left = signal.setitimer(signal.ITIMER_REAL, 0)[0]
            sock.settimeout(max(left, 0.001))
        headers = [("Content-Type", "application/json"), ("Content-Length", str(len(body)))]
        start_response("%d %s" % (reply.status, _reason(reply.status)), headers + reply.headers)
        return [b""] if method == "HEAD" else [body]

    def keep_copy(self, keep_going):
        """Make this process's copy of the samples current (``samples.keep_copy``)."""
        return samples.keep_copy(self.db_path, self.limits.sample_copy_bytes, keep_going)


def parse_failure(req, exc, deadline):
    """(status, text) of the reply to a request the parser or the deadline stopped."""
    if isinstance(exc, DeadlinePassed):
        if req is None:
            return 408, "request not received within %g s" % deadline
        return 503, "request not answered within %g s" % deadline
    if isinstance(exc, _http_errors.InvalidHTTPVersion):
        version = exc.version
        if isinstance(version, tuple):
            return 505, "HTTP/%d.%d is not supported; use HTTP/1.1" % version
        return 400, "bad request version %r" % (version,)
    if isinstance(exc, _http_errors.LimitRequestLine):
        return 414, "request target longer than %d characters" % exchange.MAX_REQUEST_TARGET
    if isinstance(exc, _http_errors.LimitRequestHeaders):
        return 431, "request headers too large"
    if isinstance(exc, _http_errors.InvalidHeader) and "content-length" in str(exc).lower():
        return 413, "a GET request takes no body"
    if isinstance(exc, _http_errors.ParseException):
        return 400, "bad request: %s" % str(exc)[:200]
    return 500, "internal error"


class Arrival:
    __slots__ = ("sock", "addr", "deadline", "data", "whole")

    def __init__(self, sock, addr, deadline):
        self.sock = sock
        self.addr = addr
        self.deadline = deadline
        self.data = b""
        self.whole = False


class Arrivals:
    """The connections of one worker whose request is still on its way.

    A sync worker that read a request as it came would be held by a client
    sending a byte every few seconds until its deadline, and a handful of
    those shut every worker; here a connection costs a socket and its bytes
    until its request head is whole (a GET has no body), and only then the
    worker.  A connection is taken from the listener only while the worker
    has nothing whole to answer, one at a time, and read at once: a client
    that sent its request is answered before the next is accepted, so the
    kernel still shares the clients out among the workers."""

    MOST = 1000  # connections on their way held by one worker; more wait in the backlog
    HEAD_BYTES = exchange.MAX_REQUEST_TARGET + 16384  # then the parser reads on (and refuses it)

    def __init__(self, deadline):
        self.deadline = deadline
        self.waiting = collections.OrderedDict()  # fileno -> Arrival, oldest first
        self.ready = collections.deque()  # type: collections.deque

    def room(self):
        return len(self.waiting) < self.MOST

    def socks(self):
        return [a.sock for a in self.waiting.values()]

    def add(self, sock, addr, grace=0.0):
        """Hold ``sock`` until its request head is whole, waiting up to
        ``grace`` seconds for it here first."""
        now = time.monotonic()
        arrival = Arrival(sock, addr, now + self.deadline)
        sock.setblocking(False)
        key = sock.fileno()
        self.waiting[key] = arrival
        self._read(arrival)
        # A client writes its request as soon as it is connected, so the
        # accept often comes a moment before the request: waiting that moment
        # here keeps the connection from being set aside while the worker
        # takes the next one from the listener and answers that first (a
        # request held aside waits behind it while other workers are idle).
        # A slow client costs the worker this wait once.
        end = now + grace
        while key in self.waiting:
            left = end - time.monotonic()
            if left <= 0 or not select.select([sock], [], [], left)[0]:
                break
            self._read(arrival)

    def read(self, socks):
        for sock in socks:
            arrival = self.waiting.get(sock.fileno()) if hasattr(sock, "fileno") else None
            if arrival is not None and arrival.sock is sock:
                self._read(arrival)

    def _read(self, arrival):
        try:
            chunk = arrival.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            chunk = b""  # the parser hears of the hang-up
        arrival.data += chunk
        if not chunk or b"\r\n\r\n" in arrival.data or len(arrival.data) > self.HEAD_BYTES:
            del self.waiting[arrival.sock.fileno()]
            arrival.sock.setblocking(True)
            self.ready.append(arrival)

    def take_whole(self):
        return self.ready.popleft() if self.ready else None

    def next_deadline(self):
        if not self.waiting:
            return float("inf")
        return next(iter(self.waiting.values())).deadline - time.monotonic()

    def late(self):
        now = time.monotonic()
        while self.waiting:
            key, arrival = next(iter(self.waiting.items()))
            if arrival.deadline > now:
                return
            del self.waiting[key]
            arrival.sock.setblocking(True)
            yield arrival

    def close(self):
        for arrival in list(self.waiting.values()) + list(self.ready):
            arrival.sock.close()
        self.waiting.clear()
        self.ready.clear()


if AVAILABLE:
    # gunicorn caps a request line at 8190 bytes; the service takes request
    # targets of up to MAX_REQUEST_TARGET characters.
    _http_message.MAX_REQUEST_LINE = max(_http_message.MAX_REQUEST_LINE, exchange.MAX_REQUEST_TARGET + 64)

    class CleaningWorker(SyncWorker):
        """gunicorn's sync worker with one deadline per connection, JSON
        errors and a one-line log entry when a client hangs up.

        It makes its copy of the samples before it takes its first request,
        and makes it again when it finds the store changed while it waits
        for one: a request then finds the copy made, unless it came before
        the worker noticed the write (then it copies the tags it reads
        itself, as every request checks the store).  A worker of its own
        does this rather than the arbiter once before the fork, so that a
        worker started later (the arbiter replaces one that died) makes a
        copy of the store as it is then."""

        def init_signals(self):
            SyncWorker.init_signals(self)
            signal.signal(signal.SIGALRM, _deadline_passed)

        def load_wsgi(self):
            SyncWorker.load_wsgi(self)
            self.wsgi.keep_copy(self._keep_filling)

        def wait(self, timeout):
            ready = SyncWorker.wait(self, min(timeout, WATCH_INTERVAL))
            if not ready:
                self.wsgi.keep_copy(self._keep_filling)
            return ready

        def _keep_filling(self):
            # a fill of a large store takes long: the arbiter must hear from
            # us, and a waiting client goes first (it copies its own tags)
            self.notify()
            return self.alive and not select.select(self.sockets, [], [], 0)[0]

        def run_for_one(self, timeout):
            # gunicorn's loop for one listener, with the requests still on
            # their way held aside (see ``Arrivals``)
            listener = self.sockets[0]
            arrivals = Arrivals(self.wsgi.limits.deadline)
            try:
                while self.alive:
                    self.notify()
                    whole = arrivals.take_whole()
                    if whole is not None:
                        self.handle(listener, whole.sock, whole.addr, whole)
                        continue
                    if arrivals.room():
                        try:
                            client, addr = listener.accept()
                        except OSError as exc:
                            if exc.errno not in (errno.EAGAIN, errno.ECONNABORTED, errno.EWOULDBLOCK):
                                raise
                        else:
                            _gunicorn_util.close_on_exec(client)
                            arrivals.add(client, addr, FIRST_BYTES_WAIT)
                            continue
                    if not self.is_parent_alive():
                        return
                    for late in arrivals.late():
                        self.handle_error(None, late.sock, late.addr or ("", -1), DeadlinePassed())
                        _gunicorn_util.close_graceful(late.sock)
                    if not self._wait_for(arrivals, listener, timeout):
                        self.wsgi.keep_copy(self._keep_filling)
            finally:
                arrivals.close()

        def _wait_for(self, arrivals, listener, timeout):
            """Wait for a connection, a byte of a request on its way or the
            arbiter; False when nothing came (time to look at the store)."""
            wait = min(timeout, WATCH_INTERVAL, arrivals.next_deadline())
            watch = [listener] if arrivals.room() else []
            try:
                ready = select.select(watch + [self.PIPE[0]] + arrivals.socks(), [], [], max(wait, 0))[0]
            except OSError as exc:
                if exc.errno in (errno.EINTR, errno.EBADF):
                    return True
                raise
            if self.PIPE[0] in ready:
                os.read(self.PIPE[0], 1)
            arrivals.read(ready)
            return bool(ready)

        def handle(self, listener, client, addr, arrival=None):
            req = None
            addr = addr or ("", -1)
            left = self.wsgi.limits.deadline if arrival is None else arrival.deadline - time.monotonic()
            signal.setitimer(signal.ITIMER_REAL, max(left, 0.001))
            try:
                parser = _get_parser(self.cfg, client, addr)
                if arrival is not None and arrival.data:
                    parser.unreader.unread(arrival.data)
                req = next(parser)
                self.handle_request(listener, req, client, addr)
            except StopIteration:
                pass
            except _http_errors.NoMoreData:
                log.info("client %s:%s hung up before its request was complete", addr[0], addr[1])
            except socket.timeout:
                log.info("client %s:%s did not read its reply within the deadline; closed", addr[0], addr[1])
            except OSError as exc:
                if exc.errno in HANGUPS:
                    log.info("client %s:%s hung up (%s)", addr[0], addr[1], os.strerror(exc.errno))
                else:
                    log.exception("socket error on a connection from %s:%s", addr[0], addr[1])
            except (SystemExit, KeyboardInterrupt):
                raise
            except BaseException as exc:
                self.handle_error(req, client, addr, exc)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
                _gunicorn_util.close_graceful(client)

        def handle_error(self, req, client, addr, exc):
            status, text = parse_failure(req, exc, self.wsgi.limits.deadline)
            if status == 500:
                log.error("cleaning request failed", exc_info=(type(exc), exc, exc.__traceback__))
            else:
                log.info("%s:%s answered %d: %s", addr[0], addr[1], status, text)
            try:
                client.settimeout(1.0)
                client.sendall(reply_bytes(status, {"error": text}))
            except OSError:
                log.info("client %s:%s hung up before its error reply", addr[0], addr[1])

    class CleaningApplication(BaseApplication):
        def __init__(self, fd, db_path, limits, workers, log_level):
            self.fd = fd
            self.db_path = db_path
            self.limits = limits
            self.workers = workers
            self.log_level = log_level
            BaseApplication.__init__(self)

        def load_config(self):
            settings = {
                "bind": ["fd://%d" % self.fd],
                "workers": self.workers,
                "worker_class": "quillfern_deploy.service.production.CleaningWorker",
                "backlog": BACKLOG,
                # the arbiter's last resort for a worker stuck past its deadline
                "timeout": int(self.limits.deadline) + 10,
                "graceful_timeout": 2,
                "limit_request_line": exchange.MAX_REQUEST_TARGET + 64,
                "preload_app": True,
                # the service logs its own lines; gunicorn's only from warnings on
                "loglevel": "debug" if self.log_level == "debug" else "warning",
                "accesslog": None,
                "control_socket_disable": True,
            }
            for key, value in settings.items():
                self.cfg.set(key, value)

        def load(self):
            return CleaningApp(self.db_path, self.limits)


def listening_socket(address):
    """A TCP socket bound to ``address`` and listening with the service's backlog."""
    family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address)
        sock.listen(BACKLOG)
    except OSError:
        sock.close()
        raise
    return sock


class ProductionServer:
    """The listening socket of the service and the gunicorn arbiter serving it
    in a child process (``start_child``, or ``serve_forever`` to wait for it)."""

    def __init__(self, db_path, address, limits, workers=None, log_level="warning"):
        self.db_path = db_path
        self.limits = limits
        self.workers = workers or default_workers()
        self.log_level = log_level
        self.socket = listening_socket(address)
        self.server_address = self.socket.getsockname()
        self.child = None

    def serve_forever(self, poll_interval=None):
        """Serve until the arbiter ends or this process is interrupted.

        The arbiter runs in a child process even here: its workers are forked
        from it, and a fork of this process would unwind through the caller's
        frames when a worker exits."""
        child = self.start_child()
        try:
            child.wait()
        finally:
            self.stop_child()

    def start_child(self, log_file=None):
        """Start the arbiter in a child process on this socket."""
        fd = self.socket.fileno()
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(
            [PACKAGE_PARENT] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
        )
        cmd = [
            sys.executable,
            "-m",
            "quillfern_deploy.service.production",
            "--fd",
            str(fd),
            "--store",
            self.db_path,
            "--workers",
            str(self.workers),
            "--log-level",
            self.log_level,
            "--watch-stdin",
        ] + self.limits.arguments()
        self.child = subprocess.Popen(
            cmd,
            pass_fds=(fd,),
            stdin=subprocess.PIPE,
            env=env,
            stdout=log_file,
            stderr=log_file,
            start_new_session=True,
        )
        return self.child

    def stop_child(self):
        child, self.child = self.child, None
        if child is None:
            return
        if child.poll() is None:
            child.send_signal(signal.SIGTERM)
        try:
            child.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
        if child.stdin:
            child.stdin.close()

    def server_close(self):
        self.stop_child()
        self.socket.close()


def _watch_stdin():
    """Stop the arbiter when the parent's end of stdin closes (the parent is gone)."""

    def watch():
        # os.read on the descriptor: no lock of sys.stdin is held across the
        # workers' fork
        try:
            while os.read(0, 65536):
                pass
        except OSError:
            pass
        os.kill(os.getpid(), signal.SIGTERM)

    thread = threading.Thread(target=watch, name="parent-watch")
    thread.daemon = True
    thread.start()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m quillfern_deploy.service.production")
    parser.add_argument("--fd", type=int, required=True, help="inherited listening socket")
    parser.add_argument("--store", required=True)
    parser.add_argument("--workers", type=int, default=default_workers())
    parser.add_argument("--log-level", default="warning")
    parser.add_argument("--watch-stdin", action="store_true")
    parser.add_argument("--max-reply-cells", type=int)
    parser.add_argument("--max-reply-bytes", type=int)
    parser.add_argument("--deadline", type=float)
    parser.add_argument("--max-connections", type=int)
    parser.add_argument("--sample-copy-bytes", type=int)
    parser.add_argument("--secret-file")
    args = parser.parse_args(argv)
    if not AVAILABLE:
        sys.exit("gunicorn is not installed (it needs Python 3.10 or newer)")
    logging.basicConfig(
        level=getattr(logging, args.log_level.upper(), logging.WARNING), format="%(asctime)s %(levelname)s %(message)s"
    )
    limits = exchange.Limits(
        args.max_reply_cells,
        args.max_reply_bytes,
        args.deadline,
        args.max_connections,
        args.sample_copy_bytes,
        secret_file=args.secret_file,
    )
    if args.watch_stdin:
        _watch_stdin()
    CleaningApplication(args.fd, args.store, limits, args.workers, args.log_level).run()


if __name__ == "__main__":
    main()
