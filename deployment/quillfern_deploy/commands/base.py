"""What every command shares: its context, its outcome, and the options declared once.

A command module (pip's shape) holds one ``Command``: it declares its
options, builds one typed options record from the parsed arguments, calls
one task and turns the task's result into an ``Outcome``: text for a person,
one JSON document for a program (``--json``), and the exit status.  The
command line (``cli``) prints the outcome; nothing below it prints.
"""

import argparse
import os
from typing import Any, NamedTuple, Optional

from quillfern_deploy import db, settings
from quillfern_deploy.userconfig import UserConfig


class Context(NamedTuple):
    """What a command runs with besides its own options."""

    prog: str
    store: str  # absolute path or URL: --store, else QUILLFERN_STORE, else the config file's, else the default
    store_given: bool  # named with --store
    clean_ip: str  # host:port of the cleaning service
    json: bool  # the outcome goes to stdout as one JSON document
    config: UserConfig


class Outcome(NamedTuple):
    """What a command hands back to be printed."""

    code: int = 0
    text: Optional[str] = None  # printed on stdout without --json
    document: Any = None  # printed on stdout as JSON with --json


class Command:
    """One command of the line: ``name``, its ``summary`` in ``--help``, and three steps."""

    name = ""
    summary = ""
    description = None  # type: Optional[str]
    json_help = "print the result as one JSON document on stdout (progress and notes go to stderr)"

    def add_arguments(self, parser: argparse.ArgumentParser) -> None:
        """Declare the command's options on ``parser``."""

    def options(self, args: argparse.Namespace, context: Context) -> Any:
        """The command's typed options record, made from the parsed ``args``; raise ``UserError`` on a mistake."""
        raise NotImplementedError

    def run(self, options: Any, context: Context) -> Outcome:
        """Do the work through the tasks and say what came of it."""
        raise NotImplementedError


def store_help() -> str:
    return (
        "SQLite file, or postgresql:// URL, with samples and models (default: %s, or QUILLFERN_STORE, "
        "or the config file's store)" % db.shown(settings.STORE_PATH).replace("%", "%%")
    )


def add_store(parser: argparse.ArgumentParser, text: Optional[str] = None) -> None:
    parser.add_argument("--store", metavar="PATH|URL", help=text or store_help())


def add_json(parser: argparse.ArgumentParser, text: str = Command.json_help) -> None:
    parser.add_argument("--json", action="store_true", help=text)


def add_progress(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--no-progress", action="store_true", help="no progress bars or lines (config: progress = false)"
    )


def add_seed(parser: argparse.ArgumentParser, default: int, text: str) -> None:
    parser.add_argument("--seed", type=int, default=default, metavar="N", help=text)


def add_out(parser: argparse.ArgumentParser, default: str, text: str) -> None:
    parser.add_argument("--out", default=default, metavar="DIR", help=text)


def port_option(parser: argparse.ArgumentParser, default: Optional[int], text: str) -> None:
    from quillfern_deploy import tasks

    parser.add_argument("--port", type=tasks.port_number, default=default, metavar="N", help=text)


def seed_of(value: Optional[int]) -> Optional[int]:
    """A ``--seed`` value: -1 is unseeded (None)."""
    return None if value == -1 else value


def number_or_nan(text: str) -> float:
    """``text`` as a float; NaN for what is not a number, so that every range check refuses it."""
    try:
        return float(text)
    except ValueError:
        return float("nan")


def share_type(low: float, high: float, example: str, open_ends: bool = False):
    """An argparse type of a share between ``low`` and ``high`` (ends excluded with ``open_ends``)."""

    def parse(text: str) -> float:
        share = number_or_nan(text)
        inside = low < share < high if open_ends else low <= share <= high
        if not inside:
            words = "above %g and below %g" % (low, high) if open_ends else "from %g to %g" % (low, high)
            raise argparse.ArgumentTypeError("invalid share %r: give a number %s, like %s" % (text, words, example))
        return share

    return parse


def folder_of(path: str) -> str:
    return os.path.dirname(os.path.abspath(path))
