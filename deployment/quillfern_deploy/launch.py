"""Entry point of the ``quillfern-deploy`` command and of ``python -m quillfern_deploy``.

The sibling modules that ``quillfern_evaluate`` imports by their bare names
live in a folder of their own inside this package, not on ``sys.path`` by
itself; the command puts it first for its own process only (``siblings``).
The settings are read here first, so that a malformed ``QUILLFERN_*``
value is one line instead of a traceback.

Installed, the command keeps its store under the user's data folder
(``$XDG_DATA_HOME/quillfern`` or ``~/.local/share/quillfern``) rather than
inside site-packages; ``QUILLFERN_STORE`` and ``--store`` still choose
another file (see ``settings``).
"""

import sys

from quillfern_deploy import siblings

PROG = "quillfern-deploy"


def main(argv=None, prog=PROG):
    siblings.use()
    try:
        from quillfern_deploy import settings  # noqa: F401
    except ValueError as exc:  # a malformed QUILLFERN_* setting
        sys.stderr.write("%s: error: %s\n" % (prog, " ".join(str(exc).split())))
        return 2
    from quillfern_deploy import cli

    return cli.main(argv, prog=prog)
