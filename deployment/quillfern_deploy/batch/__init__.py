"""Many model tests at once, fanned out on Dask distributed.

``requests``  reads and checks a batch's requests (JSON Lines or a folder)
``store``     the SQLite results store, one row a request
``task``      what a worker runs for one request
``fanout``    the batch itself: cluster, submission, progress, summary
``export``    results to Parquet or CSV
``fleet``     the demo's request fleet

Running a batch needs Dask distributed, hence Python 3.11 or newer; reading
requests, exporting results and making the fleet do not.
"""

import sys

from quillfern_deploy.errors import UserError

MIN_PYTHON = (3, 11)


def require_dask():
    """Raise ``UserError`` unless this interpreter can run a batch on Dask."""
    if sys.version_info[:2] < MIN_PYTHON:
        raise UserError(
            "the batch command needs Python %d.%d or newer (Dask distributed); this is "
            "Python %d.%d" % (MIN_PYTHON + sys.version_info[:2])
        )
    try:
        import distributed  # noqa: F401
    except ImportError as exc:
        raise UserError(
            "the batch command needs Dask distributed (%s); install the deployment's "
            "pins: pip install -r requirements/py%d%d.txt" % (exc, sys.version_info[0], sys.version_info[1])
        ) from exc
