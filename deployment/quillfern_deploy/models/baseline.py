"""The PCA baseline beside the AANN: fitted on the same rows, scored with the
same statistic.

A PCA model with k components is a linear auto-associative network:
``hidden = (s - mean) @ P`` and ``output = hidden @ P.T + mean`` (P the
loadings, one column per component).  Written that way it runs through the
very detection routine the AANN runs through (``network.detect`` with
identity hidden layers), so its SPE, alarms, isolation and reconstruction
are computed by the same code, and its control limit is set on the same
held-out rows by the same method.  Whatever the AANN scores, the baseline
scores the same way: when the network does no better than the linear model,
the two rows say so.

Two baselines, by their scaling of the fitting rows:

* ``"autoscale"`` (the default) -- the textbook one: every tag to mean 0 and
  standard deviation 1 (a tag without spread is divided by 1), and the
  fewest components whose cumulative explained variance reaches
  ``variance`` (0.90), at most P - 1.  The detection routine scales with
  ``(x - mindata) / (maxdata - mindata)``, so the record keeps
  ``mindata = mean`` and ``maxdata = mean + std``; its SPE is in autoscaled
  units, which is no harm: the limit is the same statistic on held-out rows.
* ``"autoscale-bias"`` -- autoscaled as above, but sized for the model
  test: of 1 up to the 90 %-variance count, the number of components whose
  SPE detects a bias of ``BIAS_STDS`` standard deviations on one tag at a
  time best on the held-out rows, at the limit those rows set
  (:func:`components_by_bias`).  A larger PCA keeps more of each tag's own
  variance inside the model, where its SPE cannot see a bias on that tag.
* ``"minmax"`` -- the older one: the AANN's own min-max scaling and as many
  components as the bottleneck has neurons.  Records without a "scaling"
  entry are of this kind.

Beside SPE, Hotelling's T² of the scores, ``t2 = sum_k score_k**2 /
lambda_k`` over the retained components, ``lambda_k`` the variance of score
k on the fitting rows; its limit comes from the held-out rows like the SPE
limit.  Records written before it have no "variances" and score no T².
"""

import collections

import numpy as np

from quillfern_deploy.models import limits
from quillfern_deploy.models import network as detection

SCALINGS = ("autoscale", "minmax")
# autoscaled and sized by held-out biases; taken by the trainer, not yet offered by the command line
BIAS_SIZED = "autoscale-bias"
DEFAULT_SCALING = "autoscale"
DEFAULT_VARIANCE = 0.90
# the size of the biases the model test injects, in standard deviations of the tag
BIAS_STDS = 6.0

# scaling, variances and t2_limit are None / "minmax" for records written
# before the baseline had them
PcaBaseline = collections.namedtuple(
    "PcaBaseline", "components mean loadings explained sigma limit mindata maxdata scaling variances t2_limit"
)
PcaBaseline.__new__.__defaults__ = ("minmax", None, None)

# The rates of one scenario, as the detection routine gives them (unrounded).
ScenarioRates = collections.namedtuple("ScenarioRates", "fdr far fdr_variable far_variable precision")

# A score variance below this share of the largest counts as none: such a
# component carries no spread on the fitting rows, and dividing by its
# rounding noise would make T² a measure of that noise.
_NO_SPREAD = 1e-10


def check_settings(scaling, variance):
    """Raise ``ValueError`` (one line) for a baseline the trainer cannot fit."""
    if scaling not in SCALINGS and scaling != BIAS_SIZED:
        raise ValueError("the PCA baseline must be one of %s, got %r" % (", ".join(SCALINGS), scaling))
    try:
        share = float(variance)
    except (TypeError, ValueError):
        share = float("nan")
    if not 0.0 < share < 1.0:
        raise ValueError("the baseline's explained variance must be above 0 and below 1, got %r" % (variance,))


def autoscaling(x):
    """``(mindata, maxdata)`` that make the detection routine's scaling an
    autoscaling of the rows ``x``: ``mean`` and ``mean + std``."""
    x = np.asarray(x, dtype=float)
    mean = x.mean(axis=0)
    # a tag that never moves gets no spread at all (so it is divided by 1),
    # not the rounding residue np.std finds in a column of equal values
    std = np.where(np.ptp(x, axis=0) > 0, x.std(axis=0), 0.0)
    return mean, mean + std


def _pca(s):
    """``(mean, loadings (P, r), explained variance ratio (r,))`` of every component."""
    from sklearn.decomposition import PCA

    s = np.asarray(s, dtype=float)
    pca = PCA(svd_solver="full").fit(s)
    return pca.mean_, pca.components_.T, pca.explained_variance_ratio_


def fit_loadings(s, components):
    """``(mean, loadings (P, k), explained variance ratio (k,))`` of scaled rows ``s``."""
    from sklearn.decomposition import PCA

    pca = PCA(n_components=int(components), svd_solver="full").fit(np.asarray(s, dtype=float))
    return pca.mean_, pca.components_.T, pca.explained_variance_ratio_


def components_for(explained, variance, p):
    """Fewest leading components whose cumulative explained variance ratio
    reaches ``variance``, at least 1 and at most ``p - 1``."""
    total = np.cumsum(np.asarray(explained, dtype=float))
    # the ratios are sums of rounded squares: 0.9 reached in exact arithmetic
    # must not miss by the last bit
    reached = np.flatnonzero(total >= float(variance) - 1e-12)
    k = int(reached[0]) + 1 if reached.size else total.size
    return max(1, min(k, p - 1))


def bias_detection(mean, loadings, held_s, bias=BIAS_STDS, level=0.99):
    """Mean share of the held-out scaled rows ``held_s`` whose SPE, under the
    PCA of ``mean`` and orthonormal ``loadings`` (P, k), exceeds the
    ``level`` quantile of their own SPE once ``bias`` (scaled units) is
    added to one column at a time, as the model test adds its biases."""
    loadings = np.asarray(loadings, dtype=float)
    centred = np.asarray(held_s, dtype=float) - np.asarray(mean, dtype=float)
    # r = x (I - P P'); a bias b on column j adds b times row j of the
    # projector, so SPE_j = spe + 2 b r_j + b**2 (1 - |P_j|**2)
    residual = centred - centred.dot(loadings).dot(loadings.T)
    spe0 = np.einsum("ij,ij->i", residual, residual)
    limit = np.quantile(spe0, level)
    kept = 1.0 - np.einsum("jk,jk->j", loadings, loadings)
    spe = spe0[:, None] + 2.0 * bias * residual + bias * bias * kept[None, :]
    return float(np.mean(spe > limit))


def components_by_bias(fit_s, held_s, most, bias=BIAS_STDS, level=0.99):
    """The number of components, 1 to ``most``, whose SPE detects biases of
    ``bias`` scaled units on the held-out rows best (:func:`bias_detection`,
    the fewest of equals)."""
    mean, loadings, _ = _pca(fit_s)
    scores = [bias_detection(mean, loadings[:, :k], held_s, bias, level) for k in range(1, int(most) + 1)]
    return int(np.argmax(scores)) + 1


def linear_network(mean, loadings):
    """The PCA model as a :class:`network.Network` with identity hidden layer."""
    mean = np.asarray(mean, dtype=float)
    loadings = np.asarray(loadings, dtype=float)
    layers = ((loadings, -mean.dot(loadings)), (loadings.T.copy(), mean))
    return detection.Network(layers, "identity")


def network_of(baseline):
    return linear_network(baseline.mean, baseline.loadings)


def scores_of(baseline, s):
    """Component scores (n, k) of scaled rows ``s``."""
    return (np.asarray(s, dtype=float) - np.asarray(baseline.mean, dtype=float)).dot(
        np.asarray(baseline.loadings, dtype=float)
    )


def _t2(scores, variances):
    variances = np.asarray(variances, dtype=float)
    top = variances.max() if variances.size else 0.0
    kept = variances > _NO_SPREAD * top
    weights = np.where(kept, 1.0 / np.where(kept, variances, 1.0), 0.0)
    return np.einsum("ij,j,ij->i", scores, weights, scores)


def fit(fit_x, held_x, scaling, variance, components, method, level, seed=0):
    """The :class:`PcaBaseline` fitted on raw rows ``fit_x`` with its SPE and
    T² limits set on the held-out raw rows ``held_x``.

    ``components`` is the count of the ``"minmax"`` baseline; the
    ``"autoscale"`` one takes as many as ``variance`` asks for, the
    ``"autoscale-bias"`` one at most as many (:func:`components_by_bias`).
    """
    check_settings(scaling, variance)
    fit_x = np.asarray(fit_x, dtype=float)
    autoscaled = scaling != "minmax"
    if autoscaled:
        mindata, maxdata = autoscaling(fit_x)
    else:
        mindata, maxdata = fit_x.min(axis=0), fit_x.max(axis=0)
    fit_s = detection.scale(fit_x, mindata, maxdata)
    held_s = detection.scale(held_x, mindata, maxdata)
    if autoscaled:
        mean, loadings, explained = _pca(fit_s)
        k = components_for(explained, variance, fit_s.shape[1])
        if scaling == BIAS_SIZED:
            k = components_by_bias(fit_s, held_s, k, BIAS_STDS, level)
        loadings, explained = loadings[:, :k], explained[:k]
    else:
        k = int(components)
        mean, loadings, explained = fit_loadings(fit_s, k)
    draft = PcaBaseline(
        k, mean, loadings, explained, None, None, mindata.tolist(), maxdata.tolist(), scaling, None, None
    )
    variances = np.var(scores_of(draft, fit_s), axis=0, ddof=1)
    spe_limit = limits.control_limit(detection.spe_of(held_s, network_of(draft)), method, level, seed=seed)
    t2_limit = limits.control_limit(_t2(scores_of(draft, held_s), variances), method, level, seed=seed)
    return draft._replace(
        sigma=spe_limit.value,
        limit=limits.as_record(spe_limit),
        variances=variances,
        t2_limit=limits.as_record(t2_limit),
    )


def detect(baseline, fault_sample, fault_magnitude, reconstruct=None):
    """The eight results of the detection routine for the baseline (``reconstruct``: see ``network.detect``)."""
    return detection.detect(
        fault_sample,
        fault_magnitude,
        network_of(baseline),
        baseline.sigma,
        baseline.mindata,
        baseline.maxdata,
        reconstruct=reconstruct,
    )


def rates_of(results):
    """:class:`ScenarioRates` of the detection routine's eight results."""
    _, fdr, far, fdr_variable, far_variable, precision, _, _ = results
    return ScenarioRates(
        float(fdr),
        float(far),
        np.asarray(fdr_variable, dtype=float).tolist(),
        np.asarray(far_variable, dtype=float).tolist(),
        float(precision),
    )


def score(baseline, fault_sample, fault_magnitude):
    """:class:`ScenarioRates` of the baseline on one faulty batch."""
    return rates_of(detect(baseline, fault_sample, fault_magnitude))


def spe(baseline, x):
    """SPE of raw samples ``x`` under the baseline."""
    s = detection.scale(x, baseline.mindata, baseline.maxdata)
    return detection.spe_of(s, network_of(baseline))


def statistics(baseline, x):
    """``(spe, t2)`` of raw samples ``x`` (n, P) under the baseline, each (n,);
    ``t2`` is None for a record written before the baseline had T²."""
    s = detection.scale(x, baseline.mindata, baseline.maxdata)
    spe_values = detection.spe_of(s, network_of(baseline))
    if baseline.variances is None:
        return spe_values, None
    return spe_values, _t2(scores_of(baseline, s), baseline.variances)


def t2_limit_of(baseline):
    """The T² control limit as a number, or None for a record without one."""
    limit = baseline.t2_limit
    return None if not isinstance(limit, dict) else float(limit["value"])


def explained_share(baseline):
    """Share of the fitting rows' variance the retained components explain
    (None when the record does not say)."""
    if baseline.explained is None:
        return None
    return float(np.sum(np.asarray(baseline.explained, dtype=float)))


_SCALING_TEXT = {
    "autoscale": "autoscaled",
    "autoscale-bias": "autoscaled, sized by held-out biases",
    "minmax": "min-max scaled",
}


def describe(baseline):
    """One line on the baseline: its scaling, components, explained variance
    and both limits ("-" for what an older record lacks)."""
    share = explained_share(baseline)
    t2 = t2_limit_of(baseline)
    # "T2", not "T²": Python 3.6 under a C locale writes ASCII only
    return "PCA baseline: %s, %d component%s%s, SPE limit %.5f, T2 limit %s" % (
        _SCALING_TEXT.get(baseline.scaling, baseline.scaling),
        baseline.components,
        "" if baseline.components == 1 else "s",
        "" if share is None else " (%.1f %% of variance)" % (100.0 * share),
        baseline.sigma,
        "-" if t2 is None else "%.5f" % t2,
    )


def as_record(baseline):
    """The baseline's entry of a model record (plain JSON values)."""
    entry = collections.OrderedDict(
        [
            ("method", "pca"),
            ("scaling", baseline.scaling),
            ("components", int(baseline.components)),
            ("mean", np.asarray(baseline.mean).tolist()),
            ("loadings", np.asarray(baseline.loadings).tolist()),
            ("explained", np.asarray(baseline.explained).tolist()),
            ("sigma", float(baseline.sigma)),
            ("limit", baseline.limit),
            ("mindata", list(baseline.mindata)),
            ("maxdata", list(baseline.maxdata)),
        ]
    )
    if baseline.variances is not None:
        entry["variances"] = np.asarray(baseline.variances, dtype=float).tolist()
        entry["t2_limit"] = baseline.t2_limit
    return entry


def from_record(record):
    """The :class:`PcaBaseline` stored in a model record, or None when it has none
    (records written before the baseline existed)."""
    try:
        entry = record["para"]["Baseline_info"]
    except (KeyError, TypeError):
        return None
    if not isinstance(entry, dict) or entry.get("method") != "pca":
        return None
    variances = entry.get("variances")
    return PcaBaseline(
        int(entry["components"]),
        np.asarray(entry["mean"], dtype=float),
        np.asarray(entry["loadings"], dtype=float),
        entry.get("explained"),
        float(entry["sigma"]),
        entry.get("limit"),
        entry["mindata"],
        entry["maxdata"],
        entry.get("scaling", "minmax"),
        None if variances is None else np.asarray(variances, dtype=float),
        entry.get("t2_limit"),
    )
