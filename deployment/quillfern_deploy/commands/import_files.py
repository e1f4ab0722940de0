"""``import``: plant historian exports (CSV, CSV.gz, Parquet) into the store's samples."""

from typing import List, NamedTuple

from quillfern_deploy.cleaning import imports
from quillfern_deploy.commands.base import Command, Outcome, add_json, add_progress, add_store
from quillfern_deploy.report import import_summary


class ImportCommandOptions(NamedTuple):
    files: List[str]
    read: imports.ImportOptions  # how the files are read


class ImportCommand(Command):
    name = "import"
    summary = "read plant historian exports (CSV, CSV.gz, Parquet) into the store's samples"

    def add_arguments(self, parser):
        add_store(parser)
        parser.add_argument("files", nargs="+", metavar="FILE", help=".csv, .csv.gz or .parquet")
        parser.add_argument(
            "--format",
            choices=imports.FORMATS,
            default="wide",
            help="wide: a time column and a column per tag; long: time, tag, value (and status) columns",
        )
        parser.add_argument(
            "--time-column", metavar="NAME", help="the time column (default: the first named like a time)"
        )
        parser.add_argument(
            "--timezone",
            metavar="TZ",
            help="IANA zone of the store's wall clock; times with a UTC offset (or epoch seconds) are converted "
            "into it",
        )
        parser.add_argument("--tags-file", metavar="FILE", help="CSV with columns tag, unit, description, hold")
        add_progress(parser)
        add_json(parser)

    def options(self, args, context):
        read = imports.ImportOptions(args.format, args.time_column, args.timezone, args.tags_file, not args.no_progress)
        return ImportCommandOptions(args.files, read)

    def run(self, options, context):
        result = imports.import_files(context.store, options.files, options.read)
        return Outcome(0, import_summary.render(result), result_json(result))


def result_json(result) -> dict:
    """``import --json``: per file what went in, per tag the samples and the texts counted missing."""
    return {
        "files": [f._asdict() for f in result.files],
        "samples": dict(result.samples),
        "missing": {tag: dict(texts) for tag, texts in result.missing.items()},
        "described": list(result.described),
        "undescribed": list(result.undescribed),
    }
