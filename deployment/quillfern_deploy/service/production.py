"""The cleaning service's server: an event-loop front and the pool that does the work.

The front (``Front``, ``asyncio`` of the standard library, the same on every
interpreter) accepts the connections, reads each request head whole within
the connection's deadline and only then hands it on; a client sending half
a request and waiting costs a socket and its bytes, never a worker.  It
answers what never reached the work (408, 414, 431, a malformed head)
itself.

The work, a cleaning request (reading some ten thousand rows a tag,
resampling, the JSON body), is CPU work in Python: threads of one process
would take turns on the interpreter lock.  ``ProcessPool`` forks worker
processes from the front, each taking one request at a time over a socket
pair together with the client's connection (``SCM_RIGHTS``), writing the
reply to the client itself (it never crosses the front) and telling the
front its status; a worker that dies is forked anew, one past its deadline
is stopped.  ``ThreadPool`` answers in threads of the front's own process (a
server embedded in a program, whose copy of the samples is that
program's).  Each worker keeps one connection to the store for all its
requests (``samples.KeptStore``) and makes its copy of the samples
(``samples.SampleCopy``) before it takes a request and again when, waiting
for one, it finds the store changed.

On SIGTERM or SIGINT (``serve``, or the child of ``RunningService``) the
front stops accepting, closes the connections whose request has not come,
lets the running ones finish (at most ``STOP_TIMEOUT``), stops its workers
and waits for them: when it returns, the port is free and no process of it
is left.

    python -m quillfern_deploy.service.production --fd N [--workers W] [--log-level L] [--watch-stdin]

serves the store named by ``QUILLFERN_SERVICE_STORE`` (in the environment,
never on a command line: it may be a URL with a password) on an inherited
listening socket; the limits come from the environment (``exchange.Limits``),
the secret by the name of its file (``QUILLFERN_SECRET_FILE``).  This is
what ``RunningService`` starts in a child process.
"""

import argparse
import array
import asyncio
import concurrent.futures
import errno
import logging
import os
import pickle
import select
import signal
import socket
import struct
import subprocess
import sys
import time
import typing

from quillfern_deploy.cleaning import samples
from quillfern_deploy.service import exchange

try:
    import resource
except ImportError:  # not on Windows
    resource = None  # type: ignore

BACKLOG = 1024
STOP_TIMEOUT = 10.0  # the running requests' time to finish at a stop
# how often an idle worker looks whether the store changed (a stat and a pragma)
WATCH_INTERVAL = 0.25
# a worker past its deadline by this much is killed (it got the timer signal)
WORKER_GRACE = 2.0
# how long a reply's connection reads what its client still sends before
# the close: a close with unread input would reset the reply
LINGER = 1.0
LINGER_BYTES = 1 << 20
STORE_VARIABLE = "QUILLFERN_SERVICE_STORE"
_FRAME = struct.Struct("!Q")

log = logging.getLogger("quillfern_deploy.service")

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def default_workers() -> int:
    """One worker per core this process may run on (``taskset``, cgroups' cpusets)."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except AttributeError:  # no affinity on this system
        return os.cpu_count() or 1


def listening_socket(address: typing.Tuple[str, int]) -> socket.socket:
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


def _room_for(connections: int) -> None:
    """Raise this process's open-file limit to hold ``connections`` sockets, as far as allowed."""
    if resource is None:
        return
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = connections + 256
    if soft != resource.RLIM_INFINITY and soft < wanted:
        new = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))
        except (OSError, ValueError):
            pass


def _open_files_room() -> int:
    if resource is None:
        return 1 << 30
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    return 1 << 30 if soft == resource.RLIM_INFINITY else soft


class DeadlinePassed(BaseException):
    """Raised by the timer signal in a worker when its request passes the deadline.

    A BaseException, so that no ``except Exception`` of the request's own
    code takes it for a fault of the request."""


def _deadline_passed(signum, frame):
    raise DeadlinePassed()


def _late(limits: exchange.Limits) -> bytes:
    return exchange.reply_bytes(exchange.error(503, "request not answered within %g s" % limits.deadline))


# -- the workers ------------------------------------------------------------------------


def _recv_exactly(sock: socket.socket, size: int) -> typing.Optional[bytes]:
    chunks = []
    while size:
        chunk = sock.recv(min(size, 1 << 20))
        if not chunk:
            return None
        chunks.append(chunk)
        size -= len(chunk)
    return b"".join(chunks)


def _receive_job(channel: socket.socket) -> typing.Optional[typing.Tuple[bytes, int]]:
    """(message, the client's descriptor) of the next job, None when the front is done."""
    fds = array.array("i")
    data, ancillary, _, _ = channel.recvmsg(65536, socket.CMSG_SPACE(fds.itemsize))
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(payload[: len(payload) - len(payload) % fds.itemsize])
    if len(data) < _FRAME.size or not fds:
        for fd in fds:
            os.close(fd)
        return None
    size = _FRAME.unpack(data[: _FRAME.size])[0]
    rest = _recv_exactly(channel, size - (len(data) - _FRAME.size))
    if rest is None:
        os.close(fds[0])
        return None
    return data[_FRAME.size :] + rest, fds[0]


def _write_reply(client: socket.socket, data: bytes, left: float, linger: bool) -> None:
    """Send ``data`` to the client within ``left`` seconds (at least one) and close."""
    try:
        client.settimeout(max(left, 1.0))
        client.sendall(data)
        client.shutdown(socket.SHUT_WR)
        if linger:
            # what the client may still send (a body, say) is read away, so
            # that the close does not reset the connection before it read the reply
            client.settimeout(LINGER)
            most = LINGER_BYTES
            while most > 0:
                chunk = client.recv(65536)
                if not chunk:
                    break
                most -= len(chunk)
    except socket.timeout:
        if not linger:
            log.info("a client did not read its reply within the deadline; closed")
    except OSError as exc:
        log.info("a client hung up before its reply was sent (%s)", type(exc).__name__)
    finally:
        client.close()


def worker_main(channel: socket.socket, db_path: str, limits: exchange.Limits) -> None:
    """A worker process: take the requests that come over ``channel`` one at
    a time, each with its client's connection, write the reply to the client
    and tell the front its status; until the front closes the channel,
    keeping the copy of the samples current in between."""
    signal.signal(signal.SIGALRM, _deadline_passed)

    def keep_filling():
        # a fill of a large store takes long: a waiting request goes first
        # (it copies its own tags)
        return not select.select([channel], [], [], 0)[0]

    # one connection to the store for this worker's whole life (see samples.KeptStore)
    kept = samples.KeptStore(db_path)
    try:
        _take_jobs(channel, db_path, limits, kept, keep_filling)
    finally:
        kept.close()


def _take_jobs(channel, db_path, limits, kept, keep_filling):
    samples.keep_copy(db_path, limits.sample_copy_bytes, keep_filling, kept)
    while True:
        if not select.select([channel], [], [], WATCH_INTERVAL)[0]:
            samples.keep_copy(db_path, limits.sample_copy_bytes, keep_filling, kept)
            continue
        job = _receive_job(channel)
        if job is None:
            return  # the front is done with us
        message, fd = job
        request, left, family = pickle.loads(message)
        started = time.monotonic()
        client = socket.socket(family, socket.SOCK_STREAM, 0, fd)
        signal.setitimer(signal.ITIMER_REAL, max(left, 0.001))
        try:
            data = exchange.answer(db_path, request, limits, kept)
            signal.setitimer(signal.ITIMER_REAL, 0)
        except DeadlinePassed:
            data = _late(limits)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
        _write_reply(client, data, left - (time.monotonic() - started), request.has_body)
        channel.sendall(data[9:12])  # the status, for the front's log


class Job:
    __slots__ = ("request", "deadline", "future", "client", "taken", "abandoned")

    def __init__(self, request, deadline, future, client):
        self.request = request
        self.client = client
        self.deadline = deadline  # the loop's clock
        self.future = future
        self.taken = False
        self.abandoned = False


class Worker:
    __slots__ = ("pid", "sock", "reader", "writer", "first_byte")

    def __init__(self, pid, sock, reader, writer):
        self.pid = pid
        self.sock = sock
        self.reader = reader
        self.writer = writer
        # the pending read of the next reply's first byte: done while the
        # worker is idle means it died
        self.first_byte = asyncio.ensure_future(reader.read(1))


class ProcessPool:
    """``workers`` processes forked from the front, each answering one request at a time."""

    def __init__(self, db_path: str, limits: exchange.Limits, workers: int) -> None:
        self.db_path = db_path
        self.limits = limits
        self.workers = workers
        self.front = None  # type: typing.Optional[Front]
        self.live = {}  # type: typing.Dict[int, Worker]
        self.slots = []  # type: typing.List[asyncio.Future]

    async def start(self, front: "Front") -> None:
        self.front = front
        self.jobs = asyncio.Queue()  # type: asyncio.Queue
        for _ in range(self.workers):
            self.slots.append(asyncio.ensure_future(self._slot(await self._fork())))

    # the worker writes the reply to the client itself: the front only
    # passes the connection on
    passes_connections = True

    async def answer(self, request: exchange.Request, deadline: float, client: socket.socket) -> typing.Optional[bytes]:
        """The reply for the front to send, or None when a worker sent it."""
        loop = asyncio.get_event_loop()
        job = Job(request, deadline, loop.create_future(), client)
        self.jobs.put_nowait(job)
        try:
            return await asyncio.wait_for(asyncio.shield(job.future), deadline - loop.time())
        except asyncio.TimeoutError:
            if not job.taken:  # every worker busy until the deadline
                job.abandoned = True
                return _late(self.limits)
        return await job.future  # a worker has it: answered by the deadline and its grace

    async def _fork(self) -> Worker:
        ours, theirs = socket.socketpair()
        pid = os.fork()
        if pid == 0:  # the worker
            code = 1
            try:
                self._become_worker(ours)
                worker_main(theirs, self.db_path, self.limits)
                code = 0
            except BaseException:
                log.exception("worker %d failed", os.getpid())
            finally:
                logging.shutdown()
                os._exit(code)
        theirs.close()
        reader, writer = await asyncio.open_unix_connection(sock=ours, limit=1 << 22)
        worker = self.live[pid] = Worker(pid, ours, reader, writer)
        return worker

    def _become_worker(self, ours: socket.socket) -> None:
        """In a freshly forked worker: drop what is the front's."""
        # the front's signals: a stop reaches a worker through its channel
        signal.set_wakeup_fd(-1)
        for number in (signal.SIGTERM, signal.SIGCHLD, signal.SIGHUP):
            signal.signal(number, signal.SIG_DFL)
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C is the front's to handle
        # Sockets closed through their objects, so that none of them closes
        # a number reused later: the listener (the port is the front's
        # alone), the clients' connections and the other workers' channels.
        ours.close()
        for sock in self.front.sockets() if self.front else []:
            sock.close()
        for other in self.live.values():
            other.sock.close()

    async def _slot(self, worker: Worker) -> None:
        """Hand jobs to one worker, forking it anew whenever it dies."""
        while True:
            try:
                worker = await self._next(worker)
            except asyncio.CancelledError:
                raise
            except Exception:
                log.exception("worker %d: its request failed", worker.pid)
                await asyncio.sleep(0.1)

    async def _next(self, worker: Worker) -> Worker:
        """Give ``worker`` the next job; the worker that takes the one after."""
        if worker.first_byte.done():  # died while idle
            await self._bury(worker, "died")
            return await self._fork()
        get = asyncio.ensure_future(self.jobs.get())
        try:
            await asyncio.wait([get, worker.first_byte], return_when=asyncio.FIRST_COMPLETED)
        finally:
            taken = get.done()
            if not taken:
                get.cancel()  # the queue keeps the job for another slot
        if not taken:
            return worker
        job = get.result()
        if job.abandoned:
            return worker
        job.taken = True
        data = False  # type: typing.Union[bool, None, bytes]
        for _ in range(2):  # once more on a new worker when this one could not take it
            data, alive = await self._run(worker, job)
            if not alive:
                worker = await self._fork()
            if data is not False:
                break
        if data is False:
            data = exchange.reply_bytes(exchange.error(500, "internal error"))
        job.future.set_result(data)
        return worker

    async def _run(self, worker: Worker, job: Job) -> typing.Tuple[typing.Union[bool, None, bytes], bool]:
        """(None when the worker sent the reply, the reply for the front to
        send, or False when the worker died before it took the request;
        whether the worker lives on)."""
        loop = asyncio.get_event_loop()
        left = job.deadline - loop.time()
        if left <= 0:
            return _late(self.limits), True
        message = pickle.dumps((job.request, left, int(job.client.family)), protocol=2)
        try:
            worker.sock.sendmsg(
                [_FRAME.pack(len(message)) + message],
                [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [job.client.fileno()]))],
            )
        except OSError:
            await self._bury(worker, "could not be reached")
            return False, False
        try:
            first = await asyncio.wait_for(asyncio.shield(worker.first_byte), left + WORKER_GRACE)
            if not first:
                raise EOFError()
            status = first + await worker.reader.readexactly(2)
        except asyncio.TimeoutError:
            await self._bury(worker, "was killed, still on a request %.1f s past its deadline" % WORKER_GRACE)
            return _late(self.limits), False
        except (EOFError, asyncio.IncompleteReadError, ConnectionError):
            await self._bury(worker, "died during a request")
            return exchange.reply_bytes(exchange.error(500, "internal error")), False
        log.debug("worker %d answered %s", worker.pid, status.decode("latin-1"))
        worker.first_byte = asyncio.ensure_future(worker.reader.read(1))
        return None, True

    async def _bury(self, worker: Worker, how: str) -> None:
        self.live.pop(worker.pid, None)
        worker.first_byte.cancel()
        worker.writer.close()
        try:
            os.kill(worker.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        log.error("worker %d %s; a new one takes its place", worker.pid, how)
        await _reaped(worker.pid, 5.0)

    async def close(self) -> None:
        """Stop the workers: each ends at its channel's end, after its request."""
        for slot in self.slots:
            slot.cancel()
        if self.slots:
            await asyncio.wait(self.slots)
        for worker in list(self.live.values()):
            worker.first_byte.cancel()
            worker.writer.close()
        for worker in list(self.live.values()):
            if not await _reaped(worker.pid, STOP_TIMEOUT):
                os.kill(worker.pid, signal.SIGKILL)
                await _reaped(worker.pid, 5.0)
        self.live.clear()


async def _reaped(pid: int, timeout: float) -> bool:
    """Wait up to ``timeout`` for child ``pid`` to end and reap it."""
    end = time.monotonic() + timeout
    delay = 0.001
    while True:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return True
        if done:
            return True
        if time.monotonic() > end:
            return False
        await asyncio.sleep(delay)
        delay = min(delay * 2, 0.05)


class ThreadPool:
    """Threads of the front's own process answer: its copy of the samples is
    this process's.  A request past its deadline is answered 503; its thread
    finishes the work unseen."""

    def __init__(self, db_path: str, limits: exchange.Limits, threads: int) -> None:
        self.db_path = db_path
        self.limits = limits
        self.threads = max(threads, 2)  # one may be making the copy
        self.busy = 0
        self.stopping = False
        self.kept = samples.KeptStore(db_path)  # a connection a thread of the pool

    async def start(self, front: "Front") -> None:
        loop = asyncio.get_event_loop()
        self.executor = concurrent.futures.ThreadPoolExecutor(self.threads)
        await loop.run_in_executor(self.executor, self._keep_copy)
        self.watch = asyncio.ensure_future(self._watch())

    def _keep_copy(self):
        samples.keep_copy(
            self.db_path, self.limits.sample_copy_bytes, lambda: not self.busy and not self.stopping, self.kept
        )

    async def _watch(self):
        loop = asyncio.get_event_loop()
        while True:
            await asyncio.sleep(WATCH_INTERVAL)
            if not self.busy:
                await loop.run_in_executor(self.executor, self._keep_copy)

    passes_connections = False

    async def answer(self, request: exchange.Request, deadline: float, client: socket.socket) -> typing.Optional[bytes]:
        loop = asyncio.get_event_loop()
        self.busy += 1
        try:
            work = loop.run_in_executor(self.executor, exchange.answer, self.db_path, request, self.limits, self.kept)
            return await asyncio.wait_for(work, deadline - loop.time())
        except asyncio.TimeoutError:
            return _late(self.limits)
        finally:
            self.busy -= 1

    async def close(self) -> None:
        self.stopping = True
        self.watch.cancel()
        self.executor.shutdown(wait=False)
        self.kept.close()


# -- the front ---------------------------------------------------------------------------


class HeadTooLarge(Exception):
    def __init__(self, in_request_line):
        Exception.__init__(self)
        self.in_request_line = in_request_line


async def read_head(reader: asyncio.StreamReader, limit: int = exchange.HEAD_BYTES) -> typing.List[bytes]:
    """The lines of a request head up to the empty line that ends it (CRLF
    or bare LF line ends).  ``asyncio.IncompleteReadError`` when the client
    hangs up first (``partial``: what it sent), ``HeadTooLarge`` past ``limit``."""
    lines = []  # type: typing.List[bytes]
    size = 0
    while True:
        try:
            line = await reader.readline()
        except ValueError:  # a line longer than the reader's limit
            raise HeadTooLarge(not lines) from None
        size += len(line)
        if size > limit:
            raise HeadTooLarge(not lines) from None
        if not line.endswith(b"\n"):
            raise asyncio.IncompleteReadError(b"".join(lines) + line, None)
        if line in (b"\r\n", b"\n"):
            if lines:
                return lines
            continue  # empty lines before a request line are skipped
        lines.append(line)


class Connection:
    __slots__ = ("sock", "addr", "task", "answering")

    def __init__(self, sock: socket.socket, addr: typing.Any) -> None:
        self.sock = sock
        self.addr = addr
        self.task = None  # type: typing.Any
        self.answering = False


class Front:
    """The listening socket's connections, their heads read whole, their
    requests answered by ``pool`` (``ProcessPool`` or ``ThreadPool``)."""

    def __init__(self, listener: socket.socket, db_path: str, limits: exchange.Limits, pool) -> None:
        self.listener = listener
        self.db_path = db_path
        self.limits = limits
        self.pool = pool
        self.connections = set()  # type: typing.Set[Connection]
        self.peak_connections = 0
        self.loop = None  # type: typing.Optional[asyncio.AbstractEventLoop]
        self._stop = None  # type: typing.Optional[asyncio.Event]

    def sockets(self) -> typing.List[socket.socket]:
        return [self.listener] + [c.sock for c in self.connections]

    def stop(self) -> None:
        """Begin the stop (from the loop's thread)."""
        if self._stop is not None:
            self._stop.set()

    def stop_threadsafe(self) -> None:
        if self.loop is not None and not self.loop.is_closed():
            self.loop.call_soon_threadsafe(self.stop)

    def run(self, signals: bool = True, watch_fd: typing.Optional[int] = None) -> None:
        """Serve until ``stop`` (or SIGTERM/SIGINT with ``signals``, or the
        end of ``watch_fd``), then stop as the module text says."""
        loop = self.loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(self._serve(signals, watch_fd))
        finally:
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.close()

    async def _serve(self, signals, watch_fd):
        loop = asyncio.get_event_loop()
        self._stop = asyncio.Event()
        self._slots = asyncio.Semaphore(min(self.limits.max_connections, max(_open_files_room() - 64, 1)))
        if signals:
            for number in (signal.SIGTERM, signal.SIGINT):
                loop.add_signal_handler(number, self.stop)
        if watch_fd is not None:
            loop.add_reader(watch_fd, self._watch, watch_fd)
        samples.share_store(self.db_path)  # before any worker is forked
        self.listener.setblocking(False)
        await self.pool.start(self)
        accepting = asyncio.ensure_future(self._accept())
        try:
            await self._stop.wait()
        finally:
            accepting.cancel()
            self.listener.close()  # the port is free from here
            await self._finish()
            await self.pool.close()
            if signals:
                for number in (signal.SIGTERM, signal.SIGINT):
                    loop.remove_signal_handler(number)

    def _watch(self, fd):
        try:
            if os.read(fd, 65536):
                return
        except OSError:
            pass
        asyncio.get_event_loop().remove_reader(fd)
        self.stop()

    async def _finish(self):
        for conn in list(self.connections):
            if not conn.answering:
                conn.task.cancel()
        running = [c.task for c in self.connections]
        if running:
            done, late = await asyncio.wait(running, timeout=STOP_TIMEOUT)
            for task in late:
                task.cancel()
            if late:
                await asyncio.wait(late)

    async def _accept(self):
        loop = asyncio.get_event_loop()
        while True:
            await self._slots.acquire()
            try:
                sock, addr = await loop.sock_accept(self.listener)
            except OSError as exc:
                self._slots.release()
                if exc.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                    log.error("cannot accept a connection now: %s", os.strerror(exc.errno))
                    await asyncio.sleep(0.1)
                continue
            except BaseException:
                self._slots.release()
                raise
            conn = Connection(sock, addr)
            self.connections.add(conn)
            self.peak_connections = max(self.peak_connections, len(self.connections))
            conn.task = asyncio.ensure_future(self._serve_one(conn))

    async def _serve_one(self, conn):
        loop = asyncio.get_event_loop()
        deadline = loop.time() + self.limits.deadline
        addr = conn.addr if isinstance(conn.addr, tuple) else ("", -1)
        writer = None
        try:
            reader, writer = await asyncio.open_connection(sock=conn.sock, limit=exchange.HEAD_BYTES + 2)
            writer.transport.set_write_buffer_limits(0)  # drain() returns when all is sent
            data, linger = await self._reply_to(conn, reader, writer.transport, addr, deadline)
            if data is not None:
                await self._send(reader, writer, data, addr, deadline, linger)
        except asyncio.CancelledError:
            pass  # a stop: the request had not come
        except (ConnectionError, OSError) as exc:
            log.info("client %s:%s hung up (%s)", addr[0], addr[1], type(exc).__name__)
        except Exception:
            log.exception("connection from %s:%s failed", addr[0], addr[1])
        finally:
            if writer is not None:
                writer.transport.abort()
            conn.sock.close()
            self.connections.discard(conn)
            self._slots.release()

    async def _reply_to(self, conn, reader, transport, addr, deadline):
        """(the reply or None, whether the client may still be sending)."""
        loop = asyncio.get_event_loop()
        try:
            lines = await asyncio.wait_for(read_head(reader), deadline - loop.time())
        except asyncio.TimeoutError:
            late = exchange.error(408, "request not received within %g s" % self.limits.deadline)
            return exchange.reply_bytes(late), True
        except asyncio.IncompleteReadError as exc:
            if exc.partial:
                log.info("client %s:%s hung up before its request was complete", addr[0], addr[1])
            return None, False
        except HeadTooLarge as exc:
            if exc.in_request_line:
                too_long = exchange.error(414, "request target longer than %d characters" % exchange.MAX_REQUEST_TARGET)
                return exchange.reply_bytes(too_long), True
            return exchange.reply_bytes(exchange.error(431, "request headers too large")), True
        request = exchange.parse_head(lines)
        if isinstance(request, exchange.Reply):
            log.info("%s:%s answered %d: %s", addr[0], addr[1], request.status, request.payload["error"])
            return exchange.reply_bytes(request), True
        conn.answering = True
        if self.pool.passes_connections:
            transport.pause_reading()  # what the client sends from here is the worker's to read
        data = await self.pool.answer(request, deadline, conn.sock)
        log.info('%s:%s "%s %s"%s', addr[0], addr[1], request.method, request.target[:200], _status(data))
        return data, request.has_body

    async def _send(self, reader, writer, data, addr, deadline, linger):
        loop = asyncio.get_event_loop()
        writer.write(data)
        try:
            await asyncio.wait_for(writer.drain(), max(deadline - loop.time(), 1.0))
        except asyncio.TimeoutError:
            log.info("client %s:%s did not read its reply within the deadline; closed", addr[0], addr[1])
            return
        if linger:
            # What the client may still send (a body, say) is read away, so
            # that the close does not reset the connection before the client
            # read the reply.
            writer.write_eof()
            try:
                await asyncio.wait_for(_discard(reader, LINGER_BYTES), LINGER)
            except (asyncio.TimeoutError, ValueError):
                pass
        writer.close()


def _status(data):
    return "" if data is None else " " + data[9:12].decode("latin-1")


async def _discard(reader, most):
    while most > 0:
        chunk = await reader.read(65536)
        if not chunk:
            return
        most -= len(chunk)


def make_pool(db_path: str, limits: exchange.Limits, workers: int) -> "typing.Union[ProcessPool, ThreadPool]":
    """``workers`` processes, or threads of this process when 0."""
    return ProcessPool(db_path, limits, workers) if workers > 0 else ThreadPool(db_path, limits, 4)


# -- the service in a child process -----------------------------------------------------


class ServiceProcess:
    """The listening socket of the service, bound here, and the front serving
    it in a child process (``start_child``)."""

    def __init__(self, db_path, address, limits, workers=None, log_level="warning"):
        self.db_path = db_path
        self.limits = limits
        self.workers = workers or default_workers()
        self.log_level = log_level
        self.socket = listening_socket(address)
        self.server_address = self.socket.getsockname()
        self.child = None  # type: typing.Optional[subprocess.Popen]

    def start_child(self, log_file=None) -> subprocess.Popen:
        """Start the front in a child process on this socket; the store and
        the limits go in its environment."""
        fd = self.socket.fileno()
        env = dict(os.environ)
        env.update(self.limits.environment())
        env[STORE_VARIABLE] = self.db_path
        env["PYTHONPATH"] = os.pathsep.join(
            [PACKAGE_PARENT] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
        )
        cmd = [
            sys.executable,
            "-m",
            "quillfern_deploy.service.production",
            "--fd",
            str(fd),
            "--family",
            str(int(self.socket.family)),
            "--workers",
            str(self.workers),
            "--log-level",
            self.log_level,
            "--watch-stdin",
        ]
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

    def stop_child(self) -> None:
        child, self.child = self.child, None
        if child is None:
            return
        if child.poll() is None:
            child.send_signal(signal.SIGTERM)
        try:
            child.wait(STOP_TIMEOUT + 5)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
        if child.stdin:
            child.stdin.close()

    def server_close(self) -> None:
        self.stop_child()
        self.socket.close()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m quillfern_deploy.service.production")
    parser.add_argument("--fd", type=int, required=True, help="inherited listening socket")
    parser.add_argument("--family", type=int, default=int(socket.AF_INET))
    parser.add_argument("--workers", type=int, default=default_workers())
    parser.add_argument("--log-level", default="warning")
    parser.add_argument("--watch-stdin", action="store_true", help="stop when standard input ends")
    args = parser.parse_args(argv)
    db_path = os.environ.get(STORE_VARIABLE)
    if not db_path:
        sys.exit("%s names no store" % STORE_VARIABLE)
    logging.basicConfig(
        level=getattr(logging, args.log_level.upper(), logging.WARNING), format="%(asctime)s %(levelname)s %(message)s"
    )
    listener = socket.fromfd(args.fd, args.family, socket.SOCK_STREAM)
    os.close(args.fd)
    limits = exchange.Limits()
    _room_for(limits.max_connections)
    front = Front(listener, db_path, limits, make_pool(db_path, limits, args.workers))
    front.run(watch_fd=0 if args.watch_stdin else None)


if __name__ == "__main__":
    main()
