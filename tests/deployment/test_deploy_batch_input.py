"""The parts of the batch runner that need no cluster: reading and checking
requests, the per-request seeds, which requests a resumed batch runs, the
export to pandas' formats and the demo fleet."""

import csv
import importlib.util
import json
import sqlite3
import sys

import pytest

from quillfern_deploy import cli
from quillfern_deploy.db import duplicate
from quillfern_deploy.batch import fanout, fleet, requests as batch_requests, store as batch_store, task
from quillfern_deploy.errors import UserError
from quillfern_deploy.evaluation import seeding
from deploy_fixtures import BACKENDS, postgres  # noqa: F401 (fixtures)


@pytest.fixture(params=BACKENDS)
def results_store(request, tmp_path):
    """Where a batch's results go: a new SQLite file, or an empty database on the server."""
    if request.param == "sqlite":
        return str(tmp_path / "batch.sqlite")
    return request.getfixturevalue("postgres").database()


def write_lines(path, lines):
    path.write_text("".join((line if isinstance(line, str) else json.dumps(line)) + "\n" for line in lines))
    return str(path)


def test_json_lines_keep_order_and_key_order_and_skip_blank_lines(tmp_path):
    path = write_lines(tmp_path / "r.jsonl", ['{"id": "b", "z": 1, "a": 2}', "", "   ", {"id": 3}])
    loaded = batch_requests.load_requests(path)
    assert [r.id for r in loaded] == ["b", "3"]
    assert list(loaded[0].info) == ["id", "z", "a"]
    assert (
        loaded[0].digest
        != batch_requests.load_requests(write_lines(tmp_path / "s.jsonl", ['{"id": "b", "z": 1, "a": 3}']))[0].digest
    )


@pytest.mark.parametrize(
    "files, ids",
    [
        ({"x.json": {"Model_id": "1"}, "y.json": {"id": "own", "Model_id": "2"}, "notes.txt": "skip"}, ["x", "own"]),
        ({"b.json": {}, "a.json": {}}, ["a", "b"]),
    ],
)
def test_folder_of_request_files(files, ids, tmp_path):
    for name, content in files.items():
        (tmp_path / name).write_text(content if isinstance(content, str) else json.dumps(content))
    assert [r.id for r in batch_requests.load_requests(str(tmp_path))] == ids


@pytest.mark.parametrize(
    "files, message",
    [
        ({"a.json": {"id": "b"}, "b.json": {}}, 'b.json: id "b" is already used by a.json'),
        ({"a.json": "[]"}, "a.json: not a request record"),
        ({"a.json": "{"}, "a.json: not valid JSON"),
        ({"a.json": {"id": ""}}, '"id" is empty'),
        ({"readme.txt": "x"}, "no *.json request files"),
    ],
)
def test_bad_folder_names_the_file(files, message, tmp_path):
    for name, content in files.items():
        (tmp_path / name).write_text(content if isinstance(content, str) else json.dumps(content))
    with pytest.raises(UserError) as caught:
        batch_requests.load_requests(str(tmp_path))
    assert message in str(caught.value)


@pytest.mark.parametrize(
    "seed, request_id, expected",
    [
        (0, "a", 3542182797),
        (3, "1274-001", 2159214678),
        (0, 7, 2362023283),  # an integer id seeds as its text
        (0, "7", 2362023283),
        (5, None, 5),  # a request without an id: the seed itself, as run always did
        (None, "a", None),  # unseeded
    ],
)
def test_request_seed_is_a_stable_hash(seed, request_id, expected):
    assert seeding.request_seed(seed, request_id) == expected


def test_seed_generators_seeds_both(monkeypatch):
    import random
    import numpy as np

    seeding.seed_generators(1, "a")
    drawn = (random.random(), np.random.uniform())
    random.seed(seeding.request_seed(1, "a"))
    np.random.seed(seeding.request_seed(1, "a"))
    assert drawn == (random.random(), np.random.uniform())


@pytest.mark.parametrize("name", ["distributed._imported_mid_batch", "tornado._imported_mid_batch"])
def test_a_library_imported_after_the_first_test_draws_from_its_own_generator(name, monkeypatch):
    import random
    import types

    task.isolate_random()  # the worker's first test: every library loaded so far
    late = types.ModuleType(name)
    late.random = random  # type: ignore[attr-defined]
    monkeypatch.setitem(sys.modules, name, late)
    task.isolate_random()  # the next test
    random.seed(7)
    expected = random.random()
    random.seed(7)
    late.random.sample(range(100), 5)  # as dask.sizeof samples a large list mid-test
    assert random.random() == expected


def outcome(request, status, seed=0):
    return task.Outcome(
        request.id,
        status,
        {"CleanOrNot": True} if status == "done" else None,
        None if status == "done" else "why",
        0.5,
        "0",
        task.now_utc(),
        0,
        seeding.request_seed(seed, request.id),
        request.digest,
    )


@pytest.mark.parametrize(
    "stored, resume, todo",
    [
        ({}, False, ["a", "b", "c", "d"]),
        ({"a": "done", "b": "failed", "c": "error"}, True, ["c", "d"]),
        ({"d": "done", "zz": "done"}, True, ["a", "b", "c"]),
    ],
)
def test_resume_runs_what_has_no_final_result(stored, resume, todo, results_store, tmp_path):
    requests = batch_requests.load_requests(
        write_lines(tmp_path / "r.jsonl", [{"id": i, "n": k} for k, i in enumerate("abcd")])
    )
    results = results_store
    if stored:
        other = batch_requests.BatchRequest("zz", "{}", "0" * 64)
        with batch_store.ResultStore(results) as db:
            for request in requests + [other]:
                if request.id in stored:
                    db.put(outcome(request, stored[request.id]))
    planned, skipped = fanout._plan(requests, results, resume, 0)
    assert [r.id for r in planned] == todo
    assert skipped == sum(1 for i, s in stored.items() if s != "error" and i != "zz")


def test_a_stored_error_is_replaced_by_the_new_outcome(results_store):
    request = batch_requests.BatchRequest("a", "{}", "0" * 64)
    with batch_store.ResultStore(results_store) as db:
        db.put(outcome(request, "error"))
        db.put(outcome(request, "done"))
        assert [(r["id"], r["status"]) for r in db.rows()] == [("a", "done")]
        with pytest.raises(batch_store.Error) as caught:
            db.put(outcome(request, "failed"))  # a final result is never stored twice
        assert duplicate(caught.value)
        assert len(db.rows()) == 1


def _zero_bytes(path):
    open(path, "wb").close()


def _table_without_rows(path):
    batch_store.ResultStore(path).close()


def _one_row(path):
    with batch_store.ResultStore(path) as db:
        db.put(outcome(batch_requests.BatchRequest("a", "{}", "0" * 64), "done"))


def _another_table(path):
    conn = sqlite3.connect(path)
    conn.execute("CREATE TABLE models (model_id TEXT)")
    conn.close()


def _text(path):
    with open(path, "w") as handle:
        handle.write("not a database")


@pytest.mark.parametrize(
    "make, held",
    [
        (None, batch_store.NONE),
        (_zero_bytes, batch_store.EMPTY),
        (_table_without_rows, batch_store.EMPTY),
        (_one_row, batch_store.RESULTS),
        (_another_table, batch_store.RESULTS),  # someone else's database: left alone
        (_text, batch_store.RESULTS),
    ],
)
def test_what_a_results_file_holds(make, held, tmp_path):
    path = str(tmp_path / "batch.sqlite")
    if make is not None:
        make(path)
    assert batch_store.held(path) == held
    assert batch_store.has_results(path) == (held == batch_store.RESULTS)
    assert (batch_store.empty_note(path, False) is None) == (held != batch_store.EMPTY)


def test_a_server_results_table_without_rows_is_empty(postgres):
    url = postgres.database()
    assert batch_store.held(url) == batch_store.NONE
    _table_without_rows(url)
    assert batch_store.held(url) == batch_store.EMPTY
    _one_row(url)
    assert batch_store.held(url) == batch_store.RESULTS


@pytest.mark.parametrize("make", [_zero_bytes, _table_without_rows])
@pytest.mark.parametrize("resume, says", [(False, "taken as a new results file"), (True, "resuming from none")])
def test_a_batch_that_died_before_its_first_result_is_run_again(make, resume, says, tmp_path):
    requests = batch_requests.load_requests(write_lines(tmp_path / "r.jsonl", [{"id": "a"}, {"id": "b"}]))
    path = str(tmp_path / "batch.sqlite")
    make(path)
    assert says in batch_store.empty_note(path, resume)
    planned, skipped = fanout._plan(requests, path, resume, 0)
    assert [r.id for r in planned] == ["a", "b"] and skipped == 0
    assert batch_store.load_rows(path) == []
    with batch_store.ResultStore(path) as db:  # and the batch then writes there
        db.put(outcome(requests[0], "done"))
    assert [r["id"] for r in batch_store.load_rows(path)] == ["a"]


@pytest.mark.skipif(sys.version_info[:2] < (3, 11), reason="the batch runs on Dask, which needs Python 3.11+")
@pytest.mark.parametrize("resume, says", [([], "taken as a new results file"), (["--resume"], "resuming from none")])
def test_batch_on_an_empty_results_file_says_what_it_does_with_it(resume, says, tmp_path, capsys, monkeypatch):
    # the batch gets past its results file and stops at the scheduler it cannot reach
    monkeypatch.setattr(fanout, "SCHEDULER_TIMEOUT", 1.0)
    path = write_lines(tmp_path / "r.jsonl", [{"id": "a"}])
    results = tmp_path / "batch.sqlite"
    results.write_bytes(b"")
    code = cli.main(["batch", path, "--results", str(results), "--scheduler", "nonsense://x", "--no-progress"] + resume)
    out, err = capsys.readouterr()
    assert code == 2 and "cannot reach the Dask scheduler" in err and err.count("\n") == 1
    assert out.count(str(results)) == 1 and says in out


@pytest.fixture
def results(results_store):
    requests = [batch_requests.BatchRequest(i, "{}", "0" * 64) for i in ("a", "b", "c")]
    path = results_store
    with batch_store.ResultStore(path) as db:
        db.put(
            task.Outcome(
                "a",
                "done",
                {"BeforeCleanSamNum": 10, "AfterCleanSamNum": 9, "amplitude": [1.0, 2.0], "CleanOrNot": True},
                None,
                0.25,
                "0",
                task.now_utc(),
                1,
                42,
                "0" * 64,
            )
        )
        db.put(outcome(requests[1], "failed")._replace(result=[{"CleanOrNot": False, "msg": "why"}]))
        db.put(outcome(requests[2], "error"))
    return path


@pytest.mark.parametrize("name", ["out.csv", "out.parquet"])
def test_export_reads_back_in_pandas(name, results, tmp_path, capsys):
    import pandas as pd

    if name.endswith(".parquet"):
        pytest.importorskip("pyarrow", reason="Parquet export needs pyarrow")
    target = str(tmp_path / "x" / name)
    assert cli.main(["batch", "export", results, target]) == 0
    assert "wrote 3 results" in capsys.readouterr().out
    frame = pd.read_parquet(target) if name.endswith(".parquet") else pd.read_csv(target)
    assert list(frame["id"]) == ["a", "b", "c"] and list(frame["status"]) == ["done", "failed", "error"]
    first = frame.iloc[0]
    assert (first["AfterCleanSamNum"], first["scenarios"], first["retries"], first["seed"]) == (9, 2, 1, 42)
    assert json.loads(first["result"])["amplitude"] == [1.0, 2.0]
    assert frame.iloc[1]["message"] == "why" and pd.isna(frame.iloc[1]["AfterCleanSamNum"])
    # the rates of a done row, a column per rate and scenario; none for the others
    assert list(frame["amplitude_1"].isna()) == [False, True, True]
    assert (first["amplitude_1"], first["amplitude_2"]) == (1.0, 2.0) and "amplitude_3" not in frame


def test_export_spreads_the_rates_over_the_most_scenarios(tmp_path):
    from quillfern_deploy.batch import export

    rates = {"fdr_variable": [0.9, 0.8, 0.7], "far_variable": [0.01, 0.02, 0.03], "amplitude": [1.0, 2.0, 3.0]}
    path = str(tmp_path / "b.sqlite")
    with batch_store.ResultStore(path) as db:
        for request_id, n in (("a", 3), ("b", 1)):
            request = batch_requests.BatchRequest(request_id, "{}", "0" * 64)
            db.put(outcome(request, "done")._replace(result={k: v[:n] for k, v in rates.items()}))
    frame = export.results_frame(path)
    assert list(frame["fdr_variable_3"].fillna(-1)) == [0.7, -1]
    assert list(frame["far_variable_1"]) == [0.01, 0.01] and "Reconstruction_precision_1" in frame


@pytest.mark.parametrize(
    "args, message",
    [
        (["nowhere.sqlite", "o.csv"], "holds no batch results"),
        (["RESULTS", "o.txt"], "cannot tell the format of o.txt"),
    ],
)
def test_export_errors(args, message, results, tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    args = [results if a == "RESULTS" else a for a in args]
    assert cli.main(["batch", "export"] + args) == 2
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1


def test_fleet_is_many_distinct_requests_of_the_demo_model(tmp_path, capsys):
    path = tmp_path / "fleet.jsonl"
    assert cli.main(["batch", "make-fleet", str(path), "--count", "150"]) == 0
    requests = batch_requests.load_requests(str(path))
    assert len(requests) == 150 and len({r.digest for r in requests}) == 150
    assert {r.info["Model_id"] for r in requests} == {"1274"}
    assert len({r.info["Test_Data"]["time"] for r in requests}) > 10
    assert len({json.dumps(r.info["assess"]) for r in requests}) == len(fleet.SCENARIO_SETS)
    assert fleet.make_fleet(20) == fleet.make_fleet(150)[:20]


def test_fleet_of_more_than_one_cycle_is_distinct_requests_and_none_is_refused(tmp_path, capsys):
    path = tmp_path / "fleet.jsonl"
    assert cli.main(["batch", "make-fleet", str(path), "--count", "1000"]) == 0
    requests = batch_requests.load_requests(str(path))  # refuses a repeated id
    assert len(requests) == 1000 and len({r.digest for r in requests}) == 1000
    assert fleet.make_fleet(450)[:20] == fleet.make_fleet(20)
    with pytest.raises(UserError, match="a fleet holds at least 1"):
        fleet.make_fleet(0)


@pytest.mark.skipif(sys.version_info[:2] >= (3, 11), reason="the interpreter runs Dask: see test_deploy_batch")
def test_batch_on_an_old_interpreter_says_what_it_needs(tmp_path, capsys):
    path = write_lines(tmp_path / "r.jsonl", [{"id": "a"}])
    assert cli.main(["batch", path, "--results", str(tmp_path / "out" / "b.sqlite")]) == 2
    err = capsys.readouterr().err
    assert "needs Python 3.11 or newer" in err and err.count("\n") == 1
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "cell, written",
    [
        ('=HYPERLINK("http://x.example/?q=1", "open")', '\'=HYPERLINK("http://x.example/?q=1", "open")'),
        ("+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"),
        ("-2+3+cmd|' /C calc'!A0", "'-2+3+cmd|' /C calc'!A0"),
        ("@SUM(1+1)*cmd|' /C calc'!A0", "'@SUM(1+1)*cmd|' /C calc'!A0"),
        ("\t=1+1", "'\t=1+1"),
        ("\r=1+1", "'\r=1+1"),
        ("-", "'-"),
        ("-2.5", "-2.5"),
        ("+3", "+3"),
        ("-1e-3", "-1e-3"),
        ("1e-3", "1e-3"),
        ("-.5E+2", "-.5E+2"),
        ("a=b", "a=b"),
        ("'=1", "'=1"),
    ],
)
def test_csv_export_writes_formula_like_text_as_text(cell, written, tmp_path):
    from quillfern_deploy.batch import export

    path = str(tmp_path / "b.sqlite")
    request = batch_requests.BatchRequest(cell, "{}", "0" * 64)
    with batch_store.ResultStore(path) as db:
        db.put(outcome(request, "failed")._replace(message=cell, worker=cell))
        db.put(outcome(request._replace(id="n"), "done")._replace(result={"amplitude": [-2.5], "far_variable": [1e-3]}))
    export.export_results(path, str(tmp_path / "out.csv"))
    with open(str(tmp_path / "out.csv"), newline="") as handle:
        rows = {row["status"]: row for row in csv.DictReader(handle)}
    assert [rows["failed"][c] for c in ("id", "message", "worker")] == [written] * 3
    assert (float(rows["done"]["amplitude_1"]), float(rows["done"]["far_variable_1"])) == (-2.5, 1e-3)
    assert rows["done"]["amplitude_1"] == "-2.5"
    if importlib.util.find_spec("pyarrow") is not None:  # Parquet keeps the text as stored
        import pandas as pd

        export.export_results(path, str(tmp_path / "out.parquet"))
        frame = pd.read_parquet(str(tmp_path / "out.parquet")).set_index("status")
        assert [frame.loc["failed", c] for c in ("id", "message", "worker")] == [cell] * 3


@pytest.mark.parametrize("folder", [False, True])
@pytest.mark.parametrize(
    "change, refused",
    [
        (None, False),  # read again as checked, whatever else the lines around it hold
        ("record", True),  # another record in its place
        ("gone", True),  # the input cut short
    ],
)
def test_requests_are_read_again_as_they_were_checked(folder, change, refused, tmp_path):
    records = [{"id": "a", "n": 1}, {"id": "b", "n": "é" * 3}, {"id": "c", "n": 3}]
    if folder:
        for info in records:
            (tmp_path / ("%s.json" % info["id"])).write_text(json.dumps(info), encoding="utf-8")
        path = str(tmp_path)
    else:
        path = write_lines(tmp_path / "r.jsonl", [records[0], "", records[1], records[2]])
    checked = batch_requests.read_requests(path)
    if change == "record":
        records[1]["n"] = "other"
    if folder and change == "record":
        (tmp_path / "b.json").write_text(json.dumps(records[1]))
    elif folder and change:
        (tmp_path / "b.json").unlink()
    elif change:
        write_lines(tmp_path / "r.jsonl", [records[0], "", records[1]] if change == "record" else [records[0]])

    if refused:
        with pytest.raises(UserError, match='request "b" is not the one checked|cannot read request'):
            checked.load(checked.refs)
    else:
        assert checked.load(checked.refs[::-1]) == batch_requests.load_requests(path)[::-1]
        assert [json.loads(r.text) for r in checked.load(checked.refs)] == records


def test_failure_lines_name_the_first_failures_and_count_the_rest(results_store):
    requests = [batch_requests.BatchRequest("r%02d" % n, "{}", "0" * 64) for n in range(14)]
    with batch_store.ResultStore(results_store) as db:
        for n, request in enumerate(requests):
            db.put(outcome(request, "done" if n % 7 == 0 else "failed"))
    lines = fanout.failure_lines(results_store)
    assert lines[:2] == ["failed r01: why", "failed r02: why"]
    assert len(lines) == fanout.FAILURE_LINES + 1
    assert lines[-1].startswith("... and 2 more;")
