"""AANN sensor-fault detection and sensor-by-sensor reconstruction (SBSR).

``AANN_SF_SBSRB(fault_sample, fault_magnitude, v1, v2, w1, w2, sigma,
mindata, maxdata)`` judges n samples of P variables against a trained
auto-associative neural network and returns the eight values
``(delt_ff, fdr, far, fdr_variable, far_variable, Reconstruction_precision,
spe, ReconRes)``.

Network
    Inputs are min-max scaled with the training extremes,
    ``s = (x - mindata) / (maxdata - mindata)`` (a variable whose training
    range is zero is divided by 1 instead).  Every hidden layer is tanh, the
    output layer is linear.  Two forms of weights are read:

    * one hidden layer (``v1`` a matrix)::

          hidden = tanh(s @ v1 + w1)        v1: (P, H), w1: (H,)
          output = hidden @ v2 + w2         v2: (H, P), w2: (P,)

      with H < P (the bottleneck).  This is exactly scikit-learn's
      ``MLPRegressor(hidden_layer_sizes=(H,), activation="tanh")`` fitted
      s -> s, with ``v1, v2 = coefs_`` and ``w1, w2 = intercepts_``.  A bias
      given as a (1, H) or (H, 1) matrix is accepted too.

    * L hidden layers (``v1`` a stack of matrices), for instance the
      mapping, bottleneck and demapping layers of a Kramer network::

          h = s
          h = tanh(h @ v1[l][:len(h), :] + w1[l])   for l = 0 .. L-1
          output = h @ v2 + w2

      ``v1``: (L, K, K), ``w1``: (L, K), ``v2``: (K, P), ``w2``: (P,), with K
      the widest layer (at least P).  Each layer's weights sit in the top
      left corner of its K x K block and the rest is zero; a padded unit
      therefore has zero input and bias, puts out tanh(0) = 0 and adds
      nothing further on, so the stack evaluates the unpadded network
      exactly, whatever the depth and widths.  The trainer also stores the
      unpadded widths under "layers" in the model record, for readers.

    The same code evaluates a linear network (identity hidden layers); the
    PCA baseline of the deployment is scored that way, through
    :func:`detect`.

Detection
    ``spe[i] = sum_j (s[i, j] - output[i, j])**2`` in the scaled space.  A
    sample raises an alarm when ``spe > sigma``; ``sigma`` is the control
    limit the trainer set on held-out training rows.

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
reconstruction rounds only, and only alarmed rows are reconstructed.  The
variables are independent of one another, so a large reconstruction shares
them out over threads (:func:`column_threads`); the rows of one variable
stay together until the last has converged, as the results depend on it.
:func:`detect_only` is the routine without isolation, for callers that read
only the detection (the sweep's faulted runs).

BLAS threads
    :func:`detect`, :func:`forward`, :func:`spe_of` and :func:`sbsr` run with
    one BLAS thread (:func:`one_blas_thread`) when called from the main
    thread, for the length of the call only: their products are a few
    hundred rows by a few dozen columns, too small to share out, and when
    several processes score at once (a batch, a test run) each default pool
    fights the others for the same cores.

Importing this module has no side effect.
"""

import collections
import concurrent.futures
import contextlib
import functools
import os
import sys
import threading
from typing import Any, Callable, Dict

import numpy as np

__all__ = [
    "AANN_SF_SBSRB",
    "Network",
    "network",
    "detect",
    "aann_forward",
    "forward",
    "scale",
    "unscale",
    "spe_of",
    "sbsr",
]

MAX_ROUNDS = 500
TOLERANCE = 1e-8

ACTIVATIONS: Dict[str, Callable[[Any], Any]] = {"tanh": np.tanh, "identity": lambda a: a}
_cap: Dict[str, Any] = {"depth": 0, "limiter": None, "controller": None, "modules": 0, "threads": None}


def _controller():
    # Reading the loaded libraries costs a millisecond or two, as much as a
    # whole forward pass, so the controller is kept; but a module imported
    # since may have brought a BLAS of its own (scipy's, on some platforms
    # apart from numpy's), which the cap must reach too: then it is read again.
    if _cap["controller"] is None or (_cap["controller"] and _cap["modules"] != len(sys.modules)):
        try:
            from threadpoolctl import ThreadpoolController
        except ImportError:  # scoring needs numpy only; without the control it runs uncapped
            _cap["controller"] = False
        else:
            _cap["controller"] = ThreadpoolController()
            _cap["modules"] = len(sys.modules)  # counted after: its own imports are seen
    return _cap["controller"]


@contextlib.contextmanager
def one_blas_thread():
    """Run the block with one BLAS thread, then put the previous count back.

    Only in the main thread.  The count is the process's: a cap set from
    another thread would reach into the work of every thread beside it (a
    Dask worker's, a server's), overlapping blocks of several threads could
    lift it under one another or leave it behind, and some OpenBLAS builds
    ignore the setting from any thread but the main one anyway.  Nested
    blocks set it once.
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    if _cap["depth"] == 0:
        controller = _controller()
        _cap["limiter"] = controller.limit(limits=1, user_api="blas") if controller else None
    _cap["depth"] += 1
    try:
        yield
    finally:
        _cap["depth"] -= 1
        if _cap["depth"] == 0 and _cap["limiter"] is not None:
            _cap["limiter"].restore_original_limits()
            _cap["limiter"] = None


def _capped(function):
    @functools.wraps(function)
    def call(*args, **kwargs):
        with one_blas_thread():
            return function(*args, **kwargs)

    return call


# layers: ((weights, bias), ...) of the hidden layers, then the output layer;
# hidden: the name of the hidden layers' activation (the output is linear)
Network = collections.namedtuple("Network", "layers hidden")


def _as_bias(value, size, name):
    bias = np.asarray(value, dtype=float).reshape(-1)
    if bias.shape[0] != size:
        raise ValueError("%s has %d values, the network needs %d" % (name, bias.shape[0], size))
    return bias


def network(v1, v2, w1, w2, hidden="tanh"):
    """The :class:`Network` that the stored weights describe (either form)."""
    if isinstance(v1, Network):
        return v1
    v1 = np.asarray(v1, dtype=float)
    v2 = np.asarray(v2, dtype=float)
    if v2.ndim != 2 or v1.ndim not in (2, 3):
        raise ValueError(
            "v1 must be a matrix or a stack of matrices and v2 a matrix, got shapes %s and %s" % (v1.shape, v2.shape)
        )
    if v1.ndim == 2:
        p, h = v1.shape
        if v2.shape != (h, p):
            raise ValueError("v2 must have shape %s to match v1 %s, got %s" % ((h, p), v1.shape, v2.shape))
        layers = ((v1, _as_bias(w1, h, "w1")), (v2, _as_bias(w2, p, "w2")))
        return Network(layers, hidden)
    depth, k, k2 = v1.shape
    p = v2.shape[1]
    if k != k2 or v2.shape[0] != k or not 1 <= p <= k or depth < 1:
        raise ValueError(
            "a stack of layers needs v1 (L, K, K) and v2 (K, P) with P <= K, got %s and %s" % (v1.shape, v2.shape)
        )
    biases = np.asarray(w1, dtype=float)
    if biases.shape != (depth, k):
        raise ValueError("w1 must have shape %s to match v1 %s, got %s" % ((depth, k), v1.shape, biases.shape))
    stack = [(v1[0][:p, :], biases[0])]
    stack.extend((v1[i], biases[i]) for i in range(1, depth))
    stack.append((v2, _as_bias(w2, p, "w2")))
    return Network(tuple(stack), hidden)


def _inputs(net):
    return net.layers[0][0].shape[0]


def _scaling(mindata, maxdata, p):
    low = np.asarray(mindata, dtype=float).reshape(-1)
    high = np.asarray(maxdata, dtype=float).reshape(-1)
    if low.shape[0] != p or high.shape[0] != p:
        raise ValueError("mindata and maxdata need %d values each, got %d and %d" % (p, low.shape[0], high.shape[0]))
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


def _rest(h, net, first=1, column=None):
    """Carry the first hidden layer's output ``h`` through the layers after it;
    with ``column`` only that output is computed."""
    act = ACTIVATIONS[net.hidden]
    for weights, bias in net.layers[first:-1]:
        h = act(h.dot(weights) + bias)
    weights, bias = net.layers[-1]
    if column is None:
        return h.dot(weights) + bias
    return h.dot(weights[:, column]) + bias[column]


@_capped
def forward(s, net):
    """Network estimate of the scaled samples ``s`` (n, P)."""
    weights, bias = net.layers[0]
    return _rest(ACTIVATIONS[net.hidden](np.asarray(s, dtype=float).dot(weights) + bias), net)


def aann_forward(s, v1, v2, w1, w2):
    """Network estimate of the scaled samples ``s`` (n, P), from stored weights."""
    return forward(s, network(v1, v2, w1, w2))


def _spe(s, net):
    r = np.asarray(s, dtype=float) - forward(s, net)
    return np.einsum("ij,ij->i", r, r)


@_capped
def spe_of(s, v1, v2=None, w1=None, w2=None):
    """Squared prediction error of each scaled sample (weights or a ``Network``)."""
    return _spe(s, network(v1, v2, w1, w2))


def _reconstruct_column(s, pre_base, net, j, max_rounds, tol):
    """Variable j of every row replaced by its iterated estimate: ``(z, spe)``.

    All rows iterate together until the last of them has converged; a row
    that converged early goes on being refined, and that refinement is in
    the results, so the rows are kept together rather than retired one by
    one (which would move their values by up to the tolerance).
    """
    act = ACTIVATIONS[net.hidden]
    first = net.layers[0][0]
    z = s[:, j].copy()
    # only variable j changes, so the first pre-activation moves along its row j
    for _ in range(max_rounds):
        pre = pre_base + (z - s[:, j])[:, None] * first[j]
        estimate = _rest(act(pre), net, column=j)
        step = np.abs(estimate - z)
        z = estimate
        if step.max() <= tol:
            break
    recon = s.copy()
    recon[:, j] = z
    return z, _spe(recon, net)


# below this many cells (rows x variables) the threads cost more than the
# products they share out
_THREADED_CELLS = 2048


CORES_VARIABLE = "QUILLFERN_CORES"


def available_cores() -> int:
    """The cores the package's own pools may use: this process's affinity
    (where the system tells it), at most ``QUILLFERN_CORES`` when that is set,
    so that several processes on one machine (a test run's workers, a
    scheduler's jobs) do not each start a worker for every core."""
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        cores = os.cpu_count() or 1
    bound = os.environ.get(CORES_VARIABLE, "").strip()
    if bound.isdigit() and int(bound) > 0:
        cores = min(cores, int(bound))
    return max(1, cores)


@contextlib.contextmanager
def column_threads(count: int):
    """Reconstruct with at most ``count`` threads inside the block (1: none).

    For a process that already shares the work out over the cores itself,
    one worker a core.  Outside any block, :func:`sbsr` uses the cores the
    process may run on.
    """
    before = _cap["threads"]
    _cap["threads"] = max(1, int(count))
    try:
        yield
    finally:
        _cap["threads"] = before


def _threads_for(m, p):
    if m * p < _THREADED_CELLS or p < 2:
        return 1
    # the variables may share the cores only under the process-wide cap of
    # one BLAS thread, which the main thread alone sets (one_blas_thread)
    if threading.current_thread() is not threading.main_thread() or _cap["limiter"] is None:
        return 1
    wanted = _cap["threads"] if _cap["threads"] is not None else available_cores()
    return max(1, min(wanted, p))


@_capped
def sbsr(s, v1, v2=None, w1=None, w2=None, max_rounds=MAX_ROUNDS, tol=TOLERANCE):
    """Sensor-by-sensor reconstruction of the scaled samples ``s`` (m, P).

    The network is given by its stored weights or as a ``Network`` in ``v1``.
    Returns ``(best_var, best_spe, best_value)``: for each sample the
    variable whose iterative reconstruction gives the lowest SPE, that SPE,
    and the reconstructed (scaled) value of that variable.

    The variables are reconstructed independently, on several threads when
    the work is large enough (see :func:`column_threads`); each one's
    arithmetic is the same on any thread, and the best variable is chosen
    in variable order, so the results do not depend on the thread count.
    """
    net = network(v1, v2, w1, w2)

    def column(s, pre_base, j, _):
        return _reconstruct_column(s, pre_base, net, j, max_rounds, tol)

    return _best_variables(s, net, column)


def _best_variables(s, net, column, shared=None):
    """``(best_var, best_spe, best_value)`` of the scaled samples ``s`` from
    ``column(s, pre_base, j, shared(pre_base))``, each variable's ``(z,
    spe)``: the variables on threads where the work is large enough, the
    best chosen in variable order (the first of equal SPEs; a NaN never
    better)."""
    s = np.asarray(s, dtype=float)
    m, p = s.shape
    best_var = np.zeros(m, dtype=int)
    best_spe = np.full(m, np.inf)
    best_value = np.zeros(m)
    if m == 0:
        return best_var, best_spe, best_value
    first, first_bias = net.layers[0]
    pre_base = s.dot(first) + first_bias  # (m, H) pre-activation of the measured sample
    common = shared(pre_base) if shared is not None else None
    threads = _threads_for(m, p)
    if threads > 1:
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            columns = list(pool.map(lambda j: column(s, pre_base, j, common), range(p)))
    else:
        columns = [column(s, pre_base, j, common) for j in range(p)]
    for j, (z, spe_j) in enumerate(columns):
        better = spe_j < best_spe
        best_var[better] = j
        best_spe[better] = spe_j[better]
        best_value[better] = z[better]
    return best_var, best_spe, best_value


def _affine_rounds(measured, first_estimate, gain, max_rounds, tol):
    """Where the iterations stop for a linear network, without iterating.

    A linear network's estimate of a variable moves by ``gain`` times the
    variable's own change, so from ``z0`` (measured) the rounds run
    ``z_k - z0 = a (1 + gain + ... + gain^(k-1))`` with ``a`` the first
    round's step, whose k-th step is ``a gain^(k-1)``: the iteration stops at
    the first k where that is within ``tol``, at most ``max_rounds``.
    """
    a = np.asarray(first_estimate, dtype=float) - measured
    size = np.abs(a)
    g = abs(float(gain))
    rounds = np.full(a.shape, float(max_rounds))
    rounds[size <= tol] = 1.0
    going = size > tol
    if g == 0.0:
        rounds[going] = min(2.0, max_rounds)
    elif g < 1.0:
        needed = 1.0 + np.ceil(np.log(tol / size[going]) / np.log(g))
        rounds[going] = np.clip(needed, 1.0, max_rounds)
    if gain == 1.0:
        return measured + a * rounds
    with np.errstate(over="ignore", invalid="ignore"):
        return measured + a * (1.0 - float(gain) ** rounds) / (1.0 - float(gain))


def _reconstruct_column_each(s, pre_base, net, j, first_estimate, max_rounds, tol):
    """Variable j of every row replaced by its iterated estimate, each row
    stopping at its own convergence: ``(z, spe)``.

    ``first_estimate`` is the network's estimate of variable j from the
    measured rows (the first round, the same for every variable).  Rows that
    have converged are dropped from the batch once they are a fifth of it.
    """
    act = ACTIVATIONS[net.hidden]
    weight = net.layers[0][0][j]
    measured = s[:, j]
    if net.hidden == "identity" and len(net.layers) == 2:
        z = _affine_rounds(measured, first_estimate, weight.dot(net.layers[1][0][:, j]), max_rounds, tol)
        active = np.zeros(0, dtype=int)
    else:
        z = np.array(first_estimate, dtype=float)
        active = np.flatnonzero(np.abs(z - measured) > tol)
    base, at, za = pre_base[active], measured[active], z[active]
    live = np.ones(active.size, dtype=bool)
    for _ in range(max_rounds - 1):
        if active.size == 0:
            break
        estimate = _rest(act(base + (za - at)[:, None] * weight), net, column=j)
        moving = live & (np.abs(estimate - za) > tol)
        za = np.where(live, estimate, za)
        live = moving
        if not live.any():
            break
        if np.count_nonzero(live) < 0.8 * live.size:
            z[active] = za
            active, base, at, za = active[live], base[live], at[live], za[live]
            live = np.ones(active.size, dtype=bool)
    z[active] = za
    out = _rest(act(pre_base + (z - measured)[:, None] * weight), net)
    residual = s - out
    residual[:, j] = z - out[:, j]
    return z, np.einsum("ij,ij->i", residual, residual)


def trimmed(net):
    """``net`` without the hidden units that are zero whatever the input.

    A stored stack pads every layer to the widest (a bottleneck of 17 in a
    stack of 104 keeps 87 units whose weights in and bias are zero); such a
    unit puts out act(0) = 0, so dropping it leaves each output the same sum
    less its zero terms (the products may round in another order).
    """
    act = ACTIVATIONS[net.hidden]
    if act(np.zeros(1))[0] != 0.0:
        return net
    layers = [(np.asarray(w), np.asarray(b)) for w, b in net.layers]
    for i in range(len(layers) - 1):
        weights, bias = layers[i]
        keep = np.flatnonzero(np.any(weights != 0, axis=0) | (bias != 0))
        if keep.size == weights.shape[1]:
            continue
        layers[i] = (np.ascontiguousarray(weights[:, keep]), bias[keep])
        after, after_bias = layers[i + 1]
        layers[i + 1] = (np.ascontiguousarray(after[keep, :]), after_bias)
    return Network(tuple(layers), net.hidden)


@_capped
def sbsr_each(s, v1, v2=None, w1=None, w2=None, max_rounds=MAX_ROUNDS, tol=TOLERANCE):
    """:func:`sbsr`'s ``(best_var, best_spe, best_value)`` with each row's
    iteration stopped at its own convergence.

    :func:`sbsr` keeps refining a converged row until every row of the batch
    has converged; here a row stops at its own, so a value differs from
    :func:`sbsr`'s by about the tolerance and the SPE in its last digits.
    For callers that read which variable explains a row (the replay's
    blame), not the last digits of its reconstruction; the module's routine
    keeps :func:`sbsr`.
    """
    net = trimmed(network(v1, v2, w1, w2))

    def first_round(pre_base):
        # every variable starts from its measured value: one forward pass for all
        return _rest(ACTIVATIONS[net.hidden](pre_base), net)

    def column(s, pre_base, j, estimates):
        return _reconstruct_column_each(s, pre_base, net, j, estimates[:, j], max_rounds, tol)

    return _best_variables(s, net, column, first_round)


def _share(flags, rows):
    count = int(np.count_nonzero(rows))
    if count == 0:
        return 0.0
    return float(np.count_nonzero(flags & rows)) / count


def _isolate(s, alarm, sigma, net, reconstruct):
    """Isolated variable per row (-1 for none) and the explained rows' reconstructions.

    Returns ``(isolated, rows, columns, values)``: the reconstructed scaled
    value of ``columns[k]`` in row ``rows[k]`` is ``values[k]``.
    """
    isolated = np.full(s.shape[0], -1, dtype=int)
    rows = np.flatnonzero(alarm)
    if rows.size == 0:
        return isolated, rows, rows, np.zeros(0)
    var, spe_after, value = reconstruct(s[rows], net)
    explained = spe_after < sigma
    isolated[rows[explained]] = var[explained]
    return isolated, rows[explained], var[explained], value[explained]


def _batch(fault_sample, fault_magnitude):
    x = np.asarray(fault_sample, dtype=float)
    magnitude = np.asarray(fault_magnitude, dtype=float)
    if x.ndim != 2:
        raise ValueError("fault_sample must be a matrix of samples x variables, got shape %s" % (x.shape,))
    if magnitude.shape != x.shape:
        raise ValueError("fault_magnitude has shape %s, fault_sample %s" % (magnitude.shape, x.shape))
    return x, magnitude


@_capped
def detect(fault_sample, fault_magnitude, net, sigma, mindata, maxdata, isolate=True, reconstruct=None):
    """The eight results of :func:`AANN_SF_SBSRB` for any :class:`Network`.

    With ``isolate`` false nothing is reconstructed (see :func:`detect_only`);
    ``reconstruct`` is the reconstruction the isolation runs, :func:`sbsr`
    unless given (:func:`sbsr_each` for a caller that reads only the blame).
    """
    reconstruct = reconstruct or sbsr
    x, magnitude = _batch(fault_sample, fault_magnitude)
    n, p = x.shape
    if _inputs(net) != p:
        raise ValueError("the network has %d inputs, the samples %d variables" % (_inputs(net), p))
    limit = float(sigma)
    low, span = _scaling(mindata, maxdata, p)

    s = (x - low) / span
    estimate = forward(s, net)
    residual = s - estimate
    spe = np.einsum("ij,ij->i", residual, residual)
    delt_ff = residual * span

    faulted_cell = magnitude != 0
    faulted_row = faulted_cell.any(axis=1)
    alarm = spe > limit
    if faulted_cell.any():
        clean_s = (x - magnitude - low) / span
        clean_alarm = _spe(clean_s, net) > limit
    else:
        clean_s, clean_alarm = s, alarm
    fdr = _share(alarm, faulted_row)
    far = _share(clean_alarm, np.ones(n, dtype=bool))
    if not isolate:
        unknown = np.full(p, np.nan)
        return delt_ff, fdr, far, unknown, unknown.copy(), float("nan"), spe, None

    isolated, rows, columns, values = _isolate(s, alarm, limit, net, reconstruct)
    if faulted_cell.any():
        clean_isolated = _isolate(clean_s, clean_alarm, limit, net, reconstruct)[0]
    else:
        # recorded data judged as it stands: the fault-free samples are the
        # samples, and their reconstruction (the costly part) is the same
        clean_isolated = isolated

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


# nine parameters: quillfern_evaluate calls it with nine positional arguments, its interface
def AANN_SF_SBSRB(fault_sample, fault_magnitude, v1, v2, w1, w2, sigma, mindata, maxdata):
    """Detect, isolate and reconstruct sensor faults; see the module docstring.

    Returns ``(delt_ff, fdr, far, fdr_variable, far_variable,
    Reconstruction_precision, spe, ReconRes)``.
    """
    x, magnitude = _batch(fault_sample, fault_magnitude)
    return detect(x, magnitude, network(v1, v2, w1, w2), sigma, mindata, maxdata)


def detect_only(fault_sample, fault_magnitude, v1, v2, w1, w2, sigma, mindata, maxdata):
    """:func:`AANN_SF_SBSRB` without isolation, for callers that read only detection.

    ``delt_ff``, ``fdr``, ``far`` and ``spe`` are those of
    :func:`AANN_SF_SBSRB`; nothing is reconstructed, so ``fdr_variable`` and
    ``far_variable`` are NaN, ``Reconstruction_precision`` is NaN and
    ``ReconRes`` is None.
    """
    x, magnitude = _batch(fault_sample, fault_magnitude)
    return detect(x, magnitude, network(v1, v2, w1, w2), sigma, mindata, maxdata, isolate=False)
