"""What the commands do once their arguments are parsed.

``evaluate`` (``run`` and ``demo``): the model test through the module, its
isolation figures, optionally the time-ordered scenarios and the sweep, the
tables on stdout, the JSON files and the HTML report.  ``sweep`` and
``scenarios``: one study each on a model's test data.  ``replay``: recorded
data files scored by a stored model and its PCA baseline.  Every function takes
a ``say`` callable for its lines and returns the exit status.

The cleaning service for the commands: ``bind`` makes the server (for
``serve``); ``serving`` runs one in the background (a thread, or gunicorn's
child process) for the length of a ``with`` block and points the module's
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
import sys
import time

from quillfern_deploy import report, settings
from quillfern_deploy.cleaning import samples
from quillfern_deploy.errors import UserError
from quillfern_deploy.evaluation import comparison as comparison_mod
from quillfern_deploy.evaluation import default_request
from quillfern_deploy.evaluation import isolation, preflight, runner, seeding, sweep as sweep_mod, testdata, timeline
from quillfern_deploy.evaluation import replay as replay_mod
from quillfern_deploy.evaluation.records import ModelTestRequest
from quillfern_deploy.report import html, tables
from quillfern_deploy.service import app as service

_PICK = "pick another with --port N, or --port 0 for a free one"


def _say(text, stream=None):
    (stream or sys.stdout).write(text + "\n")
    (stream or sys.stdout).flush()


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
    except (IOError, OSError, ValueError) as exc:
        raise UserError("cannot read request %s: %s" % (path, exc))


def default_scenarios(test, sigmas=8.0, rows=72, lead=timeline.DEFAULT_LEAD):
    """A bias step of ``sigmas`` noise sigmas on each point in turn, the faults
    spread evenly over the test data (used when no scenario file is given)."""
    count = len(test.points)
    span = rows + lead
    total = test.data.shape[0]
    if total < span:
        raise UserError("only %d test samples; a time-ordered scenario needs %d" % (total, span))
    step = max(span, (total - span) // max(1, count - 1)) if count > 1 else span
    entries = []
    for i, point in enumerate(test.points):
        start = min(lead + i * step, total - rows)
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


def evaluate(
    module,
    info,
    out_dir,
    seed,
    progress,
    report_path=None,
    scenario_path=None,
    say=_say,
    persistence=None,
    acceptance=None,
):
    """One model test of ``info`` (a ``ModelTestRequest`` or the request
    mapping) with its isolation figures; with ``report_path`` also the
    time-ordered scenarios (``scenario_path``, default: a bias step per point)
    and the sweep, and the HTML report, whose verdict judges the scenarios by
    ``acceptance`` (``report.plant.Acceptance``, default FDR 0.9 at FAR 1 %)."""
    started = time.time()
    request = ModelTestRequest.of(info)
    seeding.seed_generators(seed, request.id)
    record = comparison_mod.lookup_record(request)
    test, against = comparison_mod.run_with_baseline(
        module, request, lambda m, i: runner.run_model_test(m, i, progress=progress), record=record
    )
    if test.failed:
        raise runner.failure_error(test.outcome, out_dir, test.cleaning)
    summary = isolation.summarize(test)
    if against.overlap is not None:
        say("WARNING: %s\n" % against.overlap.text)
    say(report.format_table(test.outcome, request))
    baseline_text = report.format_comparison(against, request)
    if baseline_text:
        say("")
        say(baseline_text)
    say("")
    say(tables.format_isolation(summary))
    written = []
    timeline_results = sweep_result = None
    if report_path:
        data = testdata.of_model_test(test)
        scenario_file = _scenario_file(scenario_path, data)
        timeline_results, _ = timeline.run(module, data, scenario_file, persistence, progress=progress)
        say("")
        say(tables.format_timeline(timeline_results))
        sweep_result = sweep_mod.run(module, data, progress=progress, record=record)
        say("")
        say(tables.format_sweep(sweep_result))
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
    if report_path:
        folder = os.path.dirname(os.path.abspath(report_path))
        _folder(folder)
        written.append(
            html.write(
                report_path,
                html.ReportPage(
                    [(test, summary)],
                    timeline_results,
                    sweep_result,
                    comparison=against,
                    tag_info=point_info(settings.STORE_PATH, test.points),
                    model=record,
                    acceptance=acceptance,
                    store_path=settings.STORE_PATH,
                ),
                progress=progress,
            )
        )
    say("")
    say(_summary(test, summary, timeline_results, sweep_result, written, time.time() - started))
    return 0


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


def _summary(test, summary, timeline_results, sweep_result, written, seconds):
    per = summary.per_sensor()
    lines = ["summary: %d scenarios of model %s in %.1f s" % (len(test.scenarios), test.request.model_id, seconds)]
    if per:
        worst = min(per, key=lambda p: per[p] if per[p] is not None else 2.0)
        lines.append(
            "  weakest isolation: %s (%s of its alarms blamed on it)"
            % (worst, "-" if per[worst] is None else "%.0f %%" % (100 * per[worst]))
        )
    if timeline_results:
        detected = sum(1 for r in timeline_results if r.first_persistent[0] is not None)
        lines.append(
            "  time-ordered faults confirmed by the persistence filter: %d of %d" % (detected, len(timeline_results))
        )
    if sweep_result is not None:
        mdf = [
            "%s %s" % (tables.short(s.sensor), "-" if s.minimum_detectable is None else "%g" % s.minimum_detectable)
            for s in sweep_result.sensors
        ]
        lines.append("  minimum detectable bias (robust standard deviations): %s" % ", ".join(mdf))
        if sweep_result.beside is not None:
            pca = [
                "%s %s"
                % (tables.short(s.sensor), "-" if s.pca_minimum_detectable is None else "%g" % s.pca_minimum_detectable)
                for s in sweep_result.sensors
            ]
            lines.append("  the same by the PCA baseline: %s" % ", ".join(pca))
    if written:
        lines.append("  wrote %s" % ", ".join(written))
    return "\n".join(lines)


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
    previous = settings._CLEAN_IP
    running.start()
    settings._CLEAN_IP = running.clean_ip
    try:
        yield running
    finally:
        settings._CLEAN_IP = previous
        running.stop()


@contextlib.contextmanager
def cleaning_service(db_path, port=0, say=None):
    """Serve ``db_path`` on 127.0.0.1 (a free port by default) for the block,
    saying where; ``settings._CLEAN_IP`` points at it meanwhile."""
    with serving(db_path, port=port) as svc:
        if say is not None:
            say("cleaning service on %s" % svc.clean_ip)
        yield svc


def study_request(model_id, request_path):
    """The request of a study of ``model_id``: ``request_path``'s, or one made for the model."""
    if request_path is None:
        return default_request.for_model(model_id, settings.STORE_PATH)
    return testdata.request_for(model_id, load_request(request_path))


def _with_data(module, request, serve_store, port, say, sensors=()):
    testdata.check_sensors(request, sensors)
    if serve_store:
        with cleaning_service(serve_store, port, say=say):
            return testdata.fetch(module, request)
    preflight.check_service()
    return testdata.fetch(module, request)


def sweep(
    module, model_id, request_path, sigmas, seeds, sensors, out_dir, progress, serve_store=None, port=0, say=_say
):
    """The detectability sweep of ``model_id`` on the request's test data."""
    sweep_mod.check_sizes(sigmas)
    data = _with_data(module, study_request(model_id, request_path), serve_store, port, say, sensors or ())
    record = comparison_mod.lookup_record(data.request)
    result = sweep_mod.run(module, data, sigmas, seeds, sensors, progress=progress, record=record)
    say(tables.format_sweep(result))
    written = []
    if out_dir:
        _folder(out_dir)
        written.append(write_json(result.to_dict(), os.path.join(out_dir, "sweep.json")))
    say("")
    say(
        "summary: %d runs in %.1f s%s"
        % (result.runs, result.seconds, "; wrote %s" % ", ".join(written) if written else "")
    )
    return 0


def scenarios(
    module, model_id, scenario_path, request_path, persistence, out_dir, progress, serve_store=None, port=0, say=_say
):
    """The time-ordered scenarios of ``scenario_path``; without one, the
    example file's for a model that has its sensors, else a bias step on each
    of the model's points."""
    if persistence is not None:
        persistence = timeline.check_persistence(persistence[0], persistence[1], "--n/--m")
    scenario_file = timeline.load(scenario_path or timeline.example_path())
    request = study_request(model_id, request_path)
    own = scenario_path is not None or set(s.sensor for s in scenario_file.scenarios) <= set(
        testdata.model_points(request)
    )
    sensors = [s.sensor for s in scenario_file.scenarios] if own else []
    data = _with_data(module, request, serve_store, port, say, sensors)
    if not own:
        scenario_file = default_scenarios(data)
    results, seconds = timeline.run(module, data, scenario_file, persistence, progress=progress)
    say(tables.format_timeline(results))
    written = []
    if out_dir:
        _folder(out_dir)
        written.append(write_json([r.to_dict() for r in results], os.path.join(out_dir, "scenarios.json")))
    say("")
    say(
        "summary: %d scenarios in %.1f s, %d confirmed by the %d-of-%d filter%s"
        % (
            len(results),
            seconds,
            sum(1 for r in results if r.first_persistent[0] is not None),
            results[0].persistence[0],
            results[0].persistence[1],
            "; wrote %s" % ", ".join(written) if written else "",
        )
    )
    return 0


def replay(
    model_id,
    paths,
    version,
    file_format="wide",
    time_column=None,
    timezone=None,
    label_column=None,
    fault_start=None,
    persistence=None,
    json_path=None,
    report_path=None,
    progress=True,
    say=_say,
    prog="quillfern-deploy",
):
    """Recorded data files scored by ``model_id`` and its PCA baseline: the
    table, and with ``json_path`` / ``report_path`` the JSON file and the HTML page."""
    record = replay_mod.load_model(model_id, version, prog)
    result = replay_mod.run(
        record,
        paths,
        model_id,
        version,
        file_format,
        time_column,
        timezone,
        label_column,
        fault_start,
        persistence,
        progress=progress,
    )
    say(tables.format_replay(result))
    written = []
    if json_path:
        _folder(os.path.dirname(os.path.abspath(json_path)))
        written.append(write_json(result.to_dict(), json_path))
    if report_path:
        _folder(os.path.dirname(os.path.abspath(report_path)))
        written.append(html.write(report_path, html.ReportPage([], replay=result), progress=progress))
    say("")
    say(
        "summary: %d file%s, %d rows scored in %.1f s%s"
        % (
            len(result.files),
            "" if len(result.files) == 1 else "s",
            sum(f.rows_used for f in result.files),
            result.seconds,
            "; wrote %s" % ", ".join(written) if written else "",
        )
    )
    return 0
