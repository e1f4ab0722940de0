"""The batch runner on real Dask clusters of worker processes: results equal
serial ``run`` calls, a killed worker's test is retried elsewhere, an
interrupted batch resumes with what is missing, bad input stops it before
anything is written."""

import json
import logging
import os
import re
import signal
import socket
import subprocess
import sys
import time

import pytest

distributed = pytest.importorskip(
    "distributed", reason="the batch runner runs on Dask distributed, which needs Python 3.11+"
)
qe = pytest.importorskip("quillfern_evaluate")

import config  # noqa: E402
import dask  # noqa: E402
from quillfern_deploy import cli, db  # noqa: E402
from quillfern_deploy.batch import fanout, fleet, store as batch_store, task  # noqa: E402
from quillfern_deploy.evaluation import runner, seeding  # noqa: E402
from quillfern_deploy.service import app as service  # noqa: E402
from batch_helpers import KillOnStart  # noqa: E402
from deploy_fixtures import demo_db, demo_model, demo_pg, postgres  # noqa: E402,F401 (fixtures)
from test_deploy_end_to_end import module_pythonpath  # noqa: E402

# Dask's scheduling and the results store, not the interpreter, are under
# test here; the module itself is tested on every interpreter elsewhere.
pytestmark = pytest.mark.one_interpreter

ALLOWED_FAILURES = 2


@pytest.fixture(scope="module")
def plant_service(demo_db, demo_model):
    svc = service.RunningService(demo_db).start()
    yield svc
    svc.stop()


@pytest.fixture
def plant(plant_service, demo_db, monkeypatch):
    """config pointing at the demo store and its running cleaning service."""
    monkeypatch.setattr(config, "STORE_PATH", demo_db)
    monkeypatch.setattr(config, "_CLEAN_IP", plant_service.clean_ip)
    return plant_service


@pytest.fixture
def cluster():
    """A user's cluster set up as the README says: two single-thread worker processes that
    offer the test resource, run without a trim threshold and hold only the chunk they run; here two more tries after a
    lost worker.  A cluster of
    each test's own: these tests kill workers, and on a loaded machine a killed worker's
    nanny can take longer than a minute to bring it back for the next test."""
    with dask.config.set(
        {
            "distributed.scheduler.allowed-failures": ALLOWED_FAILURES,
            "distributed.scheduler.worker-saturation": fanout.WORKER_SATURATION,
            "distributed.nanny.pre-spawn-environ": fanout.worker_environ(),
        }
    ):
        local = distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            resources={task.RESOURCE: 1},
            dashboard_address=":0",
            silence_logs=logging.CRITICAL,
        )
    client = distributed.Client(local)
    yield local, client
    client.close()
    local.close()


def write_requests(path, requests):
    with open(str(path), "w") as handle:
        for info in requests:
            handle.write(json.dumps(info) + "\n")
    return str(path)


def batch(args, capsys):
    code = cli.main(["batch"] + args + ["--no-progress"])
    out, err = capsys.readouterr()
    return code, out, err


def summary_count(out, label):
    match = re.search(r"^%s\s+(\d+)" % re.escape(label), out, re.M)
    assert match, out
    return int(match.group(1))


def rows_by_id(results):
    rows = batch_store.load_rows(results)
    assert len({r["id"] for r in rows}) == len(rows)
    return {r["id"]: r for r in rows}


def serial_result(info, seed):
    seeding.seed_generators(seed, info["id"])
    return json.loads(json.dumps(runner.run_request(qe, info, progress=False)))


def test_batch_on_two_workers_equals_serial_runs(plant, demo_db, tmp_path, capsys, monkeypatch):
    requests = fleet.make_fleet(5)
    twin = dict(requests[1], id="twin-of-2")  # same test under another id
    missing = dict(runner.example_request(), id=7)  # an entry without "low_f": main's failure record
    missing["assess"] = [{"number_fault_variable": 1, "high_f": "0,0,0,0,0,-8.31"}]
    requests += [twin, missing]
    path = write_requests(tmp_path / "requests.jsonl", requests)
    results = str(tmp_path / "res" / "batch.sqlite")
    # chunks of 4, 2 and 1 tests: the seeds do not depend on a test's neighbours in its chunk
    monkeypatch.setattr(fanout, "CHUNKS_PER_SLOT", 1)

    # the batch serves the store itself: the configured address leads nowhere
    monkeypatch.setattr(config, "_CLEAN_IP", "127.0.0.1:%d" % free_port())
    code, out, err = batch(
        [path, "--workers", "2", "--results", results, "--seed", "3", "--serve", "--store", demo_db], capsys
    )
    monkeypatch.setattr(config, "_CLEAN_IP", plant.clean_ip)
    assert code == 1, err  # one failure record
    assert summary_count(out, "tests done") == 6 and summary_count(out, "failed (failure record)") == 1
    assert "embedded cluster of 2 workers" in out and "cleaning service on 127.0.0.1:" in out
    rows = rows_by_id(results)
    assert sorted(rows) == sorted(str(r["id"]) for r in requests)

    for n, info in enumerate(requests):
        request_file = tmp_path / ("request%d.json" % n)
        request_file.write_text(json.dumps(info))
        out_dir = tmp_path / ("run%d" % n)
        code = cli.main(["run", str(request_file), "--seed", "3", "--out", str(out_dir), "--no-progress"])
        _, err = capsys.readouterr()
        row = rows[str(info["id"])]
        if info is missing:
            assert code == 1 and row["status"] == "failed" and row["result"] is not None
            with open(str(out_dir / "failure.txt")) as handle:
                assert handle.read() == row["message"].rstrip("\n") + "\n"
            assert "low_f" in row["message"]
            continue
        assert code == 0 and row["status"] == "done"
        with open(str(out_dir / "result.json")) as handle:
            expected = json.load(handle)
        stored = json.loads(row["result"])
        assert list(stored) == list(expected) and stored == expected
        assert row["seed"] == seeding.request_seed(3, info["id"]) and row["worker"] in ("0", "1")
    # the id is part of the seed: the same test under another id draws other rows
    assert rows["twin-of-2"]["result"] != rows[requests[1]["id"]]["result"]


@pytest.fixture
def workers(cluster):
    local, client = cluster
    client.wait_for_workers(2, timeout=60)
    registered = []

    def add_plugin(plugin):
        client.register_plugin(plugin)
        registered.append(plugin.name)

    yield local.scheduler_address, add_plugin
    for name in reversed(registered):  # each puts back the test runner it wrapped
        client.unregister_worker_plugin(name)


def test_worker_killed_mid_test_is_retried_on_another(workers, plant, demo_db, tmp_path, capsys):
    address, add_plugin = workers
    requests = fleet.make_fleet(8)
    victim = requests[2]
    marker = str(tmp_path / "killed")
    add_plugin(KillOnStart(victim["id"], marker=marker))
    results = str(tmp_path / "batch.sqlite")
    code, out, err = batch(
        [
            write_requests(tmp_path / "r.jsonl", requests),
            "--scheduler",
            address,
            "--store",
            demo_db,
            "--results",
            results,
            "--seed",
            "4",
        ],
        capsys,
    )

    assert os.path.exists(marker)  # a worker process did die
    assert code == 0, err
    rows = rows_by_id(results)
    assert sorted(rows) == sorted(r["id"] for r in requests)
    assert {r["status"] for r in rows.values()} == {"done"}
    # the test it ran, and any test already sent to it, went to the other worker
    assert rows[victim["id"]]["retries"] == 1
    assert summary_count(out, "rescheduled after a lost worker") == sum(r["retries"] > 0 for r in rows.values())
    assert json.loads(rows[victim["id"]]["result"]) == serial_result(victim, 4)


def test_test_that_kills_every_worker_is_stored_as_error(workers, plant, demo_db, tmp_path, capsys):
    address, add_plugin = workers
    requests = fleet.make_fleet(4)
    victim = requests[1]
    add_plugin(KillOnStart(victim["id"]))
    results = str(tmp_path / "batch.sqlite")
    code, out, err = batch(
        [
            write_requests(tmp_path / "r.jsonl", requests),
            "--scheduler",
            address,
            "--store",
            demo_db,
            "--results",
            results,
        ],
        capsys,
    )

    assert code == 1
    rows = rows_by_id(results)
    assert sorted(rows) == sorted(r["id"] for r in requests)
    lost = rows.pop(victim["id"])
    assert lost["status"] == "error" and lost["result"] is None
    assert "KilledWorker" in lost["message"] and lost["retries"] == ALLOWED_FAILURES
    assert {r["status"] for r in rows.values()} == {"done"}
    assert summary_count(out, "errors (not finished)") == 1 and summary_count(out, "tests done") == 3


def child_env(plant, demo_db):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLFERN_")}
    env.update(
        PYTHONPATH=module_pythonpath(), QUILLFERN_CLEAN_IP=plant.clean_ip, QUILLFERN_STORE=demo_db, MPLBACKEND="Agg"
    )
    return env


def stored_count(results):
    try:
        return len(batch_store.load_rows(results))
    except Exception:
        return 0


def test_resume_after_an_interrupted_batch_runs_only_what_is_missing(workers, plant, demo_db, tmp_path, capsys):
    address, _ = workers
    requests = fleet.make_fleet(60)
    path = write_requests(tmp_path / "fleet.jsonl", requests)
    results = str(tmp_path / "batch.sqlite")
    child = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "quillfern_deploy",
            "batch",
            path,
            "--workers",
            "1",
            "--results",
            results,
            "--seed",
            "5",
            "--no-progress",
        ],
        cwd=str(tmp_path),
        env=child_env(plant, demo_db),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        # The child gets Ctrl-C as a user's terminal gives it: to its whole process
        # group, worker processes included, even where this run inherited an
        # ignored SIGINT (started in the background by a shell).
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
        start_new_session=True,
    )
    try:
        deadline = time.time() + 60
        while stored_count(results) < 5 and child.poll() is None and time.time() < deadline:
            time.sleep(0.05)
        os.killpg(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 130, err
    err = err.decode()
    assert "interrupted:" in err and "--resume" in err
    assert dask_noise(err) == [], err
    before = rows_by_id(results)
    assert 5 <= len(before) < len(requests)

    code, out, err = batch(
        [path, "--scheduler", address, "--store", demo_db, "--results", results, "--resume", "--seed", "5"], capsys
    )
    assert code == 0, err
    after = rows_by_id(results)
    assert sorted(after) == sorted(r["id"] for r in requests)
    assert {i: after[i] for i in before} == before  # finished tests were neither lost nor run again
    assert summary_count(out, "already stored, skipped") == len(before)
    assert summary_count(out, "tests done") == len(requests) - len(before)

    code, out, _ = batch([path, "--scheduler", address, "--results", results, "--resume", "--seed", "5"], capsys)
    assert code == 0 and "nothing to run" in out


def dask_noise(err):
    """Lines of a batch's stderr that are Dask's errors or warnings, or a traceback."""
    return [line for line in err.splitlines() if re.search(r" - (ERROR|WARNING|CRITICAL) - |^Traceback|Error: ", line)]


def test_embedded_cluster_batch_logs_progress_lines_and_no_dask_noise(plant, demo_db, tmp_path):
    requests = fleet.make_fleet(4)
    path = write_requests(tmp_path / "fleet.jsonl", requests)
    results = str(tmp_path / "batch.sqlite")
    done = subprocess.run(
        [sys.executable, "-m", "quillfern_deploy", "batch", path, "--workers", "2", "--results", results],
        cwd=str(tmp_path),
        env=child_env(plant, demo_db),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=300,
    )
    out, err = done.stdout.decode(), done.stderr.decode()
    assert done.returncode == 0, err
    assert out.index("starting a local Dask cluster of 2 workers ...") < out.index(
        "4 model tests on an embedded cluster of 2 workers (started in "
    )
    assert dask_noise(err) == [], err
    # stderr is a pipe: the bar's plain lines, no carriage returns
    assert "\r" not in err
    assert re.search(r"^model tests: 4 of 4 tests in \d+\.\d s, failed 0$", err, re.M), err
    assert {r["status"] for r in rows_by_id(results).values()} == {"done"}


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


GOOD = {"id": "a", "Model_id": "1274"}


@pytest.mark.parametrize(
    "lines, extra, message",
    [
        ([GOOD, {"id": "b"}, {"id": "a"}], [], 'line 3: id "a" is already used by line 1'),
        ([GOOD, "{not json"], [], "line 2: not valid JSON"),
        ([GOOD, "[1, 2]"], [], "line 2: not a request record (a JSON object), got list"),
        ([{"Model_id": "1274"}], [], 'line 1: the request has no "id"'),
        ([{"id": True}], [], '"id" must be a string or an integer'),
        ([""], [], "no request in it"),
        ([GOOD], ["--scheduler", "tcp://127.0.0.1:%d" % free_port()], "cannot reach the Dask scheduler"),
        ([GOOD], ["--scheduler", "nonsense://x"], "cannot reach the Dask scheduler"),
        ([GOOD], ["--workers", "0"], "--workers must be at least 1"),
        ([GOOD], ["--service-wait", "-1"], "--service-wait must be a number of seconds"),
        ([GOOD, '{"id": "b", "x": %s1%s}' % ("[" * 65, "]" * 65)], [], "line 2: nested too deeply"),
        ([GOOD, '{"id": "b", "x": %s1%s}' % ("[" * 100000, "]" * 100000)], [], "line 2: nested too deeply"),
        ([GOOD], ["--results", "{tmp}/a-file/out/batch.sqlite"], "a-file is a file, not a folder"),
    ],
)
def test_bad_input_is_one_line_and_writes_nothing(lines, extra, message, tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(fanout, "SCHEDULER_TIMEOUT", 1.0)
    path = tmp_path / "requests.jsonl"
    path.write_text("\n".join(line if isinstance(line, str) else json.dumps(line) for line in lines) + "\n")
    (tmp_path / "a-file").write_text("")
    results = tmp_path / "out" / "batch.sqlite"
    extra = [arg.replace("{tmp}", str(tmp_path)) for arg in extra]
    code, out, err = batch([str(path), "--results", str(results)] + extra, capsys)
    assert code == 2
    assert err.count("\n") == 1 and err.startswith("quillfern-deploy: error: ")
    assert message in err
    assert not (tmp_path / "out").exists()


def test_each_batch_says_its_lines_through_its_own_say_once(tmp_path, monkeypatch):
    """The batch logger's lines reach the ``say`` of the batch that runs, once,
    and nothing of it stays attached for the next batch."""
    from quillfern_deploy.errors import UserError

    monkeypatch.setattr(fanout, "SCHEDULER_TIMEOUT", 1.0)
    path = write_requests(tmp_path / "r.jsonl", [GOOD])
    address = "tcp://127.0.0.1:%d" % free_port()
    said = {}
    for name in ("first", "second"):
        said[name] = []
        options = fanout.BatchOptions(path, str(tmp_path / ("%s.sqlite" % name)), scheduler=address)
        with pytest.raises(UserError, match="cannot reach the Dask scheduler"):
            fanout.run_batch(options, said[name].append)
    assert said["first"] == said["second"] == ["connecting to the Dask scheduler at %s ..." % address]
    assert fanout.log.handlers == []


def test_results_that_are_not_a_results_file(tmp_path, capsys):
    path = write_requests(tmp_path / "r.jsonl", [GOOD])
    (tmp_path / "folder").mkdir()
    (tmp_path / "text.sqlite").write_text("not a database")
    code, _, err = batch([path, "--results", str(tmp_path / "folder")], capsys)
    assert code == 2 and "is a folder" in err
    code, _, err = batch([path, "--results", str(tmp_path / "text.sqlite"), "--resume"], capsys)
    assert code == 2 and "cannot read batch results" in err and err.count("\n") == 1
    assert (tmp_path / "text.sqlite").read_text() == "not a database"


@pytest.mark.parametrize(
    "change, args, message",
    [
        (None, [], "already holds results; pass --resume"),
        (None, ["--resume", "--seed", "9"], "was run with another --seed"),
        ({"number_sample": 500}, ["--resume"], "differs from the one whose result"),
    ],
)
def test_results_file_that_disagrees_is_left_alone(change, args, message, tmp_path, capsys):
    from quillfern_deploy.batch import requests as batch_requests, task

    info = dict(runner.example_request(), id="a")
    stored = batch_requests.load_requests(write_requests(tmp_path / "r.jsonl", [info]))[0]
    results = str(tmp_path / "batch.sqlite")
    with batch_store.ResultStore(results) as db:
        db.put(
            task.Outcome(
                "a", "done", {}, None, 0.1, "0", task.now_utc(), 0, seeding.request_seed(0, "a"), stored.digest
            )
        )
    with open(results, "rb") as handle:
        content = handle.read()
    path = write_requests(tmp_path / "r.jsonl", [dict(info, **(change or {}))])
    code, out, err = batch([path, "--results", results] + args, capsys)
    assert code == 2 and message in err and err.count("\n") == 1
    with open(results, "rb") as handle:
        assert handle.read() == content


def test_batch_on_a_server_store_and_results_never_shows_the_password(demo_pg, postgres, tmp_path, capsys):
    """Samples, model and results on the server: the workers read the model from
    it, the batch's own service serves its samples, the results land there."""
    from deploy_fixtures import PASSWORD, PASSWORD_ROLE

    database = postgres.database().rsplit("/", 1)[1]
    results = "postgresql://%s:%s@127.0.0.1:%d/%s" % (PASSWORD_ROLE, PASSWORD, postgres.port, database)
    requests = fleet.make_fleet(3)
    path = write_requests(tmp_path / "requests.jsonl", requests)
    store = postgres.database(demo_pg)
    args = [path, "--workers", "1", "--serve", "--store", store, "--results", results, "--seed", "3"]
    code, out, err = batch(args, capsys)
    assert code == 0, err
    assert "results: %s" % db.shown(results) in out and PASSWORD not in out + err
    rows = rows_by_id(results)
    assert sorted(rows) == sorted(r["id"] for r in requests) and {r["status"] for r in rows.values()} == {"done"}

    code, out, err = batch(args, capsys)  # the same results again: refused, still without the password
    assert code != 0 and "already holds results" in err and PASSWORD not in out + err
    code, out, err = batch(args + ["--resume"], capsys)
    assert code == 0 and "nothing to run" in out and PASSWORD not in out + err
