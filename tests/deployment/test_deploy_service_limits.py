"""The cleaning service under many clients, slow clients and large asks,
over real HTTP on 127.0.0.1, and its answers when the store is unusable."""

import copy
import json
import os
import socket
import sqlite3
import threading
import time
from urllib.parse import quote

import pytest
import requests

from deploy_helpers import write_db
from quillfern_deploy.cleaning import samples
from quillfern_deploy.service import app as service
from quillfern_deploy.service import exchange

DAY = "2021-01-01 "
TAGS = ["A", "B", "C", "D"]
SERIES = dict(
    (tag, [(DAY + "%02d:%02d:00" % (m // 60, m % 60), float((m * (k + 3)) % 17) + k) for m in range(0, 600)])
    for k, tag in enumerate(TAGS)
)


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    return write_db(str(tmp_path_factory.mktemp("limits") / "samples.sqlite"), SERIES)


def target(items, start="00:00:00", end="09:59:00", constraint="1==1", interval=60000, dead=False):
    item_list = [{"ItemName": t, "ClearDeadZone": "true" if dead else "false"} for t in items]
    periods = [{"StartingTime": DAY + start, "TerminalTime": DAY + end}]
    pairs = [
        ("ItemsInfo", str(item_list)),
        ("SamplingTimePeriods", str(periods)),
        ("Constraint", constraint),
        ("SamplingPeriod", str(interval)),
        ("DCount", "3"),
    ]
    return exchange.ENDPOINT + "?" + "&".join("%s=%s" % (k, quote(v, safe="")) for k, v in pairs)


def expected(db_path, target_text, limits=None):
    """The answer worked out in this process, every sample read from SQLite."""
    limits = copy.copy(limits or exchange.Limits())
    limits.sample_copy_bytes = 0
    reply = exchange.respond(db_path, "GET", target_text, False, limits)
    return reply.status, json.loads(exchange.encode(reply.payload).decode("utf-8"))


# -- many clients at once -----------------------------------------------------------

CONCURRENT = [
    target(["A"]),
    target(["A", "B"], constraint="1==1 and ([C]>5)"),
    target(["B", "C", "D"], start="01:00:00", end="03:00:00", interval=90000),
    target(["D", "A"], dead=True),
    target(["C"], constraint="1====1 and ([A]!==3 or [B]<4)"),
    target(["A", "B", "C", "D"], start="05:00:00", end="05:30:00", interval=7000),
    target(["NOPE", "A"]),
    target(["A"], start="09:00:00", end="08:00:00"),
]


def test_requests_sent_at_once_each_get_their_own_answer(db):
    targets = CONCURRENT * 4
    answers = [None] * len(targets)
    start = threading.Barrier(len(targets))
    with service.RunningService(db, workers=3) as svc:

        def ask(i):
            start.wait()
            reply = requests.get("http://%s%s" % (svc.clean_ip, targets[i]), timeout=60)
            answers[i] = (reply.status_code, reply.json())

        threads = [threading.Thread(target=ask, args=(i,)) for i in range(len(targets))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    wanted = dict((t, expected(db, t)) for t in CONCURRENT)
    for t, answer in zip(targets, answers):
        assert answer == wanted[t], t
    assert sorted(set(status for status, _ in answers)) == [200, 400, 404]


# -- the tag check ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "constraint_tags, missing",
    [
        (["A", "B"], []),
        (["u%d" % i for i in range(600)], ["u%d" % i for i in sorted(range(600), key=str)]),
        (["B", "zz", "A", "zz", "C'--"], ["C'--", "zz"]),
    ],
)
def test_every_unknown_tag_is_named_once(db, constraint_tags, missing):
    constraint = " or ".join("[%s]>1" % t for t in constraint_tags)
    with service.RunningService(db, workers=1) as svc:
        reply = requests.get("http://%s%s" % (svc.clean_ip, target(["A"], constraint=constraint)), timeout=30)
    if not missing:
        assert reply.status_code == 200
        return
    assert reply.status_code == 404
    assert reply.json() == {"error": "unknown tag: %s" % ", ".join(missing)}


# -- the in-memory copy of the samples -----------------------------------------------


@pytest.mark.parametrize(
    "budget",
    [
        0,  # every read from SQLite
        64,  # every tag too large for the copy
        2 * 600 * 16,  # two tags fit: the others push the oldest out
        exchange.Limits.SAMPLE_COPY_BYTES,
    ],
)
def test_copy_of_the_samples_gives_the_answers_of_sqlite(db, budget):
    limits = exchange.Limits(sample_copy_bytes=budget)
    for ask in CONCURRENT * 2:
        reply = exchange.respond(db, "GET", ask, False, limits)
        assert (reply.status, json.loads(exchange.encode(reply.payload).decode())) == expected(db, ask)
    copy_of_db = samples.sample_copy(db, budget) if budget else None
    if copy_of_db is not None:
        assert copy_of_db.size <= budget


def test_answers_follow_writes_to_the_store(tmp_path):
    path = write_db(str(tmp_path / "s.sqlite"), SERIES)
    ask = target(["A", "B"])
    with service.RunningService(path, workers=2) as svc:

        def answers():
            return [requests.get("http://%s%s" % (svc.clean_ip, ask), timeout=30).json() for _ in range(6)]

        assert answers() == [expected(path, ask)[1]] * 6
        conn = samples.open_writable(path)
        try:
            samples.write_samples(conn, "A", [t for t, _ in SERIES["A"][:300]], [99.5] * 300)
        finally:
            conn.close()
        changed = expected(path, ask)[1]
        assert changed["ClearData"][0][:300] == [99.5] * 300
        assert answers() == [changed] * 6


# -- the reply bound ------------------------------------------------------------------


@pytest.mark.parametrize(
    "limits, items, interval, status, names",
    [
        # 600 rows x 4 items = 2,400 values
        (exchange.Limits(max_reply_cells=2400), TAGS, 60000, 200, None),
        (exchange.Limits(max_reply_cells=2399), TAGS, 60000, 413, "max_reply_cells = 2399"),
        # the items count as often as they are named
        (exchange.Limits(max_reply_cells=1000), ["A"] * 2, 60000, 413, "max_reply_cells = 1000"),
        # a finer grid asks for more rows
        (exchange.Limits(max_reply_cells=10000), ["A"], 1000, 413, "max_reply_cells = 10000"),
        (exchange.Limits(max_reply_bytes=20000), TAGS, 60000, 413, "max_reply_bytes = 20000"),
    ],
)
def test_replies_over_the_limit_are_refused_naming_it(db, tmp_path, limits, items, interval, status, names):
    ask = target(items, interval=interval)
    with service.RunningService(db, workers=1, limits=limits) as svc:
        reply = requests.get("http://%s%s" % (svc.clean_ip, ask), timeout=30)
    assert reply.status_code == status, reply.text
    assert reply.headers["Content-Type"] == "application/json"
    if names:
        assert names in reply.json()["error"] and list(reply.json()) == ["error"]
        # refused before any work: a service without a store gives the same answer
        assert expected(str(tmp_path / "absent.sqlite"), ask, limits) == (413, reply.json())
    else:
        assert reply.json() == expected(db, ask, limits)[1]


def test_default_bound_refuses_the_oversized_ask(db):
    # 200 copies of one tag at a 1 ms grid over 16 minutes: 192 M values
    ask = target(["A"] * 200, start="00:00:00", end="00:16:00", interval=1)
    status, payload = expected(db, ask)
    assert status == 413 and "max_reply_cells" in payload["error"]


# -- slow clients ---------------------------------------------------------------------


def trickle(address, outcome, index):
    """Send a request one byte at a time until the server answers or closes."""
    request = ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target(["A"])).encode()
    with socket.create_connection(address, timeout=30) as sock:
        for byte in request:
            try:
                sock.sendall(bytes([byte]))
            except OSError:
                break
            time.sleep(0.05)
            sock.setblocking(False)
            try:
                data = sock.recv(65536)
            except BlockingIOError:
                data = None
            except OSError:
                data = b""
            sock.setblocking(True)
            if data is not None:
                outcome[index] = data + _rest(sock) if data else b"closed"
                return
        outcome[index] = b"sent whole request"


def _rest(sock):
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data
            data += chunk
    except OSError:
        return data


def test_slow_clients_are_cut_at_the_deadline_and_others_get_served(db):
    limits = exchange.Limits(deadline=0.5, max_connections=2)
    with service.RunningService(db, workers=2, limits=limits) as svc:
        requests.get("http://%s%s" % (svc.clean_ip, target(["A"])), timeout=30)  # workers up
        outcome = [None] * 6
        threads = [
            threading.Thread(target=trickle, args=(svc.server_address[:2], outcome, i)) for i in range(len(outcome))
        ]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        good = requests.get("http://%s%s" % (svc.clean_ip, target(["A"])), timeout=30)
        if hasattr(svc.server, "peak_connections"):
            assert svc.server.peak_connections <= limits.max_connections
    for data in outcome:
        # each slow client was answered 408 or dropped before its request was complete
        assert data == b"closed" or data.startswith(b"HTTP/1.") and b" 408 " in data.split(b"\r\n")[0], data
        if data != b"closed":
            assert b"not received within 0.5 s" in data
    assert good.status_code == 200


def test_client_hang_up_is_one_info_line(db, tmp_path):
    log_path = str(tmp_path / "service.log")
    with service.RunningService(db, workers=1, log_path=log_path, log_level="info") as svc:
        requests.get("http://%s%s" % (svc.clean_ip, target(["A"])), timeout=30)
        with socket.create_connection(svc.server_address[:2], timeout=10) as sock:
            sock.sendall(b"GET /qorwebapi/qortime/GetCle")
        for _ in range(200):
            with open(log_path) as handle:
                lines = [line for line in handle if "hung up" in line]
            if lines:
                break
            time.sleep(0.05)
    with open(log_path) as handle:
        text = handle.read()
    assert len(lines) == 1 and " INFO " in lines[0], text
    assert "Traceback" not in text and " 500" not in text and "ERROR" not in text


# -- a store that cannot be read ------------------------------------------------------


def locked(path):
    """A store in rollback-journal mode with a writer holding its lock."""
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=DELETE")
    conn.execute("BEGIN EXCLUSIVE")
    conn.execute("INSERT INTO samples VALUES ('A', '2030-01-01 00:00:00', 1.0)")
    return conn


def corrupt(path):
    with open(path, "r+b") as handle:
        handle.seek(0)
        handle.write(b"this is no database" * 200)
    for suffix in ("-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


@pytest.mark.parametrize(
    "spoil, text",
    [
        (locked, "sample database is locked by a writer; try again shortly"),
        (corrupt, "sample database is damaged: not a readable SQLite file"),
    ],
)
def test_unusable_store_gets_503_saying_why(tmp_path, spoil, text):
    path = write_db(str(tmp_path / "s.sqlite"), SERIES)
    held = spoil(path)
    try:
        with service.RunningService(path, workers=1) as svc:
            reply = requests.get("http://%s%s" % (svc.clean_ip, target(["A"])), timeout=30)
    finally:
        if held is not None:
            held.close()
    assert reply.status_code == 503
    assert reply.json() == {"error": text}
