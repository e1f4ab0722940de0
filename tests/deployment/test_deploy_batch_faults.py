"""A batch among faults around it, on real Dask clusters and the real
cleaning service: a service that goes away and comes back, one that keeps
failing, one that refuses a query, a worker killed after finishing tests, a
scheduler that goes away or has no workers, a results disk that is full.
Nothing is lost, nothing is run twice, and each end is one line."""

import json
import logging
import os
import resource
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

import config  # noqa: E402
from quillfern_deploy import cli  # noqa: E402
from quillfern_deploy.batch import fanout, fleet, task  # noqa: E402
from quillfern_deploy.evaluation import runner  # noqa: E402
from quillfern_deploy.service import app as service  # noqa: E402
from batch_helpers import CountRuns, HoldUntilStored, KillOnStart  # noqa: E402
from deploy_fixtures import demo_db, demo_model  # noqa: E402,F401 (fixtures)
from test_deploy_batch import (  # noqa: E402,F401 (fixtures)
    batch,
    child_env,
    cluster,
    plant,
    plant_service,
    rows_by_id,
    serial_result,
    stored_count,
    summary_count,
    workers,
    write_requests,
)

pytestmark = pytest.mark.one_interpreter

WAIT = 300  # seconds: the bound of every wait for an event, far beyond what any takes


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline, "gave up waiting for %s" % what
        time.sleep(0.05)


def unknown_tag(info, request_id):
    """``info`` under ``request_id`` with its first point renamed to a tag the store lacks."""
    info = json.loads(json.dumps(info))
    points = info["Test_Data"]["points"].split(",")
    info["Test_Data"]["points"] = ",".join(["QX7_NO_SUCH_TAG"] + points[1:])
    info["id"] = request_id
    return info


def test_service_lost_mid_batch_and_back_ends_every_test_done(demo_db, demo_model, tmp_path, monkeypatch):
    first = service.RunningService(demo_db).start()
    host, port = first.server_address[:2]
    monkeypatch.setattr(config, "STORE_PATH", demo_db)
    monkeypatch.setattr(config, "_CLEAN_IP", first.clean_ip)
    requests = fleet.make_fleet(10)
    path = write_requests(tmp_path / "r.jsonl", requests)
    results = str(tmp_path / "batch.sqlite")
    said = []
    waiting = threading.Event()
    back = []

    def say(text):
        said.append(text)
        if "does not answer" in text:
            waiting.set()

    def outage():
        wait_for(lambda: stored_count(results) >= 1, "the first result")
        first.stop()
        if waiting.wait(WAIT):
            back.append(service.RunningService(demo_db, host, port).start())

    thread = threading.Thread(target=outage)
    thread.start()
    try:
        options = fanout.BatchOptions(path, results, workers=2, seed=6, progress=False, service_wait=WAIT)
        summary = fanout.run_batch(options, say=say)
    finally:
        thread.join()
    try:
        assert back, said
        assert (summary.done, summary.failed, summary.errors, summary.service_errors) == (10, 0, 0, 0)
        assert sum("does not answer" in line for line in said) == 1
        assert sum("answers again" in line for line in said) == 1
        rows = rows_by_id(results)
        assert {r["status"] for r in rows.values()} == {"done"} and len(rows) == 10
        for info in requests:  # as if nothing had happened
            assert json.loads(rows[info["id"]]["result"]) == serial_result(info, 6)
    finally:
        for svc in back:
            svc.stop()


def test_failing_service_leaves_errors_that_resume_runs(workers, plant, demo_db, tmp_path, capsys, monkeypatch):
    address, _ = workers
    monkeypatch.setattr(fanout, "BACKOFF", 0.01)
    requests = fleet.make_fleet(3) + [unknown_tag(runner.example_request(), "stranger")]
    path = write_requests(tmp_path / "r.jsonl", requests)
    results = str(tmp_path / "batch.sqlite")
    args = [path, "--scheduler", address, "--store", demo_db, "--results", results, "--seed", "2"]

    # a service without its sample database answers 503 to every query
    with service.RunningService(str(tmp_path / "missing.sqlite")) as broken:
        monkeypatch.setattr(config, "_CLEAN_IP", broken.clean_ip)
        code, out, err = batch(args, capsys)
    assert code == 1, err
    assert summary_count(out, "errors (cleaning service exchange)") == 4
    assert summary_count(out, "tried again after a service fault") == 4 * (fanout.SERVICE_TRIES - 1)
    assert summary_count(out, "tests per second") == 0  # no test ran
    rows = rows_by_id(results)
    assert {r["status"] for r in rows.values()} == {"error"}
    assert {r["service_reply"] for r in rows.values()} == {
        "the cleaning service answered 503: sample database is not available"
    }

    monkeypatch.setattr(config, "_CLEAN_IP", plant.clean_ip)
    code, out, err = batch(args + ["--resume"], capsys)
    assert code == 1, err  # the stranger's failure record
    assert summary_count(out, "tests done") == 3 and summary_count(out, "failed (failure record)") == 1
    rows = rows_by_id(results)
    stranger = rows.pop("stranger")
    assert {r["status"] for r in rows.values()} == {"done"}
    # the record stays the module's own; the service's reason is kept and said beside it
    assert stranger["status"] == "failed" and "KeyError: 'ClearData'" in stranger["message"]
    assert stranger["service_reply"] == "the cleaning service answered 404: unknown tag: QX7_NO_SUCH_TAG"
    assert "failed stranger: KeyError: 'ClearData' (the cleaning service answered 404: unknown tag" in out


@pytest.mark.parametrize(
    "change, reason",
    [
        ("tag", "the cleaning service answered 404: unknown tag: QX7_NO_SUCH_TAG"),
        ("interval", "the cleaning service answered 400: "),
    ],
)
def test_run_says_why_the_service_refused(change, reason, plant, tmp_path, capsys):
    info = runner.example_request()
    if change == "tag":
        info = unknown_tag(info, "x")
    else:
        info["Test_Data"]["interval"] = -5
    request = tmp_path / "request.json"
    request.write_text(json.dumps(info))
    code = cli.main(["run", str(request), "--out", str(tmp_path / "out"), "--no-progress"])
    err = capsys.readouterr().err
    assert code == 1 and err.count("\n") == 1
    assert "the model test failed: KeyError: 'ClearData'; %s" % reason in err
    with open(str(tmp_path / "out" / "failure.txt")) as handle:
        assert reason not in handle.read()  # the failure record is written as main returned it


def test_killed_worker_mid_chunk_loses_nothing_and_repeats_nothing_stored(
    workers, plant, demo_db, tmp_path, capsys, monkeypatch
):
    address, add_plugin = workers
    # chunks of 6, 3 and 3 tests: the worker dies at the fourth test of the first
    monkeypatch.setattr(fanout, "CHUNKS_PER_SLOT", 1)
    requests = fleet.make_fleet(12)
    victim = requests[3]["id"]
    runs, marker = str(tmp_path / "runs"), str(tmp_path / "killed")
    add_plugin(CountRuns(runs))
    add_plugin(KillOnStart(victim, marker))
    results = str(tmp_path / "batch.sqlite")
    path = write_requests(tmp_path / "r.jsonl", requests)
    code, out, err = batch([path, "--scheduler", address, "--store", demo_db, "--results", results], capsys)

    assert os.path.exists(marker) and code == 0, err
    with open(runs) as handle:
        computed = [line.strip() for line in handle]
    # the three stored before the kill are not run again when the chunk goes on elsewhere
    assert sorted(computed) == sorted(r["id"] for r in requests)
    rows = rows_by_id(results)
    assert {r["status"] for r in rows.values()} == {"done"}
    assert {i for i, r in rows.items() if r["retries"]} == {victim} and rows[victim]["retries"] == 1
    assert summary_count(out, "rescheduled after a lost worker") == 1
    assert json.loads(rows[victim]["result"]) == serial_result(requests[3], 0)


def test_outcomes_are_stored_while_their_chunk_runs(workers, plant, demo_db, tmp_path, capsys, monkeypatch):
    address, add_plugin = workers
    monkeypatch.setattr(fanout, "CHUNKS_PER_SLOT", 1)  # chunks of 3, 2 and 1 tests
    requests = fleet.make_fleet(6)
    ids = [r["id"] for r in requests]
    results, gave_up = str(tmp_path / "batch.sqlite"), str(tmp_path / "gave-up")
    # the last test of each of the first two chunks waits until the chunk's others are stored
    add_plugin(HoldUntilStored({ids[2]: ids[:2], ids[4]: ids[3:4]}, results, gave_up))
    path = write_requests(tmp_path / "r.jsonl", requests)
    code, out, err = batch([path, "--scheduler", address, "--store", demo_db, "--results", results], capsys)
    assert code == 0, err
    assert not os.path.exists(gave_up)
    assert sorted(rows_by_id(results)) == sorted(r["id"] for r in requests)


@pytest.fixture
def own_scheduler(tmp_path, plant, demo_db):
    """A scheduler and a worker process of their own, as a user starts them."""
    info = str(tmp_path / "scheduler.json")
    env = child_env(plant, demo_db)
    started = []

    def start(args):
        child = subprocess.Popen(
            [sys.executable, "-m"] + args + ["--scheduler-file", info],
            env=env,
            cwd=str(tmp_path),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        started.append(child)
        return child

    scheduler = start(["distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard"])
    wait_for(lambda: os.path.exists(info) and os.path.getsize(info) > 0 or scheduler.poll() is not None, "scheduler")
    start(
        [
            "distributed.cli.dask_worker",
            "--nthreads",
            "1",
            "--nworkers",
            "1",
            "--resources",
            "%s=1" % task.RESOURCE,
            "--no-dashboard",
        ]
    )
    with open(info) as handle:
        address = json.load(handle)["address"]
    yield scheduler, address
    for child in started:
        if child.poll() is None:
            child.kill()
        child.wait()


def test_scheduler_going_away_is_one_line(own_scheduler, demo_db, tmp_path, capsys):
    scheduler, address = own_scheduler
    requests = fleet.make_fleet(12)
    results = str(tmp_path / "batch.sqlite")

    def kill_after_the_first():
        wait_for(lambda: stored_count(results) >= 1, "the first result")
        scheduler.send_signal(signal.SIGTERM)

    thread = threading.Thread(target=kill_after_the_first)
    thread.start()
    try:
        path = write_requests(tmp_path / "r.jsonl", requests)
        code, out, err = batch(
            [path, "--scheduler", address, "--store", demo_db, "--results", results, "--worker-wait", str(WAIT)]
            + ["--scheduler-wait", "0"],
            capsys,
        )
    finally:
        thread.join()
    stored = stored_count(results)
    assert code == 1 and err.count("\n") == 1, err
    assert "the scheduler at %s went away; %d of 12 stored" % (address, stored) in err and "--resume" in err
    assert 1 <= stored < 12 and "tests done" not in out


@pytest.fixture(scope="module")
def empty_scheduler():
    """A scheduler that no worker joins."""
    local = distributed.LocalCluster(n_workers=0, processes=True, dashboard_address=":0", silence_logs=logging.CRITICAL)
    yield local.scheduler_address
    local.close()


def test_scheduler_without_workers_is_said_once_and_bounded(empty_scheduler, tmp_path, capsys):
    path = write_requests(tmp_path / "r.jsonl", [{"id": "a", "Model_id": "1274"}])
    results = tmp_path / "out" / "batch.sqlite"
    args = [path, "--scheduler", empty_scheduler, "--results", str(results), "--worker-wait", "1"]
    code, out, err = batch(args, capsys)
    assert code == 2 and err.count("\n") == 1
    assert "no worker joined the scheduler at %s in 1 s" % empty_scheduler in err
    assert out.count("the scheduler at %s has no workers; waiting up to 1 s" % empty_scheduler) == 1
    assert not (tmp_path / "out").exists()


@pytest.fixture(scope="module")
def plain_workers():
    """A scheduler whose workers were started as Dask starts them: without the test
    resource, with a trim threshold."""
    local = distributed.LocalCluster(
        n_workers=2, threads_per_worker=4, processes=True, dashboard_address=":0", silence_logs=logging.CRITICAL
    )
    yield local.scheduler_address
    local.close()


def test_workers_without_the_test_resource_are_one_line_before_any_work(plain_workers, tmp_path, capsys):
    path = write_requests(tmp_path / "r.jsonl", fleet.make_fleet(2))
    results = tmp_path / "out" / "batch.sqlite"
    code, out, err = batch([path, "--scheduler", plain_workers, "--results", str(results)], capsys)
    assert code == 2 and err.count("\n") == 1, err
    assert "none of the 2 workers at %s offers the %s resource" % (plain_workers, task.RESOURCE) in err
    assert "`dask worker %s --nthreads 1 --resources %s=1`" % (plain_workers, task.RESOURCE) in err
    assert not (tmp_path / "out").exists()
    assert out.count("run with MALLOC_TRIM_THRESHOLD_=65536") == 1


def test_full_results_disk_is_one_line_before_the_cluster(tmp_path):
    path = write_requests(tmp_path / "r.jsonl", [{"id": "a", "Model_id": "1274"}])

    def small_files():  # a disk with 64 KiB free, as far as this process can tell
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 16, 1 << 16))

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run(
        [sys.executable, "-m", "quillfern_deploy", "batch", path, "--results", str(tmp_path / "b.sqlite")],
        env=env,
        cwd=str(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        preexec_fn=small_files,
        timeout=WAIT,
    )
    err = child.stderr.decode()
    assert child.returncode == 2 and err.count("\n") == 1, err
    assert "cannot write batch results to %s" % (tmp_path / "b.sqlite") in err
    assert b"model tests on" not in child.stdout  # no cluster was started
    assert sorted(os.listdir(str(tmp_path))) == ["r.jsonl"]
