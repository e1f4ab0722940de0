"""Reference deployment of ``quillfern_evaluate`` on one machine.

Sub-modules:

* ``samples``    -- raw plant samples in SQLite (table ``samples(tag, time, value)``);
* ``constraint`` -- parser and evaluator of the cleaning service's filter expressions;
* ``cleaning``   -- the cleaning rules (resampling, dead zone, constraint);
* ``service``    -- the data-cleaning HTTP service;
* ``demo_data``  -- plausible plant data for the demo model;
* ``trainer``    -- trains an AANN with scikit-learn and stores the model record;
* ``runner``     -- calls ``quillfern_evaluate.main`` with a progress bar;
* ``report``     -- result table and rate chart;
* ``cli``        -- ``python -m quillfern_deploy {serve,seed,train,run,demo}``.

The sibling modules that ``quillfern_evaluate`` imports (``config``,
``PCA_Test``, ``AANN_SF_SBSRB``, ``recon``, ``brenmoor_util``) live in the
folder above this package, which must be on ``sys.path``.
"""

__version__ = "0.1.0"
