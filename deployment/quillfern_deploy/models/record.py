"""A model record as the package reads it.

The store keeps a record as JSON and hands the decoded mapping to the
module (through ``PCA_Test``): that mapping is the module's interface and
stays as it is.  The package reads it once, where it leaves the store, into
a ``ModelRecord``; further on nothing digs through ``"para"`` ->
``"Model_info"`` by hand.

A record may come from an older trainer or from a user's own store: what
it lacks is None here, and the module judges the record itself.
"""

from typing import Any

from quillfern_deploy.models import baseline as baseline_mod
from quillfern_deploy.models import provenance as provenance_mod


def _points(raw):
    entries = raw.get("pointInfo")
    if not isinstance(entries, list):
        return None
    return [entry.get("name") for entry in entries if isinstance(entry, dict)]


def _train_periods(raw):
    try:
        return [(entry["st"], entry["et"]) for entry in raw["trainTime"]]
    except (KeyError, TypeError):
        return None


def _model_info(raw):
    try:
        info = raw["para"]["Model_info"]
    except (KeyError, TypeError):
        return None
    return info if isinstance(info, dict) else None


def _t2(info):
    entry = info.get("t2") if info is not None else None
    return entry if isinstance(entry, dict) else None


def _sigma(info):
    try:
        return float(info["sigma"])
    except (KeyError, TypeError, ValueError):
        return None


class ModelRecord:
    """What the package reads of one model record.

    ``raw``            the record itself, as stored and as the module reads it;
    ``points``         the point names in the model's order;
    ``train_periods``  ``[(st, et), ...]`` texts of the training periods;
    ``model_info``     the network's parameters (the mapping ``aann`` gets);
    ``sigma``          its control limit as a number;
    ``layers``, ``limit``, ``convergence``  what the trainer noted beside them;
    ``t2``             the bottleneck's T² entry (``bottleneck``: mean, precision,
                       limit), or None for a record written before it;
    ``provenance``     how it was made (None for a record without one);
    ``baseline``       the PCA baseline stored with it (``baseline.PcaBaseline``),
                       or None for a record written before there was one.
    """

    __slots__ = (
        "raw",
        "points",
        "train_periods",
        "model_info",
        "sigma",
        "layers",
        "limit",
        "convergence",
        "t2",
        "provenance",
        "_baseline",
    )

    _UNREAD = object()

    def __init__(self, raw: Any) -> None:
        if not isinstance(raw, dict):
            raise ValueError("a model record must be a mapping, got %s" % type(raw).__name__)
        info = _model_info(raw)
        self.raw = raw
        self.points = _points(raw)
        self.train_periods = _train_periods(raw)
        self.model_info = info
        self.sigma = _sigma(info)
        self.layers = info.get("layers") if info is not None else None
        self.limit = info.get("limit") if info is not None else None
        self.convergence = info.get("convergence") if info is not None else None
        self.t2 = _t2(info)
        self.provenance = provenance_mod.of_record(raw)
        self._baseline = self._UNREAD

    @classmethod
    def of(cls, value: Any) -> "ModelRecord":
        """``value`` when it is a ``ModelRecord`` already, else the record read from it."""
        return value if isinstance(value, cls) else cls(value)

    @property
    def baseline(self) -> Any:
        # read on first use: a damaged baseline entry is the business of the
        # one reader that wants the baseline, not of every lookup
        if self._baseline is self._UNREAD:
            self._baseline = baseline_mod.from_record(self.raw)
        return self._baseline
