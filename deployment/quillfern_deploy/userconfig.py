"""The user's configuration file: what a user would otherwise type every time.

A TOML file, found in the usual places and read in this order, a later one
overriding an earlier one key by key:

1. ``$XDG_CONFIG_HOME/quillfern/config.toml`` (``~/.config/quillfern/config.toml``);
2. ``quillfern.toml`` in the current folder;
3. the file ``QUILLFERN_CONFIG`` names (a missing file there is a mistake).

Top-level keys apply to every command that has the option; a table named
after a command (``[train]``, ``[batch]``, ``["batch export"]``) applies to
that command alone.  Keys are the long option names without their dashes::

    store = "/srv/plant/plant.sqlite"
    progress = false

    [train]
    max-tag-loss = 0.2
    holdout = 0.3

The command line wins over the environment (``QUILLFERN_STORE``,
``QUILLFERN_CLEAN_IP``), which wins over the file, which wins over the
built-in defaults.  ``clean-ip`` sets the cleaning service's address where
``QUILLFERN_CLEAN_IP`` does not.
"""

import os
import sys
from typing import Any, Dict, List, NamedTuple, Optional

from quillfern_deploy.errors import UserError

ENV = "QUILLFERN_CONFIG"
PROJECT_FILE = "quillfern.toml"
# keys that are not an option of any one command
GLOBAL_KEYS = ("clean-ip",)


class UserConfig(NamedTuple):
    """The merged settings and the files they came from."""

    values: Dict[str, Any]  # top-level keys
    commands: Dict[str, Dict[str, Any]]  # per-command tables
    files: List[str]

    def for_command(self, command: str) -> Dict[str, Any]:
        """The keys that apply to ``command``: the top level, then its table."""
        merged = dict(self.values)
        merged.update(self.commands.get(command, {}))
        return merged


EMPTY = UserConfig({}, {}, [])


def user_file() -> str:
    base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, "quillfern", "config.toml")


def candidate_files() -> List[str]:
    """The files read, lowest precedence first; the named one only if set."""
    files = [user_file(), os.path.abspath(PROJECT_FILE)]
    named = os.environ.get(ENV)
    if named:
        files.append(os.path.abspath(named))
    return files


def _toml():
    if sys.version_info >= (3, 11):
        import tomllib

        return tomllib
    try:
        import tomli
    except ImportError:
        raise UserError(
            "reading a configuration file needs the tomli package on this Python; "
            "`pip install tomli`, or remove the file"
        ) from None
    return tomli


def _read(path: str) -> Dict[str, Any]:
    toml = _toml()
    try:
        with open(path, "rb") as handle:
            return toml.load(handle)
    except (OSError, ValueError) as exc:  # tomllib's TOMLDecodeError is a ValueError
        raise UserError("cannot read the configuration file %s: %s" % (path, exc)) from None


def load(files: Optional[List[str]] = None) -> UserConfig:
    """The merged configuration of ``files`` (default: ``candidate_files()``)."""
    named = os.environ.get(ENV)
    values = {}  # type: Dict[str, Any]
    commands = {}  # type: Dict[str, Dict[str, Any]]
    read = []
    for path in candidate_files() if files is None else files:
        if not os.path.isfile(path):
            if named and path == os.path.abspath(named):
                raise UserError("%s names %s, which is not a file" % (ENV, named))
            continue
        for key, value in _read(path).items():
            if isinstance(value, dict):
                commands.setdefault(key, {}).update((k.replace("_", "-"), v) for k, v in value.items())
            else:
                values[key.replace("_", "-")] = value
        read.append(path)
    return UserConfig(values, commands, read)
