"""How a model was made, stored in its record under "provenance", and the
store's catalogue of models with it.  "cleaning" holds what cleaning did to
the training data (``diagnosis``); records trained before it lack it.
"alpha" is the weight decay the fit chose and "alpha_grid" the decays it
tried with their held-out losses (None in records trained before the choice).
"condition" is the operating condition the training rows were filtered by
(None: every row, or a record trained before it was kept)."""

import collections
import datetime
import hashlib
import platform
from typing import Dict, Optional

import numpy as np

Provenance = collections.namedtuple(
    "Provenance",
    "periods rows fit_rows holdout_rows seed layers iterations final_loss "
    "validation_loss converged libraries data_sha256 trained_at interval_ms cleaning alpha alpha_grid condition",
)

_LIBRARIES = ("numpy", "scipy", "sklearn", "pandas")


def library_versions():
    """Versions of Python and of the libraries that shape a trained model."""
    import importlib

    versions: Dict[str, Optional[str]] = collections.OrderedDict([("python", platform.python_version())])
    for name in _LIBRARIES:
        try:
            versions[name] = importlib.import_module(name).__version__
        except ImportError:
            versions[name] = None
    return versions


def data_hash(x):
    """SHA-256 of the training matrix: its shape and its float64 values, row by row."""
    x = np.ascontiguousarray(np.asarray(x, dtype="<f8"))
    digest = hashlib.sha256(("%d,%d;" % x.shape).encode("ascii"))
    digest.update(x.tobytes())
    return digest.hexdigest()


def make(x, periods, fit, seed, interval_ms=None, cleaning=None, condition=None):
    """The :class:`Provenance` of a fit (see ``trainer.ModelTrainer.fit``) on ``x``,
    sampled every ``interval_ms`` (None when it is not known); ``cleaning`` is
    what cleaning did to the training data (``diagnosis``), ``condition`` the
    operating condition it was filtered by (None or "" for none)."""
    conv = fit.convergence
    return Provenance(
        [list(p) for p in periods],
        int(x.shape[0]),
        conv["fit_rows"],
        conv["holdout_rows"],
        seed,
        list(fit.model_info["layers"]),
        conv["iterations"],
        conv["final_loss"],
        conv["validation_loss"],
        conv["converged"],
        library_versions(),
        data_hash(x),
        datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S"),
        None if interval_ms is None else int(interval_ms),
        cleaning,
        conv.get("alpha"),
        conv.get("alpha_grid"),
        condition or None,
    )


def as_record(prov):
    # a record without a cleaning diagnosis reads as one from before there was one
    return collections.OrderedDict((k, v) for k, v in zip(Provenance._fields, prov) if k != "cleaning" or v is not None)


def of_record(record):
    """The record's provenance mapping, or None for a record written without one."""
    value = record.get("provenance") if isinstance(record, dict) else None
    return value if isinstance(value, dict) else None
