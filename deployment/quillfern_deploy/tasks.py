"""What the commands do once their options are parsed.

Each task takes one typed options record and returns a result record; it
prints nothing (what it says on the way goes through ``output.log``) and the
command renders the result as text or JSON.  ``evaluate`` (``run`` and
``demo``): the model test through the module, its isolation figures,
optionally the time-ordered scenarios and the sweep, the JSON files and the
HTML report.  ``sweep`` and ``scenarios``: one study each on a model's test
data.  ``replay``: recorded data files scored by a stored model and its PCA
baseline.  ``train`` and ``demo``: a model made and stored.

The cleaning service for the commands: ``bind`` makes the server (for
``serve``); ``serving`` runs one in the background (a thread, or a child
process with forked workers) for the length of a ``with`` block and points the module's
``_CLEAN_IP`` setting at it (for ``demo``, and for ``run``, ``sweep``,
``scenarios`` and ``batch`` with ``--serve``).  A port that is taken, or one
the user may not listen on, is a ``UserError`` naming the port and how to
pick another; ``port_number`` checks a ``--port`` value.
"""

import argparse
import collections
import contextlib
import errno
import json
import os
import socket
import time
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

from quillfern_deploy import db, demo_data, paths, report, settings
from quillfern_deploy.cleaning import imports, samples
from quillfern_deploy.errors import UserError
from quillfern_deploy.output import log
from quillfern_deploy.evaluation import comparison as comparison_mod
from quillfern_deploy.evaluation import overlap as overlap_mod
from quillfern_deploy.evaluation import default_request
from quillfern_deploy.evaluation import isolation, preflight, runner, seeding, sweep as sweep_mod, testdata, timeline
from quillfern_deploy.evaluation import replay as replay_mod
from quillfern_deploy.evaluation.records import ModelTestRequest
from quillfern_deploy.models import catalog, trainer, training_defaults
from quillfern_deploy.models import store as model_store
from quillfern_deploy.report import html
from quillfern_deploy.service import app as service

_PICK = "pick another with --port N, or --port 0 for a free one"


def _tags(count):
    return "%d tag%s" % (count, "" if count == 1 else "s")


def _listed(names, most=8):
    shown = ", ".join(names[:most])
    return shown + (", ... (%d in all)" % len(names) if len(names) > most else "")


def _folder(out_dir):
    if out_dir and not os.path.isdir(out_dir):
        os.makedirs(out_dir)
    return out_dir


def write_json(payload, path):
    with open(path, "w") as handle:
        json.dump(payload, handle, indent=1, allow_nan=False)
        handle.write("\n")
    return path


def load_request(path):
    """The ``ModelTestRequest`` of ``path``, or the example request when ``path`` is None."""
    if path is None:
        return ModelTestRequest(runner.example_request())
    try:
        return ModelTestRequest(runner.load_request(path))
    except (OSError, ValueError) as exc:
        raise UserError("cannot read request %s: %s" % (path, exc)) from None


def default_scenarios(test, sigmas=8.0, rows=72, lead=timeline.DEFAULT_LEAD):
    """A bias step of ``sigmas`` noise sigmas on each point in turn, the faults
    spread evenly over the test data (used when no scenario file is given).
    A point whose spread is nil (``testdata.nil_spread``) gets none, with one
    line; the starts are apart as far as the data allows, each its own."""
    skipped = testdata.nil_spread(test)
    if skipped:
        log.info(
            "scenarios: no bias step on %s whose spread in the test data is nil: %s"
            % (_tags(len(skipped)), _listed(skipped))
        )
    points = [p for p in test.points if p not in skipped]
    if not points:
        raise UserError("every point's spread in the test data is nil: there is no fault to size in its noise")
    count = len(points)
    span = rows + lead
    total = test.data.shape[0]
    if total < span:
        raise UserError("only %d test samples; a time-ordered scenario needs %d" % (total, span))
    room = total - span  # the first start is at lead, the last at total - rows
    step = max(span, room // max(1, count - 1)) if count > 1 else span
    if count > 1 and lead + (count - 1) * step > total - rows:
        step = room / float(count - 1)  # too many to stand apart: closer, but each its own start
    entries = []
    for i, point in enumerate(points):
        start = min(lead + int(round(i * step)), total - rows)
        entries.append(
            collections.OrderedDict(
                [
                    ("name", "bias step on %s" % point),
                    ("kind", "bias"),
                    ("sensor", point),
                    ("start", start),
                    ("rows", rows),
                    ("lead", lead),
                    ("sigmas", sigmas),
                ]
            )
        )
    return timeline.parse({"scenarios": entries}, "default scenarios")


def _scenario_file(path, test):
    return timeline.load(path) if path else default_scenarios(test)


class EvaluateOptions(NamedTuple):
    """What a model test is asked to do beyond its request (``run`` and ``demo``)."""

    out_dir: str = ""  # folder for the JSON files and charts ('' for none)
    seed: Optional[int] = 0  # seed of the scenario draws; None: unseeded
    progress: bool = True
    report_path: Optional[str] = None  # with it: the time-ordered scenarios, the sweep and the HTML page
    scenario_path: Optional[str] = None  # time-ordered scenarios (default: a bias step per point)
    persistence: Optional[Tuple[int, int]] = None
    acceptance: Any = None  # report.plant.Acceptance (default FDR 0.9 at FAR 1 %)
    store: Optional[str] = None  # the store the report describes (default: the module's)


class Evaluation(NamedTuple):
    """One model test with what was made of it; the command renders it."""

    test: Any  # evaluation.runner's ModelTest
    against: Any  # its PCA baseline comparison
    isolation: Any  # isolation.summarize(test)
    timeline: Optional[list]  # time-ordered scenario results, with a report
    sweep: Any  # the sweep's result, with a report
    written: List[str]
    seconds: float

    def to_json(self) -> Dict[str, Any]:
        return collections.OrderedDict(
            [
                ("model_id", self.test.request.model_id),
                ("result", self.test.result),
                ("isolation", self.isolation.to_dict()),
                ("comparison", comparison_mod.as_record(self.against)),
                ("scenarios", None if self.timeline is None else [r.to_dict() for r in self.timeline]),
                ("sweep", None if self.sweep is None else self.sweep.to_dict()),
                ("written", self.written),
                ("seconds", round(self.seconds, 3)),
            ]
        )


def evaluate(module, info, options=None):
    # type: (Any, Any, Optional[EvaluateOptions]) -> Evaluation
    """One model test of ``info`` (a ``ModelTestRequest`` or the request
    mapping) with its isolation figures; with ``options.report_path`` also
    the time-ordered scenarios and the sweep, and the HTML report, whose
    verdict judges the scenarios by ``options.acceptance``.  Writes the files
    ``options`` asks for and prints nothing; a failure record raises
    ``UserError`` naming the file it was written to."""
    started = time.time()
    options = options or EvaluateOptions()
    request = ModelTestRequest.of(info)
    store = options.store or settings.STORE_PATH
    seeding.seed_generators(options.seed, request.id)
    record = comparison_mod.lookup_record(request)
    test, against = comparison_mod.run_with_baseline(
        module, request, lambda m, i: runner.run_model_test(m, i, progress=options.progress), record=record
    )
    if test.failed:
        raise runner.failure_error(test.outcome, options.out_dir, test.cleaning)
    summary = isolation.summarize(test)
    written = []  # type: List[str]
    timeline_results = sweep_result = None
    if options.report_path:
        data = testdata.of_model_test(test)
        scenario_file = _scenario_file(options.scenario_path, data)
        timeline_results, _ = timeline.run(module, data, scenario_file, options.persistence, progress=options.progress)
        sweep_result = sweep_mod.run(module, data, progress=options.progress, record=record)
    out_dir = options.out_dir
    if out_dir:
        _folder(out_dir)
        result_path = os.path.join(out_dir, "result.json")
        chart_path = os.path.join(out_dir, "rates.png")
        report.write_json(test.result, result_path)
        report.write_chart(test.outcome, request, chart_path)
        written += [
            result_path,
            chart_path,
            write_json(summary.to_dict(), os.path.join(out_dir, "isolation.json")),
            write_json(comparison_mod.as_record(against), os.path.join(out_dir, "comparison.json")),
        ]
        baseline_chart = os.path.join(out_dir, "baseline.png")
        if report.write_comparison_chart(against, request, baseline_chart):
            written.append(baseline_chart)
        if timeline_results is not None:
            written.append(write_json([r.to_dict() for r in timeline_results], os.path.join(out_dir, "scenarios.json")))
        if sweep_result is not None:
            written.append(write_json(sweep_result.to_dict(), os.path.join(out_dir, "sweep.json")))
    if options.report_path:
        folder = os.path.dirname(os.path.abspath(options.report_path))
        _folder(folder)
        written.append(
            html.write(
                options.report_path,
                html.ReportPage(
                    [(test, summary)],
                    timeline_results,
                    sweep_result,
                    comparison=against,
                    tag_info=point_info(store, test.points),
                    model=record,
                    acceptance=options.acceptance,
                    store_path=store,
                ),
                progress=options.progress,
            )
        )
    return Evaluation(test, against, summary, timeline_results, sweep_result, written, time.time() - started)


def point_info(store_path, points):
    """``{tag: TagInfo}`` of the ``points`` the sample store at ``store_path``
    describes; none when it cannot be read (the samples may live elsewhere)."""
    try:
        conn = samples.open_readonly(store_path)
    except samples.SampleStoreUnavailable:
        return {}
    try:
        return samples.read_tag_info(conn, points)
    finally:
        conn.close()


def port_number(text):
    """argparse type of ``--port``: an integer from 0 (a free port) to 65535."""
    try:
        port = int(text)
    except ValueError:
        port = None
    if port is None or not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(
            "invalid port %r: a port is a number from 1 to 65535, or 0 for a free one" % text
        )
    return port


def _bind_error(exc, host, port):
    code = getattr(exc, "errno", None)
    if code == errno.EADDRINUSE:
        return UserError("port %d on %s is already in use (another cleaning service?); %s" % (port, host, _PICK))
    if code == errno.EACCES:
        return UserError(
            "not allowed to listen on port %d on %s (ports below 1024 need privileges); %s" % (port, host, _PICK)
        )
    if code == errno.EADDRNOTAVAIL or isinstance(exc, socket.gaierror):
        return UserError(
            "cannot listen on host %r: %s; use --host 127.0.0.1 or an address "
            "of this machine" % (host, getattr(exc, "strerror", None) or exc)
        )
    return None


@contextlib.contextmanager
def _binding(host, port):
    try:
        yield
    except (OSError, OverflowError) as exc:
        error = _bind_error(exc, host, port)
        if error is None:
            raise
        raise error from None


def bind(db_path, host, port):
    """``service.make_server`` with binding failures as ``UserError``."""
    with _binding(host, port):
        return service.make_server(db_path, host, port)


@contextlib.contextmanager
def serving(db_path, host=service.DEFAULT_HOST, port=0):
    """Run a cleaning service for the block; ``settings._CLEAN_IP`` points at it meanwhile."""
    with _binding(host, port):
        running = service.RunningService(db_path, host, port)
    running.start()
    try:
        with settings.module_pointed_at(clean_ip=running.clean_ip):
            yield running
    finally:
        running.stop()


@contextlib.contextmanager
def cleaning_service(db_path, port=0):
    """Serve ``db_path`` on 127.0.0.1 (a free port by default) for the block,
    saying where; ``settings._CLEAN_IP`` points at it meanwhile."""
    with serving(db_path, port=port) as svc:
        log.info("cleaning service on %s" % svc.clean_ip)
        yield svc


class StudyOptions(NamedTuple):
    """What ``sweep`` and ``scenarios`` share: the model, its test data and where they come from."""

    model_id: str
    request_path: Optional[str] = None  # request supplying points, periods, settings (default: made for the model)
    out_dir: str = ""
    progress: bool = True
    serve_store: Optional[str] = None  # serve this store for the study, else use the module's service
    port: int = 0


class SweepOptions(NamedTuple):
    study: StudyOptions
    sigmas: Sequence[float] = sweep_mod.DEFAULT_SIGMAS
    seeds: int = sweep_mod.DEFAULT_SEEDS
    sensors: Optional[List[str]] = None


class ScenariosOptions(NamedTuple):
    study: StudyOptions
    scenario_path: Optional[str] = None  # default: the example file's, else a bias step on each point
    persistence: Optional[Tuple[int, int]] = None


class Study(NamedTuple):
    """A study's result with the files written for it."""

    result: Any  # sweep_mod's result, or the list of time-ordered scenario results
    written: List[str]
    seconds: float

    def to_json(self) -> Any:
        if isinstance(self.result, list):
            return [r.to_dict() for r in self.result]
        return self.result.to_dict()


def study_request(model_id, request_path, store=None):
    """The request of a study of ``model_id``: ``request_path``'s, or one made for the model."""
    if request_path is None:
        return default_request.for_model(model_id, store or settings.STORE_PATH)
    return testdata.request_for(model_id, load_request(request_path))


def _with_data(module, request, study, sensors=()):
    testdata.check_sensors(request, sensors)
    if study.serve_store:
        with cleaning_service(study.serve_store, study.port):
            data = testdata.fetch(module, request)
    else:
        preflight.check_service()
        data = testdata.fetch(module, request)
    record = comparison_mod.lookup_record(data.request)
    found = overlap_mod.check(data.request, record) if record is not None else None
    if found is not None:
        # the same WARNING run prints: figures of the training rows flatter the model
        log.warning("WARNING: %s" % found.text)
    return data


def _written_json(out_dir, name, payload):
    if not out_dir:
        return []
    _folder(out_dir)
    return [write_json(payload, os.path.join(out_dir, name))]


def sweep(module, options):
    # type: (Any, SweepOptions) -> Study
    """The detectability sweep of ``options.study.model_id`` on the request's test data."""
    study = options.study
    sweep_mod.check_sizes(options.sigmas)
    request = study_request(study.model_id, study.request_path, study.serve_store)
    data = _with_data(module, request, study, options.sensors or ())
    record = comparison_mod.lookup_record(data.request)
    sensors = options.sensors
    if not sensors:
        skipped = testdata.nil_spread(data)
        if skipped:
            log.info(
                "sweep: %s left out, whose spread in the test data is nil: %s" % (_tags(len(skipped)), _listed(skipped))
            )
            sensors = [p for p in data.points if p not in skipped]
            if not sensors:
                raise UserError("every point's spread in the test data is nil: there is no bias to size by it")
    result = sweep_mod.run(module, data, options.sigmas, options.seeds, sensors, progress=study.progress, record=record)
    return Study(result, _written_json(study.out_dir, "sweep.json", result.to_dict()), result.seconds)


def scenarios(module, options):
    # type: (Any, ScenariosOptions) -> Study
    """The time-ordered scenarios of ``options.scenario_path``; without one,
    the example file's for a model that has its sensors, else a bias step on
    each of the model's points."""
    study = options.study
    persistence = options.persistence
    if persistence is not None:
        persistence = timeline.check_persistence(persistence[0], persistence[1], "--n/--m")
    scenario_file = timeline.load(options.scenario_path or timeline.example_path())
    request = study_request(study.model_id, study.request_path, study.serve_store)
    own = options.scenario_path is not None or set(s.sensor for s in scenario_file.scenarios) <= set(
        testdata.model_points(request)
    )
    sensors = [s.sensor for s in scenario_file.scenarios] if own else []
    data = _with_data(module, request, study, sensors)
    if not own:
        scenario_file = default_scenarios(data)
    results, seconds = timeline.run(module, data, scenario_file, persistence, progress=study.progress)
    written = _written_json(study.out_dir, "scenarios.json", [r.to_dict() for r in results])
    return Study(results, written, seconds)


class ReplayOptions(NamedTuple):
    """``replay``: recorded files scored by a stored model and its PCA baseline."""

    model_id: str
    files: List[str]
    version: str = "v-test"
    file_format: str = "wide"
    time_column: Optional[str] = None
    timezone: Optional[str] = None
    label_column: Optional[str] = None
    fault_start: Optional[str] = None
    persistence: Optional[Tuple[int, int]] = None
    json_path: Optional[str] = None  # also write the per-file scores here
    report_path: Optional[str] = None  # also write the HTML page here
    progress: bool = True
    prog: str = "quillfern-deploy"
    reading: imports.ReadSettings = imports.DEFAULT_READ  # number format, a long file's columns


def replay(options):
    # type: (ReplayOptions) -> Study
    """Recorded data files scored by the model and its PCA baseline, with
    the JSON file and the HTML page ``options`` asks for."""
    record = replay_mod.load_model(options.model_id, options.version, options.prog)
    read = replay_mod.ReplayOptions(
        options.files,
        options.model_id,
        options.version,
        options.file_format,
        options.time_column,
        options.timezone,
        options.label_column,
        options.fault_start,
        options.persistence,
        options.progress,
        options.reading,
    )
    result = replay_mod.run(record, read)
    for done in result.files:
        if done.unused_tags:
            log.info(
                "replay: %s: %s the model does not read: %s"
                % (done.name, _tags(len(done.unused_tags)), _listed(done.unused_tags))
            )
    written = []
    if options.json_path:
        _folder(os.path.dirname(os.path.abspath(options.json_path)))
        written.append(write_json(result.to_dict(), options.json_path))
    if options.report_path:
        _folder(os.path.dirname(os.path.abspath(options.report_path)))
        written.append(html.write(options.report_path, html.ReportPage([], replay=result), progress=options.progress))
    return Study(result, written, result.seconds)


class TrainOptions(NamedTuple):
    """``train``: what to train on and how; None leaves a choice to the data (``training_defaults``)."""

    model_id: str
    version: str = "v1"
    points: Optional[List[str]] = None
    periods: Optional[List[Tuple[str, str]]] = None
    condition: Optional[str] = None
    interval_ms: Optional[int] = None
    settings: trainer.TrainingSettings = trainer.TrainingSettings()  # the trainer's own
    # (tag, option text) of each --clean-setting, checked against the tags trained on
    setting_tags: Tuple[Tuple[str, str], ...] = ()


class Training(NamedTuple):
    """A trained and stored model: the choices made for it and what ``train`` says of it."""

    model_id: str
    version: str
    notes: List[str]  # the choices taken from the data
    description: str  # describe_training's lines
    record: Any  # the stored ModelRecord
    rows: int

    def to_json(self, store: str) -> Dict[str, Any]:
        entries = [e for e in catalog.as_json(store) if e["model_id"] == self.model_id and e["version"] == self.version]
        entry: Dict[str, Any] = dict(entries[0]) if entries else {"model_id": self.model_id}
        entry["training_rows"] = self.rows
        entry["notes"] = self.notes
        return entry


DEMO_MODEL_ID = "1274"
DEMO_HIDDEN = 2  # two hidden drivers of the demo plant: load and ambient temperature


def _stray_setting(setting_tags, chosen):
    """A ``--clean-setting`` tag that training does not read: a typo, most likely."""
    for tag, text in setting_tags:
        if tag not in chosen.points and "[%s]" % tag not in (chosen.condition or ""):
            raise UserError("--clean-setting %s names a tag that is neither a point nor in the condition" % text)


def _train_and_store(store, options, chosen, settings_):
    spec = trainer.TrainingSpec(
        options.model_id, store, chosen.points, chosen.periods, chosen.condition, options.version, chosen.interval_ms
    )
    try:
        return trainer.ModelTrainer(settings_).train_and_store(
            spec, say=log.info, warn=lambda text: log.warning("train: warning: " + text)
        )
    except ValueError as exc:
        # the demo's id is only the option's default: a plant's refusal does not name it
        named = chosen.demo or options.model_id != DEMO_MODEL_ID
        raise UserError("cannot train%s: %s" % (" model %s" % options.model_id if named else "", exc)) from None


def train(store, options, prog="quillfern-deploy"):
    # type: (str, TrainOptions, str) -> Training
    """Train ``options.model_id`` on ``store``'s samples and store it (as
    ``options.version`` and ``v-test``); the choices taken from the data are
    logged as they are made."""
    paths.existing_store(store, prog)
    chosen = training_defaults.resolve(store, options.points, options.periods, options.condition, options.interval_ms)
    _stray_setting(options.setting_tags, chosen)
    for note in chosen.notes:
        log.info("train: " + note)
    settings_ = options.settings
    if settings_.hidden is None and chosen.demo:
        settings_ = settings_._replace(hidden=DEMO_HIDDEN)
    record, n = _train_and_store(store, options, chosen, settings_)
    text = trainer.describe_training(options.model_id, options.version, record, n)
    return Training(options.model_id, options.version, list(chosen.notes), text, record, n)


class DemoOptions(NamedTuple):
    request_path: Optional[str] = None  # default: the example request
    port: int = 0
    retrain: bool = False
    evaluate: EvaluateOptions = EvaluateOptions()


class Demo(NamedTuple):
    steps: List[Tuple[str, str]]  # (step, what it did), as they were logged
    evaluation: Evaluation

    def to_json(self) -> Dict[str, Any]:
        document = self.evaluation.to_json()
        document["steps"] = [collections.OrderedDict([("step", s), ("text", t)]) for s, t in self.steps]
        return document


def _demo_needs_training(retrain):
    """Why the demo model must be trained (None: the stored one will do)."""
    if retrain:
        return ""
    try:
        stored = model_store.load(DEMO_MODEL_ID)
    except LookupError:
        return ""
    if trainer.predates_baseline(stored):
        return "the stored model %s predates the PCA baseline; training it again" % DEMO_MODEL_ID
    return None


def demo(module, store, options):
    # type: (Any, str, DemoOptions) -> Demo
    """Seed, train, serve and test: the demo plant from nothing to its report;
    each step is logged as one line when it is done."""
    steps = []  # type: List[Tuple[str, str]]

    def step(name, text):
        steps.append((name, text))
        log.info("%-12s %s" % (name + ":", text.replace("\n", "\n" + " " * 13)))

    request = load_request(options.request_path)  # a bad request file is said before any seeding or training
    if demo_data.has_demo_data(store):
        step("seed", "demo plant data already in %s" % db.shown(store))
        demo_data.describe_tags(store)
    else:
        count = demo_data.seed_database(store, seed=20200801)
        step("seed", "wrote %d samples of %d tags to %s" % (count, len(demo_data.TAGS), db.shown(store)))
    why = _demo_needs_training(options.retrain)
    if why is None:
        step("train", "model %s already stored (--retrain trains it again)" % DEMO_MODEL_ID)
    else:
        if why:
            step("train", why)
        fixed = TrainOptions(
            DEMO_MODEL_ID,
            points=list(demo_data.TAGS),
            periods=list(demo_data.TRAIN_PERIODS),
            condition=training_defaults.DEMO_CONDITION,
            interval_ms=300000,
            settings=trainer.TrainingSettings(hidden=DEMO_HIDDEN, seed=0, progress=options.evaluate.progress),
        )
        chosen = training_defaults.TrainingSettings(
            fixed.points, fixed.periods, fixed.condition, fixed.interval_ms, [], True
        )
        record, n = _train_and_store(store, fixed, chosen, fixed.settings)
        step("train", trainer.describe_training(DEMO_MODEL_ID, "v1", record, n))
    preflight.check_model(request)
    with serving(store, service.DEFAULT_HOST, options.port) as svc:
        step("serve", "cleaning service on %s" % svc.clean_ip)
        step(
            "test",
            "model %s, %s fault scenarios through quillfern_evaluate.main"
            % (request.model_id, request.scenario_count or 0),
        )
        # the example scenarios are those of the demo model; another request
        # gets a bias step on each of its points
        evaluate_options = options.evaluate._replace(
            report_path=os.path.join(options.evaluate.out_dir or ".", "report.html"),
            scenario_path=None if options.request_path else timeline.example_path(),
            store=store,
        )
        return Demo(steps, evaluate(module, request, evaluate_options))
