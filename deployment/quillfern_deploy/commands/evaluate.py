"""``run`` and ``demo``: a model test through quillfern_evaluate, with its report."""

import importlib
import os
from typing import NamedTuple

from quillfern_deploy import tasks
from quillfern_deploy.commands.base import (
    Command,
    Outcome,
    add_json,
    add_out,
    add_progress,
    add_seed,
    add_store,
    port_option,
    seed_of,
)
from quillfern_deploy.errors import UserError
from quillfern_deploy.evaluation import preflight
from quillfern_deploy.output import log
from quillfern_deploy.report import console, plant


def import_module():
    """``quillfern_evaluate``, or a ``UserError`` saying how to install it."""
    os.environ.setdefault("MPLBACKEND", "Agg")
    try:
        return importlib.import_module("quillfern_evaluate")
    except ImportError as exc:
        raise UserError(
            "cannot import quillfern_evaluate (%s); install it with `pip install .` "
            "in its source folder, or put its build folder on PYTHONPATH" % exc
        ) from None


def add_evaluation_arguments(parser):
    add_out(parser, "out", "folder for result.json and rates.png ('' for none)")
    add_seed(parser, 0, "seed of the scenario draws (-1: unseeded)")
    add_progress(parser)
    parser.add_argument(
        "--accept-fdr",
        metavar="SHARE",
        help="the report's acceptance criterion: least FDR of each scenario (default %g)" % plant.DEFAULT_FDR,
    )
    parser.add_argument(
        "--accept-far",
        metavar="SHARE",
        help="... at most this FAR (default %g, that is %s)" % (plant.DEFAULT_FAR, plant.percent(plant.DEFAULT_FAR)),
    )
    add_json(parser)


def evaluate_options(args, context, report_path=None, scenario_path=None):
    return tasks.EvaluateOptions(
        out_dir=args.out,
        seed=seed_of(args.seed),
        progress=not args.no_progress,
        report_path=report_path,
        scenario_path=scenario_path,
        acceptance=plant.acceptance(args.accept_fdr, args.accept_far),
        store=context.store,
    )


def shown(evaluation, code=0):
    """The outcome of a model test: its tables, or its JSON document."""
    return Outcome(code, console.evaluation(evaluation), evaluation.to_json())


class RunOptions(NamedTuple):
    request_path: str
    serve: bool  # start a cleaning service for the run
    evaluate: tasks.EvaluateOptions


class RunCommand(Command):
    name = "run"
    summary = "run a model test request (JSON file) through quillfern_evaluate"

    def add_arguments(self, parser):
        add_store(parser)
        parser.add_argument("request", help="the model test request, a JSON file")
        parser.add_argument(
            "--serve", action="store_true", help="start a cleaning service on a free loopback port for this run"
        )
        parser.add_argument(
            "--report",
            metavar="PATH",
            help="also run the time-ordered scenarios and the sweep and write the HTML report to PATH",
        )
        parser.add_argument(
            "--scenarios",
            metavar="FILE",
            help="time-ordered scenarios for the report (default: a bias step on each point)",
        )
        add_evaluation_arguments(parser)

    def options(self, args, context):
        return RunOptions(args.request, args.serve, evaluate_options(args, context, args.report, args.scenarios))

    def run(self, options, context):
        evaluate = options.evaluate
        request = tasks.load_request(options.request_path)
        module = import_module()
        preflight.check_model(request, context.prog)
        if options.serve:
            with tasks.serving(context.store) as svc:
                log.info("cleaning service on %s for this run" % svc.clean_ip)
                return shown(tasks.evaluate(module, request, evaluate))
        preflight.check_service(prog=context.prog)
        return shown(tasks.evaluate(module, request, evaluate))


class DemoCommand(Command):
    name = "demo"
    summary = "seed, train, serve and run the example request: the whole demo from nothing"

    def add_arguments(self, parser):
        add_store(parser)
        port_option(parser, 0, "service port (default: a free one)")
        parser.add_argument(
            "--request", metavar="REQUEST.json", help="request file to run instead of the example request"
        )
        parser.add_argument("--retrain", action="store_true", help="train the demo model again")
        add_evaluation_arguments(parser)

    def options(self, args, context):
        return tasks.DemoOptions(args.request, args.port, args.retrain, evaluate_options(args, context))

    def run(self, options, context):
        tasks.load_request(options.request_path)  # a bad request file is said before the module is imported
        demo = tasks.demo(import_module(), context.store, options)
        return Outcome(0, console.evaluation(demo.evaluation), demo.to_json())
