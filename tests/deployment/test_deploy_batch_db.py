"""A batch whose results database goes away: a real PostgreSQL server
stopped in the middle of a batch and started again."""

import os
import threading
import time

import pytest

distributed = pytest.importorskip(
    "distributed", reason="the batch runner runs on Dask distributed, which needs Python 3.11+"
)
qe = pytest.importorskip("quillfern_evaluate")

from quillfern_deploy.batch import fleet  # noqa: E402
from deploy_fixtures import demo_db, demo_model, demo_pg, postgres  # noqa: E402,F401 (fixtures)
from test_deploy_batch import (  # noqa: E402,F401 (fixtures)
    batch,
    cluster,
    plant,
    plant_service,
    rows_by_id,
    stored_count,
    summary_count,
    workers,
    write_requests,
)

pytestmark = pytest.mark.one_interpreter


def pg_ctl(server, *args):
    server._run("pg_ctl", "-D", server.data, "-l", os.path.join(server.folder, "log"), "-w", *args)


def start_again(server):
    """Start the fixture's server as it was started (a plain start forgets its port)."""
    options = "-c listen_addresses=127.0.0.1 -p %d -c unix_socket_directories=%s -c fsync=off"
    pg_ctl(server, "-o", options % (server.port, server.folder), "start")


def stopped_for(server, results, down, restarted):
    """A thread that stops ``server`` once 3 results are in ``results`` and
    starts it again ``down`` seconds later, appending True to ``restarted``."""

    def stop_and_start():
        deadline = time.time() + 120
        while stored_count(results) < 3 and time.time() < deadline:
            time.sleep(0.05)
        pg_ctl(server, "-m", "fast", "stop")
        try:
            time.sleep(down)
        finally:
            start_again(server)
            restarted.append(True)

    thread = threading.Thread(target=stop_and_start)
    thread.start()
    return thread


@pytest.mark.parametrize(
    "down, wait, code",
    [
        (4.0, 60.0, 0),  # restarted: the batch goes on, what finished meanwhile stored
        (12.0, 2.0, 1),  # away longer than --db-wait: the batch gives up and says how to go on
    ],
)
def test_results_database_stopped_mid_batch(down, wait, code, workers, plant, postgres, demo_db, tmp_path, capsys):
    address, _ = workers
    requests = fleet.make_fleet(16)
    path = write_requests(tmp_path / "fleet.jsonl", requests)
    results = postgres.database()
    restarted = []
    thread = stopped_for(postgres, results, down, restarted)
    try:
        args = [path, "--scheduler", address, "--store", demo_db, "--results", results, "--seed", "2"]
        got, out, err = batch(args + ["--db-wait", str(wait)], capsys)
    finally:
        thread.join()
    assert restarted and got == code, err
    assert "lost the connection to the results database" in out + err, out + err
    rows = rows_by_id(results)
    if code == 0:
        assert "answers again" in out + err
        assert sorted(rows) == sorted(r["id"] for r in requests)
        assert summary_count(out, "tests done") == len(requests)
        return
    assert "did not answer for 2 s" in err and "run again with --resume" in err and err.count("\n") == 1, err
    assert 3 <= len(rows) < len(requests)
    # the identical command carries on with what is missing
    got, out, err = batch(args, capsys)
    assert got == 0 and "going on where it stopped" in out + err, out + err
    assert sorted(rows_by_id(results)) == sorted(r["id"] for r in requests)
    assert summary_count(out, "already stored, skipped") == len(rows)


def test_a_restart_of_the_server_holding_the_store_fails_no_test(workers, demo_pg, postgres, tmp_path, capsys):
    """The model store on the server too: a test whose model lookup meets the
    restart is the store's outage, tried again, never stored as failed."""
    address, _ = workers
    requests = fleet.make_fleet(24)
    path = write_requests(tmp_path / "fleet.jsonl", requests)
    store, results = postgres.database(demo_pg), postgres.database()
    restarted = []
    thread = stopped_for(postgres, results, 1.5, restarted)
    try:
        args = [path, "--scheduler", address, "--serve", "--store", store, "--results", results, "--seed", "4"]
        got, out, err = batch(args, capsys)
    finally:
        thread.join()
    assert restarted and got == 0, err
    rows = rows_by_id(results)
    assert sorted(rows) == sorted(r["id"] for r in requests)
    assert {r["status"] for r in rows.values()} == {"done"}, [r["message"] for r in rows.values() if r["message"]]


@pytest.mark.parametrize(
    "message, lost",
    [
        (
            "Traceback ...\npsycopg.OperationalError: connection failed: FATAL:  the database system is shutting down",
            True,
        ),
        (
            "Traceback ...\npsycopg.OperationalError: server closed the connection unexpectedly\n"
            "\tThis probably means the server terminated abnormally\n\tbefore or while processing the request.",
            True,
        ),
        ("Traceback ...\npsycopg.errors.AdminShutdown: terminating connection due to administrator command", True),
        ("Traceback ...\nLookupError: model '7' version 'v-test' not found", False),
        # the store's outage handled inside main, then a failure of the test's own
        (
            "Traceback ...\npsycopg.OperationalError: server closed the connection unexpectedly\n\n"
            "During handling of the above exception, another exception occurred:\n\n"
            "Traceback ...\nValueError: Test_Data has no points",
            False,
        ),
    ],
)
def test_a_failure_is_the_stores_outage_by_its_last_traceback(message, lost):
    from quillfern_deploy.batch import task

    assert task.store_lost([{"msg": message}]) is lost
