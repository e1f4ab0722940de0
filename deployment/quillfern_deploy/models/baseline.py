"""The PCA baseline beside the AANN: fitted on the same rows, scored with the
same statistic.

A PCA model with k components is a linear auto-associative network:
``hidden = (s - mean) @ P`` and ``output = hidden @ P.T + mean`` (P the
loadings, one column per component).  Written that way it runs through the
very detection routine the AANN runs through (``network.detect`` with
identity hidden layers), so its SPE, alarms, isolation and reconstruction
are computed by the same code on the same min-max scaled samples, and its
control limit is set on the same held-out rows by the same method.  Whatever
the AANN scores, the baseline scores the same way: when the network does no
better than the linear model, the two rows say so.
"""

import collections

import numpy as np

from quillfern_deploy.models import network as detection

PcaBaseline = collections.namedtuple("PcaBaseline", "components mean loadings explained sigma limit mindata maxdata")

# The rates of one scenario, as the detection routine gives them (unrounded).
ScenarioRates = collections.namedtuple("ScenarioRates", "fdr far fdr_variable far_variable precision")


def fit_loadings(s, components):
    """``(mean, loadings (P, k), explained variance ratio (k,))`` of scaled rows ``s``."""
    from sklearn.decomposition import PCA

    pca = PCA(n_components=int(components), svd_solver="full").fit(np.asarray(s, dtype=float))
    return pca.mean_, pca.components_.T, pca.explained_variance_ratio_


def linear_network(mean, loadings):
    """The PCA model as a :class:`network.Network` with identity hidden layer."""
    mean = np.asarray(mean, dtype=float)
    loadings = np.asarray(loadings, dtype=float)
    layers = ((loadings, -mean.dot(loadings)), (loadings.T.copy(), mean))
    return detection.Network(layers, "identity")


def network_of(baseline):
    return linear_network(baseline.mean, baseline.loadings)


def detect(baseline, fault_sample, fault_magnitude):
    """The eight results of the detection routine for the baseline."""
    return detection.detect(
        fault_sample, fault_magnitude, network_of(baseline), baseline.sigma, baseline.mindata, baseline.maxdata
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


def as_record(baseline):
    """The baseline's entry of a model record (plain JSON values)."""
    return collections.OrderedDict(
        [
            ("method", "pca"),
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


def from_record(record):
    """The :class:`PcaBaseline` stored in a model record, or None when it has none
    (records written before the baseline existed)."""
    try:
        entry = record["para"]["Baseline_info"]
    except (KeyError, TypeError):
        return None
    if not isinstance(entry, dict) or entry.get("method") != "pca":
        return None
    return PcaBaseline(
        int(entry["components"]),
        np.asarray(entry["mean"], dtype=float),
        np.asarray(entry["loadings"], dtype=float),
        entry.get("explained"),
        float(entry["sigma"]),
        entry.get("limit"),
        entry["mindata"],
        entry["maxdata"],
    )
