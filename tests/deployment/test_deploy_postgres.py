"""The store on a PostgreSQL server beside the SQLite file: the same samples,
models, service replies and model test results from both, and a URL the
server refuses as one line without its password."""

import json
import os
import random
import shutil
import sys

import numpy as np
import pytest
import requests

import config
from quillfern_deploy import db, demo_data
from quillfern_deploy.cleaning import samples
from quillfern_deploy.evaluation import runner
from quillfern_deploy.service import exchange
from quillfern_deploy.timestamps import parse_time
from deploy_fixtures import (  # noqa: F401 (fixtures)
    PASSWORD,
    PASSWORD_ROLE,
    any_store,
    demo_db,
    demo_model,
    demo_pg,
    evaluator,
    postgres,
    serve,
    train_demo_model,
)
from deploy_helpers import module_pythonpath, run_cli, run_cli_here

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "bench"))

from service_load import example_query  # noqa: E402

LOAD_TAG = "QX7_40MAG20CE102"


@pytest.fixture
def pg_demo(postgres, demo_pg):
    """A fresh copy of the demo store on the server."""
    return postgres.database(template=demo_pg)


def test_samples_and_tag_descriptions_read_back_alike(any_store):
    conn = samples.open_writable(any_store)
    try:
        # a key twice keeps its last value; NaN and None are a missing value
        samples.write_many(
            conn,
            ["b", "a", "a", "a", "a_"],
            [
                "2020-01-01 00:00:05",
                "2020-01-01 00:00:00",
                "2020-01-01 00:00:10",
                "2020-01-01 00:00:00",
                "2020-01-02 00:00:00",
            ],
            [1.5, 7.0, None, 2.5, float("nan")],
        )
        with pytest.raises(ValueError, match="'b' at 2020-01-01 00:00:09"):
            samples.write_many(conn, ["b", "b"], ["2020-01-01 00:00:08", "2020-01-01 00:00:09"], [1.0, "x"])
        samples.write_tag_info(conn, {"a": samples.TagInfo("bar", "pressure", True)})
        samples.write_tag_info(conn, {"a": samples.TagInfo(None, "inlet pressure", None), "b": samples.NO_TAG_INFO})
    finally:
        conn.close()

    conn = samples.open_readonly(any_store)
    try:
        assert samples.all_tags(conn) == ["a", "a_", "b"]  # byte order, whatever the server's locale
        assert samples.count_samples(conn) == 4 and samples.count_samples(conn, "b") == 1
        assert samples.unknown_tags(conn, ["z", "a", "z", "b"]) == ["z"]
        assert samples.tag_spans(conn, ["a", "b", "z"]) == {
            "a": ("2020-01-01 00:00:00", "2020-01-01 00:00:10"),
            "b": ("2020-01-01 00:00:05", "2020-01-01 00:00:05"),
        }
        seconds, values = samples.read_series(
            conn, "a", parse_time("2020-01-01 00:00:00"), parse_time("2020-01-01 00:00:10")
        )
        assert seconds.tolist() == [1577836800, 1577836810]
        assert values[0] == 2.5 and np.isnan(values[1])
        assert samples.read_tag_info(conn) == {
            "a": samples.TagInfo("bar", "inlet pressure", True),
            "b": samples.NO_TAG_INFO,
        }
    finally:
        conn.close()


@pytest.mark.parametrize("what", ["no tables", "no database"])
def test_a_server_store_without_samples_is_missing(postgres, what):
    url = postgres.database() if what == "no tables" else postgres.url("nowhere")
    kind = samples.SampleStoreMissing if what == "no tables" else samples.SampleStoreUnreachable
    with pytest.raises(kind):
        samples.open_readonly(url)


@pytest.fixture(scope="module")
def two_stores(postgres, tmp_path_factory):
    """The demo plant seeded and its model trained alike into a new SQLite
    file and a new database on the server."""
    stores = [str(tmp_path_factory.mktemp("both") / "store.sqlite"), postgres.database()]
    for store in stores:
        demo_data.seed_database(store)
        train_demo_model(store)
    return stores


def test_model_test_results_are_the_same_from_both_stores(evaluator, two_stores, serve, monkeypatch):
    import PCA_Test

    records, results = [], []
    for store in two_stores:
        monkeypatch.setattr(config, "STORE_PATH", store)
        monkeypatch.setattr(config, "_CLEAN_IP", serve(store).clean_ip)
        records.append(PCA_Test.get_model_by_ID("1274"))
        random.seed(0)
        np.random.seed(0)
        results.append(runner.run_request(evaluator, runner.example_request(), progress=False))
    for record in records:
        record["provenance"].pop("trained_at")
    assert records[0] == records[1]  # data_sha256 among them: the same training rows
    assert not runner.is_failure(results[0]), runner.failure_message(results[0])
    assert json.dumps(results[0], sort_keys=True) == json.dumps(results[1], sort_keys=True)


def _double_the_load(store):
    reader = samples.open_readonly(store)
    try:
        rows = [(t, v) for tag, t, v in samples.all_samples(reader) if tag == LOAD_TAG]
    finally:
        reader.close()
    writer = samples.open_writable(store)
    try:
        samples.write_samples(writer, LOAD_TAG, [t for t, _ in rows], [None if v is None else 2 * v for _, v in rows])
    finally:
        writer.close()


@pytest.mark.parametrize("workers", [None, 2])
def test_service_on_the_server_answers_as_on_the_file_and_sees_a_write(workers, pg_demo, demo_db, tmp_path, serve):
    from quillfern_deploy.service import app as service

    sqlite_store = str(tmp_path / "store.sqlite")
    shutil.copy(demo_db, sqlite_store)
    query = example_query()
    with service.RunningService(pg_demo, workers=workers) as on_server, service.RunningService(sqlite_store) as on_file:

        def replies():
            return [
                requests.get("http://%s%s?%s" % (svc.clean_ip, exchange.ENDPOINT, query), timeout=60)
                for svc in (on_server, on_file)
            ]

        first = replies()
        assert [r.status_code for r in first] == [200, 200], first[0].text
        assert first[0].json() == first[1].json()
        for store in (pg_demo, sqlite_store):
            _double_the_load(store)
        # the warm copy of every worker hears of the commit through the writers' count
        for _ in range(4 if workers else 1):
            later = replies()
            assert later[0].json() == later[1].json() != first[0].json()


def test_server_that_goes_away_is_a_503_naming_it(postgres, demo_pg, serve):
    url = postgres.database(template=demo_pg)
    svc = serve(url)
    query = "http://%s%s?%s" % (svc.clean_ip, exchange.ENDPOINT, example_query())
    assert requests.get(query, timeout=60).status_code == 200
    name = url.rsplit("/", 1)[1]
    postgres.sql("DROP DATABASE %s WITH (FORCE)" % name)
    reply = requests.get(query, timeout=60)
    assert reply.status_code == 503 and "server cannot be reached" in reply.text


@pytest.mark.parametrize(
    "url, said",
    [
        ("postgresql://%s:wrong-secret@127.0.0.1:PORT/postgres" % PASSWORD_ROLE, "password authentication failed"),
        ("postgres://postgres:wrong-secret@127.0.0.1:1/postgres", "Connection refused"),
        ("postgresql://postgres:wrong-secret@127.0.0.1:PORT/nowhere", 'database "nowhere" does not exist'),
    ],
)
@pytest.mark.parametrize("command", [["models"], ["seed"], ["run", "REQUEST"]])
def test_a_url_the_server_refuses_is_one_line_without_the_password(
    url, said, command, postgres, tmp_path, monkeypatch, capsys
):
    url = url.replace("PORT", str(postgres.port))
    args = [str(tmp_path / "r.json") if a == "REQUEST" else a for a in command]
    (tmp_path / "r.json").write_text(json.dumps(runner.example_request()))
    code, out, err = run_cli_here(args + ["--store", url], str(tmp_path), monkeypatch, capsys)
    assert code == 2 and out == ""
    assert len(err.splitlines()) == 1 and said in err and url.split("//")[0] in err
    assert "wrong-secret" not in err


def test_password_in_the_url_is_used_and_never_shown(postgres, tmp_path, monkeypatch, capsys):
    url = "postgresql://%s:%s@127.0.0.1:%d/%s" % (
        PASSWORD_ROLE,
        PASSWORD,
        postgres.port,
        postgres.database().rsplit("/", 1)[1],
    )
    code, out, err = run_cli_here(["seed", "--store", url], str(tmp_path), monkeypatch, capsys)
    assert code == 0, err
    assert db.shown(url) in out and PASSWORD not in out + err
    assert db.shown(url) == url.replace(":" + PASSWORD, "")


@pytest.mark.parametrize(
    "url, shown",
    [
        ("postgresql://u:p@w@h:5432/d", "postgresql://u@h:5432/d"),
        ("postgres://u@h/d?password=p&sslmode=require", "postgres://u@h/d?sslmode=require"),
        ("postgresql://h/d?PASSWORD=p", "postgresql://h/d"),
        ("postgresql://u:p@h", "postgresql://u@h"),
        ("store.sqlite", "store.sqlite"),
    ],
)
def test_a_url_is_shown_without_its_password(url, shown):
    assert db.shown(url) == shown


def test_url_without_the_driver_is_one_line(postgres, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(db, "psycopg", None)
    code, out, err = run_cli_here(["models", "--store", postgres.url()], str(tmp_path), monkeypatch, capsys)
    assert code == 2 and len(err.splitlines()) == 1 and "needs psycopg" in err


@pytest.mark.one_interpreter
def test_seed_train_and_run_with_a_store_url(postgres, tmp_path):
    url = postgres.database()
    pythonpath = module_pythonpath()
    for args in (["seed"], ["train", "--no-progress"]):
        code, out, err = run_cli(args + ["--store", url], str(tmp_path), pythonpath)
        assert code == 0, err
    code, out, err = run_cli(["models", "--store", url], str(tmp_path), pythonpath)
    assert "1274" in out and "v-test" in out
    request = tmp_path / "request.json"
    request.write_text(json.dumps(runner.example_request()))
    code, out, err = run_cli(
        ["run", str(request), "--serve", "--store", url, "--out", str(tmp_path / "out")], str(tmp_path), pythonpath
    )
    assert code == 0, err
    with open(str(tmp_path / "out" / "result.json")) as handle:
        result = json.load(handle)
    assert result["CleanOrNot"] is True and result["BeforeCleanSamNum"] == 2143


@pytest.fixture
def open_store(any_store):
    """A writable connection to each kind of store, holding ``t`` with the key ``"a"``."""
    conn = db.connect_writable(any_store)
    db.create(conn, "CREATE TABLE IF NOT EXISTS t (k TEXT PRIMARY KEY, x REAL)")
    with conn:
        conn.execute("INSERT INTO t (k, x) VALUES (?, ?)", ("a", 7.0))
    yield conn
    conn.close()


@pytest.mark.parametrize(
    "sql, params, row",
    [
        ("SELECT '?', ?", ("b",), ("?", "b")),  # a mark in a string is no placeholder
        ("SELECT '100%', 7 % 3, k FROM t WHERE k = ?", ("a",), ("100%", 1, "a")),
        ('SELECT k AS "k?" FROM t WHERE k = ? -- which one?\n', ("a",), ("a",)),
        ("SELECT /* ? */ k FROM t WHERE k = ?", ("a",), ("a",)),
    ],
)
def test_one_text_of_a_query_reads_alike_from_both_stores(open_store, sql, params, row):
    assert tuple(open_store.execute(sql, params).fetchone()) == row


@pytest.mark.parametrize(
    "sql, missing, duplicate",
    [
        ("SELECT k FROM nowhere", True, False),
        ("INSERT INTO t (k) VALUES ('a')", False, True),
        ("SELECT k FROM t WHERE", False, False),
        ("INSERT INTO nowhere (k) VALUES ('a')", True, False),
    ],
)
def test_a_fault_of_either_store_is_known_by_its_kind(open_store, sql, missing, duplicate):
    with pytest.raises(db.Error) as caught:
        with open_store:
            open_store.execute(sql)
    fault = caught.value
    assert (db.missing_table(fault), db.duplicate(fault), db.unavailable(fault)) == (missing, duplicate, None)


def test_an_upsert_replaces_the_row_of_its_key_on_both_stores(open_store):
    sql = db.dialect(open_store).upsert("t", ("k", "x"), ("k",))
    with open_store:
        open_store.execute(sql, ("a", 8.0))
        open_store.execute(sql, ("b", 9.0))
    assert [tuple(r) for r in open_store.execute("SELECT k, x FROM t ORDER BY k")] == [("a", 8.0), ("b", 9.0)]


def _locked_file(tmp_path, postgres):
    # a writer of a file in rollback-journal mode keeps its readers out
    path = str(tmp_path / "locked.sqlite")
    writer = db.connect_writable(path, wal=False)
    writer.execute("CREATE TABLE t (k TEXT)")
    writer.execute("BEGIN EXCLUSIVE")
    return path, dict(timeout=0.01, writer=writer)


def _foreign_file(tmp_path, postgres):
    path = str(tmp_path / "text.sqlite")
    with open(path, "w") as handle:
        handle.write("not a database, though long enough to look for its header " * 20)
    return path, {}


def _refused_url(tmp_path, postgres):
    return "postgresql://postgres@127.0.0.1:1/postgres", {}


@pytest.mark.parametrize(
    "make, reason",
    [(_locked_file, db.LOCKED), (_foreign_file, db.CORRUPT), (_refused_url, db.UNREACHABLE)],
)
def test_what_keeps_a_reader_out_is_known_by_its_kind(make, reason, tmp_path, postgres):
    target, options = make(tmp_path, postgres)
    writer = options.pop("writer", None)
    with pytest.raises(db.Error) as caught:
        db.connect_readonly(target, **options).close()
    if writer is not None:
        writer.close()
    assert db.unavailable(caught.value) == reason and not db.missing_table(caught.value)
