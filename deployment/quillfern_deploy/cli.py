"""Command line of the reference deployment.

    quillfern-deploy seed   [--store PATH] [--seed N]
    quillfern-deploy train  [--store PATH] [--model-id ID] [--version V] [--hidden H] [--no-progress]
                            [--mapping M] [--layers W,...] [--alphas A,... | --alpha A]
                            [--limit-method M] [--limit-level L] [--holdout SHARE]
                            [--clean-setting TAG:FIELD=VALUE ...] [--clean-settings FILE]
                            [--max-tag-loss SHARE] [--baseline autoscale|minmax]
                            [--baseline-variance V]
    quillfern-deploy models [--store PATH] [--json]
    quillfern-deploy serve  [--store PATH] [--host 127.0.0.1] [--port N] [-v]
    quillfern-deploy run    REQUEST.json [--serve] [--store PATH] [--out DIR] [--seed N]
                            [--report PATH [--scenarios FILE]] [--accept-fdr F --accept-far F]
    quillfern-deploy demo   [--request REQUEST.json] [--store PATH] [--out DIR] [--port N]
                            [--seed N] [--retrain] [--accept-fdr F --accept-far F]
    quillfern-deploy sweep  MODEL_ID [--request REQUEST.json] [--sigmas K ...]
                            [--seeds N] [--sensors TAG,...] [--serve] [--out DIR]
    quillfern-deploy scenarios MODEL_ID [SCENARIOS.json] [--request REQUEST.json]
                            [--n N --m M] [--serve] [--out DIR]
    quillfern-deploy replay MODEL_ID FILE... [--store PATH] [--version V] [--format wide|long]
                            [--time-column NAME] [--timezone TZ]
                            [--label-column NAME | --fault-start TIME] [--n N --m M]
                            [--json PATH] [--report PATH] [--no-progress]
    quillfern-deploy example tep [--store PATH] [--out DIR] [--data DIR] [--faults 1-21]
    quillfern-deploy batch  REQUESTS [--scheduler ADDRESS] [--workers N] [--results PATH]
                            [--resume] [--seed N] [--serve | --service-per-host] [--store PATH]
                            [--service-wait SECONDS] [--worker-wait SECONDS]
    quillfern-deploy batch export RESULTS OUT.parquet|OUT.csv [--format F]
    quillfern-deploy batch make-fleet [OUT.jsonl] [--count N]
    quillfern-deploy import FILE... [--store PATH] [--format wide|long] [--time-column NAME]
                            [--timezone TZ] [--tags-file FILE] [--no-progress]

(``python -m quillfern_deploy`` is the same command.)

``--store`` names the SQLite file with the samples and the model store
(default ``config.STORE_PATH``, itself set by ``QUILLFERN_STORE``).  ``run``
calls the cleaning service at ``config._CLEAN_IP`` (``QUILLFERN_CLEAN_IP``);
``demo`` starts its own service on a free port (or ``--port``) and points
``config._CLEAN_IP`` at it, and so does ``run --serve``.  ``config`` is
``quillfern_deploy.settings`` under the name the module imports (see
``quillfern_deploy.siblings``); ``quillfern_evaluate`` must be importable
for ``run`` and ``demo``.

``import`` reads plant historian exports (CSV, CSV.gz, Parquet; see
``quillfern_deploy.cleaning.imports``) into the store's samples.

A user's mistake (a port in use, no service, an unknown model, a request the
module rejects, ...) is one line on stderr and a non-zero exit status; the
failure record of a rejected request is written to a file whose name that
line gives.
"""

import argparse
import importlib
import json
import logging
import os
import sys

from quillfern_deploy import db, demo_data, paths, settings, tasks
from quillfern_deploy.cleaning import imports, rules as cleaning
from quillfern_deploy.errors import UserError
from quillfern_deploy.evaluation import preflight, sweep as sweep_mod, timeline
from quillfern_deploy.models import baseline as baseline_mod
from quillfern_deploy.models import catalog, trainer, training_defaults
from quillfern_deploy.models import store as model_store
from quillfern_deploy.report import plant
from quillfern_deploy.service import app as service

DEMO_MODEL_ID = "1274"
DEMO_CONDITION = training_defaults.DEMO_CONDITION
DEMO_HIDDEN = 2  # two hidden drivers of the demo plant: load and ambient temperature


def _store(args):
    path = db.absolute(args.store) if args.store else settings.STORE_PATH
    settings.STORE_PATH = path  # the module's PCA_Test reads it at every lookup
    return path


def _say(text, stream=None):
    (stream or sys.stdout).write(text + "\n")
    (stream or sys.stdout).flush()


def cmd_seed(args):
    path = _store(args)
    count = demo_data.seed_database(path, seed=args.seed)
    _say("wrote %d samples of %d tags to %s" % (count, len(demo_data.TAGS), db.shown(path)))
    return 0


def _periods(text):
    periods = []
    for piece in text.split(";"):
        st, sep, et = piece.partition(",")
        if not sep:
            raise UserError(
                "--period needs START,END[;START,END...], like '2020-08-01 00:00,2020-08-08 00:00', got %r" % text
            )
        periods.append((st.strip(), et.strip()))
    return periods


def _tag_settings(args):
    """The per-tag cleaning settings of ``train``: the file the service's
    variable names, then ``--clean-settings``, then each ``--clean-setting``;
    None (the variable's file) without options.  Checked before any read."""
    try:
        cleaning.settings_from_env()
        layers = [cleaning.tag_settings_from_env()]
        if args.clean_settings:
            layers.append(cleaning.load_tag_settings(args.clean_settings, "--clean-settings"))
        for text in args.clean_setting or ():
            tag, field, value = cleaning.parse_tag_setting(text)
            layers.append({tag: {field: value}})
    except ValueError as exc:
        raise UserError(str(exc))
    return cleaning.merge_tag_settings(layers) if len(layers) > 1 else None


def _stray_setting(args, chosen):
    """A ``--clean-setting`` tag that training does not read: a typo, most likely."""
    for text in args.clean_setting or ():
        tag = cleaning.parse_tag_setting(text)[0]
        if tag not in chosen.points and "[%s]" % tag not in (chosen.condition or ""):
            raise UserError("--clean-setting %s names a tag that is neither a point nor in the condition" % text)


def _number_or_nan(text):
    """``text`` as a float; NaN for what is not a number, so that every range check refuses it."""
    try:
        return float(text)
    except ValueError:
        return float("nan")


def _holdout(text):
    """argparse type of ``--holdout``: the share of the training rows the limit is set on."""
    share = _number_or_nan(text)
    if not 0.05 <= share <= 0.5:
        raise argparse.ArgumentTypeError("invalid share %r: give a number from 0.05 to 0.5, like 0.25" % text)
    return share


def _share(text):
    """argparse type of ``--max-tag-loss``: a share from 0 to 1."""
    share = _number_or_nan(text)
    if not 0.0 <= share <= 1.0:
        raise argparse.ArgumentTypeError("invalid share %r: give a number from 0 to 1, like 0.5" % text)
    return share


def _variance_share(text):
    """argparse type of ``--baseline-variance``: a share above 0 and below 1."""
    share = _number_or_nan(text)
    if not 0.0 < share < 1.0:
        raise argparse.ArgumentTypeError("invalid share %r: give a number above 0 and below 1, like 0.9" % text)
    return share


def _train(path, model_id, version, points, periods, condition, interval, hidden, seed, **settings):
    try:
        record, n = trainer.train_and_store(
            model_id,
            path,
            points,
            periods,
            condition,
            version=version,
            sampling_ms=interval,
            hidden=hidden,
            seed=seed,
            **settings,
        )
    except ValueError as exc:
        raise UserError("cannot train model %s: %s" % (model_id, exc))
    return trainer.describe_training(model_id, version, record, n)


def cmd_train(args):
    path = _store(args)
    points = None if args.points is None else [p for p in args.points.split(",") if p]
    if points == []:
        raise UserError("--points names no tag; give tags separated by ',' or leave it out for all tags")
    try:
        layers = trainer.parse_layers(args.layers)
        alphas = trainer.parse_alphas(args.alphas)
        alpha = trainer.parse_alphas(args.alpha, "--alpha")
    except ValueError as exc:
        raise UserError(str(exc))
    tag_settings = _tag_settings(args)
    paths.existing_store(path, args.prog)
    chosen = training_defaults.resolve(
        path, points, None if args.period is None else _periods(args.period), args.condition, args.interval
    )
    _stray_setting(args, chosen)
    for note in chosen.notes:
        _say("train: " + note)
    _say(
        _train(
            path,
            args.model_id,
            args.version,
            chosen.points,
            chosen.periods,
            chosen.condition,
            chosen.interval_ms,
            args.hidden if args.hidden is not None or not chosen.demo else DEMO_HIDDEN,
            args.seed,
            mapping=args.mapping,
            layers=layers,
            alphas=alpha or alphas,
            limit_method=args.limit_method,
            limit_level=args.limit_level,
            baseline=args.baseline,
            baseline_variance=args.baseline_variance,
            holdout=args.holdout,
            tag_settings=tag_settings,
            max_tag_loss=args.max_tag_loss,
            progress=not args.no_progress,
            say=_say,
            warn=lambda text: _say("train: warning: " + text, sys.stderr),
        )
    )
    return 0


def cmd_models(args):
    if args.json:
        _say(json.dumps(catalog.as_json(_store(args)), indent=1, allow_nan=False))
        return 0
    path = _store(args)
    items = catalog.entries(path)
    if not items:
        _say("no models in the store %s; train one with `%s train`" % (db.shown(path), args.prog))
        return 0
    _say("models in %s:" % db.shown(path))
    _say(catalog.format_entries(items))
    return 0


def cmd_serve(args):
    path = _store(args)
    try:  # a bad QUILLFERN_CLEAN_* value or settings file stops the start
        rules = cleaning.settings_from_env()
        tag_rules = cleaning.tag_settings_from_env()
    except ValueError as exc:
        raise UserError(str(exc))
    logging.basicConfig(
        level=logging.INFO if args.verbose else logging.WARNING, format="%(asctime)s %(levelname)s %(message)s"
    )
    port = args.port
    if port is None:
        port = settings.clean_address(settings._CLEAN_IP)[1]
    server = tasks.bind(path, args.host, port)
    _say(
        "cleaning service on http://%s%s (samples: %s); Ctrl-C stops it"
        % (server.clean_ip, service.ENDPOINT, db.shown(path))
    )
    _say(cleaning.describe_settings(rules, tag_rules))
    try:
        server.serve_forever(poll_interval=0.5)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


def _import_module():
    os.environ.setdefault("MPLBACKEND", "Agg")
    try:
        return importlib.import_module("quillfern_evaluate")
    except ImportError as exc:
        raise UserError(
            "cannot import quillfern_evaluate (%s); install it with `pip install .` "
            "in its source folder, or put its build folder on PYTHONPATH" % exc
        )


def _evaluate(module, request, out_dir, seed, progress, report_path=None, scenario_path=None, acceptance=None):
    return tasks.evaluate(
        module, request, out_dir, seed, progress, report_path, scenario_path, _say, acceptance=acceptance
    )


def _acceptance(args):
    return plant.acceptance(args.accept_fdr, args.accept_far)


def cmd_run(args):
    acceptance = _acceptance(args)
    path = _store(args)
    request = tasks.load_request(args.request)
    module = _import_module()
    preflight.check_model(request, args.prog)
    if args.serve:
        with tasks.serving(path) as svc:
            _say("cleaning service on %s for this run" % svc.clean_ip)
            return _evaluate(
                module, request, args.out, args.seed, not args.no_progress, args.report, args.scenarios, acceptance
            )
    preflight.check_service(prog=args.prog)
    return _evaluate(
        module, request, args.out, args.seed, not args.no_progress, args.report, args.scenarios, acceptance
    )


def _step(name, text):
    _say("%-12s %s" % (name + ":", text.replace("\n", "\n" + " " * 13)))


def cmd_demo(args):
    """One line per step: seed, train, serve, test; then the table."""
    acceptance = _acceptance(args)
    path = _store(args)
    request = tasks.load_request(args.request)  # a bad request file is said before any seeding or training
    module = _import_module()
    if demo_data.has_demo_data(path):
        _step("seed", "demo plant data already in %s" % db.shown(path))
        demo_data.describe_tags(path)
    else:
        count = demo_data.seed_database(path, seed=20200801)
        _step("seed", "wrote %d samples of %d tags to %s" % (count, len(demo_data.TAGS), db.shown(path)))
    try:
        if args.retrain:
            raise LookupError("retrain requested")
        if trainer.predates_baseline(model_store.load(DEMO_MODEL_ID)):
            _step("train", "the stored model %s predates the PCA baseline; training it again" % DEMO_MODEL_ID)
            raise LookupError("demo model without a baseline")
        _step("train", "model %s already stored (--retrain trains it again)" % DEMO_MODEL_ID)
    except LookupError:
        _step(
            "train",
            _train(
                path,
                DEMO_MODEL_ID,
                "v1",
                list(demo_data.TAGS),
                list(demo_data.TRAIN_PERIODS),
                DEMO_CONDITION,
                300000,
                DEMO_HIDDEN,
                0,
                progress=not args.no_progress,
            ),
        )
    preflight.check_model(request, args.prog)
    with tasks.serving(path, service.DEFAULT_HOST, args.port) as svc:
        _step("serve", "cleaning service on %s" % svc.clean_ip)
        _step(
            "test",
            "model %s, %s fault scenarios through quillfern_evaluate.main"
            % (request.model_id, request.scenario_count or 0),
        )
        # the example scenarios are those of the demo model; another request
        # gets a bias step on each of its points
        return _evaluate(
            module,
            request,
            args.out,
            args.seed,
            not args.no_progress,
            os.path.join(args.out or ".", "report.html"),
            None if args.request else timeline.example_path(),
            acceptance,
        )


def cmd_sweep(args):
    path = _store(args)
    sigmas = (
        sweep_mod.DEFAULT_SIGMAS if args.sigmas is None else [k for part in args.sigmas for k in part.split(",") if k]
    )
    return tasks.sweep(
        _import_module(),
        args.model_id,
        args.request,
        sigmas,
        args.seeds,
        args.sensors.split(",") if args.sensors else None,
        args.out,
        not args.no_progress,
        path if args.serve else None,
        args.port,
        _say,
    )


def cmd_scenarios(args):
    path = _store(args)
    persistence = None
    if args.n is not None or args.m is not None:
        persistence = (
            args.n if args.n is not None else timeline.DEFAULT_PERSISTENCE[0],
            args.m if args.m is not None else timeline.DEFAULT_PERSISTENCE[1],
        )
    return tasks.scenarios(
        _import_module(),
        args.model_id,
        args.file,
        args.request,
        persistence,
        args.out,
        not args.no_progress,
        path if args.serve else None,
        args.port,
        _say,
    )


def _persistence(args):
    if args.n is None and args.m is None:
        return None
    return (
        args.n if args.n is not None else timeline.DEFAULT_PERSISTENCE[0],
        args.m if args.m is not None else timeline.DEFAULT_PERSISTENCE[1],
    )


def cmd_replay(args):
    _store(args)
    return tasks.replay(
        args.model_id,
        args.files,
        args.version,
        args.format,
        args.time_column,
        args.timezone,
        args.label_column,
        args.fault_start,
        _persistence(args),
        args.json,
        args.report,
        not args.no_progress,
        _say,
        args.prog,
    )


def cmd_batch(args):
    from quillfern_deploy.batch import fanout
    from quillfern_deploy.report import batch_summary

    path = _store(args)
    serve = (lambda say: tasks.cleaning_service(path, 0, say)) if args.serve else None
    options = fanout.BatchOptions(
        args.requests,
        args.results,
        args.scheduler,
        args.workers,
        args.resume,
        args.seed,
        serve,
        bool(args.store),
        not args.no_progress,
        args.service_wait,
        args.worker_wait,
        args.service_per_host,
        path,
    )
    summary = fanout.run_batch(options, _say)
    if summary.done + summary.failed + summary.errors + summary.service_errors:
        for line in fanout.failure_lines(summary.results):
            _say(line)
        _say(batch_summary.format_summary(summary))
    return 0 if summary.failed + summary.errors + summary.service_errors == 0 else 1


def cmd_batch_export(args):
    from quillfern_deploy.batch import export

    _say("wrote %d results to %s" % (export.export_results(args.results, args.out, args.format), args.out))
    return 0


def cmd_batch_make_fleet(args):
    from quillfern_deploy.batch import fleet

    _say("wrote %d requests to %s" % (fleet.write_fleet(args.out, args.count), args.out))
    return 0


def cmd_example(args):
    from quillfern_deploy.examples import tep

    faults = tep.parse_faults(args.faults)
    out = os.path.abspath(args.out)
    store = db.absolute(args.store) if args.store else os.path.join(out, "tep.sqlite")
    data = tep.data_folder(args.data)  # before anything is written
    train_args = ["--layers", args.layers] if args.layers else []
    tep.run(store, out, faults, data, not args.no_progress, _say, train_args, not args.no_report)
    return 0


def cmd_import(args):
    path = _store(args)
    imports.import_files(
        path,
        args.files,
        args.format,
        args.time_column,
        args.timezone,
        args.tags_file,
        not args.no_progress,
        _say,
    )
    return 0


def build_batch_action_parser(action, prog):
    """The parser of ``batch export`` or ``batch make-fleet``."""
    parser = _Parser(prog="%s batch %s" % (prog, action))
    if action == "export":
        parser.description = "Write batch results as Parquet or CSV."
        parser.add_argument("results", help="SQLite results file of a batch")
        parser.add_argument("out", help="OUT.parquet or OUT.csv")
        parser.add_argument("--format", choices=("parquet", "csv"), help="default: from the file name")
        parser.set_defaults(func=cmd_batch_export, command="batch export")
    else:
        parser.description = "Write the demo's request fleet as JSON Lines."
        parser.add_argument("out", nargs="?", default=os.path.join("out", "fleet.jsonl"))
        parser.add_argument("--count", type=int, default=120, help="number of requests")
        parser.set_defaults(func=cmd_batch_make_fleet, command="batch make-fleet")
    return parser


BATCH_ACTIONS = ("export", "make-fleet")


class _Parser(argparse.ArgumentParser):
    """A usage mistake is one line, like every other mistake."""

    def error(self, message):
        self.exit(2, "%s: error: %s (see %s --help)\n" % (self.prog, message, self.prog))


def build_parser(prog="quillfern-deploy"):
    parser = _Parser(prog=prog, description="Reference deployment of quillfern_evaluate.")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")

    def common(p):
        p.add_argument(
            "--store",
            help="SQLite file, or postgresql:// URL, with samples and models (default: %s, or QUILLFERN_STORE)"
            % db.shown(settings.STORE_PATH).replace("%", "%%"),
        )

    p = sub.add_parser("seed", help="write the demo plant data into the store")
    common(p)
    p.add_argument("--seed", type=int, default=20200801, help="random seed of the generator")
    p.set_defaults(func=cmd_seed)

    p = sub.add_parser("train", help="train an AANN and store it (as VERSION and v-test)")
    common(p)
    p.add_argument("--model-id", default=DEMO_MODEL_ID)
    p.add_argument("--version", default="v1")
    p.add_argument("--points", help="tags, separated by ',' (default: the demo's on a demo store, else every tag)")
    p.add_argument(
        "--period",
        help="training periods START,END[;START,END...] (default: the span every point has samples in)",
    )
    p.add_argument("--condition", help="operating condition of the samples (default: none, every row)")
    p.add_argument("--interval", type=int, help="sampling period in ms (default: the points' median sampling interval)")
    p.add_argument("--hidden", type=int, help="bottleneck width (default: 2 on the demo plant, else points / 3)")
    p.add_argument("--mapping", type=int, default=None, help="mapping/demapping width (default 2 x points)")
    p.add_argument("--layers", default="", help="all hidden widths, e.g. '2' for one layer")
    decay = p.add_mutually_exclusive_group()
    decay.add_argument(
        "--alphas",
        help="weight decays to choose from by held-out loss, e.g. 1e-3,1e-2 (default: %s)"
        % ",".join("%g" % a for a in trainer.ALPHAS),
    )
    decay.add_argument("--alpha", help="one weight decay, without a choice")
    p.add_argument("--limit-method", default="percentile", choices=("percentile", "kde"))
    p.add_argument("--limit-level", type=float, default=0.99)
    p.add_argument(
        "--baseline",
        default=baseline_mod.DEFAULT_SCALING,
        choices=baseline_mod.SCALINGS,
        help="PCA baseline: autoscaled with components by explained variance, or min-max scaled with the "
        "bottleneck's width (default %(default)s)",
    )
    p.add_argument(
        "--baseline-variance",
        type=_variance_share,
        default=baseline_mod.DEFAULT_VARIANCE,
        metavar="V",
        help="explained variance the autoscaled baseline keeps (default %(default)s)",
    )
    p.add_argument(
        "--holdout",
        type=_holdout,
        default=trainer.HOLDOUT,
        metavar="SHARE",
        help="share of the training rows, the last in time, held out to set the control limit (default %(default)s)",
    )
    p.add_argument("--seed", type=int, default=0)
    p.add_argument(
        "--clean-setting",
        action="append",
        metavar="TAG:FIELD=VALUE",
        help="a cleaning setting of one tag, e.g. XMEAS10:flatline_tolerance=0.001 (repeatable)",
    )
    p.add_argument("--clean-settings", metavar="FILE", help='JSON file of per-tag settings, {"TAG": {"spike_k": 0}}')
    p.add_argument(
        "--max-tag-loss",
        type=_share,
        default=trainer.MAX_TAG_LOSS,
        metavar="SHARE",
        help="leave out a tag whose own marks hit more than this share of the rows (default %(default)s)",
    )
    p.add_argument("--no-progress", action="store_true")
    p.set_defaults(func=cmd_train)

    p = sub.add_parser("models", help="list the store's models with how they were made")
    common(p)
    p.add_argument("--json", action="store_true", help="one JSON object per model, null for what a record lacks")
    p.set_defaults(func=cmd_models)

    p = sub.add_parser("serve", help="run the data-cleaning service")
    common(p)
    p.add_argument("--host", default=service.DEFAULT_HOST)
    p.add_argument(
        "--port", type=tasks.port_number, default=None, help="default: the port of config._CLEAN_IP; 0 picks a free one"
    )
    p.add_argument("-v", "--verbose", action="store_true", help="log every request")
    p.set_defaults(func=cmd_serve)

    def evaluation(p):
        p.add_argument("--out", default="out", help="folder for result.json and rates.png ('' for none)")
        p.add_argument("--seed", type=int, default=0, help="seed of the scenario draws (-1: unseeded)")
        p.add_argument("--no-progress", action="store_true")
        p.add_argument(
            "--accept-fdr",
            metavar="SHARE",
            help="the report's acceptance criterion: least FDR of each scenario (default %g)" % plant.DEFAULT_FDR,
        )
        p.add_argument(
            "--accept-far",
            metavar="SHARE",
            help="... at most this FAR (default %g, that is %s)"
            % (plant.DEFAULT_FAR, plant.percent(plant.DEFAULT_FAR)),
        )

    p = sub.add_parser("run", help="run a model test request (JSON file) through quillfern_evaluate")
    common(p)
    p.add_argument("request")
    p.add_argument("--serve", action="store_true", help="start a cleaning service on a free loopback port for this run")
    evaluation(p)
    p.add_argument(
        "--report",
        metavar="PATH",
        help="also run the time-ordered scenarios and the sweep and write the HTML report to PATH",
    )
    p.add_argument(
        "--scenarios", metavar="FILE", help="time-ordered scenarios for the report (default: a bias step on each point)"
    )
    p.set_defaults(func=cmd_run)

    p = sub.add_parser("demo", help="seed, train, serve and run the example request")
    common(p)
    p.add_argument("--port", type=tasks.port_number, default=0, help="service port (default: a free one)")
    p.add_argument("--request", help="request file to run instead of the example request")
    p.add_argument("--retrain", action="store_true", help="train the demo model again")
    evaluation(p)
    p.set_defaults(func=cmd_demo)

    def study(p):
        common(p)
        p.add_argument("model_id", metavar="MODEL_ID")
        p.add_argument(
            "--request",
            help="request supplying points, test periods and cleaning settings (default: the example request)",
        )
        p.add_argument(
            "--serve",
            action="store_true",
            help="start a cleaning service on the store for the run (default: use config._CLEAN_IP)",
        )
        p.add_argument("--port", type=tasks.port_number, default=0, help="port of --serve (default: a free one)")
        p.add_argument("--out", default="out", help="folder for the JSON result ('' for none)")
        p.add_argument("--no-progress", action="store_true")

    p = sub.add_parser("sweep", help="detectability of a bias on each sensor against its size")
    study(p)
    p.add_argument(
        "--sigmas",
        nargs="+",
        metavar="K",
        help="bias sizes in sigmas (each sensor's robust standard deviation), blank- or "
        "comma-separated (default: %s)" % " ".join("%g" % k for k in sweep_mod.DEFAULT_SIGMAS),
    )
    p.add_argument(
        "--seeds",
        type=int,
        default=sweep_mod.DEFAULT_SEEDS,
        help="consecutive blocks of the test rows, one run on each per size (default: %(default)s)",
    )
    p.add_argument("--sensors", help="tags to sweep, separated by ',' (default: every point)")
    p.set_defaults(func=cmd_sweep)

    p = sub.add_parser("scenarios", help="time-ordered fault scenarios with detection delays")
    study(p)
    p.add_argument(
        "file",
        nargs="?",
        metavar="SCENARIOS.json",
        help="scenario file (default: the example scenarios of the demo model)",
    )
    p.add_argument("--n", type=int, help="persistence filter: alarms needed ...")
    p.add_argument("--m", type=int, help="... among the last M samples (default: the file's, else 3 of 5)")
    p.set_defaults(func=cmd_scenarios)

    p = sub.add_parser("replay", help="score recorded data files with a stored model and its PCA baseline")
    common(p)
    p.add_argument("model_id", metavar="MODEL_ID")
    p.add_argument("files", nargs="+", metavar="FILE", help="recorded data: .csv, .csv.gz or .parquet (needs pyarrow)")
    p.add_argument("--version", default=model_store.TEST_VERSION, help="model version (default: %(default)s)")
    p.add_argument(
        "--format", default="wide", choices=("wide", "long"), help="a column per tag, or time, tag and value columns"
    )
    p.add_argument("--time-column", help="the time column (default: one named like a time, else the first)")
    p.add_argument("--timezone", help="IANA zone of the plant's wall clock, for times with a UTC offset")
    faulty = p.add_mutually_exclusive_group()
    faulty.add_argument("--label-column", help="column marking each row faulty (0/1 or true/false); not a tag")
    faulty.add_argument("--fault-start", metavar="TIME", help="rows at or after TIME (wall clock) are faulty")
    p.add_argument("--n", type=int, help="persistence filter: alarms needed ...")
    p.add_argument("--m", type=int, help="... among the last M rows (default: 3 of 5)")
    p.add_argument("--json", metavar="PATH", help="write the per-file scores as JSON")
    p.add_argument("--report", metavar="PATH", help="write an HTML page with the table and a chart per file")
    p.add_argument("--no-progress", action="store_true")
    p.set_defaults(func=cmd_replay)

    p = sub.add_parser("example", help="a walk-through on real benchmark data: tep (Tennessee Eastman)")
    p.add_argument("name", choices=("tep",), help="the example to run")
    p.add_argument("--store", help="SQLite file for the example's samples and model (default: OUT/tep.sqlite)")
    p.add_argument("--out", default=os.path.join("out", "tep"), help="folder for its files and reports")
    p.add_argument("--data", help="folder with the benchmark files (default: see scripts/tep-data)")
    p.add_argument("--faults", default="1-21", help="IDV faults to replay, like 1-21 or 1,2,6")
    p.add_argument("--layers", help="hidden widths of the network, like 8 (default: train's)")
    p.add_argument("--no-report", action="store_true", help="the model test without its report and studies")
    p.add_argument("--no-progress", action="store_true")
    p.set_defaults(func=cmd_example)

    p = sub.add_parser("batch", help="run many model tests on Dask (also: batch export, batch make-fleet)")
    common(p)
    p.add_argument("requests", help='JSON Lines file of requests (each with an "id") or a folder of *.json')
    p.add_argument("--scheduler", help="address of a Dask scheduler (default: an embedded local cluster)")
    p.add_argument("--workers", type=int, help="worker processes of the local cluster (default: one a core)")
    p.add_argument(
        "--results", default=os.path.join("out", "batch.sqlite"), help="SQLite results file, or postgresql:// URL"
    )
    p.add_argument("--resume", action="store_true", help="run only the requests without a final result")
    p.add_argument("--seed", type=int, default=0, help="seed of the scenario draws, mixed with each id (-1: unseeded)")
    p.add_argument("--serve", action="store_true", help="start the cleaning service for the batch")
    p.add_argument(
        "--service-per-host",
        action="store_true",
        help="start a cleaning service on each worker host, bound to its loopback, for that host's tests",
    )
    p.add_argument(
        "--service-wait",
        type=float,
        default=120.0,
        metavar="SECONDS",
        help="how long to wait for a cleaning service that stopped answering (default: 120)",
    )
    p.add_argument(
        "--worker-wait",
        type=float,
        default=60.0,
        metavar="SECONDS",
        help="how long to wait for a worker when the scheduler has none (default: 60)",
    )
    p.add_argument("--no-progress", action="store_true")
    p.set_defaults(func=cmd_batch)

    p = sub.add_parser("import", help="read plant historian exports (CSV, CSV.gz, Parquet) into the store's samples")
    common(p)
    p.add_argument("files", nargs="+", metavar="FILE", help=".csv, .csv.gz or .parquet")
    p.add_argument(
        "--format",
        choices=imports.FORMATS,
        default="wide",
        help="wide: a time column and a column per tag; long: time, tag, value (and status) columns",
    )
    p.add_argument("--time-column", metavar="NAME", help="the time column (default: the first named like a time)")
    p.add_argument(
        "--timezone",
        metavar="TZ",
        help="IANA zone of the store's wall clock; times with a UTC offset (or epoch seconds) are converted into it",
    )
    p.add_argument("--tags-file", metavar="FILE", help="CSV with columns tag, unit, description, hold")
    p.add_argument("--no-progress", action="store_true")
    p.set_defaults(func=cmd_import)
    return parser


def main(argv=None, prog="quillfern-deploy"):
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv[:1] == ["batch"] and argv[1:2] and argv[1] in BATCH_ACTIONS:
        parser = build_batch_action_parser(argv[1], prog)
        argv = argv[2:]
    else:
        parser = build_parser(prog)
    args = parser.parse_args(argv)
    args.prog = parser.prog
    if not getattr(args, "command", None):
        parser.print_help()
        return 2
    if getattr(args, "seed", None) == -1:
        args.seed = None
    try:
        paths.check(args, prog)
        return args.func(args)
    except UserError as error:
        sys.stderr.write("%s: error: %s\n" % (parser.prog, error))
        return error.exit_code
    except KeyboardInterrupt:  # Ctrl-C before a command's own handling of it: no traceback
        sys.stderr.write("%s: interrupted\n" % parser.prog)
        return 130
