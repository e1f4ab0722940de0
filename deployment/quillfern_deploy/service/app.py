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
stack trace, always after a real status line: 400 for a malformed query,
request line or ``Content-Length``, 404 for an unknown tag or path, 405 for a method other than
GET and HEAD, 408 for a request not received before the deadline, 413 for
a request with a body or a reply over the size limit (``exchange.Limits``),
414 for an over-long request target, 431 for over-long headers, 503 when the sample database is
missing, locked by a writer or damaged, 505 for an HTTP version other than
1.x, 500 for a per-tag settings file spoilt since the start (named) and for
anything unexpected (logged on the server side).

One server runs it on every interpreter (``production``): an event-loop
front that reads each request head whole, with a deadline, and hands it to
worker processes forked from it (``make_server``, ``serve``,
``RunningService``) or to threads of its own process (``CleaningServer``
with ``workers=0``, a server embedded in a program).  It binds to
127.0.0.1 unless told otherwise; each worker process (each thread of the
threaded server) keeps one read-only connection to the store for all its
requests (``samples.KeptStore``).  Lines end in CRLF or a bare LF, both taken.
"""

import logging
import threading
import typing

from quillfern_deploy.cleaning import samples
from quillfern_deploy.service import production
from quillfern_deploy.service.exchange import ENDPOINT, MAX_REQUEST_TARGET, Limits  # noqa: F401

DEFAULT_HOST = "127.0.0.1"
DEFAULT_WORKERS = 4  # processes of a RunningService unless told otherwise

log = logging.getLogger("quillfern_deploy.service")


def clean_ip_of(server_address: typing.Tuple) -> str:
    """``host:port``, the form of the module's ``_CLEAN_IP`` setting."""
    host, port = server_address[:2]
    if ":" in host:
        host = "[%s]" % host
    return "%s:%d" % (host, port)


class CleaningServer:
    """The service on a socket bound at once (port 0 picks a free one).

    ``serve_forever`` serves until ``shutdown`` (from another thread) or,
    run in the main thread, SIGTERM or SIGINT; then it stops accepting,
    lets the running requests finish and stops its workers.  ``workers``
    processes are forked from this one; with 0 the requests are answered
    in threads of this process.
    """

    def __init__(
        self,
        address: typing.Tuple[str, int],
        db_path: str,
        limits: typing.Optional[Limits] = None,
        workers: int = 0,
    ) -> None:
        self.db_path = db_path
        self.limits = limits or Limits()
        self.workers = workers
        # noted before anything can replace the store (see samples.share_store)
        samples.share_store(db_path)
        self.socket = production.listening_socket(address)
        self.server_address = self.socket.getsockname()
        self.front = None  # type: typing.Optional[production.Front]
        self._lock = threading.Lock()
        self._shut = False

    @property
    def clean_ip(self) -> str:
        return clean_ip_of(self.server_address)

    @property
    def peak_connections(self) -> int:
        return self.front.peak_connections if self.front else 0

    def serve_forever(self, poll_interval: typing.Optional[float] = None) -> None:
        """Serve until stopped (``poll_interval`` is not used: nothing polls)."""
        main = threading.current_thread() is threading.main_thread()
        production._room_for(self.limits.max_connections)
        pool = production.make_pool(self.db_path, self.limits, self.workers)
        with self._lock:
            if self._shut:
                return
            self.front = production.Front(self.socket, self.db_path, self.limits, pool)
        self.front.run(signals=main)

    def shutdown(self) -> None:
        """Stop ``serve_forever`` running in another thread (it returns when stopped)."""
        with self._lock:
            self._shut = True
            front = self.front
        if front is not None:
            front.stop_threadsafe()

    def server_close(self) -> None:
        self.socket.close()


def make_server(
    db_path: str,
    host: str = DEFAULT_HOST,
    port: int = 0,
    limits: typing.Optional[Limits] = None,
    workers: typing.Optional[int] = None,
) -> CleaningServer:
    """Bind the service for ``serve_forever`` in this process; port 0 picks a
    free port.  ``workers`` processes, by default one per core this
    process may run on."""
    return CleaningServer((host, port), db_path, limits, workers or production.default_workers())


class RunningService:
    """The cleaning service in a child process; use as a context manager.

    The socket is bound here, so the port is known at once and requests
    sent before the workers are up wait in the backlog; ``workers``
    processes (default ``DEFAULT_WORKERS``); ``log_path`` collects the
    child's log.  The store and the limits reach the child through its
    environment.
    """

    def __init__(
        self,
        db_path: str,
        host: str = DEFAULT_HOST,
        port: int = 0,
        workers: int = DEFAULT_WORKERS,
        limits: typing.Optional[Limits] = None,
        log_path: typing.Optional[str] = None,
        log_level: str = "warning",
    ) -> None:
        self.limits = limits or Limits()
        self.log_path = log_path
        self.log_level = log_level
        self._log_file = None  # type: typing.Optional[typing.BinaryIO]
        self.server = production.ServiceProcess(db_path, (host, port), self.limits, workers, log_level)

    @property
    def clean_ip(self) -> str:
        return clean_ip_of(self.server.server_address)

    @property
    def server_address(self) -> typing.Tuple:
        return self.server.server_address

    @property
    def base_url(self) -> str:
        return "http://%s%s" % (self.clean_ip, ENDPOINT)

    def start(self) -> "RunningService":
        if self.log_path:
            self._log_file = open(self.log_path, "ab")
        self.server.start_child(self._log_file)
        return self

    def stop(self) -> None:
        self.server.server_close()
        if self._log_file:
            self._log_file.close()
            self._log_file = None

    def __enter__(self) -> "RunningService":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()
