"""The service's in-memory copy of the samples: made before the first
request and again after a write while the server waits, never stale; in
this process and behind both servers over real HTTP on 127.0.0.1."""

import datetime
import json
import os
import threading
import time
from urllib.parse import quote

import pytest
import requests

from deploy_helpers import at_once, write_db
from quillfern_deploy.cleaning import samples
from quillfern_deploy.service import app as service
from quillfern_deploy.service import exchange

DAY = "2021-01-01 "
TAGS = ["A", "B", "C", "D"]
ROWS = 600
TAG_BYTES = ROWS * samples.SampleCopy.BYTES_PER_SAMPLE
SERIES = dict(
    (tag, [(DAY + "%02d:%02d:00" % (m // 60, m % 60), float((m * (k + 3)) % 17) + k) for m in range(ROWS)])
    for k, tag in enumerate(TAGS)
)
BIG = 10**8
WAIT_S = 60.0  # for a server to reach a state; a slow machine only waits longer


@pytest.fixture
def db(tmp_path):
    # a file of each test's own: the copies of this process are one per file
    return write_db(str(tmp_path / "samples.sqlite"), SERIES)


def change(path, tag, value, rows=300):
    conn = samples.open_writable(path)
    try:
        samples.write_samples(conn, tag, [t for t, _ in SERIES[tag][:rows]], [value] * rows)
    finally:
        conn.close()


def from_sqlite(path, tag):
    conn = samples.open_readonly(path)
    try:
        return [(v,) for t, _, v in samples.all_samples(conn) if t == tag]
    finally:
        conn.close()


def assert_current(copy, path):
    """Every tag of the copy holds what SQLite holds now."""
    for tag, (_, values) in copy.tags.items():
        assert values.tolist() == [v for (v,) in from_sqlite(path, tag)], tag


def until(condition, what):
    deadline = time.monotonic() + WAIT_S
    while not condition():
        assert time.monotonic() < deadline, "still waiting for " + what
        time.sleep(0.02)


# -- the copy in this process ------------------------------------------------------


@pytest.mark.parametrize(
    "budget, copied, too_large",
    [
        (BIG, TAGS, []),
        # two tags fit: text order up to the first that does not
        (2 * TAG_BYTES, ["A", "B"], []),
        (2 * TAG_BYTES + TAG_BYTES // 2, ["A", "B"], []),
        # a tag over half the budget is left to SQLite
        (TAG_BYTES, [], TAGS),
    ],
)
def test_fill_copies_what_the_budget_holds(db, budget, copied, too_large):
    copy = samples.SampleCopy(db, budget)
    copy.refresh()
    assert copy.fill() is True
    assert (sorted(copy.tags), sorted(copy.too_large)) == (copied, too_large)
    assert copy.size == len(copied) * TAG_BYTES <= budget
    assert_current(copy, db)
    for tag in copied:
        copy.series(tag)
    assert copy.copied_on_request == 0


def test_after_a_write_the_tags_read_last_come_back_first(db):
    copy = samples.SampleCopy(db, 2 * TAG_BYTES)
    copy.refresh()
    copy.fill()
    for tag in ("D", "C"):  # push out what the fill took
        copy.series(tag)
    assert sorted(copy.tags) == ["C", "D"]
    change(db, "C", 50.5)
    copy.refresh()
    assert copy.tags == {} and not copy.complete
    assert copy.fill() is True
    assert list(copy.tags) == ["D", "C"]  # C still the most recently read
    assert copy.tags["C"][1][:300].tolist() == [50.5] * 300
    copy.series("A")
    assert sorted(copy.tags) == ["A", "C"]  # the least recently read went


def test_fill_stops_when_told_and_goes_on_later(db):
    copy = samples.SampleCopy(db, BIG)
    copy.refresh()
    answers = iter([True, False])
    assert copy.fill(lambda: next(answers)) is False
    assert list(copy.tags) == ["A"] and not copy.complete
    assert copy.fill() is True
    assert sorted(copy.tags) == TAGS


def test_a_write_during_a_fill_is_not_served_stale(db):
    copy = samples.sample_copy(db, BIG)  # the one requests of this process read
    copy.refresh()

    def write_after_two_tags():
        if len(copy.tags) == 2 and not written:
            change(db, "A", 7.25)  # A is copied already, from before the write
            written.append(True)
        return True

    written = []
    copy.fill(write_after_two_tags)
    assert written and sorted(copy.tags) == TAGS
    conn = samples.open_readonly(db)
    try:
        read = samples.series_reader(conn, db, BIG)
        _, values = read("A", datetime.datetime(2021, 1, 1), datetime.datetime(2021, 1, 2))
    finally:
        conn.close()
    assert values[:300].tolist() == [7.25] * 300
    assert samples.keep_copy(db, BIG) is True
    assert sorted(copy.tags) == TAGS and copy.copied_on_request == 1
    assert_current(copy, db)


def test_a_connection_opened_before_a_rename_copies_nothing_for_the_new_file(db, tmp_path):
    renamed = dict((tag, [(t, v + 100.0) for t, v in rows]) for tag, rows in SERIES.items())
    new = write_db(str(tmp_path / "new.sqlite"), renamed)
    day = datetime.datetime(2021, 1, 1), datetime.datetime(2021, 1, 2)
    opened = samples.guard_store(db, BIG)
    conn = samples.open_readonly(db)
    try:
        os.rename(new, db)  # after the look, with the old file open
        with pytest.raises(samples.SampleStoreMoved):
            samples.series_reader(conn, db, BIG, opened)
    finally:
        conn.close()
    conn, read = samples.open_reader(db, BIG)
    try:
        _, values = read("A", *day)
    finally:
        conn.close()
    assert values.tolist() == [v for _, v in renamed["A"]]


# -- behind the servers -------------------------------------------------------------

TARGET = (
    exchange.ENDPOINT
    + "?"
    + "&".join(
        "%s=%s" % (k, quote(v, safe=""))
        for k, v in [
            ("ItemsInfo", str([{"ItemName": t, "ClearDeadZone": "false"} for t in TAGS])),
            ("SamplingTimePeriods", str([{"StartingTime": DAY + "00:00:00", "TerminalTime": DAY + "09:59:00"}])),
            ("Constraint", "1==1"),
            ("SamplingPeriod", "60000"),
            ("DCount", "3"),
        ]
    )
)


def expected(path):
    reply = exchange.respond(path, "GET", TARGET, False, exchange.Limits(sample_copy_bytes=0))
    assert reply.status == 200
    return json.loads(exchange.encode(reply.payload).decode("utf-8"))


def answers(address, n=6):
    """Replies to ``n`` requests sent at once (so that every worker gets some)."""
    url = "http://%s%s" % (service.clean_ip_of(address), TARGET)
    return at_once(n, lambda i: requests.get(url, timeout=30).json())


class Production:
    """The service's forked workers in a child process: what they did is in its log."""

    workers = 2

    def __init__(self, path, tmp_path):
        self.log_path = str(tmp_path / "service.log")
        self.svc = service.RunningService(path, workers=self.workers, log_path=self.log_path, log_level="info")

    def log_lines(self, text):
        if not os.path.exists(self.log_path):
            return 0
        with open(self.log_path) as log:
            return sum(text in line for line in log)

    def copies_made(self):
        return self.log_lines(" ready in process ") // self.workers

    def settle(self):
        pass  # the workers look again every quarter of a second

    def copied_for_requests(self):
        return self.log_lines(" copied for a request ")


class Threaded:
    """The threaded server in this process: its copy is this process's."""

    def __init__(self, path, tmp_path):
        self.svc = service.CleaningServer((service.DEFAULT_HOST, 0), path)
        self.copy = samples.sample_copy(path, self.svc.limits.sample_copy_bytes)
        self.made = 0
        self.generation = None

    def settle(self):
        # A writer changes the files twice, at its commit and at the
        # checkpoint of its close, and the server may have made its copy
        # between the two; bring the copy up to the files as they are now
        # (the server's own looks then find nothing new).
        until(lambda: samples.keep_copy(self.copy.path, self.copy.budget), "the copy of the store as it is now")

    def copies_made(self):
        # a copy made anew after each fresh start of it
        if self.copy.complete and self.copy.generation != self.generation:
            self.generation = self.copy.generation
            self.made += 1
        return self.made

    def copied_for_requests(self):
        return self.copy.copied_on_request


@pytest.mark.parametrize("server", [Production, Threaded])
def test_requests_find_the_copy_made_after_a_start_and_after_a_write(db, tmp_path, server):
    running = server(db, tmp_path)
    if server is Production:
        running.svc.start()
        address = running.svc.server_address
    else:
        thread = threading.Thread(target=running.svc.serve_forever, kwargs={"poll_interval": 0.05})
        thread.start()
        address = running.svc.server_address
    try:
        until(lambda: running.copies_made() == 1, "the copy made at the start")
        assert answers(address) == [expected(db)] * 6
        change(db, "B", 31.5)
        running.settle()
        until(lambda: running.copies_made() >= 2, "the copy made after the write")
        changed = expected(db)
        assert changed["ClearData"][1][:300] == [31.5] * 300
        assert answers(address) == [changed] * 6
        assert running.copied_for_requests() == 0
    finally:
        if server is Production:
            running.svc.stop()
        else:
            running.svc.shutdown()
            running.svc.server_close()
            thread.join()
