"""Control limits of the SPE statistic, set on held-out rows.

The limit is a high quantile (``level``, default 0.99) of the SPE of rows
the model was *not* fitted on: the trainer holds back the last part of the
training data in time order and calls :func:`control_limit` with their SPE.
Two methods:

* ``"percentile"`` -- the empirical quantile (``numpy.percentile``, linear
  interpolation between order statistics);
* ``"kde"`` -- the quantile of a Gaussian kernel density estimate
  (``scipy.stats.gaussian_kde``, Scott's bandwidth) of ``log(spe)``: SPE is
  positive and right-skewed, and on the log scale the kernel neither spills
  below zero nor smears the long tail.

The confidence band of the limit comes from a moving-block bootstrap of the
held-out SPE (blocks of about ``n ** (1/3)`` consecutive rows, so that the
bootstrap keeps the short-range dependence of a time series), the same
method recomputed on every resample.

How steady a limit is depends on how many held-out rows lie beyond it (its
tail rows), not on how many rows were held out: a 99 % limit from 125 rows
is about the second-largest value, and moves with whichever row happened to
be the largest.  The limit keeps that count, and ``tail_warning`` says so
below ``STEADY_TAIL`` rows.
"""

import collections
import math
from typing import Any, Dict, Mapping, Optional

import numpy as np

METHODS = ("percentile", "kde")
DEFAULT_METHOD = "percentile"
DEFAULT_LEVEL = 0.99
BAND_CONFIDENCE = 0.95
RESAMPLES = 200
# With k rows beyond a high quantile, the estimate's relative spread is
# roughly 1 / sqrt(k): below ten rows the limit wanders by a third or more
# between two samples of the same process.
STEADY_TAIL = 10

Limit = collections.namedtuple("Limit", "value method level band band_confidence rows tail")


def minimum_rows(level: float) -> int:
    """Fewest held-out rows for which a quantile at ``level`` has a tail sample."""
    return int(math.ceil(1.0 / (1.0 - level) - 1e-9))


def _percentile(spe, level):
    return float(np.percentile(spe, 100.0 * level))


def _kde(spe, level):
    from scipy import stats
    from scipy.optimize import brentq
    from scipy.special import ndtr

    tiny = np.finfo(float).tiny
    data = np.log(np.maximum(spe, tiny))
    if np.ptp(data) == 0:
        return float(np.exp(data[0]))
    kde = stats.gaussian_kde(data)
    width = math.sqrt(float(kde.covariance[0, 0]))

    def excess(t):
        return float(np.mean(ndtr((t - data) / width))) - level

    low, high = data.min() - 10 * width, data.max() + 10 * width
    return float(np.exp(brentq(excess, low, high, xtol=1e-10)))


_QUANTILE = {"percentile": _percentile, "kde": _kde}


def check_method(method: str, level: float) -> None:
    if method not in _QUANTILE:
        raise ValueError("limit method must be one of %s, got %r" % (", ".join(METHODS), method))
    if not 0.5 <= float(level) < 1.0:
        raise ValueError("limit level must be at least 0.5 and below 1, got %r" % (level,))


def control_limit(
    spe: Any,
    method: str = DEFAULT_METHOD,
    level: float = DEFAULT_LEVEL,
    seed: int = 0,
    resamples: int = RESAMPLES,
    band_confidence: float = BAND_CONFIDENCE,
) -> Limit:
    """The :class:`Limit` of the held-out ``spe`` values."""
    check_method(method, level)
    spe = np.asarray(spe, dtype=float).reshape(-1)
    need = minimum_rows(level)
    if spe.size < need:
        raise ValueError("%d held-out rows cannot set a limit at level %g; need at least %d" % (spe.size, level, need))
    if not np.all(np.isfinite(spe)):
        raise ValueError("held-out SPE holds non-finite values")
    quantile = _QUANTILE[method]
    value = quantile(spe, level)
    n = spe.size
    block = max(1, int(round(n ** (1.0 / 3.0))))
    count = int(math.ceil(float(n) / block))
    rng = np.random.RandomState(seed)
    draws = np.empty(resamples)
    for r in range(resamples):
        starts = rng.randint(0, n - block + 1, size=count)
        idx = (starts[:, None] + np.arange(block)).reshape(-1)[:n]
        draws[r] = quantile(spe[idx], level)
    tail = 50.0 * (1.0 - band_confidence)
    band = (float(np.percentile(draws, tail)), float(np.percentile(draws, 100.0 - tail)))
    tail = int(np.count_nonzero(spe > value))
    return Limit(value, method, float(level), band, float(band_confidence), int(n), tail)


def tail_warning(tail: Optional[int], level: float) -> Optional[str]:
    """One line when ``tail`` held-out rows beyond a limit at ``level`` are too
    few for a steady limit; None when they are enough, or not known (a record
    written before the count was kept)."""
    if tail is None or tail >= STEADY_TAIL:
        return None
    enough = int(math.ceil(STEADY_TAIL / (1.0 - level) - 1e-9))
    return (
        "control limit at level %g rests on %d held-out row%s beyond it; hold out more rows (--holdout; "
        "about %d held-out rows put %d beyond it) or train on a longer --period for a steadier limit"
        % (level, tail, "" if tail == 1 else "s", enough, STEADY_TAIL)
    )


def record_warning(entry: Optional[Mapping[str, Any]]) -> Optional[str]:
    """``tail_warning`` of a model record's limit entry (see ``as_record``)."""
    if not entry:
        return None
    return tail_warning(entry.get("tail_rows"), entry["level"])


def as_record(limit: Limit) -> Dict[str, Any]:
    """The limit's entry of a model record (plain JSON values)."""
    return collections.OrderedDict(
        [
            ("value", limit.value),
            ("method", limit.method),
            ("level", limit.level),
            ("band", list(limit.band)),
            ("band_confidence", limit.band_confidence),
            ("rows", limit.rows),
            ("tail_rows", limit.tail),
            ("set_on", "held-out rows (time-ordered tail of the training data)"),
        ]
    )
