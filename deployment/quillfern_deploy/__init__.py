"""Reference deployment of ``quillfern_evaluate`` on one machine.

Sub-packages and modules, from the top down (each imports only what is
below it; ``scripts/import-graph`` checks):

* ``launch``     -- the command's entry point; ``cli`` its argument parser,
                    ``tasks`` what a command does (and the local service it
                    may start);
* ``batch``      -- many model tests on Dask, the results store;
* ``report``     -- result table, charts, the HTML report;
* ``evaluation`` -- one model test through ``quillfern_evaluate.main``, and
                    the studies on its test data;
* ``models``     -- network math, trainer, PCA baseline, limits, the model store;
* ``cleaning``   -- cleaning rules, filter expressions, the raw samples in SQLite;
* ``service``    -- the cleaning service's HTTP server, on ``cleaning`` alone;
* ``demo_data``  -- plausible plant data for the demo model;
* ``settings``, ``timestamps``, ``db``, ``errors``, ``siblings`` -- the ground floor.

The sibling modules that ``quillfern_evaluate`` imports (``config``,
``PCA_Test``, ``AANN_SF_SBSRB``, ``recon``, ``brenmoor_util``) are faces of
this package in ``sibling_modules/`` (see ``siblings``).
"""

__version__ = "0.1.0"
