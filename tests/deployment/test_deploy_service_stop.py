"""The ``serve`` command as a process: how it stops, how many workers it
forks, what its processes show on their command lines; and idle slow
clients beside a normal one.  Real services on 127.0.0.1."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from urllib.parse import quote

import pytest
import requests

from deploy_helpers import DEPLOYMENT, children_of, write_db
from quillfern_deploy.service import app as service
from quillfern_deploy.service import exchange, production

DAY = "2021-01-01 "
TAGS = ["A", "B", "C"]
ROWS = 40000  # a second apart: a request of all of them takes a while


def target(seconds, tags=TAGS, interval=1000):
    end = "%02d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)
    pairs = [
        ("ItemsInfo", str([{"ItemName": t, "ClearDeadZone": "false"} for t in tags])),
        ("SamplingTimePeriods", str([{"StartingTime": DAY + "00:00:00", "TerminalTime": DAY + end}])),
        ("Constraint", "1==1"),
        ("SamplingPeriod", str(interval)),
        ("DCount", "3"),
    ]
    return exchange.ENDPOINT + "?" + "&".join("%s=%s" % (k, quote(v, safe="")) for k, v in pairs)


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    series = {}
    for k, tag in enumerate(TAGS):
        times = ["%s%02d:%02d:%02d" % (DAY, s // 3600, s // 60 % 60, s % 60) for s in range(ROWS)]
        series[tag] = [(t, float((s * (k + 3)) % 17) + k) for s, t in enumerate(times)]
    return write_db(str(tmp_path_factory.mktemp("stop") / "store.sqlite"), series)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def open_files(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


def command_line(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as handle:
        return handle.read().replace(b"\0", b" ").decode()


class Serve:
    """``python -m quillfern_deploy serve --port 0`` on ``store`` (given in
    its environment), up once it said where it listens."""

    def __init__(self, store, cpus=None, env=None):
        environ = {k: v for k, v in os.environ.items() if not k.startswith("QUILLFERN_")}
        environ.update(PYTHONPATH=DEPLOYMENT, QUILLFERN_STORE=store, **(env or {}))
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "quillfern_deploy", "serve", "--port", "0"],
            env=environ,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None,
        )
        line = self.proc.stdout.readline().decode()
        found = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        assert found, line + self.proc.stderr.read().decode()
        self.port = int(found.group(1))
        self.clean_ip = "127.0.0.1:%d" % self.port

    def workers(self, n):
        """The worker processes once ``n`` of them are up."""
        deadline = time.monotonic() + 30
        while len(children_of(self.proc.pid)) < n and time.monotonic() < deadline:
            time.sleep(0.02)
        return children_of(self.proc.pid)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()


@pytest.fixture
def serving(store):
    started = []

    def start(**kwargs):
        started.append(Serve(store, **kwargs))
        return started[-1]

    yield start
    for serve in started:
        serve.close()


def port_is_free(port):
    sock = socket.socket()
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        sock.close()


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT])
def test_signal_during_a_request_lets_it_finish_then_frees_the_port(store, serving, stop):
    serve = serving(env={"QUILLFERN_SAMPLE_COPY_BYTES": "0"})  # every read from SQLite: a slow request
    workers = serve.workers(len(os.sched_getaffinity(0)))
    idle = {pid: open_files(pid) for pid in workers}  # an idle worker with no copy opens nothing
    ask = target(ROWS - 1)
    reply = {}

    def slow_request():
        got = requests.get("http://%s%s" % (serve.clean_ip, ask), timeout=60)
        reply["status"], reply["rows"] = got.status_code, len(got.json().get("TimeData", []))

    client = threading.Thread(target=slow_request)
    client.start()
    # its head is read and a worker has it: that worker holds the client's connection
    deadline = time.monotonic() + 30
    while not any(open_files(pid) > n for pid, n in idle.items()) and time.monotonic() < deadline:
        time.sleep(0.01)
    serve.proc.send_signal(stop)
    code = serve.proc.wait(30)
    client.join(60)
    assert code == 0, serve.proc.stderr.read().decode()[-2000:]
    assert reply == {"status": 200, "rows": ROWS}
    assert port_is_free(serve.port)
    assert workers and not [pid for pid in workers if alive(pid)]


def test_idle_half_requests_are_closed_at_a_stop(serving):
    serve = serving()
    serve.workers(1)
    idle = [socket.create_connection(("127.0.0.1", serve.port), timeout=10) for _ in range(20)]
    for sock in idle:
        sock.sendall(b"GET /qorwebapi/qortime/GetCle")
    time.sleep(0.2)
    started = time.monotonic()
    serve.proc.send_signal(signal.SIGTERM)
    assert serve.proc.wait(30) == 0
    took = time.monotonic() - started
    for sock in idle:
        try:
            ended = sock.recv(100)
        except ConnectionResetError:  # closed with bytes the front had not read yet
            ended = b""
        assert ended == b""  # closed, not answered
        sock.close()
    assert port_is_free(serve.port) and took < production.STOP_TIMEOUT


def test_workers_are_one_per_cpu_it_may_run_on(serving):
    cpus = sorted(os.sched_getaffinity(0))[:2]
    serve = serving(cpus=set(cpus))
    requests.get("http://%s%s" % (serve.clean_ip, target(60)), timeout=30)
    time.sleep(0.5)  # every worker there is, is up
    assert len(children_of(serve.proc.pid)) == len(cpus)


SECRET = "postgresql://cleaner:s3cr3t-pass@127.0.0.1:9/plant"


def test_store_is_on_no_command_line_of_a_service_process(tmp_path, store):
    # the store a service reads may be a URL with its password
    named = str(tmp_path / ("s3cr3t-pass" + ".sqlite"))
    os.symlink(store, named)
    with service.RunningService(named, workers=2) as svc:
        requests.get("http://%s%s" % (svc.clean_ip, target(60)), timeout=30)
        front = svc.server.child.pid
        processes = [front] + children_of(front)
        lines = [command_line(pid) for pid in processes]
    assert len(processes) == 3
    assert not [line for line in lines if "s3cr3t-pass" in line], lines


def test_serve_forks_its_workers_with_a_command_line_free_of_the_store(serving):
    serve = serving()
    workers = serve.workers(1)
    assert workers
    # a forked worker shows the command line of ``serve``, which names no store
    assert not [pid for pid in [serve.proc.pid] + workers if "store.sqlite" in command_line(pid)]


# -- idle slow clients beside a normal one ----------------------------------------------

HALF_LINES = [
    b"GET /qorwebapi/qortime/GetCleaningData?ItemsInfo=",  # half a request line
    b"GET / HTTP/1.1\r\nHost: x\r\n",  # a head without its end
    b"",  # connected, nothing sent
]


@pytest.mark.parametrize("half", HALF_LINES)
def test_idle_half_requests_do_not_keep_a_normal_client_waiting(store, half):
    idle_count = 200
    ask = target(600)
    wanted = exchange.respond(store, "GET", ask, False, exchange.Limits(sample_copy_bytes=0))
    with service.RunningService(store, workers=2) as svc:
        idle = []
        try:
            for _ in range(idle_count):
                sock = socket.create_connection(svc.server_address[:2], timeout=10)
                sock.sendall(half)
                idle.append(sock)
            got = [requests.get("http://%s%s" % (svc.clean_ip, ask), timeout=10) for _ in range(10)]
            still_open = 0
            for sock in idle:
                sock.setblocking(False)
                try:
                    still_open += sock.recv(1) != b""
                except BlockingIOError:
                    still_open += 1
        finally:
            for sock in idle:
                sock.close()
    assert [r.status_code for r in got] == [200] * 10
    assert all(r.json() == json.loads(exchange.encode(wanted.payload)) for r in got)
    assert still_open == idle_count  # held, not cut to make room
