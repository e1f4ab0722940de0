"""``replay``: recorded data files scored by a stored model and its PCA baseline."""

from quillfern_deploy import tasks
from quillfern_deploy.cleaning import imports
from quillfern_deploy.commands.base import Command, Outcome, add_json, add_progress, add_store
from quillfern_deploy.commands.import_files import add_reading_arguments
from quillfern_deploy.commands.studies import add_persistence_arguments, persistence_of
from quillfern_deploy.models import store as model_store
from quillfern_deploy.report import console


class ReplayCommand(Command):
    name = "replay"
    summary = "score recorded data files with a stored model and its PCA baseline"

    def add_arguments(self, parser):
        add_store(parser)
        parser.add_argument("model_id", metavar="MODEL_ID", help="the stored model to score with")
        parser.add_argument(
            "files", nargs="+", metavar="FILE", help="recorded data: .csv, .csv.gz or .parquet (needs pyarrow)"
        )
        parser.add_argument("--version", default=model_store.TEST_VERSION, help="model version (default: %(default)s)")
        parser.add_argument(
            "--format",
            default="wide",
            choices=("wide", "long"),
            help="a column per tag, or time, tag and value columns",
        )
        parser.add_argument(
            "--time-column", metavar="NAME", help="the time column (default: one named like a time, else the first)"
        )
        parser.add_argument(
            "--timezone", metavar="TZ", help="IANA zone of the plant's wall clock, for times with a UTC offset"
        )
        faulty = parser.add_mutually_exclusive_group()
        faulty.add_argument(
            "--label-column",
            metavar="NAME",
            help="column marking each row faulty (0/1 or true/false); not a tag (in a long file a column of "
            "its own, or a tag of that name)",
        )
        faulty.add_argument(
            "--fault-start",
            metavar="TIME",
            help="rows at or after TIME (wall clock; any form of time a file may hold) are faulty",
        )
        add_reading_arguments(parser)
        add_persistence_arguments(parser, ("rows", "3 of 5"))
        parser.add_argument("--json-out", metavar="PATH", help="write the per-file scores as JSON to PATH")
        parser.add_argument("--report", metavar="PATH", help="write an HTML page with the table and a chart per file")
        add_progress(parser)
        add_json(parser)

    def options(self, args, context):
        return tasks.ReplayOptions(
            args.model_id,
            args.files,
            args.version,
            args.format,
            args.time_column,
            args.timezone,
            args.label_column,
            args.fault_start,
            persistence_of(args),
            args.json_out,
            args.report,
            not args.no_progress,
            context.prog,
            imports.ReadSettings(args.decimal, args.thousands, args.tag_column, args.value_column, args.status_column),
        )

    def run(self, options, context):
        study = tasks.replay(options)
        return Outcome(0, console.replay(study), study.to_json())
