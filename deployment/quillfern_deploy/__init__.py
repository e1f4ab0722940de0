"""Reference deployment of ``quillfern_evaluate`` on one machine.

Sub-packages and modules:

* ``service``    -- the data-cleaning HTTP service (``app``), its cleaning
                    rules (``cleaning``), filter expressions (``constraint``)
                    and the raw plant samples in SQLite (``samples``);
* ``models``     -- trains an AANN with scikit-learn and stores the model record;
* ``evaluation`` -- one model test through ``quillfern_evaluate.main``;
* ``report``     -- result table and rate chart;
* ``demo_data``  -- plausible plant data for the demo model;
* ``cli``        -- ``quillfern-deploy {serve,seed,train,run,demo}``;
* ``launch``     -- its entry point, which finds the sibling modules.

The sibling modules that ``quillfern_evaluate`` imports (``config``,
``PCA_Test``, ``AANN_SF_SBSRB``, ``recon``, ``brenmoor_util``) live in the
folder above this package in the source tree, which must then be on
``sys.path``; installed, in ``sibling_modules/`` inside it (see ``launch``).
"""

__version__ = "0.1.0"
