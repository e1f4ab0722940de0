"""The cleaning service when its store is replaced under it, and beside
many slow clients, over real HTTP on 127.0.0.1."""

import contextlib
import json
import os
import signal
import socket
import sqlite3
import threading
import time
from urllib.parse import quote

import pytest
import requests

from deploy_helpers import at_once, children_of, write_db
from quillfern_deploy.cleaning import samples
from quillfern_deploy.service import app as service
from quillfern_deploy.service import exchange

DAY = "2021-01-01 "
TAGS = ["A", "B", "C"]


def series(offset):
    return dict(
        (tag, [(DAY + "%02d:%02d:00" % (m // 60, m % 60), float((m * (k + 3)) % 17) + k + offset) for m in range(600)])
        for k, tag in enumerate(TAGS)
    )


def target(items):
    pairs = [
        ("ItemsInfo", str([{"ItemName": t, "ClearDeadZone": "false"} for t in items])),
        ("SamplingTimePeriods", str([{"StartingTime": DAY + "00:00:00", "TerminalTime": DAY + "09:59:00"}])),
        ("Constraint", "1==1"),
        ("SamplingPeriod", "60000"),
        ("DCount", "3"),
    ]
    return exchange.ENDPOINT + "?" + "&".join("%s=%s" % (k, quote(v, safe="")) for k, v in pairs)


TARGET = target(TAGS)


def fresh_answer(path):
    """What a reader that never saw another file at ``path`` answers."""
    reply = exchange.respond(path, "GET", TARGET, False, exchange.Limits(sample_copy_bytes=0))
    return reply.status, json.loads(exchange.encode(reply.payload).decode("utf-8"))


def answers(svc, n=8):
    """(status, body) of ``n`` requests sent at once, so that every worker gets some."""

    def ask(i):
        reply = requests.get("http://%s%s" % (svc.clean_ip, TARGET), timeout=30)
        return reply.status_code, reply.json()

    return at_once(n, ask)


def write(path, value):
    """A writer through SQLite: one tag's first samples set to ``value``."""
    conn = samples.open_writable(path)
    try:
        samples.write_samples(conn, "A", [DAY + "00:%02d:00" % m for m in range(30)], [value] * 30)
    finally:
        conn.close()


# -- a store replaced under the running service -------------------------------------


def empty_log(path):
    """The old file's -wal emptied before the rename, as a safe replacement
    has it: the writer's close removes it only when no reader of the service
    has the store open at that moment."""
    conn = samples.open_writable(path)
    try:
        assert conn.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()[0] == 0
    finally:
        conn.close()
    assert not os.path.exists(path + "-wal") or os.path.getsize(path + "-wal") == 0


def damage(path):
    """Garbage over every page but the first: the header still reads."""
    size = os.path.getsize(path)
    with open(path, "r+b") as handle:
        handle.seek(4096)
        handle.write(b"\x0dgarbage!" * ((size - 4096) // 9 + 1))


DAMAGED = "sample database is damaged: not a readable SQLite file"


@pytest.mark.parametrize("spoil, status", [(None, 200), (damage, 503)])
def test_store_renamed_over_after_a_writer_is_served_as_a_fresh_service_would(tmp_path, spoil, status):
    path = write_db(str(tmp_path / "store.sqlite"), series(0.0))
    with service.RunningService(path, workers=2) as svc:
        assert all(s == 200 for s, _ in answers(svc))  # every worker has the store open once
        write(path, 99.5)
        assert set(json.dumps(a) for a in answers(svc)) == {json.dumps(fresh_answer(path))}
        empty_log(path)
        new = write_db(str(tmp_path / "new.sqlite"), series(50.0))
        if spoil:
            spoil(new)
        wanted = fresh_answer(new)
        assert wanted[0] == status
        os.rename(new, path)
        got = answers(svc)
    assert got == [wanted] * len(got)
    if spoil:
        assert wanted[1] == {"error": DAMAGED}
    else:
        assert wanted[1]["ClearData"][0][:3] == [50.0, 53.0, 56.0]  # the new store's, whole


REPLACED = (
    "sample database was replaced while the -wal of the file it replaced is still beside it; "
    "it is not read until that -wal and its -shm are removed"
)


def workers_of(arbiter):
    """The live processes forked by ``arbiter``."""
    return children_of(arbiter)


def fork_new_workers(svc):
    """Kill every worker of the service; the arbiter forks new ones, which
    never saw the store before."""
    old = workers_of(svc.server.child.pid)
    assert old
    for pid in old:
        os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + 60.0  # a slow machine only waits longer
    while set(old) & set(workers_of(svc.server.child.pid)):
        assert time.monotonic() < deadline, "killed workers still running"
        time.sleep(0.02)


@contextlib.contextmanager
def running(path, how):
    """The service on ``path``, and what it does once the store is replaced:
    ``seen`` every process answered before, ``forked`` its workers
    are forked anew after it, ``unseen`` a threaded server answers its first
    request after it."""
    if how == "unseen":
        server = service.CleaningServer((service.DEFAULT_HOST, 0), path)
        thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05})
        try:
            yield server, thread.start
        finally:
            if thread.ident is not None:
                server.shutdown()
                thread.join()
            server.server_close()
        return
    with service.RunningService(path, workers=2) as svc:
        assert all(s == 200 for s, _ in answers(svc))
        yield svc, (lambda: fork_new_workers(svc)) if how == "forked" else (lambda: None)


@pytest.mark.parametrize("how", ["seen", "forked", "unseen"])
def test_store_renamed_over_its_old_log_is_refused_until_the_log_is_gone(tmp_path, how):
    path = write_db(str(tmp_path / "store.sqlite"), series(0.0))
    new = write_db(str(tmp_path / "new.sqlite"), series(50.0))
    wanted = fresh_answer(new)
    with running(path, how) as (svc, renamed):
        # a reader open while the writer closes: the writer's log stays behind
        reader = sqlite3.connect(db_uri(path), uri=True)
        reader.execute("SELECT COUNT(*) FROM samples").fetchone()
        write(path, 99.5)
        assert os.path.getsize(path + "-wal") > 0
        os.rename(new, path)
        renamed()
        refused = answers(svc)
        reader.close()
        for suffix in ("-wal", "-shm"):
            os.remove(path + suffix)
        after = answers(svc)
    assert refused == [(503, {"error": REPLACED})] * len(refused)
    assert after == [wanted] * len(after)


def db_uri(path):
    return "file:%s?mode=ro" % path


# -- slow clients beside a normal one -------------------------------------------------


class Dribblers:
    """``n`` connections each sending a request a byte a second, until stopped."""

    def __init__(self, address, n):
        self.socks = [socket.create_connection(address, timeout=10) for _ in range(n)]
        self.stop = threading.Event()
        self.request = ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % TARGET).encode()
        self.thread = threading.Thread(target=self.dribble)
        self.thread.start()

    def dribble(self):
        sent = 0
        while not self.stop.wait(1.0) and sent < len(self.request) - 1:
            for sock in self.socks:
                try:
                    sock.sendall(self.request[sent : sent + 1])
                except OSError:
                    pass
            sent += 1

    def open(self):
        """How many of them the server has not closed."""
        count = 0
        for sock in self.socks:
            sock.setblocking(False)
            try:
                count += sock.recv(1) != b""
            except BlockingIOError:
                count += 1
            except OSError:
                pass
        return count

    def close(self):
        self.stop.set()
        self.thread.join()
        for sock in self.socks:
            sock.close()


def test_slow_clients_do_not_shut_out_a_normal_one(tmp_path):
    path = write_db(str(tmp_path / "store.sqlite"), series(0.0))
    wanted = fresh_answer(path)
    with service.RunningService(path, workers=2) as svc:
        assert answers(svc, 2) == [wanted] * 2
        slow = Dribblers(svc.server_address[:2], 50)
        try:
            got = []
            started = time.monotonic()
            for _ in range(10):
                reply = requests.get("http://%s%s" % (svc.clean_ip, TARGET), timeout=20)
                got.append((reply.status_code, reply.json()))
            took = time.monotonic() - started
            still_open = slow.open()
        finally:
            slow.close()
    assert got == [wanted] * 10
    # the slow ones were all still there, their requests unfinished
    assert still_open == 50 and took < 20, (still_open, took)
