"""The cleaning service's store connections: one a worker process, kept across
its requests; a store file renamed over it read afresh; a PostgreSQL server
restarted under it connected to again.  Over real HTTP on 127.0.0.1."""

import collections
import json
import os
import re
import threading

import pytest

from deploy_fixtures import postgres  # noqa: F401 (fixture)
from deploy_helpers import write_db
from quillfern_deploy.cleaning import samples
from quillfern_deploy.service import app as service
from quillfern_deploy.service import exchange
from test_deploy_service_faults import TARGET, answers, empty_log, fresh_answer, series, write

WORKERS = 2
OPENED = re.compile(r"connection \d+ of process (\d+) opened")


def opened_by_process(log_path):
    """``{pid: connections opened}`` of the service's log."""
    with open(log_path) as handle:
        return collections.Counter(m.group(1) for m in map(OPENED.search, handle) if m)


def rename_fresh_store(path, postgres, tmp_path):
    # the safe replacement: the old -wal emptied, a complete store renamed over it
    empty_log(path)
    new = write_db(str(tmp_path / "new.sqlite"), series(50.0))
    wanted = fresh_answer(new)
    os.rename(new, path)
    return wanted


def restart_server(path, postgres, tmp_path):
    postgres._run("pg_ctl", "-D", postgres.data, "-l", os.path.join(postgres.folder, "log"), "-w", "restart")
    return fresh_answer(path)


@pytest.mark.parametrize(
    "backend, change, connections",
    [
        # many requests and the idle looks between them: one connection a worker
        ("sqlite", None, 1),
        # a store renamed over the served one: the new file, on a connection of its own
        ("sqlite", rename_fresh_store, 2),
        # the server restarted: each worker's lost connection is made again, once
        ("postgresql", restart_server, 2),
    ],
)
def test_each_worker_keeps_one_connection_across_its_requests(request, tmp_path, backend, change, connections):
    if backend == "sqlite":
        path = str(tmp_path / "store.sqlite")
        pg = None
    else:
        pg = request.getfixturevalue("postgres")
        path = pg.database()
    write_db(path, series(0.0))
    log_path = str(tmp_path / "service.log")
    with service.RunningService(path, workers=WORKERS, log_path=log_path, log_level="info") as svc:
        before = [answers(svc) for _ in range(4)]
        write(path, 99.5)  # a commit seen through the kept connections
        written = fresh_answer(path)
        after_write = answers(svc)
        wanted = change(path, pg, tmp_path) if change else written
        after = [answers(svc) for _ in range(4)]
    assert {s for round_ in before for s, _ in round_} == {200}
    assert after_write == [written] * len(after_write)
    assert all(round_ == [wanted] * len(round_) for round_ in after)
    assert wanted[0] == 200
    opened = opened_by_process(log_path)
    assert len(opened) == WORKERS and set(opened.values()) == {connections}, opened


def test_a_threaded_server_keeps_one_connection_a_thread(tmp_path):
    path = write_db(str(tmp_path / "store.sqlite"), series(0.0))
    wanted = fresh_answer(path)
    server = service.CleaningServer((service.DEFAULT_HOST, 0), path)
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    try:
        replies = [answers(server) for _ in range(5)]
        pool = server.front.pool
    finally:
        server.shutdown()
        thread.join()
        server.server_close()
    assert replies == [[wanted] * 8] * 5
    assert 1 <= pool.kept.opened() <= pool.threads


def _respond(path, kept):
    reply = exchange.respond(path, "GET", TARGET, False, exchange.Limits(sample_copy_bytes=0), kept)
    return reply.status, json.loads(exchange.encode(reply.payload).decode("utf-8"))


def test_a_kept_store_answers_a_file_replaced_over_its_old_log_never(tmp_path):
    path = write_db(str(tmp_path / "store.sqlite"), series(0.0))
    kept = samples.KeptStore(path)
    try:
        assert _respond(path, kept)[0] == 200
        write(path, 99.5)  # the kept connection holds the -wal with these frames
        assert os.path.getsize(path + "-wal") > 0
        os.rename(write_db(str(tmp_path / "new.sqlite"), series(50.0)), path)
        status, body = _respond(path, kept)
    finally:
        kept.close()
    assert (status, body["error"]) == (503, exchange.STORE_TEXTS[samples.SampleStoreReplaced.reason])
