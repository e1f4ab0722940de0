"""The store connections of a batch's workers: one a worker process, kept across
its tests; a store renamed over it never answered from the file it replaced; a
lost server connection opened again."""

import os
import shutil
import sqlite3

import pytest

distributed = pytest.importorskip(
    "distributed", reason="the batch runner runs on Dask distributed, which needs Python 3.11+"
)
qe = pytest.importorskip("quillfern_evaluate")

from quillfern_deploy import db  # noqa: E402
from quillfern_deploy.batch import fleet  # noqa: E402
from quillfern_deploy.models import store as model_store  # noqa: E402
from batch_helpers import CountConnects  # noqa: E402
from deploy_fixtures import demo_db, demo_model, postgres  # noqa: E402,F401 (fixtures)
from test_deploy_batch import (  # noqa: E402,F401 (fixtures)
    batch,
    cluster,
    plant,
    plant_service,
    rows_by_id,
    workers,
    write_requests,
)

pytestmark = pytest.mark.one_interpreter


def test_a_worker_keeps_one_store_connection_across_its_tests(workers, plant, demo_db, tmp_path, capsys):
    address, add_plugin = workers
    connects = str(tmp_path / "connects")
    add_plugin(CountConnects(connects))
    requests = fleet.make_fleet(12)
    results = str(tmp_path / "batch.sqlite")
    args = [write_requests(tmp_path / "r.jsonl", requests), "--scheduler", address, "--store", demo_db]
    code, out, err = batch(args + ["--results", results], capsys)

    assert code == 0, err
    assert {r["status"] for r in rows_by_id(results).values()} == {"done"}
    with open(connects) as handle:
        lines = [line.split(" ", 1) for line in handle.read().splitlines()]
    by_worker = {pid for pid, target in lines if target == demo_db}
    # one a worker process, each of which ran some of the tests
    assert len(lines) == len(by_worker) <= 2


def record(points):
    return {
        "pointInfo": [{"name": p, "lock": 0} for p in points],
        "trainTime": [{"st": "2020-08-01 00:00:00", "et": "2020-08-02 00:00:00"}],
        "para": {"Model_info": {k: [0.0] for k in model_store.MODEL_INFO_KEYS}},
    }


@pytest.fixture
def kept():
    model_store.keep_connections()
    yield
    model_store.keep_connections(False)


def points_of(store):
    return [p["name"] for p in model_store.get_model_by_ID("7", path=store)["pointInfo"]]


def checkpointed(path):
    conn = sqlite3.connect(path)
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    conn.close()


@pytest.mark.parametrize(
    "swap, answer",
    [
        # a store made apart and renamed over the served one: the lookups read the new file
        ("rename", ["NEW"]),
        # written while the connection was kept, so the old file's -wal is still beside
        # the new one: refused, SQLite would read the new file through it
        ("save, rename", db.StoreReplaced),
        # that -wal emptied first, as the README says: the new file's model
        ("save, checkpoint, rename", ["NEW"]),
        # removed and another file moved in under the same name
        ("remove, move", ["NEW"]),
        # removed: not found, though the kept connection still holds the old file
        ("remove", LookupError),
    ],
)
def test_a_store_replaced_under_a_kept_connection_is_never_read_through_it(kept, tmp_path, swap, answer):
    store = str(tmp_path / "store.sqlite")
    model_store.save_model("7", model_store.TEST_VERSION, record(["OLD"]), path=store)
    assert points_of(store) == ["OLD"]  # the connection is kept open on the old file from here
    fresh = str(tmp_path / "fresh.sqlite")
    model_store.save_model("7", model_store.TEST_VERSION, record(["NEW"]), path=fresh)
    for step in swap.split(", "):
        if step == "save":
            model_store.save_model("7", model_store.TEST_VERSION, record(["OLDER"]), path=store)
        elif step == "checkpoint":
            checkpointed(store)
        elif step == "rename":
            os.replace(fresh, store)
        elif step == "remove":
            os.remove(store)
        else:
            shutil.move(fresh, store)

    if isinstance(answer, type):
        with pytest.raises(answer):
            points_of(store)
    else:
        assert points_of(store) == answer


def test_a_kept_connection_reads_what_is_saved_after_it_opened(kept, tmp_path):
    store = str(tmp_path / "store.sqlite")
    model_store.save_model("7", model_store.TEST_VERSION, record(["A"]), path=store)
    readers = [points_of(store)]
    model_store.save_model("7", model_store.TEST_VERSION, record(["B"]), path=store)
    readers.append(points_of(store))
    assert readers == [["A"], ["B"]]
    assert model_store.kept_reader(store).opened == 1


def test_a_lost_server_connection_is_opened_again(kept, postgres):
    store = postgres.database()
    model_store.save_model("7", model_store.TEST_VERSION, record(["A"]), path=store)
    assert points_of(store) == ["A"]
    reader = model_store.kept_reader(store)
    backend = reader.conn.execute("SELECT pg_backend_pid()").fetchone()[0]
    postgres.sql("SELECT pg_terminate_backend(%d)" % backend)

    for _ in range(3):
        assert points_of(store) == ["A"]
    assert reader.opened == 2
