"""How well a monitoring statistic tells faulty rows from normal ones, beyond one limit.

Two models compared at their own control limits are compared at whatever
false-alarm rate each limit happens to give on new data: a model whose limit
came out low catches more faults and raises more false alarms, and the
rates alone cannot say which model separates better.  Two views take the
limit out of the comparison:

``auc``
    the area under the ROC curve of the statistic, normal rows against
    faulty rows: the chance that a faulty row scores above a normal one
    (ties count half).  1 is perfect separation, 0.5 none.  It needs no limit.

``matched_fdr``
    the share of faulty rows above the *matched threshold*: the statistic's
    own quantile on the normal rows that lets at most ``far_target`` of them
    through (the smallest normal value with at most that share above it).
    Every model judged on the same normal rows then has the same false-alarm
    rate on them, up to ties, and its fault detection is read at that rate.
    ``matched_far`` is the rate actually obtained.

The normal rows are the caller's: the fault-free copies of the very rows a
fault was injected into (a model test), or the labelled normal rows of
recorded files (a replay).
"""

import collections
import typing

import numpy as np

from quillfern_deploy.models import limits

# statistic: "SPE" or "T2" (Hotelling's T², so spelled for ASCII-only
# consoles); limit: the model's control limit of it (None: not set); fdr,
# far: the rates at that limit; auc, matched_fdr, matched_far as the module
# docstring says (None when there is nothing to compute them on)
View = collections.namedtuple("View", "statistic limit fdr far auc matched_fdr matched_far")


def auc(normal: typing.Any, faulty: typing.Any) -> typing.Optional[float]:
    """ROC area of ``faulty`` values against ``normal`` ones (None if either is empty)."""
    normal = np.asarray(normal, dtype=float).reshape(-1)
    faulty = np.asarray(faulty, dtype=float).reshape(-1)
    if not normal.size or not faulty.size:
        return None
    from scipy.stats import rankdata

    # Mann-Whitney: the ranks of the faulty values in the pooled sample, ties
    # given their mean rank, count the (faulty, normal) pairs in the right order
    ranks = rankdata(np.concatenate([faulty, normal]))[: faulty.size]
    pairs = ranks.sum() - faulty.size * (faulty.size + 1) / 2.0
    return float(pairs / (faulty.size * normal.size))


def matched_threshold(
    normal: typing.Any, far_target: float
) -> typing.Tuple[typing.Optional[float], typing.Optional[float]]:
    """``(threshold, far obtained)``: the smallest normal value with at most
    ``far_target`` of the normal values above it (None, None without normal values)."""
    normal = np.sort(np.asarray(normal, dtype=float).reshape(-1))
    if not normal.size:
        return None, None
    allowed = int(np.floor(far_target * normal.size + 1e-9))
    threshold = float(normal[normal.size - 1 - allowed]) if allowed < normal.size else float(normal[0])
    return threshold, float(np.mean(normal > threshold))


def share_above(values: typing.Any, threshold: typing.Optional[float]) -> typing.Optional[float]:
    values = np.asarray(values, dtype=float).reshape(-1)
    if threshold is None or not values.size:
        return None
    return float(np.mean(values > threshold))


def view(
    statistic: str,
    normal: typing.Any,
    faulty: typing.Any,
    limit: typing.Optional[float],
    far_target: float,
    threshold: typing.Optional[typing.Tuple[typing.Optional[float], typing.Optional[float]]] = None,
) -> View:
    """The :class:`View` of one statistic: ``normal`` its values on the normal
    rows, ``faulty`` on the faulty rows, ``limit`` the model's control limit.

    ``threshold`` (with its obtained FAR) is the matched threshold when the
    caller set it on a larger pool of normal rows; by default it is set on
    ``normal``.
    """
    if threshold is None:
        threshold = matched_threshold(normal, far_target)
    level, obtained = threshold
    return View(
        statistic,
        None if limit is None else float(limit),
        share_above(faulty, limit),
        share_above(normal, limit),
        auc(normal, faulty),
        share_above(faulty, level),
        obtained,
    )


def far_target(record: typing.Any) -> float:
    """The false-alarm rate to match for a ``ModelRecord``: its nominal
    ``1 - level`` (the default level's for a record without one)."""
    lim = record.limit if record is not None else None
    level = lim.get("level") if isinstance(lim, dict) else None
    return 1.0 - float(level if level is not None else limits.DEFAULT_LEVEL)


def as_record(v: View) -> typing.Dict[str, typing.Any]:
    return collections.OrderedDict(zip(View._fields, v))


def mean_of(views: typing.Iterable[typing.Optional[View]], field: str) -> typing.Optional[float]:
    """Mean of ``field`` over the views that have it (None when none has)."""
    values = [getattr(v, field) for v in views if v is not None and getattr(v, field) is not None]
    return float(np.mean(values)) if values else None


MARGIN = 0.005  # a detection rate better by less than this is no better


def percent(rate: float) -> str:
    return "%g %%" % round(100.0 * rate, 3)


def _num(value):
    return "-" if value is None else "%.3f" % value


def spe_view(views: typing.Optional[typing.Iterable[View]]) -> typing.Optional[View]:
    """The SPE view of a model's views (None when there is none)."""
    return next((v for v in views or () if v.statistic == "SPE"), None)


def verdict(
    pairs: typing.Iterable[typing.Tuple[object, typing.Optional[View], typing.Optional[View]]],
    far_target: float,
    unit: str,
) -> typing.List[str]:
    """The lines on the AANN against PCA at the matched false-alarm rate.

    ``pairs``: ``[(label, AANN View, PCA View), ...]`` of the faulted
    scenarios or files (``unit`` names them: "scenario", "file").  The means
    over them, and a plain line where the AANN is no better than PCA on SPE;
    no lines without pairs, and a line naming those the AANN loses by more
    than ``MARGIN``.
    """
    pairs = [
        (k, a, p) for k, a, p in pairs if a is not None and p is not None and None not in (a.matched_fdr, p.matched_fdr)
    ]
    if not pairs:
        return []
    target = percent(far_target)
    # every pair has both matched rates: the means are numbers
    aann = typing.cast(float, mean_of([a for _, a, _ in pairs], "matched_fdr"))
    pca = typing.cast(float, mean_of([p for _, _, p in pairs], "matched_fdr"))
    lines = [
        "at a matched false-alarm rate of %s, mean FDR over %d faulted %s%s: AANN %.3f, PCA %.3f; "
        "mean ROC area: AANN %s, PCA %s"
        % (
            target,
            len(pairs),
            unit,
            "" if len(pairs) == 1 else "s",
            aann,
            pca,
            _num(mean_of([a for _, a, _ in pairs], "auc")),
            _num(mean_of([p for _, _, p in pairs], "auc")),
        )
    ]
    # a tie (both at 1.0, say) is no loss; a file or scenario the AANN loses by
    # more than the margin is named even when it wins on the mean
    worse = [str(k) for k, a, p in pairs if a.matched_fdr < p.matched_fdr - MARGIN]
    if aann <= pca + MARGIN:
        lines.append(
            "note: at a matched false-alarm rate of %s the AANN is no better than the linear PCA baseline "
            "(mean FDR %.3f against %.3f)" % (target, aann, pca)
        )
    if worse:
        lines.append(
            "note: at a matched false-alarm rate of %s the AANN detects less than PCA in %s%s %s"
            % (target, unit, "s" if len(worse) > 1 else "", ", ".join(worse))
        )
    return lines


def no_better(aann: typing.Any, pca: typing.Any) -> bool:
    """True when the AANN's rates beat the baseline's on none of FDR, FAR and
    precision (``models.baseline.ScenarioRates`` of one scenario)."""
    return not (aann.fdr > pca.fdr + MARGIN or aann.far < pca.far - MARGIN or aann.precision > pca.precision + MARGIN)


def no_better_scenarios(test: typing.Any) -> typing.List[int]:
    """The scenario numbers (from 1) of a ``comparison.Comparison`` where the
    AANN does no better than its PCA baseline at their own limits."""
    return [n for n, pair in enumerate(test.scenarios, 1) if pair.pca is not None and no_better(pair.aann, pair.pca)]


def matched_verdict(test: typing.Any) -> typing.List[str]:
    """:func:`verdict` of a ``comparison.Comparison``: its scenarios' SPE
    views, AANN against PCA, at the comparison's matched false-alarm rate."""
    pairs = [
        (n, spe_view(pair.views.get("aann")), spe_view(pair.views.get("pca")))
        for n, pair in enumerate(test.scenarios, 1)
        if pair.views
    ]
    return verdict(pairs, test.far_target, "scenario")
