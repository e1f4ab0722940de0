"""The command line of the reference deployment: ``quillfern-deploy COMMAND ...``.

Each command is a module of ``commands`` (its options, its typed options
record, the task it calls); this module builds the parser from them, reads
the configuration file (``userconfig``), makes the command's ``Context``,
runs it and prints its outcome: text, or one JSON document with ``--json``.
Everything the package says on the way goes through the ``quillfern_deploy``
logger, to stdout (stderr with ``--json``); ``-q`` keeps warnings only, ``-v``
adds debug lines.

A user's mistake (a port in use, no service, an unknown model, a request the
module rejects, ...) is one line on stderr and a non-zero exit status, told
before any work is done where it can be; the failure record of a rejected
request is written to a file whose name that line gives.
"""

import argparse
import json
import os
import platform
import sys
from typing import Any, Dict, List, Optional

from quillfern_deploy import __version__, db, output, paths, settings, userconfig
from quillfern_deploy.commands import BATCH_ACTIONS, COMMANDS
from quillfern_deploy.commands.base import Command, Context
from quillfern_deploy.errors import UserError

PROG = "quillfern-deploy"


class _Parser(argparse.ArgumentParser):
    """A usage mistake is one line, like every other mistake."""

    def error(self, message):
        self.exit(2, "%s: error: %s (see %s --help)\n" % (self.prog, message, self.prog))


def _add_verbosity(parser: argparse.ArgumentParser) -> None:
    loudness = parser.add_mutually_exclusive_group()
    loudness.add_argument(
        "-q", "--quiet", dest="verbosity", action="store_const", const=output.QUIET, help="say only warnings and errors"
    )
    loudness.add_argument(
        "--verbose", dest="verbosity", action="store_const", const=output.VERBOSE, help="say more (debug lines)"
    )


def _command_parser(command: Command, parser: argparse.ArgumentParser) -> argparse.ArgumentParser:
    command.add_arguments(parser)
    if not any("--verbose" in a.option_strings for a in parser._actions):
        _add_verbosity(parser)
    parser.set_defaults(command=command.name, handler=command, verbosity=output.NORMAL)
    return parser


def build_parser(prog: str = PROG) -> argparse.ArgumentParser:
    parser = _Parser(prog=prog, description="Reference deployment of quillfern_evaluate.")
    parser.add_argument("--version", action="version", version=version_text(prog))
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    for command in COMMANDS:
        _command_parser(command, sub.add_parser(command.name, help=command.summary, description=command.description))
    return parser


def build_batch_action_parser(action: str, prog: str = PROG) -> argparse.ArgumentParser:
    """The parser of ``batch export`` or ``batch make-fleet``."""
    command = BATCH_ACTIONS[action]
    return _command_parser(command, _Parser(prog="%s %s" % (prog, command.name), description=command.description))


def version_text(prog: str = PROG) -> str:
    return "%s %s (Python %s)" % (prog, __version__, platform.python_version())


def _option_actions(parser: argparse.ArgumentParser) -> Dict[str, argparse.Action]:
    """``{long option name without dashes: action}`` of ``parser``."""
    found = {}
    for action in parser._actions:
        for option in action.option_strings:
            if option.startswith("--"):
                found[option[2:]] = action
    return found


def _config_default(action: argparse.Action, key: str, value: Any, origin: str) -> Any:
    if isinstance(action, argparse._StoreTrueAction) or isinstance(action, argparse._StoreFalseAction):
        if not isinstance(value, bool):
            raise UserError("%s: %s takes true or false, got %r" % (origin, key, value))
        return value
    if isinstance(value, (list, dict)) or isinstance(value, bool):
        raise UserError("%s: %s takes one value, got %r" % (origin, key, value))
    text = str(value)
    if action.choices is not None and text not in action.choices:
        raise UserError("%s: %s must be one of %s, got %r" % (origin, key, ", ".join(action.choices), text))
    return text  # argparse converts a text default with the option's own type, and checks it


def apply_config(parser: argparse.ArgumentParser, command: str, config: userconfig.UserConfig) -> None:
    """Make the configuration file's keys ``parser``'s defaults; the command line still wins."""
    actions = _option_actions(parser)
    origin = ", ".join(config.files) or "the configuration"
    defaults = {}
    for key, value in config.for_command(command).items():
        if key in ("store",) + userconfig.GLOBAL_KEYS:
            continue  # the context's
        if key == "progress" and "no-progress" in actions:
            key, value = "no-progress", (not value if isinstance(value, bool) else value)
        action = actions.get(key)
        if action is None:
            if key in config.commands.get(command, {}):
                raise UserError(
                    "%s: [%s] has no option --%s (see %s %s --help)" % (origin, command, key, PROG, command)
                )
            continue  # a top-level key for the commands that have it
        defaults[action.dest] = _config_default(action, key, value, origin)
    known = {c.name for c in COMMANDS} | {c.name for c in BATCH_ACTIONS.values()}
    for table in config.commands:
        if table not in known:
            raise UserError(
                "%s: [%s] is not a command; the commands are %s" % (origin, table, ", ".join(sorted(known)))
            )
    parser.set_defaults(**defaults)


def _context(args: argparse.Namespace, prog: str, config: userconfig.UserConfig) -> Context:
    store = getattr(args, "store", None)
    given = bool(store)
    if not store:
        configured = None if os.environ.get("QUILLFERN_STORE") else config.values.get("store")
        store = configured or settings.STORE_PATH  # the environment's, else the built-in default
    clean_ip = settings._CLEAN_IP
    configured = config.values.get("clean-ip")
    if configured and "QUILLFERN_CLEAN_IP" not in os.environ:
        try:
            clean_ip = settings.parse_clean_ip(str(configured))
        except ValueError as exc:
            raise UserError("%s: clean-ip: %s" % (", ".join(config.files), exc)) from None
    return Context(prog, db.absolute(str(store)), given, clean_ip, bool(getattr(args, "json", False)), config)


def _parse(argv: List[str], prog: str, config: userconfig.UserConfig):
    if argv[:1] == ["batch"] and argv[1:2] and argv[1] in BATCH_ACTIONS:
        parser = build_batch_action_parser(argv[1], prog)
        apply_config(parser, parser.get_default("command"), config)
        return parser, parser.parse_args(argv[2:])
    parser = build_parser(prog)
    name = next((a for a in argv if not a.startswith("-")), "")
    subparsers: Dict[str, argparse.ArgumentParser] = {}
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            subparsers = action.choices
    if name in subparsers:
        apply_config(subparsers[name], name, config)
    return parser, parser.parse_args(argv)


def _print(outcome_text: Optional[str]) -> None:
    if outcome_text:
        sys.stdout.write(outcome_text + "\n")
        sys.stdout.flush()


def main(argv: Optional[List[str]] = None, prog: str = PROG) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    try:
        config = userconfig.load()
    except UserError as error:
        sys.stderr.write("%s: error: %s\n" % (prog, error))
        return error.exit_code
    try:
        parser, args = _parse(argv, prog, config)
    except UserError as error:
        sys.stderr.write("%s: error: %s\n" % (prog, error))
        return error.exit_code
    if not getattr(args, "command", None):
        parser.print_help()
        return 2
    command = args.handler  # type: Command
    with output.configured(args.verbosity or output.NORMAL, info_to_stderr=bool(getattr(args, "json", False))):
        return _run(command, args, parser, config, prog)


def _run(
    command: Command,
    args: argparse.Namespace,
    parser: argparse.ArgumentParser,
    config: userconfig.UserConfig,
    prog: str,
) -> int:
    try:
        context = _context(args, parser.prog, config)
        args.store_path = context.store
        paths.check(args, prog)
        with settings.module_pointed_at(store=context.store, clean_ip=context.clean_ip):
            options = command.options(args, context)
            outcome = command.run(options, context)
    except UserError as error:
        sys.stderr.write("%s: error: %s\n" % (parser.prog, error))
        return error.exit_code
    except KeyboardInterrupt:  # Ctrl-C before a command's own handling of it: no traceback
        sys.stderr.write("%s: interrupted\n" % parser.prog)
        return 130
    if context.json:
        sys.stdout.write(json.dumps(outcome.document, indent=1, allow_nan=False, default=str) + "\n")
        sys.stdout.flush()
    else:
        _print(outcome.text)
    return outcome.code
