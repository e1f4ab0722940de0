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
from deploy_fixtures import demo_db, demo_model, postgres  # noqa: E402,F401 (fixtures)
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

    def stop_and_start():
        deadline = time.time() + 120
        while stored_count(results) < 3 and time.time() < deadline:
            time.sleep(0.05)
        pg_ctl(postgres, "-m", "fast", "stop")
        try:
            time.sleep(down)
        finally:
            start_again(postgres)
            restarted.append(True)

    thread = threading.Thread(target=stop_and_start)
    thread.start()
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
