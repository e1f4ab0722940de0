"""The data-cleaning HTTP service.

``GET /qorwebapi/qortime/GetCleaningData?ItemsInfo=..&SamplingTimePeriods=..
&Constraint=..&SamplingPeriod=..&DCount=..`` answers with
``application/json``::

    {"ClearData": [[...values of item 0...], [...item 1...], ...],
     "TimeData": ["2020-08-30 19:03:10", ...],
     "BeforeCleanSamNum": 2133, "AfterCleanSamNum": 1988,
     "HeldTags": {"AI101": {"spacing_s": 360.0, "source": "detected"}},
     "EmptySamNum": 0,
     "RemovedByTag": {"TI100": {"missing": 0, "max_hold": 0, "dead_zone": 120,
                                "spike": 3, "any": 123}, ...},
     "RemovedSamNum": {"missing": 0, "dead_zone": 120, "constraint": 25}}

The cleaning rules and the query syntax are described in ``cleaning.rules``
and ``cleaning.constraint``; the module reads the first four keys only.
The store's tag descriptions give the hold flags; per-tag settings come
from the file ``QUILLFERN_CLEAN_TAG_SETTINGS`` names.  Query values are percent-decoded (``+`` is a blank, so a
literal plus sign must be sent as ``%2B``).  ``HEAD`` answers like ``GET``
without the body.

Errors are JSON objects ``{"error": "..."}`` naming the fault, never a
stack trace, always after a real status line: 400 for a malformed query or
request line, 404 for an unknown tag or path, 405 for a method other than
GET and HEAD, 408 for a request not received before the deadline, 413 for
a request with a body or a reply over the size limit (``exchange.Limits``),
414 for an over-long request target, 503 when the sample database is
missing, locked by a writer or damaged, 505 for an HTTP version other than
1.x, 500 for a per-tag settings file spoilt since the start (named) and for
anything unexpected (logged on the server side).

Two servers run it, with the same answers (``exchange.respond``):

* ``production.ProductionServer``: gunicorn's pre-forked worker processes,
  requests in parallel on the machine's cores (Python 3.10 and newer);
* ``CleaningServer`` here: threads of one process, at most
  ``Limits.max_connections`` connections open at once (the others wait in
  the listen backlog), each with a deadline for receiving its request.

``make_server`` and ``RunningService`` take the first where gunicorn is
installed, else the second.  Both bind to 127.0.0.1 unless told otherwise
and open a read-only SQLite connection per request.
"""

import logging
import select
import socket
import sys
import threading
import time

if sys.version_info >= (3, 7):
    from http.server import ThreadingHTTPServer as _ThreadingHTTPServer
else:
    import socketserver
    from http.server import HTTPServer

    class _ThreadingHTTPServer(socketserver.ThreadingMixIn, HTTPServer):
        daemon_threads = True


from http.server import BaseHTTPRequestHandler

from quillfern_deploy.cleaning import samples
from quillfern_deploy.service import exchange, production
from quillfern_deploy.service.exchange import ENDPOINT, MAX_REQUEST_TARGET, Limits  # noqa: F401

DEFAULT_HOST = "127.0.0.1"
DEFAULT_WORKERS = 4  # processes of a RunningService unless told otherwise

log = logging.getLogger("quillfern_deploy.service")


def clean_ip_of(server_address):
    """``host:port``, the form of the module's ``_CLEAN_IP`` setting."""
    host, port = server_address[:2]
    if ":" in host:
        host = "[%s]" % host
    return "%s:%d" % (host, port)


class DeadlinePassed(Exception):
    """The client did not send its whole request before the deadline."""


class _DeadlineReader:
    """The request's input, read straight from the socket: every read waits
    at most until the connection's deadline, however slowly bytes trickle in."""

    def __init__(self, sock, deadline):
        self.sock = sock
        self.deadline = deadline
        self.buffer = b""
        self.closed = False

    def readline(self, limit=-1):
        while True:
            end = self.buffer.find(b"\n") + 1
            if end == 0 and 0 <= limit <= len(self.buffer):
                end = limit
            if end:
                break
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise DeadlinePassed()
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise DeadlinePassed() from None
            if not chunk:
                if self.buffer:
                    raise ConnectionAbortedError("hung up before its request was complete")
                return b""
            self.buffer += chunk
        if 0 <= limit < end:
            end = limit
        line, self.buffer = self.buffer[:end], self.buffer[end:]
        return line

    def close(self):
        self.closed = True


class CleaningServer(_ThreadingHTTPServer):
    """Threading HTTP server that knows its sample database and its limits."""

    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = production.BACKLOG

    def __init__(self, address, db_path, limits=None):
        self.db_path = db_path
        self.limits = limits or Limits()
        samples.share_store(db_path)  # a first request after a rename knows the file it replaced
        self._slots = threading.BoundedSemaphore(self.limits.max_connections)
        self._count_lock = threading.Lock()
        self.open_connections = 0
        self.peak_connections = 0
        self._stopping = False
        _ThreadingHTTPServer.__init__(self, address, CleaningHandler)

    @property
    def clean_ip(self):
        return clean_ip_of(self.server_address)

    # The copy of the samples is made before the first request is taken and
    # again when the store changed, between requests (``service_actions``
    # runs in the accepting thread each poll interval); a client that
    # connects meanwhile goes first and copies the tags it reads itself.

    def serve_forever(self, poll_interval=0.5):
        self._stopping = False
        self._keep_copy()
        _ThreadingHTTPServer.serve_forever(self, poll_interval)

    def service_actions(self):
        _ThreadingHTTPServer.service_actions(self)
        self._keep_copy()

    def shutdown(self):
        self._stopping = True
        _ThreadingHTTPServer.shutdown(self)

    def _keep_copy(self):
        samples.keep_copy(self.db_path, self.limits.sample_copy_bytes, self._keep_filling)

    def _keep_filling(self):
        return not self._stopping and not select.select([self.socket], [], [], 0)[0]

    def process_request(self, request, client_address):
        # At the cap the accepting loop waits here; further clients wait in
        # the listen backlog and cost nothing until a connection ends.
        self._slots.acquire()
        with self._count_lock:
            self.open_connections += 1
            self.peak_connections = max(self.peak_connections, self.open_connections)
        try:
            _ThreadingHTTPServer.process_request(self, request, client_address)
        except BaseException:
            self._release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            _ThreadingHTTPServer.process_request_thread(self, request, client_address)
        finally:
            self._release()

    def _release(self):
        with self._count_lock:
            self.open_connections -= 1
        self._slots.release()


class CleaningHandler(BaseHTTPRequestHandler):
    server_version = "quillfern-clean/1"

    def version_string(self):
        return self.server_version  # no interpreter version in the Server header

    def setup(self):
        BaseHTTPRequestHandler.setup(self)
        self.deadline = time.monotonic() + self.server.limits.deadline
        self.rfile = _DeadlineReader(self.connection, self.deadline)
        self.replied = False

    def handle(self):
        try:
            BaseHTTPRequestHandler.handle(self)
        except DeadlinePassed:
            if not self.replied:
                self.request_version = "HTTP/1.0"
                self._send_json(408, {"error": "request not received within %g s" % self.server.limits.deadline})
        except (ConnectionError, socket.timeout) as exc:
            log.info("client %s hung up (%s)", self.address_string(), exc)

    # -- replies -----------------------------------------------------------

    def _send_json(self, status, payload, extra_headers=()):
        body = exchange.encode(payload)
        self.close_connection = True
        # the reply goes out by the deadline, or within a second when the work took longer
        self.connection.settimeout(max(self.deadline - time.monotonic(), 1.0))
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra_headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.replied = True

    def send_error(self, code, message=None, explain=None):
        """Errors raised by the request parser, as JSON instead of an HTML page."""
        short = self.responses.get(code, ("error",))[0]
        if not (self.request_version or "").startswith("HTTP/1."):
            self.request_version = "HTTP/1.0"  # a status line, whatever the client sent
        self._send_json(code, {"error": message or short})

    def parse_request(self):
        if not BaseHTTPRequestHandler.parse_request(self):
            return False
        if self.request_version == "HTTP/0.9":
            self.send_error(400, "bad request line: no HTTP version")
            return False
        if any(ord(c) < 33 or ord(c) == 127 for c in self.path):
            self.send_error(400, "bad request line: a control character in the request target")
            return False
        return True

    def log_message(self, format, *args):
        log.info("%s %s", self.address_string(), format % args)

    # -- methods -----------------------------------------------------------

    def do_GET(self):
        try:
            reply = exchange.answer(
                self.server.db_path, self.command, self.path, self._has_body(), self.server.limits, self.headers.get
            )
        except Exception:
            log.exception("cleaning request failed: %s", self.path[:200])
            reply = exchange.error(500, "internal error")
        try:
            self._send_json(reply.status, reply.payload, reply.headers)
        except (ConnectionError, socket.timeout) as exc:
            log.info("client %s hung up before its reply was sent (%s)", self.address_string(), type(exc).__name__)

    do_HEAD = do_GET

    def __getattr__(self, name):
        # every other method gets exchange.respond's 405
        if name.startswith("do_"):
            return self.do_GET
        raise AttributeError(name)

    def _has_body(self):
        length = self.headers.get("Content-Length")
        return length not in (None, "", "0") or bool(self.headers.get("Transfer-Encoding"))


def make_server(db_path, host=DEFAULT_HOST, port=0, limits=None, workers=None):
    """Bind the service; port 0 picks a free port.

    Returns a ``production.ProductionServer`` (``workers`` processes, default
    one per core) where gunicorn is installed, else a ``CleaningServer``.
    Either has ``server_address``, ``clean_ip``, ``serve_forever`` and
    ``server_close``.
    """
    limits = limits or Limits()
    if production.AVAILABLE:
        server = production.ProductionServer(db_path, (host, port), limits, workers)
        server.clean_ip = clean_ip_of(server.server_address)
        return server
    return CleaningServer((host, port), db_path, limits)


class RunningService:
    """The cleaning service running in the background; use as a context manager.

    With gunicorn it is a child process (``workers`` processes, default
    ``DEFAULT_WORKERS``) on a socket bound here, so the port is known at once
    and requests sent before the workers are up wait in the backlog;
    ``log_path`` collects its log.  Without gunicorn it is a
    ``CleaningServer`` in a thread of this process.
    """

    def __init__(
        self,
        db_path,
        host=DEFAULT_HOST,
        port=0,
        workers=DEFAULT_WORKERS,
        limits=None,
        log_path=None,
        log_level="warning",
    ):
        self.limits = limits or Limits()
        self.log_path = log_path
        self.log_level = log_level
        self._log_file = None
        self._log_handler = None
        self.thread = None
        if production.AVAILABLE:
            self.server = production.ProductionServer(db_path, (host, port), self.limits, workers, log_level)
        else:
            self.server = CleaningServer((host, port), db_path, self.limits)
            self.thread = threading.Thread(
                target=self.server.serve_forever, kwargs={"poll_interval": 0.2}, name="cleaning-service"
            )
            self.thread.daemon = True

    @property
    def clean_ip(self):
        return clean_ip_of(self.server.server_address)

    @property
    def server_address(self):
        return self.server.server_address

    @property
    def base_url(self):
        return "http://%s%s" % (self.clean_ip, ENDPOINT)

    def start(self):
        if self.thread is not None:
            if self.log_path:
                self._log_handler = logging.FileHandler(self.log_path)
                self._log_handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(message)s"))
                self._log_level = log.level
                log.addHandler(self._log_handler)
                log.setLevel(getattr(logging, self.log_level.upper(), logging.WARNING))
            self.thread.start()
        else:
            if self.log_path:
                self._log_file = open(self.log_path, "ab")
            self.server.start_child(self._log_file)
        return self

    def stop(self):
        if self.thread is not None:
            self.server.shutdown()
            self.server.server_close()
            self.thread.join()
            if self._log_handler is not None:
                log.removeHandler(self._log_handler)
                log.setLevel(self._log_level)
                self._log_handler.close()
        else:
            self.server.server_close()
            if self._log_file:
                self._log_file.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
