"""``batch --service-per-host`` on Dask clusters of this machine: two workers
share their host's service with the results of one service; a host without
one says so in a line and its tests end as service errors; the service's
holder killed mid-batch loses nothing; another local user's files and
server are never trusted."""

import logging
import os
import re
import shutil
import sqlite3

import pytest

import other_user
from quillfern_deploy.batch import hosts
from deploy_fixtures import demo_db, demo_model  # noqa: F401 (fixtures)

distributed = pytest.importorskip(
    "distributed", reason="the batch runner runs on Dask distributed, which needs Python 3.11+"
)
qe = pytest.importorskip("quillfern_evaluate")

import dask  # noqa: E402
from quillfern_deploy import cli  # noqa: E402
from quillfern_deploy.batch import fanout, fleet, store as batch_store, task  # noqa: E402
from batch_helpers import KillServiceHolder  # noqa: E402
from test_deploy_batch import batch, summary_count, write_requests  # noqa: E402


@pytest.fixture
def lock_folder(tmp_path, monkeypatch):
    folder = tmp_path / "locks"
    folder.mkdir()
    monkeypatch.setenv("QUILLFERN_SERVICE_DIR", str(folder))  # the workers inherit it
    return folder


def results_of(path):
    rows = batch_store.load_rows(path)
    assert len({r["id"] for r in rows}) == len(rows)  # none twice
    return {r["id"]: (r["status"], r["result"]) for r in rows}


SERVED = re.compile(r"^host (\S+): (.*)$", re.M)


def served(out):
    """``{host: [(tests, workers, address), ...]}`` from the batch's closing lines."""
    found = {}
    for host, text in SERVED.findall(out):
        found[host] = [(int(n), int(w), a) for n, w, a in re.findall(r"(\d+) tests from (\d+) workers at (\S+)", text)]
    return found


@pytest.mark.one_interpreter
def test_two_workers_share_the_host_service_with_the_results_of_one_service(
    demo_db, demo_model, lock_folder, tmp_path, capsys
):
    requests = fleet.make_fleet(8)
    path = write_requests(tmp_path / "r.jsonl", requests)
    outs = {}
    for how in ("--serve", "--service-per-host"):
        results = str(tmp_path / ("%s.sqlite" % how.strip("-")))
        code, out, err = batch([path, "--workers", "2", "--store", demo_db, "--results", results, how], capsys)
        assert code == 0, err
        outs[how] = (out, results_of(results))
    out, per_host = outs["--service-per-host"]
    assert per_host == outs["--serve"][1] and {s for s, _ in per_host.values()} == {"done"}
    assert re.search(r"a cleaning service on each worker host: 127\.0\.0\.1 \(2 workers, 127\.0\.0\.1:\d+\)", out)
    (line,) = served(out)["127.0.0.1"]
    assert line[0] == len(requests) and line[2] in out.split("worker host:")[1].splitlines()[0]
    private = hosts.private_folder(str(lock_folder))
    assert os.listdir(str(lock_folder)) == [os.path.basename(private)]
    # address and secret gone with it
    assert os.listdir(private) == ["quillfern-service-%s.lock" % hosts.key(demo_db)]


@pytest.mark.parametrize("fault", ["store-without-samples", "lock-folder-not-writable"])
@pytest.mark.one_interpreter
def test_a_host_without_a_service_is_one_line_and_service_errors(
    demo_db, demo_model, lock_folder, tmp_path, capsys, monkeypatch, fault
):
    store_path = demo_db
    if fault == "store-without-samples":  # a host that sees another file at the path
        store_path = str(tmp_path / "other.sqlite")
        with sqlite3.connect(store_path) as conn:
            conn.execute("CREATE TABLE other (x)")
    else:
        blocker = tmp_path / "not-a-folder"
        blocker.write_text("")
        monkeypatch.setenv("QUILLFERN_SERVICE_DIR", str(blocker))
    monkeypatch.setattr(fanout, "BACKOFF", 0.05)
    requests = fleet.make_fleet(2)
    results = str(tmp_path / "batch.sqlite")
    code, out, err = batch(
        [write_requests(tmp_path / "r.jsonl", requests), "--workers", "2", "--store", store_path]
        + ["--results", results, "--service-per-host"],
        capsys,
    )
    assert code == 1, err
    (line,) = [t for t in out.splitlines() if "cleaning service" in t and "host" in t]
    assert line.startswith("no cleaning service on host 127.0.0.1: ") and line.endswith("tried again")
    assert summary_count(out, "errors (cleaning service exchange)") == len(requests)
    assert summary_count(out, "tried again after a service fault") == len(requests) * (fanout.SERVICE_TRIES - 1)
    rows = batch_store.load_rows(results)
    assert len(rows) == len(requests)
    for row in rows:
        assert row["status"] == "error" and "ServiceUnavailable" in row["message"]
        assert row["service_reply"] and row["service_reply"] in line


@pytest.mark.one_interpreter
def test_the_service_holder_killed_mid_batch_loses_nothing(demo_db, demo_model, lock_folder, tmp_path, capsys):
    config = {
        "distributed.scheduler.worker-saturation": fanout.WORKER_SATURATION,
        "distributed.nanny.pre-spawn-environ": fanout.worker_environ(),
    }
    with dask.config.set(config):
        local = distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            dashboard_address=None,
            silence_logs=logging.CRITICAL,
            resources={task.RESOURCE: 1},
        )
    client = distributed.Client(local)
    marker = str(tmp_path / "killed")
    try:
        client.register_plugin(KillServiceHolder(marker))
        requests = fleet.make_fleet(10)
        path = write_requests(tmp_path / "r.jsonl", requests)
        results = str(tmp_path / "batch.sqlite")
        code, out, err = batch(
            [path, "--scheduler", local.scheduler_address, "--store", demo_db, "--results", results]
            + ["--service-per-host"],
            capsys,
        )
    finally:
        client.close()
        local.close()
    assert os.path.exists(marker), out
    assert code == 0, out + err
    rows = results_of(results)
    assert sorted(rows) == sorted(r["id"] for r in requests) and {s for s, _ in rows.values()} == {"done"}
    # a worker that lived on (or the one started again) started the host's service anew
    (first,) = re.findall(r"each worker host: 127\.0\.0\.1 \(2 workers, (\S+)\)", out)
    assert {address for _, _, address in served(out)["127.0.0.1"]} - {first}
    reference = str(tmp_path / "reference.sqlite")
    code, _, err = batch([path, "--workers", "1", "--store", demo_db, "--results", reference, "--serve"], capsys)
    assert code == 0, err
    assert results_of(reference) == rows


def test_one_service_or_one_a_host(tmp_path, capsys):
    path = write_requests(tmp_path / "r.jsonl", [{"id": "a", "Model_id": "1274"}])
    code = cli.main(["batch", path, "--serve", "--service-per-host", "--no-progress"])
    _, err = capsys.readouterr()
    assert code == 2 and "exclude each other" in err and err.count("\n") == 1


@pytest.mark.parametrize(
    "squat, refused",
    [
        ("old-style-files", None),
        ("folder-of-another-user", "belongs to uid 65534, not to this user (uid 0)"),
        ("folder-open-to-others", "is open to others (mode 0777, not 0700)"),
    ],
)
@pytest.mark.one_interpreter
def test_another_local_users_files_and_server_are_never_used(
    demo_db, demo_model, tmp_path, capsys, monkeypatch, squat, refused
):
    other_user.require()
    shared = other_user.shared_folder()  # like /tmp: anyone may make files there
    try:
        monkeypatch.setenv("QUILLFERN_SERVICE_DIR", shared)
        monkeypatch.setattr(fanout, "BACKOFF", 0.05)
        name = "quillfern-service-" + hosts.key(demo_db)
        private = hosts.private_folder(shared)
        if squat == "old-style-files":
            lay_out = other_user.old_style_files(shared, name)
        else:
            if squat == "folder-open-to-others":  # ours, left open by an earlier mistake
                os.mkdir(private)
                os.chmod(private, 0o777)
            lay_out = other_user.files_in(
                private, name + ".lock", name + ".address", make=squat != "folder-open-to-others"
            )
        requests = fleet.make_fleet(4)
        path = write_requests(tmp_path / "r.jsonl", requests)
        results = str(tmp_path / "batch.sqlite")
        with other_user.Squatter(lay_out) as squatter:
            code, out, err = batch(
                [path, "--workers", "2", "--store", demo_db, "--results", results, "--service-per-host"], capsys
            )
    finally:
        shutil.rmtree(shared)
    assert squatter.got == []  # not one query, not even a challenge
    assert ":%d" % squatter.port not in out
    rows = results_of(results)
    assert sorted(rows) == sorted(r["id"] for r in requests)
    if refused is None:
        assert code == 0, out + err
        assert {s for s, _ in rows.values()} == {"done"}
        (line,) = served(out)["127.0.0.1"]
        assert line[0] == len(requests)
    else:
        assert code == 1, out + err
        (line,) = [t for t in out.splitlines() if "cleaning service" in t and "host" in t]
        assert line == (
            "no cleaning service on host 127.0.0.1: the service folder %s %s; remove it or set "
            "QUILLFERN_SERVICE_DIR to a folder of your own; its tests fail and are tried again" % (private, refused)
        )
        assert {s for s, _ in rows.values()} == {"error"}
