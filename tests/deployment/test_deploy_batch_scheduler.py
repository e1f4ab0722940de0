"""A user's scheduler that goes away under a batch: a real ``dask scheduler``
process killed and started again on its port, its ``dask worker`` processes
in a restart loop as the README has them.  The batch waits for it, goes on
with what is not stored, and stores every test once; one that does not
come back in time ends the batch with the count and --resume."""

import os
import signal
import subprocess
import sys
import threading
import time

import pytest

distributed = pytest.importorskip(
    "distributed", reason="the batch runner runs on Dask distributed, which needs Python 3.11+"
)
qe = pytest.importorskip("quillfern_evaluate")

from quillfern_deploy.batch import fleet, task  # noqa: E402
from deploy_fixtures import demo_db, demo_model  # noqa: E402,F401 (fixtures)
from test_deploy_batch import (  # noqa: E402,F401 (fixtures)
    batch,
    child_env,
    free_port,
    plant,
    plant_service,
    rows_by_id,
    stored_count,
    write_requests,
)

pytestmark = pytest.mark.one_interpreter

WAIT = 300  # seconds: the bound of every wait for an event, far beyond what any takes
WORKERS = 2


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline, "gave up waiting for %s" % what
        time.sleep(0.05)


class Supervised:
    """A scheduler on a fixed port that the test stops and starts, and
    ``WORKERS`` worker loops: each runs ``dask worker`` again whenever it ends."""

    def __init__(self, env, folder):
        self.env = env
        self.folder = folder
        self.port = free_port()
        self.address = "tcp://127.0.0.1:%d" % self.port
        self.scheduler = None
        self.loops = []

    def _spawn(self, command):
        # a session of its own: the loop and the worker it runs end together
        return subprocess.Popen(
            command,
            env=self.env,
            cwd=self.folder,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )

    def start_scheduler(self):
        self.scheduler = self._spawn(
            [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1"]
            + ["--port", str(self.port), "--no-dashboard"]
        )

    def kill_scheduler(self):
        self.scheduler.kill()
        self.scheduler.wait()

    def start_workers(self):
        worker = "%s -m distributed.cli.dask_worker %s --nthreads 1 --resources %s=1 --no-dashboard" % (
            sys.executable,
            self.address,
            task.RESOURCE,
        )
        for _ in range(WORKERS):
            self.loops.append(self._spawn(["sh", "-c", "while true; do %s; sleep 0.5; done" % worker]))

    def stop(self):
        for child in self.loops + [self.scheduler]:
            if child is not None and child.poll() is None:
                os.killpg(child.pid, signal.SIGKILL)
            if child is not None:
                child.wait()


@pytest.fixture
def supervised(plant, demo_db, tmp_path):
    cluster = Supervised(child_env(plant, demo_db), str(tmp_path))
    cluster.start_scheduler()
    cluster.start_workers()
    yield cluster
    cluster.stop()


@pytest.mark.parametrize(
    "away, wait, back",
    [
        # restarted by its supervisor: the batch waits, then goes on with what is not stored
        (1.0, WAIT, True),
        # not back within --scheduler-wait: the count stored and how to go on
        (None, 3, False),
    ],
)
def test_a_scheduler_that_goes_away_is_waited_for(supervised, demo_db, tmp_path, capsys, away, wait, back):
    requests = fleet.make_fleet(16)
    results = str(tmp_path / "batch.sqlite")
    at_loss = []

    def kill_after_the_first_results():
        wait_for(lambda: stored_count(results) >= 2, "the first results")
        supervised.kill_scheduler()
        at_loss.append(stored_count(results))
        if away is not None:
            time.sleep(away)
            supervised.start_scheduler()

    thread = threading.Thread(target=kill_after_the_first_results)
    thread.start()
    try:
        path = write_requests(tmp_path / "r.jsonl", requests)
        args = [path, "--scheduler", supervised.address, "--store", demo_db, "--results", results]
        code, out, err = batch(args + ["--scheduler-wait", str(wait), "--worker-wait", str(WAIT)], capsys)
    finally:
        thread.join()

    address = supervised.address
    assert "the scheduler at %s went away; waiting up to %g s" % (address, wait) in out
    rows = rows_by_id(results)  # each id once
    if back:
        assert code == 0, err
        assert "the scheduler at %s is back after" % address in out
        assert sorted(rows) == sorted(r["id"] for r in requests)
        assert {r["status"] for r in rows.values()} == {"done"}
        assert at_loss[0] < len(requests)  # it went away mid-batch
    else:
        assert code == 1 and err.count("\n") == 1, err
        said = "the scheduler at %s went away and did not come back in %g s; %d of 16 stored"
        assert said % (address, wait, len(rows)) in err and "--resume" in err
        assert at_loss[0] <= len(rows) < 16
