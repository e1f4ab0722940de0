"""Entry point of the ``quillfern-deploy`` command and of ``python -m quillfern_deploy``.

Installed from the wheel, the sibling modules that ``quillfern_evaluate``
imports by their bare names (``config``, ``PCA_Test``, ``AANN_SF_SBSRB``,
``recon``, ``brenmoor_util``) live in ``quillfern_deploy/sibling_modules``,
a folder that is not on ``sys.path`` by itself (a top-level ``config`` in
site-packages would shadow every other program's own).  The command puts it
first on ``sys.path`` for its own process only.  In a source tree there is
no such folder: ``deployment/`` itself is on ``sys.path`` (``PYTHONPATH``
or the tests' conftest) and holds them.

Installed, the command keeps its store under the user's data folder
(``$XDG_DATA_HOME/quillfern`` or ``~/.local/share/quillfern``) rather than
inside site-packages; ``QUILLFERN_STORE`` and ``--store`` still choose
another file.
"""

import os
import sys

PROG = "quillfern-deploy"
SIBLING_MODULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sibling_modules")


def use_sibling_modules():
    """Put the installed sibling modules first on ``sys.path``.

    Returns their folder, or None when this package runs from a source tree.
    """
    if not os.path.isdir(SIBLING_MODULES):
        return None
    if SIBLING_MODULES not in sys.path:
        sys.path.insert(0, SIBLING_MODULES)
    return SIBLING_MODULES


def user_store_path():
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "quillfern", "quillfern.sqlite")


def main(argv=None, prog=PROG):
    installed = use_sibling_modules()
    try:
        import config
    except ValueError as exc:           # a malformed QUILLFERN_* setting
        sys.stderr.write("%s: error: %s\n" % (prog, " ".join(str(exc).split())))
        return 2
    if installed and not os.environ.get("QUILLFERN_STORE"):
        config.STORE_PATH = user_store_path()
    from quillfern_deploy import cli
    return cli.main(argv, prog=prog)
