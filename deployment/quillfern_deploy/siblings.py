"""Where the sibling modules live: the one place that knows.

``quillfern_evaluate`` imports ``config``, ``PCA_Test``, ``AANN_SF_SBSRB``,
``recon`` and ``brenmoor_util`` by their bare names.  They are faces of
this package under those names, kept in ``quillfern_deploy/sibling_modules``
-- the same folder in a source tree and in an installed wheel.  It is not a
package and not on ``sys.path`` by itself: installed at the top level of
site-packages, a module named ``config`` would shadow every other
program's own.  A process that imports the module puts the folder on its
path first (``use``); a child process gets it through ``PYTHONPATH``
(``search_path``).

Nothing in the package imports the sibling modules; they import the
package.  This module imports nothing of either.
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
