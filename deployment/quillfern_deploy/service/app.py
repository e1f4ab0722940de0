"""The data-cleaning HTTP service.

``GET /qorwebapi/qortime/GetCleaningData?ItemsInfo=..&SamplingTimePeriods=..
&Constraint=..&SamplingPeriod=..&DCount=..`` answers with
``application/json``::

    {"ClearData": [[...values of item 0...], [...item 1...], ...],
     "TimeData": ["2020-08-30 19:03:10", ...],
     "BeforeCleanSamNum": 2133, "AfterCleanSamNum": 1988,
     "RemovedSamNum": {"missing": 0, "dead_zone": 120, "constraint": 25}}

The cleaning rules and the query syntax are described in ``cleaning`` and
``constraint``.  Query values are percent-decoded (``+`` is a blank, so a
literal plus sign must be sent as ``%2B``).

Errors are JSON objects ``{"error": "..."}`` naming the fault, never a
stack trace: 400 for a malformed query, 404 for an unknown tag or path,
405 for a method other than GET, 413 for a request with a body, 414 for an
over-long request line, 503 when the sample database is missing, 500 for
anything unexpected (logged on the server side).

The server binds to 127.0.0.1 unless told otherwise and handles each
request in its own thread, with its own read-only SQLite connection.
"""

import json
import logging
import threading

try:
    from http.server import ThreadingHTTPServer as _ThreadingHTTPServer
except ImportError:  # Python 3.6
    import socketserver
    from http.server import HTTPServer

    class _ThreadingHTTPServer(socketserver.ThreadingMixIn, HTTPServer):
        daemon_threads = True

from http.server import BaseHTTPRequestHandler
from urllib.parse import urlsplit

from quillfern_deploy.service import cleaning, samples

ENDPOINT = "/qorwebapi/qortime/GetCleaningData"
DEFAULT_HOST = "127.0.0.1"
MAX_REQUEST_TARGET = 32768

log = logging.getLogger("quillfern_deploy.service")


class CleaningServer(_ThreadingHTTPServer):
    """Threading HTTP server that knows its sample database."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, db_path):
        self.db_path = db_path
        _ThreadingHTTPServer.__init__(self, address, CleaningHandler)

    @property
    def clean_ip(self):
        """``host:port`` for ``config._CLEAN_IP``."""
        host, port = self.server_address[:2]
        if ":" in host:
            host = "[%s]" % host
        return "%s:%d" % (host, port)


class CleaningHandler(BaseHTTPRequestHandler):
    server_version = "quillfern-clean/1"
    timeout = 60            # seconds a client may take to send its request

    def version_string(self):
        return self.server_version       # no interpreter version in the Server header

    # -- replies -----------------------------------------------------------

    def _send_json(self, status, payload, extra_headers=()):
        body = json.dumps(payload, allow_nan=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra_headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_error(self, code, message=None, explain=None):
        """Errors raised by the request parser, as JSON instead of an HTML page."""
        try:
            short = self.responses.get(code, ("error",))[0]
        except AttributeError:
            short = "error"
        self.close_connection = True
        self._send_json(code, {"error": message or short})

    def log_message(self, format, *args):
        log.info("%s %s", self.address_string(), format % args)

    # -- methods -----------------------------------------------------------

    def do_GET(self):
        try:
            self._get()
        except Exception:
            log.exception("cleaning request failed: %s", self.path[:200])
            try:
                self._send_json(500, {"error": "internal error"})
            except Exception:
                pass

    def _refuse_method(self):
        self._send_json(405, {"error": "method %s is not allowed; use GET" % self.command},
                        [("Allow", "GET")])

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _refuse_method

    def _get(self):
        if len(self.path) > MAX_REQUEST_TARGET:
            self._send_json(414, {"error": "request target longer than %d characters" % MAX_REQUEST_TARGET})
            return
        length = self.headers.get("Content-Length")
        if length not in (None, "", "0") or self.headers.get("Transfer-Encoding"):
            self.close_connection = True
            self._send_json(413, {"error": "a GET request takes no body"})
            return
        parts = urlsplit(self.path)
        if parts.path != ENDPOINT:
            self._send_json(404, {"error": "no such endpoint: use %s" % ENDPOINT})
            return
        try:
            request = cleaning.parse_request(parts.query)
        except cleaning.QueryError as exc:
            self._send_json(400, {"error": str(exc)})
            return
        try:
            conn = samples.open_readonly(self.server.db_path)
        except samples.SampleStoreMissing:
            log.error("sample database %s is not available", self.server.db_path)
            self._send_json(503, {"error": "sample database is not available"})
            return
        try:
            tags = cleaning.request_tags(request)
            unknown = [t for t in tags if t not in samples.known_tags(conn, tags)]
            if unknown:
                self._send_json(404, {"error": "unknown tag: %s" % ", ".join(unknown)})
                return

            def read_series(tag, start, end):
                return samples.read_series(conn, tag, start, end)

            reply = cleaning.clean(request, read_series)
        finally:
            conn.close()
        self._send_json(200, reply)


def make_server(db_path, host=DEFAULT_HOST, port=0):
    """Bind a ``CleaningServer``; port 0 picks a free port."""
    return CleaningServer((host, port), db_path)


class RunningService(object):
    """A cleaning server serving in a background thread; use as a context manager."""

    def __init__(self, db_path, host=DEFAULT_HOST, port=0):
        self.server = make_server(db_path, host, port)
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.2}, name="cleaning-service")
        self.thread.daemon = True

    @property
    def clean_ip(self):
        return self.server.clean_ip

    @property
    def base_url(self):
        return "http://%s%s" % (self.clean_ip, ENDPOINT)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
