"""The command line's conventions: options records, --json documents, --version, the configuration file, progress."""

import io
import json
import os
import re

import pytest

from deploy_fixtures import demo_db, demo_model, store  # noqa: F401 (fixtures)
from deploy_helpers import run_cli_here
from quillfern_deploy import cli, progress, tasks, userconfig
from quillfern_deploy.commands.batch import BatchCommandOptions, FleetOptions
from quillfern_deploy.commands.evaluate import RunOptions
from quillfern_deploy.cleaning.imports import ImportOptions
from quillfern_deploy.commands.import_files import ImportCommandOptions
from quillfern_deploy.errors import UserError


@pytest.fixture
def no_config(tmp_path, monkeypatch):
    """No configuration file of the machine's user or of the folder the tests run in."""
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "xdg"))
    monkeypatch.delenv(userconfig.ENV, raising=False)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def parsed_options(argv, config=userconfig.EMPTY, store="/tmp/s.sqlite"):
    parser, args = cli._parse(argv, "quillfern-deploy", config)
    if store and hasattr(args, "store") and not args.store:
        args.store = store
    context = cli._context(args, parser.prog, config)
    return args.handler.options(args, context)


@pytest.mark.parametrize(
    "argv, expected",
    [
        (
            ["train", "--points", "A,B,", "--period", "2021-01-01,2021-01-02", "--alpha", "0.01", "--seed", "3"],
            lambda o: (
                isinstance(o, tasks.TrainOptions)
                and o.points == ["A", "B"]
                and o.periods == [("2021-01-01", "2021-01-02")]
                and list(o.settings.alphas) == [0.01]
                and o.settings.seed == 3
                and o.model_id == "1274"
            ),
        ),
        (
            ["train", "--clean-setting", "T1:spike_k=0", "--no-progress", "--holdout", "0.3", "--workers", "2"],
            lambda o: (
                o.setting_tags == (("T1", "T1:spike_k=0"),)
                and not o.settings.progress
                and o.settings.holdout == 0.3
                and o.settings.workers == 2
            ),
        ),
        (
            ["sweep", "7", "--sigmas", "2,4", "8", "--sensors", "A,B", "--serve"],
            lambda o: (
                isinstance(o, tasks.SweepOptions)
                and list(o.sigmas) == ["2", "4", "8"]
                and o.sensors == ["A", "B"]
                and o.study.model_id == "7"
                and o.study.serve_store == "/tmp/s.sqlite"
            ),
        ),
        (["sweep", "7"], lambda o: o.study.serve_store is None and o.sensors is None),
        (
            ["scenarios", "7", "s.json", "--n", "2"],
            lambda o: isinstance(o, tasks.ScenariosOptions) and o.persistence == (2, 5) and o.scenario_path == "s.json",
        ),
        (["scenarios", "7"], lambda o: o.persistence is None and o.scenario_path is None),
        (
            ["replay", "7", "a.csv", "b.csv", "--json-out", "r.json", "--fault-start", "2020-01-01 06:00", "--m", "4"],
            lambda o: (
                isinstance(o, tasks.ReplayOptions)
                and o.files == ["a.csv", "b.csv"]
                and o.json_path == "r.json"
                and o.fault_start == "2020-01-01 06:00"
                and o.persistence == (3, 4)
                and o.version == "v-test"
            ),
        ),
        (
            ["run", "req.json", "--seed", "-1", "--out", "", "--report", "r.html", "--serve"],
            lambda o: (
                isinstance(o, RunOptions)
                and o.serve
                and o.evaluate.seed is None
                and o.evaluate.out_dir == ""
                and o.evaluate.report_path == "r.html"
                and o.evaluate.store == "/tmp/s.sqlite"
            ),
        ),
        (
            ["demo", "--retrain", "--port", "0"],
            lambda o: isinstance(o, tasks.DemoOptions) and o.retrain and o.port == 0 and o.request_path is None,
        ),
        (
            ["batch", "fleet.jsonl", "--workers", "2", "--seed", "-1", "--service-per-host"],
            lambda o: (
                isinstance(o, BatchCommandOptions)
                and o.workers == 2
                and o.seed is None
                and o.service_per_host
                and not o.serve
                and o.results == os.path.join("out", "batch.sqlite")
            ),
        ),
        (["batch", "make-fleet", "f.jsonl", "--count", "9"], lambda o: o == FleetOptions("f.jsonl", 9)),
        (
            ["import", "a.csv", "--format", "long", "--timezone", "Europe/Berlin"],
            lambda o: o == ImportCommandOptions(["a.csv"], ImportOptions("long", None, "Europe/Berlin", None, True)),
        ),
    ],
)
def test_each_command_builds_its_options_record(argv, expected):
    assert expected(parsed_options(argv))


def run_json(argv, tmp_path, monkeypatch, capsys):
    code, out, err = run_cli_here(argv + ["--json"], str(tmp_path), monkeypatch, capsys)
    assert code == 0, err
    return json.loads(out), err  # the whole of stdout is one document


def write_export(tmp_path):
    path = tmp_path / "export.csv"
    path.write_text("time,FI101,TI102\n2021-01-01 00:00:00,1.5,Bad\n2021-01-01 00:01:00,1.6,20.5\n")
    return str(path)


@pytest.mark.parametrize(
    "argv, check",
    [
        (
            lambda tmp, db: ["import", write_export(tmp), "--store", str(tmp / "new.sqlite"), "--no-progress"],
            lambda doc: (
                doc["samples"] == {"FI101": 2, "TI102": 2}
                and doc["missing"]["TI102"] == {"Bad": 1}
                and doc["files"][0]["rows"] == 2
            ),
        ),
        (
            lambda tmp, db: ["models", "--store", db],
            lambda doc: any(e["model_id"] == "1274" and e["version"] == "v-test" for e in doc),
        ),
        (
            lambda tmp, db: ["seed", "--store", str(tmp / "seeded.sqlite")],
            lambda doc: doc["tags"] == 6 and doc["samples"] > 0,
        ),
        (
            lambda tmp, db: ["batch", "make-fleet", str(tmp / "f.jsonl"), "--count", "5"],
            lambda doc: doc["requests"] == 5 and doc["out"].endswith("f.jsonl"),
        ),
    ],
)
def test_json_is_one_document_on_stdout(argv, check, demo_db, demo_model, tmp_path, monkeypatch, capsys):
    document, _ = run_json(argv(tmp_path, demo_db), tmp_path, monkeypatch, capsys)
    assert check(document), document


def test_train_json_describes_the_stored_model_and_keeps_notes_off_stdout(tmp_path, monkeypatch, capsys):
    from test_deploy_trainer import four_tag_store, train_argv

    document, err = run_json(train_argv(four_tag_store(tmp_path)), tmp_path, monkeypatch, capsys)
    assert document["model_id"] == "1274" and document["training_rows"] > 0
    assert "trained model" not in err  # the description is the text outcome, not a note


def test_version_names_the_package_and_python(capsys):
    with pytest.raises(SystemExit) as stopped:
        cli.main(["--version"])
    assert stopped.value.code == 0
    assert re.match(r"quillfern-deploy \d+\.\d+\.\d+ \(Python 3\.\d+\.\d+\)$", capsys.readouterr().out.strip())


def test_help_lists_a_plant_users_commands_first(capsys):
    with pytest.raises(SystemExit):
        cli.main(["--help"])
    text = capsys.readouterr().out
    order = [text.index("\n    %s " % name) for name in ("import", "train", "run", "batch", "demo")]
    assert order == sorted(order)


@pytest.mark.parametrize("name", [c.name for c in cli.COMMANDS] + ["batch export", "batch make-fleet"])
def test_every_option_has_help(name):
    if name.startswith("batch "):
        parser = cli.build_batch_action_parser(name.split()[1])
    else:
        parser = [a for a in cli.build_parser()._actions if a.dest == "command"][0].choices[name]
    silent = [a.option_strings or a.dest for a in parser._actions if not a.help]
    assert silent == []


def write_config(folder, text):
    path = folder / "quillfern.toml"
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize(
    "text, argv, expected",
    [
        ("[train]\nmax-tag-loss = 0.2\n", ["train"], lambda o: o.settings.max_tag_loss == 0.2),
        # the command line wins over the file
        ("[train]\nmax-tag-loss = 0.2\n", ["train", "--max-tag-loss", "0.3"], lambda o: o.settings.max_tag_loss == 0.3),
        ("progress = false\n", ["train"], lambda o: not o.settings.progress),
        ("progress = false\n[train]\nprogress = true\n", ["train"], lambda o: o.settings.progress),
        ("[sweep]\nseeds = 2\n", ["sweep", "7"], lambda o: o.seeds == 2),
        # a top-level key only for the commands that have the option
        ("seeds = 2\n", ["train"], lambda o: o.settings.holdout > 0),
        ('["batch make-fleet"]\ncount = 7\n', ["batch", "make-fleet"], lambda o: o.requests == 7),
    ],
)
def test_config_file_sets_defaults(no_config, text, argv, expected):
    write_config(no_config, text)
    assert expected(parsed_options(argv, userconfig.load()))


@pytest.mark.parametrize(
    "text, argv, words",
    [
        ("[train]\nmax-tag-los = 0.2\n", ["train"], "[train] has no option --max-tag-los"),
        ("[trian]\nseed = 1\n", ["train"], "[trian] is not a command"),
        ("[train]\nholdout = 0.9\n", ["train"], "invalid share '0.9'"),
        ("[train]\nno-progress = 1\n", ["train"], "no-progress takes true or false"),
        ('[train]\nbaseline = "pls"\n', ["train"], "baseline must be one of"),
        ("store = \n", ["models"], "cannot read the configuration file"),
    ],
)
def test_a_config_mistake_is_one_line(no_config, monkeypatch, capsys, text, argv, words):
    write_config(no_config, text)
    code, out, err = run_cli_here(argv, str(no_config), monkeypatch, capsys)
    assert code == 2 and len(err.splitlines()) == 1 and words in err, err


def test_config_store_is_used_unless_the_environment_or_the_line_names_one(no_config, demo_db, monkeypatch, capsys):
    import config

    write_config(no_config, 'store = "%s"\n' % demo_db)
    monkeypatch.delenv("QUILLFERN_STORE", raising=False)
    loaded = userconfig.load()
    assert parsed_options(["run", "r.json"], loaded, store=None).evaluate.store == demo_db
    assert parsed_options(["run", "r.json", "--store", "/line.sqlite"], loaded).evaluate.store == "/line.sqlite"
    code, out, err = run_cli_here(["models"], str(no_config), monkeypatch, capsys)
    assert code == 0 and demo_db in out
    monkeypatch.setenv("QUILLFERN_STORE", "/elsewhere.sqlite")  # read into config.STORE_PATH at start-up
    monkeypatch.setattr(config, "STORE_PATH", "/elsewhere.sqlite")
    assert parsed_options(["run", "r.json"], loaded, store=None).evaluate.store == "/elsewhere.sqlite"


def test_named_config_file_must_exist(no_config, monkeypatch):
    monkeypatch.setenv(userconfig.ENV, str(no_config / "missing.toml"))
    with pytest.raises(UserError, match="not a file"):
        userconfig.load()


def test_a_plain_line_says_how_long_the_rest_takes(monkeypatch):
    clock = [1000.0]
    monkeypatch.setattr(progress.time, "time", lambda: clock[0])
    stream = io.StringIO()
    bar = progress.bar(10, "sweep", "run", stream, interval=None)
    for _ in range(10):
        clock[0] += 2.0
        bar.update(1)
    lines = stream.getvalue().splitlines()
    assert lines[0] == "sweep: 1 of 10 runs, about 18 s left"
    assert lines[4] == "sweep: 5 of 10 runs, about 10 s left"


@pytest.mark.parametrize("seconds, text", [(0.2, "1 s"), (40, "40 s"), (600, "10 min"), (9000, "2.5 h")])
def test_durations_read_as_a_person_would_say_them(seconds, text):
    assert progress.duration(seconds) == text
