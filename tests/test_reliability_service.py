"""main against cleaning services that misbehave on the wire.

Every server here is real, on 127.0.0.1, written for the fault it shows:
refusing, resetting, silent, trickling, truncating, answering with an error
page, or answering with very large replies.  Each call ends in the failure
record naming the transport's own error (or in a test result for the large
valid replies), within the configured time limit of the service call.

A hung call would hang the suite, so every call runs on a worker thread
that the test waits for with a generous guard; the guard bounds a hang and
says nothing about speed.  The two very large replies run only with
QUILLFERN_SLOW=1.
"""

import json
import os
import re
import signal
import socket
import struct
import sys
import threading
import time

import pytest

import support

GUARD_SECONDS = 60
LIMIT = 1  # seconds: config._CLEAN_TIMEOUT where a hang is tested
slow = pytest.mark.skipif(
    os.environ.get("QUILLFERN_SLOW") != "1", reason="very large replies; set QUILLFERN_SLOW=1 to run them"
)
HAS_READ1 = hasattr(__import__("urllib3").response.HTTPResponse, "read1")
read1_bound = pytest.mark.skipif(
    not HAS_READ1, reason="urllib3 before 2 reads no body in parts: the limit bounds each wait only"
)


class RawServer:
    """A listening socket on 127.0.0.1 whose every connection is handed to
    `handle(conn)` on its own thread, after the request head was read."""

    def __init__(self, handle):
        self.handle = handle
        self.stop = threading.Event()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.1)
        self.host = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.requests = 0
        self.thread = threading.Thread(target=self._serve)
        self.thread.daemon = True
        self.thread.start()

    def _serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            worker = threading.Thread(target=self._one, args=(conn,))
            worker.daemon = True
            worker.start()

    def _one(self, conn):
        try:
            conn.settimeout(GUARD_SECONDS)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                head += chunk
            self.requests += 1
            self.handle(self, conn)
        except OSError:
            pass  # the client gave up: expected in the time-limit cases
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


def head(status=200, length=None, content_type="application/json", extra=""):
    lines = [
        "HTTP/1.1 %s" % ({200: "200 OK", 502: "502 Bad Gateway"}.get(status, status)),
        "Content-Type: %s" % content_type,
    ]
    if length is not None:
        lines.append("Content-Length: %d" % length)
    if extra:
        lines.append(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


GOOD_BODY = json.dumps(support.cleaning_reply()).encode()


def reset_mid_body(server, conn):
    conn.sendall(head(length=len(GOOD_BODY)) + GOOD_BODY[: len(GOOD_BODY) // 2])
    time.sleep(0.05)
    # Linger off: close sends RST instead of FIN.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def never_answers(server, conn):
    server.stop.wait(GUARD_SECONDS)


def pause_longer_than_the_limit(server, conn):
    conn.sendall(head(length=len(GOOD_BODY)) + GOOD_BODY[:10])
    server.stop.wait(LIMIT * 3)
    conn.sendall(GOOD_BODY[10:])


def head_then_silence(server, conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")
    server.stop.wait(GUARD_SECONDS)


def trickler(pieces, pause):
    """The whole reply in `pieces` parts, `pause` seconds apart."""

    def trickle(server, conn):
        data = head(length=len(GOOD_BODY)) + GOOD_BODY
        step = len(data) // pieces + 1
        for start in range(0, len(data), step):
            conn.sendall(data[start : start + step])
            if server.stop.wait(pause):
                return

    return trickle


# Every pause is under the limit; the whole reply takes far longer than it.
trickle_past_the_limit = trickler(pieces=200, pause=LIMIT / 5.0)


def truncated_json(server, conn):
    body = GOOD_BODY[: len(GOOD_BODY) // 3]
    conn.sendall(head(length=len(body)) + body)


def shorter_than_announced(server, conn):
    conn.sendall(head(length=len(GOOD_BODY)) + GOOD_BODY[: len(GOOD_BODY) // 3])


def html_bad_gateway(server, conn):
    body = b"<html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1></body></html>\n"
    conn.sendall(head(status=502, length=len(body), content_type="text/html") + body)


def closes_without_answer(server, conn):
    pass


def not_http(server, conn):
    conn.sendall(b"SSH-2.0-OpenSSH_9.2\r\n")


def broken_chunks(server, conn):
    conn.sendall(head(extra="Transfer-Encoding: chunked") + b'10\r\n{"ClearData": [[\r\nzz\r\n')


REFUSED = object()

# handler, time limit, pattern of the failure text's last line
FAULTS = [
    pytest.param(
        REFUSED,
        LIMIT,
        r"requests\.exceptions\.ConnectionError: .*(Connection refused|Errno 111)",
        id="connection-refused",
    ),
    pytest.param(
        reset_mid_body,
        LIMIT,
        r"requests\.exceptions\.(ChunkedEncodingError|ConnectionError): .*"
        r"(Connection reset by peer|Connection broken)",
        id="reset-mid-body",
    ),
    pytest.param(never_answers, LIMIT, r"requests\.exceptions\.ReadTimeout: .*Read timed out", id="silent"),
    pytest.param(
        head_then_silence, LIMIT, r"requests\.exceptions\.ReadTimeout: .*Read timed out", id="head-then-silence"
    ),
    pytest.param(
        pause_longer_than_the_limit,
        LIMIT,
        r"requests\.exceptions\.(ConnectionError|ReadTimeout): .*Read timed out",
        id="pause-longer-than-limit",
    ),
    pytest.param(truncated_json, LIMIT, r"json\.decoder\.JSONDecodeError: ", id="truncated-json"),
    pytest.param(
        shorter_than_announced,
        LIMIT,
        r"(requests\.exceptions\.(ChunkedEncodingError|ConnectionError): .*IncompleteRead"
        r"|json\.decoder\.JSONDecodeError: )",
        id="shorter-than-announced",
    ),
    pytest.param(
        html_bad_gateway, LIMIT, r"json\.decoder\.JSONDecodeError: Expecting value: line 1 column 1", id="html-502"
    ),
    pytest.param(
        closes_without_answer,
        LIMIT,
        r"requests\.exceptions\.ConnectionError: .*(RemoteDisconnected|Connection aborted)",
        id="closes-without-answer",
    ),
    pytest.param(
        not_http, LIMIT, r"requests\.exceptions\.ConnectionError: .*(BadStatusLine|Connection aborted)", id="not-http"
    ),
    pytest.param(
        broken_chunks,
        LIMIT,
        r"requests\.exceptions\.(ChunkedEncodingError|ConnectionError): .*(InvalidChunkLength|"
        r"Connection broken)",
        id="broken-chunks",
    ),
]


def run_guarded(qe, request):
    """main(request) on a worker thread; fails the test if it does not return."""
    outcome = {}

    def work():
        try:
            outcome["value"] = qe.main(request)
        except BaseException as exc:  # reported below
            outcome["raised"] = exc

    worker = threading.Thread(target=work)
    worker.daemon = True
    worker.start()
    worker.join(GUARD_SECONDS)
    assert not worker.is_alive(), "main did not return within %d s" % GUARD_SECONDS
    assert "raised" not in outcome, outcome.get("raised")
    return outcome["value"]


def failure_text(out):
    assert type(out) is list and len(out) == 1, out
    [record] = out
    assert list(record) == ["CleanOrNot", "msg"] and record["CleanOrNot"] is False
    return record["msg"]


@pytest.fixture
def fault_server():
    servers = []

    def start(handle):
        server = RawServer(handle)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.close()


@pytest.mark.parametrize("handle, limit, last", FAULTS)
def test_service_fault_ends_in_the_failure_record(deploy, fault_server, handle, limit, last):
    if handle is REFUSED:
        host = "127.0.0.1:%d" % support.free_port()
    else:
        host = fault_server(handle).host
    deploy.settings._CLEAN_IP = host
    deploy.settings._CLEAN_TIMEOUT = limit
    msg = failure_text(run_guarded(deploy.qe, support.example_request()))
    lines = msg.rstrip("\n").splitlines()
    assert re.match(last, lines[-1]), msg
    assert (
        '  File "quillfern_evaluate", line 169, in quillfern_evaluate.main' in lines
        or '  File "quillfern_evaluate", line 170, in quillfern_evaluate.main' in lines
    ), msg
    assert deploy.routine.calls == []


def test_reply_trickling_in_within_the_limit_gives_the_result(deploy, fault_server):
    deploy.settings._CLEAN_IP = fault_server(trickler(pieces=4, pause=0.05)).host
    deploy.settings._CLEAN_TIMEOUT = 5
    out = run_guarded(deploy.qe, support.example_request())
    assert type(out) is dict and out["CleanOrNot"] is True, out
    assert out["AfterCleanSamNum"] == 30


def exception_lines(text):
    """The exception lines of a formatted traceback and the sentences that
    join chained ones, without the frames: what says which errors these
    were, whatever the client's code paths."""
    kept = []
    for line in text.splitlines():
        if not line or line.startswith(" ") or line == "Traceback (most recent call last):":
            continue
        kept.append(re.sub(r"port=\d+", "port=N", line))
    return kept


def reference_failure(host, limit):
    """What requests.get itself raises reading the same reply, formatted."""
    import traceback
    import requests

    try:
        requests.get("http://%s/" % host, timeout=limit)
    except Exception:
        return traceback.format_exc()
    return None


@pytest.mark.parametrize(
    "handle",
    [reset_mid_body, shorter_than_announced, broken_chunks, pause_longer_than_the_limit],
    ids=["reset", "shorter-than-announced", "broken-chunks", "pause"],
)
def test_a_broken_body_fails_as_requests_reading_it_fails(deploy, fault_server, handle):
    server = fault_server(handle)
    deploy.settings._CLEAN_IP = server.host
    deploy.settings._CLEAN_TIMEOUT = LIMIT
    msg = failure_text(run_guarded(deploy.qe, support.example_request()))
    reference = reference_failure(server.host, LIMIT)
    at_169 = '  File "quillfern_evaluate", line 169, in quillfern_evaluate.main' in msg.splitlines()
    if reference is None:
        # This requests reads it without complaint (urllib3 1.x does not
        # check the announced length): the failure comes later, from the body.
        assert not at_169, msg
    else:
        assert at_169, msg
        assert exception_lines(msg) == exception_lines(reference), msg


@read1_bound
def test_reply_trickling_past_the_limit_fails_at_the_limit(deploy, fault_server):
    # Without a bound on the whole body, this reply would complete after
    # some 40 s and give a test result.
    deploy.settings._CLEAN_IP = fault_server(trickle_past_the_limit).host
    deploy.settings._CLEAN_TIMEOUT = (5, LIMIT)
    msg = failure_text(run_guarded(deploy.qe, support.example_request()))
    assert '  File "quillfern_evaluate", line 169, in quillfern_evaluate.main' in msg.splitlines(), msg
    # The same errors as a wait for bytes that timed out.
    paused = fault_server(pause_longer_than_the_limit)
    reference = reference_failure(paused.host, LIMIT)
    assert reference and exception_lines(msg) == exception_lines(reference), msg
    assert deploy.routine.calls == []


def test_every_fault_leaves_no_connection_open(deploy, fault_server):
    """After many failed calls the process holds no more sockets than before."""

    def sockets():
        fds = os.listdir("/proc/self/fd")
        count = 0
        for fd in fds:
            try:
                count += os.readlink("/proc/self/fd/" + fd).startswith("socket:")
            except OSError:
                pass
        return count

    faults = [reset_mid_body, truncated_json, html_bad_gateway, closes_without_answer, shorter_than_announced]
    if HAS_READ1:
        faults.append(trickle_past_the_limit)
    servers = [fault_server(h) for h in faults]
    deploy.settings._CLEAN_TIMEOUT = LIMIT
    run_guarded(deploy.qe, support.example_request())  # warm-up of the client's pools
    before = sockets()
    for _ in range(10):
        for server in servers:
            deploy.settings._CLEAN_IP = server.host
            failure_text(run_guarded(deploy.qe, support.example_request()))
    # Allow for the listening sockets' own accepted connections still closing.
    assert sockets() <= before + len(servers)


# --- the ways a reply body can be framed -------------------------------------------


def framed(framing):
    """The good reply, its length announced, compressed, chunked or ended
    by closing the connection."""
    import zlib

    def send(server, conn):
        if framing == "length":
            conn.sendall(head(length=len(GOOD_BODY)) + GOOD_BODY)
        elif framing == "gzip":
            packer = zlib.compressobj(9, zlib.DEFLATED, 31)
            body = packer.compress(GOOD_BODY) + packer.flush()
            conn.sendall(head(length=len(body), extra="Content-Encoding: gzip") + body)
        elif framing == "chunked":
            pieces = [GOOD_BODY[i : i + 100] for i in range(0, len(GOOD_BODY), 100)]
            conn.sendall(
                head(extra="Transfer-Encoding: chunked")
                + b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces)
                + b"0\r\n\r\n"
            )
        else:
            conn.sendall(head(extra="Connection: close") + GOOD_BODY)

    return send


def seeded_routine_inputs(deploy):
    import random
    import numpy as np

    random.seed(11)
    np.random.seed(11)
    deploy.routine.calls[:] = []
    out = run_guarded(deploy.qe, support.example_request())
    assert type(out) is dict, out
    return [args[0] for args, _ in deploy.routine.calls]


@pytest.mark.parametrize("framing", ["gzip", "chunked", "until-close"])
def test_every_framing_of_the_body_gives_the_same_test(deploy, fault_server, framing):
    deploy.settings._CLEAN_TIMEOUT = 5
    deploy.settings._CLEAN_IP = fault_server(framed("length")).host
    plain = seeded_routine_inputs(deploy)
    deploy.settings._CLEAN_IP = fault_server(framed(framing)).host
    other = seeded_routine_inputs(deploy)
    assert len(other) == len(plain) == 6
    for a, b in zip(plain, other):
        assert a.tobytes() == b.tobytes()


# --- very large replies -------------------------------------------------------------


def big_reply(points, rows, digits):
    """JSON text of a reply with `rows` samples of `points` points, built from
    a cycle of distinct numbers (fast to make, many distinct values)."""
    cycle = ["%.*f" % (digits, 20.0 + 0.001 * i) for i in range(997)]
    column = ", ".join((cycle * (rows // len(cycle) + 1))[:rows])
    stamps = ", ".join(str(1598814190 + i) for i in range(rows))
    return (
        '{"ClearData": [%s], "TimeData": [%s], "BeforeCleanSamNum": %d, "AfterCleanSamNum": %d}'
        % (", ".join("[%s]" % column for _ in range(points)), stamps, rows, rows)
    ).encode()


class BigServer:
    def __init__(self, body):
        self.body = body

    def __call__(self, server, conn):
        conn.sendall(head(length=len(self.body)))
        view = memoryview(self.body)
        for start in range(0, len(view), 1 << 20):
            conn.sendall(view[start : start + (1 << 20)])


def big_case(deploy, fault_server, body):
    deploy.settings._CLEAN_IP = fault_server(BigServer(body)).host
    deploy.settings._CLEAN_TIMEOUT = (5, 120)
    request = support.example_request()
    request["assess"] = request["assess"][:1]
    started = time.time()
    out = run_guarded(deploy.qe, request)
    print("\n%d bytes: %.1f s" % (len(body), time.time() - started))
    return out


@slow
def test_reply_of_200_megabytes(deploy, fault_server):
    body = big_reply(points=6, rows=2600000, digits=6)
    assert len(body) > 200 * 10**6 * 0.95
    out = big_case(deploy, fault_server, body)
    assert type(out) is dict, out[0]["msg"]
    assert out["AfterCleanSamNum"] == 2600000
    [(args, _)] = deploy.routine.calls
    assert args[0].shape == (1000, 6)  # 1000 rows drawn from the 2.6 million


@slow
def test_200_megabytes_of_garbage(deploy, fault_server):
    body = b"<" + b"x" * (200 * 10**6)
    msg = failure_text(big_case(deploy, fault_server, body))
    assert msg.rstrip("\n").splitlines()[-1].startswith("json.decoder.JSONDecodeError: Expecting value")


@slow
def test_reply_of_ten_million_numbers(deploy, fault_server):
    body = big_reply(points=5, rows=2000000, digits=1)  # 5 columns of the 6 points' bounds
    out = big_case(deploy, fault_server, body)
    assert type(out) is dict, out[0]["msg"]
    assert out["AfterCleanSamNum"] == 2000000


# --- signals while main waits for the service ------------------------------------------


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals need the main thread")
def test_interrupt_while_waiting_leaves_main_and_the_next_call_works(deploy, fault_server):
    """An interrupt is no ordinary failure: it leaves main, with main's entry
    at the service call; nothing stays handled, and the next call is whole."""
    server = fault_server(never_answers)
    deploy.settings._CLEAN_IP = server.host
    deploy.settings._CLEAN_TIMEOUT = 30
    finished = threading.Event()

    def interrupt_once_asked():
        # Only once the request has arrived is main surely waiting for the
        # reply, however slowly a busy machine got it there.
        deadline = time.time() + GUARD_SECONDS
        while not server.requests and time.time() < deadline and not finished.is_set():
            time.sleep(0.01)
        if not finished.wait(0.2):
            os.kill(os.getpid(), signal.SIGINT)

    # Python's own handler, whatever this process inherited: a run started in
    # the background by a shell that has no job control ignores SIGINT.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    interrupter = threading.Thread(target=interrupt_once_asked)
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt) as caught:
            deploy.run(support.example_request())
    finally:
        finished.set()
        interrupter.join()
        signal.signal(signal.SIGINT, previous)
    entries = [(tb.tb_frame.f_code.co_name, tb.tb_lineno) for tb in _walk(caught.value.__traceback__)]
    assert ("quillfern_evaluate.main", 169) in entries
    assert sys.exc_info() == (None, None, None)
    deploy.settings._CLEAN_IP = deploy.server.host
    assert type(deploy.run(support.example_request())) is dict


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals need the main thread")
def test_exception_from_a_signal_handler_becomes_the_failure_record(deploy, fault_server):
    class Deadline(Exception):
        pass

    def expire(signum, frame):
        raise Deadline("caller's own deadline")

    deploy.settings._CLEAN_IP = fault_server(never_answers).host
    deploy.settings._CLEAN_TIMEOUT = 30
    previous = signal.signal(signal.SIGALRM, expire)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        out = deploy.run(support.example_request())
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    lines = failure_text(out).rstrip("\n").splitlines()
    assert lines[-1].endswith("Deadline: caller's own deadline"), lines
    assert '  File "quillfern_evaluate", line 169, in quillfern_evaluate.main' in lines


def _walk(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next
