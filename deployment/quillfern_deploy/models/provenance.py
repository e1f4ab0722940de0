"""How a model was made, stored in its record under "provenance", and the
store's catalogue of models with it.  "cleaning" holds what cleaning did to
the training data (``diagnosis``); records trained before it lack it.
"alpha" is the weight decay the fit chose and "alpha_grid" the decays it
tried with their held-out losses (None in records trained before the choice).
"condition" is the operating condition the training rows were filtered by
(None: every row, or a record trained before it was kept).
"flatline_min_s" is ``{tag: seconds}``, the flatline duration cleaning
learned from the runs of each tag that rests (a setpoint, a deadband
export): a test on later data judges that tag's flat stretches by it
(absent in records trained before it was kept, and when no tag rests)."""

import collections
import datetime
import hashlib
import platform
from typing import Dict, Optional

import numpy as np

Provenance = collections.namedtuple(
    "Provenance",
    "periods rows fit_rows holdout_rows seed layers iterations final_loss "
    "validation_loss converged libraries data_sha256 trained_at interval_ms cleaning alpha alpha_grid condition "
    "flatline_min_s",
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


def make(x, periods, fit, seed, interval_ms=None, cleaning=None, condition=None, flatline_min_s=None):
    """The :class:`Provenance` of a fit (see ``trainer.ModelTrainer.fit``) on ``x``,
    sampled every ``interval_ms`` (None when it is not known); ``cleaning`` is
    what cleaning did to the training data (``diagnosis``), ``condition`` the
    operating condition it was filtered by (None or "" for none),
    ``flatline_min_s`` the learned flatline durations (None or {} for none)."""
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
        dict(flatline_min_s) if flatline_min_s else None,
    )


def as_record(prov):
    # a record without a cleaning diagnosis (or learned durations) reads as one from before there was one
    optional = ("cleaning", "flatline_min_s")
    return collections.OrderedDict(
        (k, v) for k, v in zip(Provenance._fields, prov) if k not in optional or v is not None
    )


def learned_flatline_s(prov):
    """``{tag: seconds}`` of a provenance mapping's learned flatline durations ({} for none)."""
    found = (prov or {}).get("flatline_min_s") if isinstance(prov, dict) else None
    if not isinstance(found, dict):
        return {}
    return collections.OrderedDict(
        (tag, float(s)) for tag, s in found.items() if isinstance(s, (int, float)) and not isinstance(s, bool) and s > 0
    )


def of_record(record):
    """The record's provenance mapping, or None for a record written without one."""
    value = record.get("provenance") if isinstance(record, dict) else None
    return value if isinstance(value, dict) else None
