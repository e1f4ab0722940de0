"""A batch stopped from outside and started again: a signal ends it with
what finished stored and its summary, and the identical command carries on;
the embedded cluster's size follows the cores the batch may use."""

import os
import signal
import subprocess
import sys
import time

import pytest

distributed = pytest.importorskip(
    "distributed", reason="the batch runner runs on Dask distributed, which needs Python 3.11+"
)
qe = pytest.importorskip("quillfern_evaluate")

from quillfern_deploy.batch import fleet  # noqa: E402
from deploy_fixtures import demo_db, demo_model  # noqa: E402,F401 (fixtures)
from test_deploy_batch import (  # noqa: E402,F401 (fixtures)
    batch,
    child_env,
    cluster,
    dask_noise,
    plant,
    plant_service,
    rows_by_id,
    stored_count,
    summary_count,
    workers,
    write_requests,
)

pytestmark = pytest.mark.one_interpreter


def start_batch(args, cwd, env):
    return subprocess.Popen(
        [sys.executable, "-m", "quillfern_deploy", "batch"] + args + ["--no-progress"],
        cwd=str(cwd),
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
        start_new_session=True,
    )


def stop_after(child, results, count, signum, group):
    """Send ``signum`` to the batch (or its whole process group) once ``count`` results are stored."""
    try:
        deadline = time.time() + 120
        while stored_count(results) < count and child.poll() is None and time.time() < deadline:
            time.sleep(0.05)
        (os.killpg if group else os.kill)(child.pid, signum)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return child.returncode, out.decode(), err.decode()


@pytest.mark.parametrize(
    "signum, group, code, said",
    [
        (signal.SIGTERM, False, 143, "terminated:"),  # a scheduler's stop, to the batch's process
        (signal.SIGTERM, True, 143, "terminated:"),  # a service manager's, to its whole group
        (signal.SIGINT, True, 130, "interrupted:"),  # Ctrl-C on a terminal
    ],
)
def test_a_stopped_batch_says_what_it_did_and_the_identical_command_carries_on(
    signum, group, code, said, plant, demo_db, tmp_path
):
    requests = fleet.make_fleet(40)
    path = write_requests(tmp_path / "fleet.jsonl", requests)
    results = str(tmp_path / "batch.sqlite")
    args = [path, "--workers", "2", "--results", results, "--seed", "4"]
    env = child_env(plant, demo_db)
    returncode, out, err = stop_after(start_batch(args, tmp_path, env), results, 4, signum, group)
    assert returncode == code, err
    assert said in err and "run the same command again" in err, err
    assert "leaked semaphore" not in err and dask_noise(err) == [], err
    before = rows_by_id(results)
    assert 4 <= len(before) < len(requests)
    # the summary counts every finished test, all of them stored
    assert summary_count(out, "tests done") + summary_count(out, "failed (failure record)") == len(before), out

    again = subprocess.run(
        [sys.executable, "-m", "quillfern_deploy", "batch"] + args + ["--no-progress"],
        cwd=str(tmp_path),
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=300,
    )
    out = again.stdout.decode()
    assert again.returncode == 0, again.stderr.decode()
    assert out.count("going on where it stopped") == 1, out
    after = rows_by_id(results)
    assert sorted(after) == sorted(r["id"] for r in requests)
    assert {i: after[i] for i in before} == before
    assert summary_count(out, "already stored, skipped") == len(before)


def test_the_identical_command_after_a_finished_batch_still_refuses(workers, plant, demo_db, tmp_path, capsys):
    """Carrying on is for a batch that stopped; one that ran to its end is not run over."""
    address, _ = workers
    path = write_requests(tmp_path / "fleet.jsonl", fleet.make_fleet(2))
    results = str(tmp_path / "batch.sqlite")
    args = [path, "--scheduler", address, "--store", demo_db, "--results", results]
    code, _, err = batch(args, capsys)
    assert code == 0, err
    code, _, err = batch(args, capsys)
    assert code == 2 and "already holds results; pass --resume" in err
    code, _, err = batch([path, "--scheduler", address, "--results", results, "--seed", "3"], capsys)
    assert code == 2 and "already holds results" in err  # another seed is another fleet


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 3, reason="needs three cores to leave one out")
def test_the_embedded_cluster_has_a_worker_for_each_core_of_its_affinity(plant, demo_db, tmp_path):
    cores = sorted(os.sched_getaffinity(0))[:2]
    path = write_requests(tmp_path / "fleet.jsonl", fleet.make_fleet(2))
    done = subprocess.run(
        ["taskset", "-c", ",".join(map(str, cores)), sys.executable, "-m", "quillfern_deploy", "batch", path]
        + ["--results", str(tmp_path / "batch.sqlite"), "--no-progress"],
        cwd=str(tmp_path),
        env=child_env(plant, demo_db),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=300,
    )
    out = done.stdout.decode()
    assert done.returncode == 0, done.stderr.decode()
    assert "starting a local Dask cluster of 2 workers ..." in out, out
