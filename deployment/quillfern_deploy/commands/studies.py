"""``sweep`` and ``scenarios``: studies of a stored model on its test data."""

from quillfern_deploy import tasks
from quillfern_deploy.commands.base import Command, Outcome, add_json, add_out, add_progress, add_store, port_option
from quillfern_deploy.commands.evaluate import import_module
from quillfern_deploy.evaluation import sweep as sweep_mod
from quillfern_deploy.evaluation import timeline
from quillfern_deploy.report import console


def add_study_arguments(parser):
    add_store(parser)
    parser.add_argument("model_id", metavar="MODEL_ID", help="the stored model to study")
    parser.add_argument(
        "--request",
        metavar="REQUEST.json",
        help="request supplying points, test periods and cleaning settings (default: one made for the model)",
    )
    parser.add_argument(
        "--serve",
        action="store_true",
        help="start a cleaning service on the store for the run (default: use config._CLEAN_IP)",
    )
    port_option(parser, 0, "port of --serve (default: a free one)")
    add_out(parser, "out", "folder for the JSON result ('' for none)")
    add_progress(parser)
    add_json(parser)


def study_options(args, context):
    return tasks.StudyOptions(
        args.model_id,
        args.request,
        args.out,
        not args.no_progress,
        context.store if args.serve else None,
        args.port,
    )


def persistence_of(args):
    """``(n, m)`` of ``--n``/``--m``, the other from the default; None without either."""
    if args.n is None and args.m is None:
        return None
    return (
        args.n if args.n is not None else timeline.DEFAULT_PERSISTENCE[0],
        args.m if args.m is not None else timeline.DEFAULT_PERSISTENCE[1],
    )


def add_persistence_arguments(parser, unit):
    parser.add_argument("--n", type=int, help="persistence filter: alarms needed ...")
    parser.add_argument("--m", type=int, help="... among the last M %s (default: %s)" % unit)


class SweepCommand(Command):
    name = "sweep"
    summary = "detectability of a bias on each sensor against its size"

    def add_arguments(self, parser):
        add_study_arguments(parser)
        parser.add_argument(
            "--sigmas",
            nargs="+",
            metavar="K",
            help="bias sizes in sigmas (each sensor's robust standard deviation), blank- or "
            "comma-separated (default: %s)" % " ".join("%g" % k for k in sweep_mod.DEFAULT_SIGMAS),
        )
        parser.add_argument(
            "--seeds",
            type=int,
            default=sweep_mod.DEFAULT_SEEDS,
            metavar="N",
            help="consecutive blocks of the test rows, one run on each per size (default: %(default)s)",
        )
        parser.add_argument(
            "--sensors", metavar="TAG,...", help="tags to sweep, separated by ',' (default: every point)"
        )

    def options(self, args, context):
        sigmas = (
            sweep_mod.DEFAULT_SIGMAS
            if args.sigmas is None
            else [k for part in args.sigmas for k in part.split(",") if k]
        )
        sensors = args.sensors.split(",") if args.sensors else None
        return tasks.SweepOptions(study_options(args, context), sigmas, args.seeds, sensors)

    def run(self, options, context):
        study = tasks.sweep(import_module(), options)
        return Outcome(0, console.sweep(study), study.to_json())


class ScenariosCommand(Command):
    name = "scenarios"
    summary = "time-ordered fault scenarios with detection delays"

    def add_arguments(self, parser):
        add_study_arguments(parser)
        parser.add_argument(
            "file",
            nargs="?",
            metavar="SCENARIOS.json",
            help="scenario file (default: the example scenarios of the demo model)",
        )
        add_persistence_arguments(parser, ("samples", "the file's, else 3 of 5"))

    def options(self, args, context):
        return tasks.ScenariosOptions(study_options(args, context), args.file, persistence_of(args))

    def run(self, options, context):
        study = tasks.scenarios(import_module(), options)
        return Outcome(0, console.scenarios(study), study.to_json())
