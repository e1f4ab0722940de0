"""Hotelling's T² of the AANN on its bottleneck.

SPE watches what the network cannot reproduce; T² watches where a sample
sits inside what it can: ``z``, the output of the narrowest hidden layer
for the scaled sample, against the spread of ``z`` over the fitting rows,

    T² = (z - mean_z)' inv(cov_z) (z - mean_z)

``mean_z`` and ``cov_z`` come from the fitting rows, the limit from the
held-out rows with the method and level of the SPE limit (``limits``).  The
record keeps them under "Model_info" -> "t2" as ``{"mean": [...],
"precision": [[...]], "limit": {...}}``; the module does not read that key.
Records written before it have none and score no T².

Which layer is the bottleneck: the narrowest hidden layer of the widths
the record keeps under "layers" (the first of equal ones).  Without them a
one-layer network's hidden layer is its bottleneck, and in the padded
stack (see ``network``) a layer's width is read off its weights: the
trainer puts each layer's units first, so the last unit with any weight or
bias marks the width.
"""

import collections
from typing import Callable, cast

import numpy as np

from quillfern_deploy.models import limits
from quillfern_deploy.models import network as detection
from quillfern_deploy.models.record import ModelRecord

# Eigenvalues of cov_z below this share of the largest are dropped (see fit_entry).
RCOND = 1e-8


def _width(weights, bias):
    used = np.flatnonzero(np.any(weights != 0, axis=0) | (np.asarray(bias) != 0))
    return int(used[-1]) + 1 if used.size else 1


def hidden_widths(net):
    """The unpadded width of each hidden layer of ``net``, read off its weights."""
    return [_width(weights, bias) for weights, bias in net.layers[:-1]]


def scores(net, s, widths=None):
    """Bottleneck outputs ``z`` (n, H) of scaled rows ``s`` (n, P).

    ``net`` is a :class:`network.Network` (or the stored weights ``(v1, v2,
    w1, w2)``); ``widths`` the hidden widths, as under "layers" without
    the input and output, read off the weights when not given.
    """
    if not isinstance(net, detection.Network):
        net = detection.network(*net)
    hidden = list(widths) if widths is not None else hidden_widths(net)
    if len(hidden) != len(net.layers) - 1:
        raise ValueError(
            "%d hidden widths given for a network of %d hidden layers" % (len(hidden), len(net.layers) - 1)
        )
    narrowest = int(np.argmin(hidden))
    act = cast(Callable[[np.ndarray], np.ndarray], detection.ACTIVATIONS[net.hidden])
    h = np.asarray(s, dtype=float)
    for weights, bias in net.layers[: narrowest + 1]:
        h = act(h.dot(weights) + bias)
    return h[:, : hidden[narrowest]]


def t2_of(z, mean, precision):
    """T² of each row of ``z`` given the fitting rows' mean and inverse covariance."""
    d = np.asarray(z, dtype=float) - np.asarray(mean, dtype=float)
    return np.einsum("ij,jk,ik->i", d, np.asarray(precision, dtype=float), d)


def precision_of(z):
    """Pseudo-inverse of the covariance of the rows ``z``.

    A tanh unit that saturates on every fitting row puts out almost the same
    value each time, and two units can move together: the covariance is then
    singular or nearly so.  A ridge would keep such a direction and weigh
    it by one over the ridge, so held-out rows would alarm on rounding noise
    of a unit stuck at +-1; the pseudo-inverse drops directions whose
    variance is below ``RCOND`` of the largest and measures T² in the ones
    the fitting rows actually spread along.
    """
    z = np.asarray(z, dtype=float)
    cov = np.atleast_2d(np.cov(z, rowvar=False))
    values, vectors = np.linalg.eigh(cov)
    top = values.max() if values.size else 0.0
    kept = values > RCOND * top if top > 0 else np.zeros(values.shape, dtype=bool)
    v = vectors[:, kept]
    return (v / values[kept]).dot(v.T)


def fit_entry(net, fit_s, held_s, widths, method, level, seed=0):
    """The "t2" entry of Model_info: mean and precision of the bottleneck on
    the fitting rows ``fit_s``, the limit from the held-out rows ``held_s``
    (both scaled)."""
    z = scores(net, fit_s, widths)
    mean = z.mean(axis=0)
    precision = precision_of(z)
    limit = limits.control_limit(t2_of(scores(net, held_s, widths), mean, precision), method, level, seed=seed)
    return collections.OrderedDict(
        [("mean", mean.tolist()), ("precision", precision.tolist()), ("limit", limits.as_record(limit))]
    )


def _network(record):
    info = record.model_info
    return detection.network(info["v1"], info["v2"], info["w1"], info["w2"])


def _widths(record):
    layers = record.layers
    return list(layers[1:-1]) if isinstance(layers, list) and len(layers) >= 3 else None


def statistics(record, x):
    """``(spe, t2)`` of raw samples ``x`` (n, P) under the model record's AANN,
    each (n,); ``t2`` is None when the record has no "t2" entry."""
    record = ModelRecord.of(record)
    info = record.model_info
    net = _network(record)
    s = detection.scale(x, info["mindata"], info["maxdata"])
    spe = detection.spe_of(s, net)
    entry = record.t2
    if entry is None:
        return spe, None
    return spe, t2_of(scores(net, s, _widths(record)), entry["mean"], entry["precision"])


def t2_limit_of(record):
    """The AANN's T² control limit as a number, or None for a record without one."""
    entry = ModelRecord.of(record).t2
    try:
        return float(entry["limit"]["value"])
    except (KeyError, TypeError, ValueError):
        return None
