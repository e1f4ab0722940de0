"""A writer killed in the middle of a transaction leaves the store readable:
the cleaning service and quillfern_evaluate.main (which reads the model
through PCA_Test) see the last committed state."""

import os
import shutil
import signal
import subprocess
import sys

import pytest
import requests

import config
import PCA_Test
from quillfern_deploy.evaluation import runner
from quillfern_deploy.service import app as service
from quillfern_deploy.service import exchange
from deploy_fixtures import demo_db, demo_model, demo_pg, postgres  # noqa: F401 (fixtures)

HERE = os.path.dirname(os.path.abspath(__file__))
DEPLOYMENT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "deployment")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "bench"))

from service_load import example_query  # noqa: E402

# The child rewrites every sample of the load tag and the stored model in
# one transaction, large enough to spill into the journal, then waits to be
# killed.  "wal" opens the store as the deployment's writers do; "rollback"
# is a writer of a store still in rollback-journal mode; "server" writes a
# store on the PostgreSQL server, whose transaction the child holds open.
WRITER = r"""
import sqlite3, sys
sys.path.insert(0, sys.argv[3])
from quillfern_deploy.cleaning import samples
path, mode = sys.argv[1], sys.argv[2]
if mode in ("wal", "server"):
    conn = samples.open_writable(path)
else:
    conn = sqlite3.connect(path)
    conn.execute("PRAGMA journal_mode=DELETE")
if mode != "server":  # psycopg opens the transaction at the first statement
    conn.execute("BEGIN IMMEDIATE")
conn.execute("UPDATE samples SET value = -1e6 WHERE tag = 'QX7_40MAG20CE102'")
conn.execute("UPDATE models SET record = 'not a record'")
conn.executemany("INSERT INTO samples VALUES ('SPILL', ?, 0.0)",
                 [("2000-01-01 %07d" % i,) for i in range(100000)])
sys.stdout.write("in the middle\n")
sys.stdout.flush()
sys.stdin.read()
"""


def kill_writer_mid_transaction(path, mode):
    child = subprocess.Popen(
        [sys.executable, "-c", WRITER, path, mode, DEPLOYMENT], stdin=subprocess.PIPE, stdout=subprocess.PIPE
    )
    assert child.stdout.readline() == b"in the middle\n"
    os.kill(child.pid, signal.SIGKILL)
    child.wait()
    child.stdin.close()
    child.stdout.close()
    assert child.returncode == -signal.SIGKILL


@pytest.mark.parametrize("mode, leftover", [("wal", "-wal"), ("rollback", "-journal"), ("server", None)])
def test_reads_after_a_writer_was_killed(demo_db, demo_model, tmp_path, monkeypatch, request, mode, leftover):
    if mode == "server":
        path = request.getfixturevalue("postgres").database(template=request.getfixturevalue("demo_pg"))
    else:
        path = str(tmp_path / "store.sqlite")
        shutil.copy(demo_db, path)
    query = exchange.ENDPOINT + "?" + example_query()
    before = exchange.respond(path, "GET", query, False, exchange.Limits(sample_copy_bytes=0))
    assert before.status == 200

    kill_writer_mid_transaction(path, mode)
    assert leftover is None or os.path.exists(path + leftover)  # the crash left its journal behind

    monkeypatch.setattr(config, "STORE_PATH", path)
    assert PCA_Test.get_model_by_ID("1274") == demo_model
    with service.RunningService(path, workers=1) as svc:
        reply = requests.get("http://%s%s" % (svc.clean_ip, query), timeout=60)
        assert reply.status_code == 200, reply.text
        assert reply.json() == before.payload

        qe = pytest.importorskip("quillfern_evaluate")
        monkeypatch.setattr(config, "_CLEAN_IP", svc.clean_ip)
        result = runner.run_request(qe, runner.example_request(), progress=False)
    assert not runner.is_failure(result), runner.failure_message(result)
    assert result["BeforeCleanSamNum"] == before.payload["BeforeCleanSamNum"]
    assert result["AfterCleanSamNum"] == before.payload["AfterCleanSamNum"]
