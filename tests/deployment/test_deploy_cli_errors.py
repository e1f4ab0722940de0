"""The command line's answer to a user's mistake: one line on stderr naming
the mistake and the way out, and a non-zero exit status, never a traceback.
Each case runs the quillfern-deploy command against the real store, service
and module: in this process through its entry function, and in a child
process where the setting comes from the environment or the interpreter
itself prints the traceback."""

import json
import os
import socket

import pytest

from deploy_fixtures import demo_db, demo_model  # noqa: F401 (fixtures)
from deploy_helpers import CONSOLE_COMMAND, module_pythonpath, run_cli, run_cli_here
from quillfern_deploy.evaluation import runner


@pytest.fixture
def taken_port():
    """A port on 127.0.0.1 that something else listens on."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(1)
    yield sock.getsockname()[1]
    sock.close()


@pytest.fixture
def closed_port():
    """A port on 127.0.0.1 where nothing listens."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return port


def write_request(folder, **changes):
    request = runner.example_request()
    for key, value in changes.items():
        if value is None:
            del request[key]
        else:
            request[key] = value
    path = os.path.join(folder, "request.json")
    with open(path, "w") as handle:
        json.dump(request, handle)
    return path


BAD_POINTS = "QX7_40MAG20CT362,NO_SUCH_TAG,QX7_40MAG20CE102,QX7_40MAG20CT312,QX7_40MAG20CT322,QX7_40MAG20CT332"

# (command line, environment of a child process (None: run in this process), request
# changes, exit status, words the line must hold); {store}, {request}, {taken}, {closed}
# and {out} are filled in per case.  The settings read from the environment when
# config is imported need a child process.
CASES = [
    (
        "port in use, serve",
        ["serve", "--store", "{store}", "--port", "{taken}"],
        None,
        None,
        2,
        ["port {taken} on 127.0.0.1 is already in use", "--port N", "--port 0"],
    ),
    (
        "port in use, serve on the port of QUILLFERN_CLEAN_IP",
        ["serve", "--store", "{store}"],
        {"QUILLFERN_CLEAN_IP": "127.0.0.1:{taken}"},
        None,
        2,
        ["port {taken} on 127.0.0.1 is already in use"],
    ),
    (
        "port in use, demo",
        ["demo", "--store", "{store}", "--port", "{taken}", "--out", ""],
        None,
        None,
        2,
        ["port {taken} on 127.0.0.1 is already in use", "--port"],
    ),
    (
        "port out of range",
        ["serve", "--store", "{store}", "--port", "99999"],
        None,
        None,
        2,
        ["invalid port '99999'", "1 to 65535", "see quillfern-deploy serve --help"],
    ),
    ("port not a number", ["demo", "--port", "http"], None, None, 2, ["invalid port 'http'"]),
    (
        "no service at the address",
        ["run", "{request}", "--store", "{store}", "--no-progress"],
        {"QUILLFERN_CLEAN_IP": "127.0.0.1:{closed}"},
        {},
        2,
        [
            "no cleaning service answers at 127.0.0.1:{closed}",
            "quillfern-deploy serve",
            "--serve",
            "QUILLFERN_CLEAN_IP",
        ],
    ),
    (
        "unknown model id, run",
        ["run", "{request}", "--store", "{store}", "--serve"],
        None,
        {"Model_id": "4711"},
        2,
        ["unknown model id '4711' (version 'v-test')", "1274 (", "train --model-id 4711"],
    ),
    (
        "unknown version, demo",
        ["demo", "--request", "{request}", "--store", "{store}"],
        None,
        {"version": "v9"},
        2,
        ["unknown model id '1274' (version 'v9')"],
    ),
    (
        "request the module rejects",
        ["run", "{request}", "--store", "{store}", "--serve", "--no-progress", "--out", "{out}"],
        None,
        {"Test_Data": {"points": BAD_POINTS, "interval": 300000}},
        1,
        ["the model test failed: KeyError: 'ClearData'", "full message in {out}/failure.txt"],
    ),
    (
        "request file missing",
        ["run", "{out}/none.json"],
        None,
        None,
        2,
        ["cannot read request {out}/none.json", "No such file"],
    ),
    (
        "request file not a record",
        ["demo", "--request", "{out}/list.json"],
        None,
        None,
        2,
        ["cannot read request", "does not hold a request record"],
    ),
    (
        "malformed service address",
        ["run", "{request}"],
        {"QUILLFERN_CLEAN_IP": "http://plant/"},
        {},
        2,
        ["QUILLFERN_CLEAN_IP must be host[:port]"],
    ),
    ("missing argument", ["run"], None, None, 2, ["the following arguments are required: request"]),
    ("unknown command", ["evaluate"], None, None, 2, ["invalid choice: 'evaluate'"]),
]


@pytest.mark.parametrize(
    "argv, env, changes, status, words", [case[1:] for case in CASES], ids=[case[0] for case in CASES]
)
def test_mistake_is_one_line_and_non_zero_exit(
    tmp_path, demo_db, demo_model, taken_port, closed_port, monkeypatch, capsys, argv, env, changes, status, words
):
    out = str(tmp_path / "out")
    os.makedirs(out)
    with open(os.path.join(out, "list.json"), "w") as handle:
        handle.write("[]")
    request = write_request(str(tmp_path), **changes) if changes is not None else ""
    fill = dict(store=demo_db, request=request, taken=taken_port, closed=closed_port, out=out)
    argv = [arg.format(**fill) for arg in argv]
    if env is None:
        code, stdout, stderr = run_cli_here(argv, str(tmp_path), monkeypatch, capsys)
    else:
        env = dict((k, v.format(**fill)) for k, v in env.items())
        code, stdout, stderr = run_cli(argv, str(tmp_path), module_pythonpath(), env=env, command=CONSOLE_COMMAND)

    assert code == status, stderr
    assert len(stderr.splitlines()) == 1, stderr
    assert stderr.startswith("quillfern-deploy"), stderr
    for word in words:
        assert word.format(**fill) in stderr
    if status == 1:
        with open(os.path.join(out, "failure.txt")) as handle:
            assert handle.read().startswith("Traceback (most recent call last):")


def test_fault_of_ours_keeps_its_traceback(tmp_path, demo_db):
    # a store that begins like an SQLite file and is damaged after its header
    # is no mistake the command can name
    store = tmp_path / "store.sqlite"
    store.write_bytes(b"SQLite format 3\x00" + b"not a database" * 100)
    request = write_request(str(tmp_path))
    code, _, stderr = run_cli(
        ["run", request, "--store", str(store), "--serve"], str(tmp_path), module_pythonpath(), command=CONSOLE_COMMAND
    )
    assert code == 1
    assert "Traceback (most recent call last):" in stderr and "DatabaseError" in stderr


def test_run_serve_and_demo_request_run_the_given_request(
    tmp_path, demo_db, demo_model, closed_port, monkeypatch, capsys
):
    import config

    assess = runner.example_request()["assess"][:2]
    request = write_request(str(tmp_path), assess=assess)
    # --serve ignores a configured address that nothing serves
    monkeypatch.setattr(config, "_CLEAN_IP", "127.0.0.1:%d" % closed_port)
    code, stdout, stderr = run_cli_here(
        ["run", request, "--store", demo_db, "--serve", "--no-progress", "--out", ""],
        str(tmp_path),
        monkeypatch,
        capsys,
    )
    assert code == 0, stderr
    assert "for this run" in stdout and "QX7_40MAG20AN002GT" in stdout
    assert "QX7_40MAG20CE102" not in stdout.split("------")[-1]

    code, stdout, stderr = run_cli_here(
        ["demo", "--request", request, "--store", demo_db, "--no-progress"], str(tmp_path), monkeypatch, capsys
    )
    assert code == 0, stderr
    with open(str(tmp_path / "out" / "result.json")) as handle:
        assert len(json.load(handle)["amplitude"]) == 2


TWO_TAGS = "QX7_40MAG20CT362,QX7_40MAG20CE102"
SIX_HOURS = "2020-08-01 00:00:00,2020-08-01 06:00:00"

# A newcomer's mistakes on the paths and settings of the commands: (command line, request
# changes (None: no request file), words the one line must hold, paths that must not exist
# afterwards).  {store} holds the demo samples and model, {fresh} is not there, {junk} is not
# SQLite, {bare} is an SQLite file with no samples table, {empty} has one without rows, {file}
# is a plain file; every case is refused before any work, so nothing is said on stdout (but
# what train says of its settings and their cleaning).
PATH_CASES = [
    (
        "run, --accept-fdr a percentage",
        ["run", "{request}", "--store", "{store}", "--serve", "--out", "{out}/run", "--accept-fdr", "90"],
        {},
        ["--accept-fdr 90:", "above 0 and up to 1", "like 0.9"],
        ["{out}/run"],
    ),
    (
        "run, --accept-far not a number",
        ["run", "{request}", "--store", "{store}", "--serve", "--out", "{out}/run", "--accept-far", "1%"],
        {},
        ["--accept-far 1%:", "from 0 and below 1", "like 0.01"],
        ["{out}/run"],
    ),
    (
        "demo, --accept-far 1",
        ["demo", "--store", "{store}", "--out", "{out}/d", "--accept-far", "1"],
        None,
        ["--accept-far 1:"],
        ["{out}/d"],
    ),
    (
        "train, no store",
        ["train", "--store", "{fresh}"],
        None,
        ["the store {fresh} does not exist", "seed", "import"],
        ["{fresh}"],
    ),
    ("train, no samples table", ["train", "--store", "{bare}"], None, ["has no samples table", "import", "seed"], []),
    ("train, no samples", ["train", "--store", "{empty}"], None, ["{empty} holds no samples", "import", "seed"], []),
    ("models, no store", ["models", "--store", "{fresh}"], None, ["the store {fresh} does not exist"], ["{fresh}"]),
    ("models, not SQLite", ["models", "--store", "{junk}"], None, ["--store {junk} is not an SQLite file"], []),
    ("models --json, folder", ["models", "--json", "--store", "{out}"], None, ["--store {out} is a folder"], []),
    (
        "run, no store",
        ["run", "{request}", "--store", "{fresh}", "--serve"],
        {},
        ["the store {fresh} does not exist"],
        ["{fresh}"],
    ),
    (
        "seed, store under /proc",
        ["seed", "--store", "/proc/qf/x.sqlite"],
        None,
        ["--store /proc/qf/x.sqlite", "cannot write in /proc"],
        [],
    ),
    ("seed, not SQLite", ["seed", "--store", "{junk}"], None, ["--store {junk} is not an SQLite file"], []),
    (
        "run, report under /proc",
        ["run", "{request}", "--store", "{store}", "--serve", "--out", "{out}/run", "--report", "/proc/qf/r.html"],
        {},
        ["--report /proc/qf/r.html", "cannot write in /proc"],
        ["{out}/run"],
    ),
    (
        "run, out under a file",
        ["run", "{request}", "--store", "{store}", "--serve", "--out", "{file}/run"],
        {},
        ["--out {file}/run", "is a file, not a folder"],
        [],
    ),
    (
        "run, out is a file",
        ["run", "{request}", "--store", "{store}", "--out", "{file}"],
        {},
        ["--out {file} is a file"],
        [],
    ),
    (
        "run, scenario file missing",
        ["run", "{request}", "--store", "{store}", "--report", "{out}/r.html", "--scenarios", "{out}/none.json"],
        {},
        ["--scenarios {out}/none.json does not exist"],
        ["{out}/r.html"],
    ),
    (
        "demo, out is a file",
        ["demo", "--store", "{fresh}", "--out", "{file}"],
        None,
        ["--out {file} is a file"],
        ["{fresh}"],
    ),
    (
        "sweep, out is a file",
        ["sweep", "1274", "--store", "{store}", "--out", "{file}"],
        None,
        ["--out {file} is a file"],
        [],
    ),
    (
        "replay, json under a file",
        ["replay", "1274", "{file}", "--store", "{store}", "--json-out", "{file}/r.json"],
        None,
        ["--json-out {file}/r.json", "is a file, not a folder"],
        [],
    ),
    (
        "replay, data file missing",
        ["replay", "1274", "{out}/none.csv", "--store", "{store}"],
        None,
        ["data file {out}/none.csv does not exist"],
        [],
    ),
    (
        "import, data file missing",
        ["import", "{out}/none.csv", "--store", "{fresh}"],
        None,
        ["{out}/none.csv: no such file"],
        ["{fresh}"],
    ),
    (
        "import, tags file missing",
        ["import", "{file}", "--store", "{fresh}", "--tags-file", "{out}/tags.csv"],
        None,
        ["{out}/tags.csv: no such file"],
        ["{fresh}"],
    ),
    (
        "scenarios, file missing",
        ["scenarios", "1274", "{out}/none.json", "--store", "{store}"],
        None,
        ["scenario file {out}/none.json does not exist"],
        [],
    ),
    (
        "batch, results under a file",
        ["batch", "{file}", "--results", "{file}/b.sqlite"],
        None,
        ["--results {file}/b.sqlite"],
        [],
    ),
    (
        "batch export, not SQLite",
        ["batch", "export", "{junk}", "{out}/r.csv"],
        None,
        ["results file {junk} is not an SQLite file"],
        ["{out}/r.csv"],
    ),
    ("make-fleet, out is a folder", ["batch", "make-fleet", "{out}"], None, ["output file {out} is a folder"], []),
    (
        "sweep, unknown model",
        ["sweep", "4711", "--store", "{store}", "--serve", "--out", "{out}/sweep"],
        None,
        [
            "unknown model id '4711' (version 'v-test') in store {store}",
            "1274 (",
            "`quillfern-deploy train --model-id 4711`",
        ],
        ["{out}/sweep"],
    ),
    (
        "scenarios, unknown model",
        ["scenarios", "4711", "--store", "{store}", "--serve", "--out", "{out}/sc"],
        None,
        ["unknown model id '4711' (version 'v-test') in store {store}", "`quillfern-deploy train --model-id 4711`"],
        ["{out}/sc"],
    ),
    (
        "run, unknown version",
        ["run", "{request}", "--store", "{store}", "--serve", "--out", "{out}/run"],
        {"version": "v9"},
        ["unknown model id '1274' (version 'v9')", "`quillfern-deploy train --model-id 1274 --version v9`"],
        ["{out}/run"],
    ),
    (
        "train, bottleneck of two points",
        ["train", "--store", "{store}", "--model-id", "77", "--points", TWO_TAGS, "--hidden", "2"],
        None,
        ["on 2 points must have exactly 1 neuron, got 2", "--hidden 1"],
        [],
    ),
    (
        "train, too few samples",
        [
            "train",
            "--store",
            "{store}",
            "--model-id",
            "77",
            "--points",
            TWO_TAGS,
            "--period",
            SIX_HOURS,
            "--hidden",
            "1",
        ],
        None,
        [
            "only 361 training samples",
            "need at least 400, the larger of 27 (20 rows to fit",
            "and 400 (100 rows held out",
        ],
        [],
    ),
    (
        "train, period not a span",
        ["train", "--store", "{store}", "--period", "yesterday"],
        None,
        ["--period needs START,END", "got 'yesterday'"],
        [],
    ),
]


@pytest.mark.parametrize(
    "argv, changes, words, absent", [case[1:] for case in PATH_CASES], ids=[case[0] for case in PATH_CASES]
)
def test_path_or_setting_mistake_is_one_line_before_any_work(
    tmp_path, demo_db, demo_model, monkeypatch, capsys, argv, changes, words, absent
):
    import sqlite3

    from quillfern_deploy.cleaning import samples

    out = tmp_path / "out"
    out.mkdir()
    (tmp_path / "junk.sqlite").write_bytes(b"not a database" * 100)
    (tmp_path / "plain.csv").write_text("time,A\n2020-08-01 00:00:00,1\n")
    sqlite3.connect(str(tmp_path / "bare.sqlite")).execute("CREATE TABLE other (x)")
    samples.open_writable(str(tmp_path / "empty.sqlite")).close()
    fill = dict(
        store=demo_db,
        fresh=str(tmp_path / "fresh" / "store.sqlite"),
        junk=str(tmp_path / "junk.sqlite"),
        bare=str(tmp_path / "bare.sqlite"),
        empty=str(tmp_path / "empty.sqlite"),
        file=str(tmp_path / "plain.csv"),
        out=str(out),
        request=write_request(str(tmp_path), **changes) if changes is not None else "",
    )
    argv = [arg.format(**fill) for arg in argv]
    code, stdout, stderr = run_cli_here(argv, str(tmp_path), monkeypatch, capsys)

    assert code == 2, stderr
    assert len(stderr.splitlines()) == 1 and "error: " in stderr, stderr
    for word in words:
        assert word.format(**fill) in stderr
    # train can only count its samples after reading and cleaning them
    said = ("train: ", "cleaning: ") if argv[0] == "train" else ()
    assert not [line for line in stdout.splitlines() if not (said and line.startswith(said))], stdout
    for path in absent:
        assert not os.path.exists(path.format(**fill))
    assert sorted(os.listdir(str(out))) == []  # and no probe left behind


def test_models_names_the_store_and_help_its_default(tmp_path, monkeypatch, capsys):
    import config
    from quillfern_deploy.cleaning import samples

    path = str(tmp_path / "empty.sqlite")
    samples.open_writable(path).close()
    code, stdout, _ = run_cli_here(["models", "--store", path], str(tmp_path), monkeypatch, capsys)
    assert code == 0 and "no models in the store %s" % path in stdout

    monkeypatch.setattr(config, "STORE_PATH", str(tmp_path / "default.sqlite"))
    code, stdout, _ = run_cli_here(["models", "--help"], str(tmp_path), monkeypatch, capsys)
    assert code == 0 and str(tmp_path / "default.sqlite") in " ".join(stdout.split()).replace("- ", "-")
