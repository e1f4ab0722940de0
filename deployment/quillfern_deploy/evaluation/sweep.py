"""Detectability sweep: how large a bias each sensor needs before the model sees it.

Bias sizes are multiples ("sigma") of each sensor's robust standard deviation
in the clean test data (``testdata.robust_std``): the spread an operator
sees on the trend, slow process movement included.  The sensor's noise
(``testdata.noise_sigma``, from second differences) is kept beside it as a
figure of its own; on a slow process it is a fraction of the spread, and
sizes in noise units would be faults far below what the process itself moves.

The seeds split the test rows into as many consecutive blocks, in time
order; seed ``s`` runs on block ``s`` only, drawing the request's
``number_sample`` rows from it (or all of the block's rows when it has
fewer).  With every seed drawing from all the rows, a request whose
``number_sample`` covers them draws the same rows in every seed, and the
false-alarm rate does not vary at all over the seeds; disjoint blocks make
the seeds separate stretches of the test period, so their spread is that of
the rate over time (batch means, which also keeps the dependence between
neighbouring rows inside a block).

For every swept sensor and bias size, and for every seed, one scenario runs
through the module's ``aann``, the bias added to the sensor in every drawn
row.  One more scenario per seed without any fault gives the fault-free SPE
of the same rows.  From these:

* the fault-detection rate (share of faulted rows whose SPE exceeds the
  control limit) per sensor, size and seed;
* the minimum detectable fault of each sensor: the smallest swept size
  whose detection rate, averaged over the seeds, reaches ``DETECTABLE``;
* the false-alarm rate per seed (all alarms, and those blamed on each
  sensor), with a 95 % confidence interval over the seeds (Student t);
* a ROC curve per sensor and size over the control limit (faulted against
  fault-free SPE of the same rows, pooled over the seeds) and its AUC.
"""

import collections
import math
import random
import time

import numpy as np

from quillfern_deploy import progress as progress_mod
from quillfern_deploy.errors import UserError
from quillfern_deploy.evaluation import isolation, testdata

DEFAULT_SIGMAS = (0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0)
DEFAULT_SEEDS = 5
DETECTABLE = 0.9
CONFIDENCE = 0.95
# a block shorter than this gives a false-alarm rate in steps of a tenth or more
MIN_BLOCK_ROWS = 10
SCALE = "robust standard deviation of the clean test data (1.4826 x median absolute deviation)"
NOISE = "noise from second differences of consecutive samples"


def check_sizes(sigmas):
    """The bias sizes as floats; ``UserError`` unless each is a positive finite number."""
    sizes = []
    for value in sigmas:
        try:
            size = float(value)
        except (TypeError, ValueError):
            raise UserError("--sigmas: %r is not a number" % (value,))
        if not (size > 0 and math.isfinite(size)):
            raise UserError(
                "--sigmas: %r is not a bias size; sizes are positive multiples of a sensor's robust standard deviation"
                % (value,)
            )
        sizes.append(size)
    if not sizes:
        raise UserError("--sigmas: give at least one bias size")
    return sorted(set(sizes))


def interval(values, confidence=CONFIDENCE):
    """``(mean, low, high)`` of a Student t interval of the mean, clipped to [0, 1].

    With a single value, or values that do not vary, the interval is the mean itself.
    """
    from scipy import stats

    v = np.asarray(values, dtype=float)
    mean = float(v.mean())
    if v.size < 2:
        return mean, mean, mean
    half = float(stats.t.ppf(0.5 + confidence / 2.0, v.size - 1) * v.std(ddof=1) / math.sqrt(v.size))
    return mean, max(0.0, mean - half), min(1.0, mean + half)


class SensorSweep(object):
    """Sweep figures of one sensor.  ``fdr[k][s]``: size ``k``, seed ``s``;
    ``scale`` the robust standard deviation sizes are multiples of, ``noise``
    the second-difference noise."""

    def __init__(self, sensor, scale, noise, sizes, fdr, auc, roc, far_blamed):
        self.sensor = sensor
        self.scale = scale
        self.noise = noise
        self.sizes = list(sizes)
        self.fdr = fdr
        self.auc = list(auc)
        self.roc = roc
        self.far_blamed = far_blamed

    @property
    def mean_fdr(self):
        return [float(np.mean(row)) for row in self.fdr]

    @property
    def minimum_detectable(self):
        """Smallest size (in sigmas) whose mean FDR reaches ``DETECTABLE``; None if none does."""
        for size, rate in zip(self.sizes, self.mean_fdr):
            if rate >= DETECTABLE:
                return size
        return None

    @property
    def minimum_detectable_units(self):
        size = self.minimum_detectable
        return None if size is None else size * self.scale

    def to_dict(self):
        far = interval(self.far_blamed)
        return collections.OrderedDict(
            [
                ("sensor", self.sensor),
                ("robust_std", self.scale),
                ("noise_second_differences", self.noise),
                ("sizes_sigma", self.sizes),
                ("sizes_units", [k * self.scale for k in self.sizes]),
                ("fdr_per_seed", [[float(r) for r in row] for row in self.fdr]),
                ("fdr_mean", self.mean_fdr),
                ("minimum_detectable_sigma", self.minimum_detectable),
                ("minimum_detectable_units", self.minimum_detectable_units),
                ("auc", self.auc),
                ("roc", [collections.OrderedDict([("fpr", f), ("tpr", t)]) for f, t in self.roc]),
                ("far_blamed_per_seed", list(self.far_blamed)),
                ("far_blamed", collections.OrderedDict(zip(("mean", "low", "high"), far))),
            ]
        )


class Sweep(object):
    """Result of ``run``: per sensor ``SensorSweep``, and the false alarms per seed."""

    scale = SCALE
    noise = NOISE

    def __init__(self, model_id, sizes, seeds, block, rows, limit, far, sensors, runs, seconds):
        self.model_id = model_id
        self.sizes = list(sizes)
        self.seeds = seeds
        self.rows = rows
        self.block = block
        self.limit = limit
        self.far = list(far)
        self.sensors = list(sensors)
        self.runs = runs
        self.seconds = seconds

    @property
    def far_interval(self):
        return interval(self.far)

    @property
    def seed_rows(self):
        """Which rows each seed runs on, in words."""
        return "seed s draws from the s-th of %d consecutive blocks of %d test rows, in time order" % (
            self.seeds,
            self.block,
        )

    def to_dict(self):
        return collections.OrderedDict(
            [
                ("model_id", self.model_id),
                ("detectable_fdr", DETECTABLE),
                ("confidence", CONFIDENCE),
                ("sigma", self.scale),
                ("noise", self.noise),
                ("sizes_sigma", self.sizes),
                ("seeds", self.seeds),
                ("seed_rows", self.seed_rows),
                ("block_rows", self.block),
                ("rows_per_run", self.rows),
                ("control_limit", self.limit),
                ("far_per_seed", self.far),
                ("far", collections.OrderedDict(zip(("mean", "low", "high"), self.far_interval))),
                ("runs", self.runs),
                ("seconds", self.seconds),
                ("sensors", [s.to_dict() for s in self.sensors]),
            ]
        )


def _seeded(seed):
    random.seed(seed)
    np.random.seed(seed)


# false-alarm rates at which a ROC curve is kept: dense near 0, where a
# monitoring limit lives, and evenly over the rest
ROC_GRID = np.unique(np.concatenate([[0.0], np.geomspace(1e-3, 1.0, 50), np.linspace(0.0, 1.0, 51)]))


def _roc(clean, faulted):
    """AUC of the full curve, and the curve at the rates of ``ROC_GRID``."""
    from sklearn.metrics import auc, roc_curve

    scores = np.concatenate([clean, faulted])
    labels = np.concatenate([np.zeros(clean.size), np.ones(faulted.size)])
    fpr, tpr, _ = roc_curve(labels, scores)
    # best detection rate reached at or below each grid rate (the curve is a staircase)
    kept = tpr[np.maximum(np.searchsorted(fpr, ROC_GRID, side="right") - 1, 0)]
    return float(auc(fpr, tpr)), (ROC_GRID.tolist(), np.round(kept, 5).tolist())


def blocks(rows, seeds, number_sample):
    """``(block, per_run)``: rows in each seed's block of ``rows`` test rows,
    and rows each run draws from it.  ``UserError`` when a block would be
    shorter than ``MIN_BLOCK_ROWS``."""
    block = rows // seeds
    if block < MIN_BLOCK_ROWS:
        raise UserError(
            "--seeds: %d seeds split the %d test rows into blocks of %d; each seed needs at least %d rows "
            "(fewer seeds, or a longer test period)" % (seeds, rows, block, MIN_BLOCK_ROWS)
        )
    return block, min(int(number_sample), block)


def run(module, test, sigmas=DEFAULT_SIGMAS, seeds=DEFAULT_SEEDS, sensors=None, progress=True, stream=None):
    """Sweep the sensors of ``test`` (a ``testdata.TestData``); return a ``Sweep``.

    ``sensors`` defaults to every point.  Raises ``UserError`` for a size
    that is not positive, fewer than one seed, more seeds than the test rows
    make blocks of ``MIN_BLOCK_ROWS``, a sensor the model does not have, or
    a sensor whose robust standard deviation is zero.
    """
    sizes = check_sizes(sigmas)
    if int(seeds) < 1:
        raise UserError("--seeds: need at least one seed, got %s" % seeds)
    seeds = int(seeds)
    names = list(test.points if sensors is None else sensors)
    if not names:
        raise UserError("--sensors: name at least one sensor")
    columns = [test.column(name) for name in names]
    block, per_run = blocks(test.data.shape[0], seeds, test.number_sample)
    scale = testdata.robust_std(test.data)
    for name, j in zip(names, columns):
        if not scale[j] > 0:
            raise UserError(
                "sensor %s: its robust standard deviation in the clean test data is 0 (one value "
                "in at least half of the rows), so a bias in multiples of it is no fault" % name
            )
    try:
        noise = [float(v) for v in testdata.sensor_noise(test)]
    except UserError:  # too few evenly spaced samples: the noise is only a figure here
        noise = [None] * len(test.points)
    p = len(test.points)
    limit = test.sigma
    total = seeds * (1 + len(columns) * len(sizes))
    bar = progress_mod.bar(total, "sweep", "run", stream, progress)
    started = time.time()
    clean_spe, far, blamed = [], [], []
    fdr = np.zeros((len(columns), len(sizes), seeds))
    faulted_spe = [[[] for _ in sizes] for _ in columns]
    zero = [0.0] * p
    rows = None
    try:
        for s in range(seeds):
            stretch = slice(s * block, (s + 1) * block)
            _seeded(s)
            result = test.aann(module, zero, zero, per_run, stretch)
            spe = np.asarray(result["original_line"], dtype=float)
            rows = spe.size
            clean_spe.append(spe)
            far.append(float(np.mean(spe > limit)) if spe.size else 0.0)
            iso = isolation.isolate(0, test.points, [], limit, result["test_data"], result["ReconRes"], spe)
            blamed.append([iso.blamed[test.points[j]] / float(max(1, iso.rows)) for j in columns])
            if bar is not None:
                bar.update(1)
            for a, j in enumerate(columns):
                for k, size in enumerate(sizes):
                    bias = list(zero)
                    bias[j] = size * float(scale[j])
                    _seeded(s)
                    result = test.aann(module, bias, bias, per_run, stretch)
                    spe = np.asarray(result["original_line"], dtype=float)
                    fdr[a, k, s] = float(np.mean(spe > limit)) if spe.size else 0.0
                    faulted_spe[a][k].append(spe)
                    if bar is not None:
                        bar.update(1)
    finally:
        if bar is not None:
            bar.close()
    pooled_clean = np.concatenate(clean_spe)
    per_sensor = []
    for a, (name, j) in enumerate(zip(names, columns)):
        aucs, curves = [], []
        for k in range(len(sizes)):
            area, curve = _roc(pooled_clean, np.concatenate(faulted_spe[a][k]))
            aucs.append(area)
            curves.append(curve)
        per_sensor.append(
            SensorSweep(name, float(scale[j]), noise[j], sizes, fdr[a].tolist(), aucs, curves, [b[a] for b in blamed])
        )
    return Sweep(test.request.model_id, sizes, seeds, block, rows, limit, far, per_sensor, total, time.time() - started)
