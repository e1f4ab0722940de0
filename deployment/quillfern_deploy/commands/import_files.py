"""``import``: plant historian exports (CSV, CSV.gz, Parquet) into the store's samples."""

import argparse
from typing import List, NamedTuple

from quillfern_deploy.cleaning import imports
from quillfern_deploy.commands.base import Command, Outcome, add_json, add_progress, add_store
from quillfern_deploy.report import import_summary


class ImportCommandOptions(NamedTuple):
    files: List[str]
    read: imports.ImportOptions  # how the files are read


def add_reading_arguments(parser: argparse.ArgumentParser) -> None:
    """The options of how a file's numbers and a long file's columns are written (``import`` and ``replay``)."""
    parser.add_argument(
        "--decimal",
        choices=imports.DECIMALS,
        help="the decimal mark of the numbers (default: told from the data, e.g. 1.234,5 is a decimal comma)",
    )
    parser.add_argument(
        "--thousands",
        metavar="MARK",
        type=_thousands,
        help="the mark between thousands: ',', '.', ' ', \"'\" or none (default: told from the data)",
    )
    parser.add_argument(
        "--tag-column", metavar="NAME", help="a long file's tag column (default: one named tag, tagname, name or item)"
    )
    parser.add_argument(
        "--value-column", metavar="NAME", help="a long file's value column (default: one named value or val)"
    )
    parser.add_argument(
        "--status-column",
        metavar="NAME",
        help="a long file's status column; a status other than good, ok, valid, 192 or empty is a missing "
        "sample (default: one named status or quality)",
    )


def _thousands(text: str) -> str:
    if text.lower() == "none":
        return ""
    if text not in imports.THOUSANDS:
        raise argparse.ArgumentTypeError("invalid mark %r: give ',', '.', ' ', \"'\" or none" % text)
    return text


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
        add_reading_arguments(parser)
        add_progress(parser)
        add_json(parser)

    def options(self, args, context):
        read = imports.ImportOptions(
            args.format,
            args.time_column,
            args.timezone,
            args.tags_file,
            not args.no_progress,
            args.decimal,
            args.thousands,
            args.tag_column,
            args.value_column,
            args.status_column,
        )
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
