"""AANN sensor-fault detection and sensor-by-sensor reconstruction (SBSR).

``AANN_SF_SBSRB(fault_sample, fault_magnitude, v1, v2, w1, w2, sigma,
mindata, maxdata)`` judges n samples of P variables against a trained
auto-associative neural network and returns the eight values
``(delt_ff, fdr, far, fdr_variable, far_variable, Reconstruction_precision,
spe, ReconRes)``.

Network
    Inputs are min-max scaled with the training extremes,
    ``s = (x - mindata) / (maxdata - mindata)`` (a variable whose training
    range is zero is divided by 1 instead).  The network has one tanh layer::

        hidden = tanh(s @ v1 + w1)        v1: (P, H), w1: (H,)
        output = hidden @ v2 + w2         v2: (H, P), w2: (P,)

    with H < P (the bottleneck).  This is exactly scikit-learn's
    ``MLPRegressor(hidden_layer_sizes=(H,), activation="tanh")`` fitted
    s -> s, with ``v1, v2 = coefs_`` and ``w1, w2 = intercepts_``; the
    trainer stores them that way.  A bias given as a (1, H) or (H, 1) matrix
    is accepted too.

Detection
    ``spe[i] = sum_j (s[i, j] - output[i, j])**2`` in the scaled space.  A
    sample raises an alarm when ``spe > sigma``; ``sigma`` is the control
    limit, the 99th percentile of the training SPE.

Isolation (sensor-by-sensor reconstruction)
    For an alarmed sample and each variable j, variable j is replaced by the
    network's own estimate of it, over and over, until the change is below
    1e-8 (scaled units) or 500 rounds have passed; the other variables keep
    their measured values.  The sample is isolated to the variable whose
    reconstruction lowers the SPE most.  It counts as *explained* when that
    reconstructed SPE is below ``sigma``; an unexplained alarm is still
    isolated to the best variable but is not reconstructed (its ``ReconRes``
    row is the measured sample).

Results
    ``delt_ff``       (n, P) residuals ``fault_sample - network estimate``,
                      in engineering units.
    ``fdr``           share of the faulted rows (rows where any
                      ``fault_magnitude`` is non-zero) that raise an alarm.
    ``far``           share of alarms on the same rows without the injected
                      fault (``fault_sample - fault_magnitude``).
    ``fdr_variable``  (P,) for each variable j, the share of the rows with a
                      fault on j that are alarmed, explained and isolated to j.
    ``far_variable``  (P,) for each variable j, the share of the fault-free
                      rows that are alarmed, explained and isolated to j (a
                      false alarm blamed on j); ``far_variable`` thus sums to
                      at most ``far``.
    ``Reconstruction_precision``
                      ``1 - mean(min(1, |ReconRes - true| / |fault magnitude|))``
                      over the faulted cells, ``true`` being the fault-free
                      value: 1 when every fault is removed exactly, 0 when
                      none is (an undetected or wrongly isolated fault counts
                      as not removed).  Always within [0, 1].
    ``spe``           (n,) SPE of each faulty sample.
    ``ReconRes``      (n, P) the faulty samples with the isolated variable of
                      each explained alarm replaced by its reconstruction.

    Without any fault (no non-zero magnitude) ``fdr``, every
    ``fdr_variable`` and ``Reconstruction_precision`` are 0.0; with no rows
    at all every rate is 0.0.  Rates are plain floats, the per-variable rates
    float arrays; nothing is rounded here.

Everything is vectorised over the samples; the loops run over variables and
reconstruction rounds only, and only alarmed rows are reconstructed.

Importing this module has no side effect.
"""

import numpy as np

__all__ = ["AANN_SF_SBSRB", "aann_forward", "scale", "unscale", "spe_of", "sbsr"]

MAX_ROUNDS = 500
TOLERANCE = 1e-8


def _as_bias(value, size, name):
    bias = np.asarray(value, dtype=float).reshape(-1)
    if bias.shape[0] != size:
        raise ValueError("%s has %d values, the network needs %d" % (name, bias.shape[0], size))
    return bias


def _network(v1, v2, w1, w2):
    v1 = np.asarray(v1, dtype=float)
    v2 = np.asarray(v2, dtype=float)
    if v1.ndim != 2 or v2.ndim != 2:
        raise ValueError("v1 and v2 must be matrices, got shapes %s and %s" % (v1.shape, v2.shape))
    p, h = v1.shape
    if v2.shape != (h, p):
        raise ValueError("v2 must have shape %s to match v1 %s, got %s" % ((h, p), v1.shape, v2.shape))
    return v1, v2, _as_bias(w1, h, "w1"), _as_bias(w2, p, "w2")


def _scaling(mindata, maxdata, p):
    low = np.asarray(mindata, dtype=float).reshape(-1)
    high = np.asarray(maxdata, dtype=float).reshape(-1)
    if low.shape[0] != p or high.shape[0] != p:
        raise ValueError("mindata and maxdata need %d values each, got %d and %d"
                         % (p, low.shape[0], high.shape[0]))
    span = high - low
    span = np.where(span > 0, span, 1.0)
    return low, span


def scale(x, mindata, maxdata):
    """Min-max scale ``x`` (n, P) with the training extremes."""
    x = np.asarray(x, dtype=float)
    low, span = _scaling(mindata, maxdata, x.shape[-1])
    return (x - low) / span


def unscale(s, mindata, maxdata):
    """Inverse of :func:`scale`."""
    s = np.asarray(s, dtype=float)
    low, span = _scaling(mindata, maxdata, s.shape[-1])
    return s * span + low


def aann_forward(s, v1, v2, w1, w2):
    """Network estimate of the scaled samples ``s`` (n, P)."""
    v1, v2, w1, w2 = _network(v1, v2, w1, w2)
    return np.tanh(np.asarray(s, dtype=float).dot(v1) + w1).dot(v2) + w2


def spe_of(s, v1, v2, w1, w2):
    """Squared prediction error of each scaled sample."""
    r = np.asarray(s, dtype=float) - aann_forward(s, v1, v2, w1, w2)
    return np.einsum("ij,ij->i", r, r)


def sbsr(s, v1, v2, w1, w2, max_rounds=MAX_ROUNDS, tol=TOLERANCE):
    """Sensor-by-sensor reconstruction of the scaled samples ``s`` (m, P).

    Returns ``(best_var, best_spe, best_value)``: for each sample the
    variable whose iterative reconstruction gives the lowest SPE, that SPE,
    and the reconstructed (scaled) value of that variable.
    """
    v1, v2, w1, w2 = _network(v1, v2, w1, w2)
    s = np.asarray(s, dtype=float)
    m, p = s.shape
    best_var = np.zeros(m, dtype=int)
    best_spe = np.full(m, np.inf)
    best_value = np.zeros(m)
    if m == 0:
        return best_var, best_spe, best_value
    pre_base = s.dot(v1) + w1                       # (m, H) pre-activation of the measured sample
    for j in range(p):
        z = s[:, j].copy()
        # only variable j changes, so the pre-activation moves along v1[j]
        for _ in range(max_rounds):
            pre = pre_base + (z - s[:, j])[:, None] * v1[j]
            estimate = np.tanh(pre).dot(v2[:, j]) + w2[j]
            step = np.abs(estimate - z)
            z = estimate
            if step.max() <= tol:
                break
        recon = s.copy()
        recon[:, j] = z
        spe_j = spe_of(recon, v1, v2, w1, w2)
        better = spe_j < best_spe
        best_var[better] = j
        best_spe[better] = spe_j[better]
        best_value[better] = z[better]
    return best_var, best_spe, best_value


def _share(flags, rows):
    count = int(np.count_nonzero(rows))
    if count == 0:
        return 0.0
    return float(np.count_nonzero(flags & rows)) / count


def _isolate(s, alarm, sigma, net):
    """Isolated variable per row (-1 for none) and the explained rows' reconstructions.

    Returns ``(isolated, rows, columns, values)``: the reconstructed scaled
    value of ``columns[k]`` in row ``rows[k]`` is ``values[k]``.
    """
    isolated = np.full(s.shape[0], -1, dtype=int)
    rows = np.flatnonzero(alarm)
    if rows.size == 0:
        return isolated, rows, rows, np.zeros(0)
    var, spe_after, value = sbsr(s[rows], *net)
    explained = spe_after < sigma
    isolated[rows[explained]] = var[explained]
    return isolated, rows[explained], var[explained], value[explained]


def AANN_SF_SBSRB(fault_sample, fault_magnitude, v1, v2, w1, w2, sigma, mindata, maxdata):
    """Detect, isolate and reconstruct sensor faults; see the module docstring.

    Returns ``(delt_ff, fdr, far, fdr_variable, far_variable,
    Reconstruction_precision, spe, ReconRes)``.
    """
    x = np.asarray(fault_sample, dtype=float)
    magnitude = np.asarray(fault_magnitude, dtype=float)
    if x.ndim != 2:
        raise ValueError("fault_sample must be a matrix of samples x variables, got shape %s" % (x.shape,))
    if magnitude.shape != x.shape:
        raise ValueError("fault_magnitude has shape %s, fault_sample %s" % (magnitude.shape, x.shape))
    net = _network(v1, v2, w1, w2)
    n, p = x.shape
    if net[0].shape[0] != p:
        raise ValueError("the network has %d inputs, the samples %d variables" % (net[0].shape[0], p))
    limit = float(sigma)
    low, span = _scaling(mindata, maxdata, p)

    s = (x - low) / span
    estimate = aann_forward(s, *net)
    residual = s - estimate
    spe = np.einsum("ij,ij->i", residual, residual)
    delt_ff = residual * span

    clean_s = (x - magnitude - low) / span
    clean_spe = spe_of(clean_s, *net)

    faulted_cell = magnitude != 0
    faulted_row = faulted_cell.any(axis=1)
    alarm = spe > limit
    clean_alarm = clean_spe > limit

    fdr = _share(alarm, faulted_row)
    far = _share(clean_alarm, np.ones(n, dtype=bool))

    isolated, rows, columns, values = _isolate(s, alarm, limit, net)
    clean_isolated = _isolate(clean_s, clean_alarm, limit, net)[0]

    fdr_variable = np.zeros(p)
    far_variable = np.zeros(p)
    for j in range(p):
        fdr_variable[j] = _share(isolated == j, faulted_cell[:, j])
        far_variable[j] = _share(clean_isolated == j, np.ones(n, dtype=bool))

    recon_res = x.copy()
    recon_res[rows, columns] = values * span[columns] + low[columns]
    if faulted_cell.any():
        truth = x - magnitude
        error = np.abs(recon_res[faulted_cell] - truth[faulted_cell]) / np.abs(magnitude[faulted_cell])
        precision = float(1.0 - np.mean(np.minimum(error, 1.0)))
    else:
        precision = 0.0

    return delt_ff, fdr, far, fdr_variable, far_variable, precision, spe, recon_res
