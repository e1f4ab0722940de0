"""Where the sibling modules live: the one place that knows.

``quillfern_evaluate`` imports ``config``, ``PCA_Test``, ``AANN_SF_SBSRB``,
``recon`` and ``brenmoor_util`` by their bare names.  They are faces of
this package under those names, kept in ``quillfern_deploy/sibling_modules``
-- the same folder in a source tree and in an installed wheel.  It is not a
package and not on ``sys.path`` by itself: installed at the top level of
site-packages, a module named ``config`` would shadow every other
program's own.  A process that imports the module puts the folder on its
path first (``use``, or ``load``, which imports the module too and says in
one line what its import lacks); a child process gets it through
``PYTHONPATH`` (``search_path``; ``python -m quillfern_deploy.siblings``
prints it for a shell).

Without them, ``import quillfern_evaluate`` stops at the first sibling it
imports (``No module named 'brenmoor_util'``): the module cannot know where
a plant keeps its own, so the message cannot come from there.

Nothing in the package imports the sibling modules; they import the
package.  This module imports nothing of either (``load`` only the module,
which brings the siblings).
"""

import os
import sys

NAMES = ("config", "PCA_Test", "AANN_SF_SBSRB", "recon", "brenmoor_util")

PACKAGE = os.path.dirname(os.path.abspath(__file__))
FOLDER = os.path.join(PACKAGE, "sibling_modules")


def use():
    """Put the sibling modules' folder first on ``sys.path`` (once); return it."""
    if FOLDER not in sys.path:
        sys.path.insert(0, FOLDER)
    return FOLDER


def search_path():
    """The ``sys.path`` entries a child interpreter needs for the siblings:
    the folder holding this package (the faces import it), then theirs."""
    return [os.path.dirname(PACKAGE), FOLDER]


def load():
    """``import quillfern_evaluate`` with the reference sibling modules first
    on the path; returns the module.

    The import fails deep inside the module's start-up, naming only the
    missing module; here that becomes one line saying what brings it.
    """
    use()
    try:
        import quillfern_evaluate
    except ImportError as exc:
        raise ImportError(_advice(exc)) from exc
    return quillfern_evaluate


def _advice(exc):
    where = "the Python at %s" % sys.executable
    name = getattr(exc, "name", None)
    if name == "quillfern_evaluate":
        return (
            'quillfern_evaluate is not installed for %s: run `pip install .` (or `pip install ".[deploy]"`) '
            "at the repository root with it" % where
        )
    if name:
        return (
            'quillfern_evaluate needs the module %r, which %s does not have: `pip install ".[deploy]"` brings '
            "the module's dependencies and the deployment's" % (name, where)
        )
    return "quillfern_evaluate does not import in %s: %s" % (where, exc)


def main():
    # PYTHONPATH=$(python -m quillfern_deploy.siblings) python own_program.py
    print(os.pathsep.join(search_path()))


if __name__ == "__main__":
    main()
