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

Given the model's record with a PCA baseline, the baseline is scored on the
very rows each run hands the detection routine (the module's
``test_data``: the drawn rows with the bias added), so both models see the
same draws and the same faults.  Per sensor and size, for each model: the
FDR at its own control limit (and so its minimum detectable size), and the
limit-free views of ``separation`` -- the ROC area and the FDR at a matched
false-alarm rate, the record's ``1 - level``.  A model's matched threshold is
set on its statistic over the fault-free rows of all seeds, pooled as for
the ROC, so that both models raise the same share of false alarms there,
up to ties.  Beside SPE, each model's T² where the record has it.  A record
without a baseline gives the figures above and nothing more.
"""

import collections
import contextlib
import importlib
import math
import random
import sys
import time
import types
import typing
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from quillfern_deploy import progress as progress_mod
from quillfern_deploy import siblings
from quillfern_deploy.errors import UserError
from quillfern_deploy.evaluation import isolation, separation, testdata
from quillfern_deploy.models import baseline as baseline_mod
from quillfern_deploy.models import bottleneck
from quillfern_deploy.models import network as detection
from quillfern_deploy.models.record import ModelRecord

DEFAULT_SIGMAS = (0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0)
DEFAULT_SEEDS = 5
DETECTABLE = 0.9
CONFIDENCE = 0.95
# a block shorter than this gives a false-alarm rate in steps of a tenth or more
MIN_BLOCK_ROWS = 10
SCALE = "robust standard deviation of the clean test data (1.4826 x median absolute deviation)"
NOISE = "noise from second differences of consecutive samples"


def check_sizes(sigmas: Sequence[Any]) -> List[float]:
    """The bias sizes as floats; ``UserError`` unless each is a positive finite number."""
    sizes = []
    for value in sigmas:
        try:
            size = float(value)
        except (TypeError, ValueError):
            raise UserError("--sigmas: %r is not a number" % (value,)) from None
        if not (size > 0 and math.isfinite(size)):
            raise UserError(
                "--sigmas: %r is not a bias size; sizes are positive multiples of a sensor's robust standard deviation"
                % (value,)
            )
        sizes.append(size)
    if not sizes:
        raise UserError("--sigmas: give at least one bias size")
    return sorted(set(sizes))


def interval(values: Sequence[float], confidence: float = CONFIDENCE) -> Tuple[float, float, float]:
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


MODELS = ("aann", "pca")
STATISTICS = ("SPE", "T2")


def first_reaching(sizes: Sequence[float], rates: Sequence[Optional[float]]) -> Optional[float]:
    """The first of ``sizes`` whose rate reaches ``DETECTABLE`` (None if none does or a rate is missing)."""
    for size, rate in zip(sizes, rates):
        if rate is not None and rate >= DETECTABLE:
            return size
    return None


class SensorSweep(typing.NamedTuple):
    """Sweep figures of one sensor.  ``fdr[k][s]``: size ``k``, seed ``s``;
    ``scale`` the robust standard deviation sizes are multiples of, ``noise``
    the second-difference noise.

    With a baseline: ``pca_fdr[k][s]`` the PCA's FDR at its own SPE limit,
    and ``views[model][statistic]`` one ``separation.View`` per size, over
    the rows of all seeds (``model`` "aann" or "pca", ``statistic`` "SPE" or
    "T2" where the record has it).  Both None without a baseline.
    """

    sensor: str
    scale: float
    noise: Optional[float]
    sizes: List[float]
    fdr: List[List[float]]
    auc: List[float]
    roc: List[Tuple[List[float], List[float]]]
    far_blamed: List[float]
    pca_fdr: Optional[List[List[float]]] = None
    views: Optional[Mapping[str, Mapping[str, List[Any]]]] = None

    @property
    def mean_fdr(self) -> List[float]:
        return [float(np.mean(row)) for row in self.fdr]

    @property
    def pca_mean_fdr(self) -> Optional[List[float]]:
        return None if self.pca_fdr is None else [float(np.mean(row)) for row in self.pca_fdr]

    @property
    def minimum_detectable(self) -> Optional[float]:
        """Smallest size (in sigmas) whose mean FDR reaches ``DETECTABLE``; None if none does."""
        return first_reaching(self.sizes, self.mean_fdr)

    @property
    def minimum_detectable_units(self) -> Optional[float]:
        size = self.minimum_detectable
        return None if size is None else size * self.scale

    @property
    def pca_minimum_detectable(self) -> Optional[float]:
        """The PCA's minimum detectable size at its own limit (None: never, or no baseline)."""
        rates = self.pca_mean_fdr
        return None if rates is None else first_reaching(self.sizes, rates)

    def views_of(self, model: str, statistic: str = "SPE") -> Optional[List[Any]]:
        """The views of one model's statistic, one per size (None when not scored)."""
        return (self.views or {}).get(model, {}).get(statistic)

    def matched_minimum_detectable(self, model: str, statistic: str = "SPE") -> Optional[float]:
        """Smallest size whose FDR at the matched false-alarm rate reaches ``DETECTABLE``."""
        views = self.views_of(model, statistic)
        return None if views is None else first_reaching(self.sizes, [v.matched_fdr for v in views])

    def _separation(self):
        out = collections.OrderedDict()
        for model in MODELS:
            entry = collections.OrderedDict()
            for statistic, views in (self.views or {}).get(model, {}).items():
                entry[statistic] = collections.OrderedDict(
                    [
                        ("fdr", [v.fdr for v in views]),
                        ("auc", [v.auc for v in views]),
                        ("matched_fdr", [v.matched_fdr for v in views]),
                        ("matched_minimum_detectable_sigma", self.matched_minimum_detectable(model, statistic)),
                    ]
                )
            out[model] = entry
        return out

    def to_dict(self) -> Dict[str, Any]:
        far = interval(self.far_blamed)
        record = collections.OrderedDict(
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
        if self.pca_fdr is not None:
            mdf = self.pca_minimum_detectable
            record["pca"] = collections.OrderedDict(
                [
                    ("fdr_per_seed", [[float(r) for r in row] for row in self.pca_fdr]),
                    ("fdr_mean", self.pca_mean_fdr),
                    ("minimum_detectable_sigma", mdf),
                    ("minimum_detectable_units", None if mdf is None else mdf * self.scale),
                ]
            )
            record["separation"] = self._separation()
        return record


class Beside:
    """What a sweep with the record's PCA baseline keeps beside the AANN.

    ``far_target`` the matched false-alarm rate; ``baseline`` the
    ``PcaBaseline``; ``pca_far`` the PCA's false-alarm rate at its own SPE
    limit per seed; ``matched[model][statistic]``: its control limit, the
    false-alarm rate there and the matched threshold with the rate it
    obtains, all on the fault-free rows of every seed.
    """

    def __init__(self, far_target: float, baseline: Any, pca_far: Sequence[float], matched: Mapping[str, Any]) -> None:
        self.far_target = far_target
        self.baseline = baseline
        self.pca_far = list(pca_far)
        self.matched = matched

    @property
    def pca_far_interval(self) -> Tuple[float, float, float]:
        return interval(self.pca_far)

    @property
    def described(self) -> str:
        return baseline_mod.describe(self.baseline)

    def to_dict(self) -> Dict[str, Any]:
        return collections.OrderedDict(
            [
                ("baseline", self.described),
                ("far_target", self.far_target),
                ("pca_limit", float(self.baseline.sigma)),
                ("pca_far_per_seed", self.pca_far),
                ("pca_far", collections.OrderedDict(zip(("mean", "low", "high"), self.pca_far_interval))),
                ("matched", self.matched),
            ]
        )


class Sweep(typing.NamedTuple):
    """Result of ``run``: per sensor ``SensorSweep``, and the false alarms per seed;
    ``beside`` the PCA baseline's share (``Beside``), None without one, and
    ``baseline_note`` why a record's baseline was left out (None: it was not)."""

    model_id: Optional[str]
    sizes: List[float]
    seeds: int
    block: int
    rows: Optional[int]
    limit: float
    far: List[float]
    sensors: List[SensorSweep]
    runs: int
    seconds: float
    beside: Optional[Beside] = None
    baseline_note: Optional[str] = None

    @property
    def scale(self) -> str:
        """What the bias sizes are multiples of, in words."""
        return SCALE

    @property
    def noise(self) -> str:
        """How each sensor's noise was estimated, in words."""
        return NOISE

    @property
    def far_interval(self) -> Tuple[float, float, float]:
        return interval(self.far)

    @property
    def seed_rows(self) -> str:
        """Which rows each seed runs on, in words."""
        return "seed s draws from the s-th of %d consecutive blocks of %d test rows, in time order" % (
            self.seeds,
            self.block,
        )

    def verdict_pairs(self, statistic: str = "SPE") -> List[Tuple[str, Any, Any]]:
        """``[(sensor, AANN View, PCA View), ...]`` for ``separation.verdict``:
        each sensor's rates and ROC area as means over the swept sizes
        (the area under its detectability curve, so to speak); none
        without a baseline."""
        pairs = []
        for s in self.sensors if self.beside is not None else ():
            both = [s.views_of(model, statistic) for model in MODELS]
            if None in both:
                continue
            means = []
            for views in both:
                assert views is not None
                first = views[0]
                means.append(
                    separation.View(
                        statistic,
                        first.limit,
                        separation.mean_of(views, "fdr"),
                        first.far,
                        separation.mean_of(views, "auc"),
                        separation.mean_of(views, "matched_fdr"),
                        first.matched_far,
                    )
                )
            pairs.append((s.sensor, means[0], means[1]))
        return pairs

    def verdict(self) -> List[str]:
        """The plain lines on the AANN against PCA at the matched false-alarm rate (none without a baseline)."""
        if self.beside is None:
            return []
        return separation.verdict(self.verdict_pairs(), self.beside.far_target, "sensor")

    def to_dict(self) -> Dict[str, Any]:
        record: Dict[str, Any] = collections.OrderedDict(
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
        if self.beside is not None:
            record["beside"] = self.beside.to_dict()
            record["verdict"] = self.verdict()
        if self.baseline_note is not None:
            record["baseline_note"] = self.baseline_note
        return record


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


def blocks(rows: int, seeds: int, number_sample: int) -> Tuple[int, int]:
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


def _beside(record, p, limit):
    """``(baseline, limits, score, note)`` of a model record: its PCA baseline,
    each scored statistic's control limit by ``(model, statistic)`` (the
    AANN's SPE judged by ``limit``, the one the module gets), and a
    function of a run's rows giving those statistics beside the module's SPE.
    Without a baseline ``(None, None, None, note)``, ``note`` saying why a
    record's baseline cannot score the test data (None when it has none)."""
    record = None if record is None else ModelRecord.of(record)
    base = record.baseline if record is not None else None
    if base is None:
        return None, None, None, None
    width = np.asarray(base.mean).size
    if width != p:
        return (
            None,
            None,
            None,
            "the record's PCA baseline has %d variables and the test data %d: the sweep scores the AANN only"
            % (width, p),
        )
    limits = collections.OrderedDict([(("aann", "SPE"), limit)])
    if record.t2 is not None:
        limits[("aann", "T2")] = bottleneck.t2_limit_of(record)
    limits[("pca", "SPE")] = float(base.sigma)
    if base.variances is not None:
        limits[("pca", "T2")] = baseline_mod.t2_limit_of(base)

    def score(x):
        spe, t2 = baseline_mod.statistics(base, x)
        out = {("pca", "SPE"): spe}
        if t2 is not None:
            out[("pca", "T2")] = t2
        if ("aann", "T2") in limits:
            out[("aann", "T2")] = bottleneck.statistics(record, x)[1]
        return out

    return base, limits, score, None


class _Plan(typing.NamedTuple):
    # what every run of one sweep reads
    test: testdata.TestData
    record: Any
    columns: List[int]
    sizes: List[float]
    scale: np.ndarray
    block: int
    per_run: int


class _RunFigures(typing.NamedTuple):
    # what the sweep keeps of one run: the module's SPE, the statistics
    # beside it (None without a baseline) and, for a fault-free run, the
    # share of its rows blamed on each swept sensor
    spe: np.ndarray
    values: Optional[Dict[Tuple[str, str], np.ndarray]]
    blamed: Optional[List[float]]


@contextlib.contextmanager
def _detection_only(module):
    """The module's routine without isolation inside the block, where it is
    the deployment's own routine: the faulted runs read only the SPE and the
    rows judged, and the reconstruction is nearly all of the routine's cost.
    Any other routine (a wrapper, a plant's own) is left as it is."""
    if getattr(module, "AANN_SF_SBSRB", None) is not detection.AANN_SF_SBSRB:
        yield
        return
    module.AANN_SF_SBSRB = detection.detect_only
    try:
        yield
    finally:
        module.AANN_SF_SBSRB = detection.AANN_SF_SBSRB


def _runs(module, plan, score, seed, a):
    """The runs of seed ``seed``: the fault-free one when ``a`` is None, else
    one per size with the bias on swept sensor ``a``; one ``_RunFigures`` each."""
    test = plan.test
    zero = [0.0] * len(test.points)
    stretch = slice(seed * plan.block, (seed + 1) * plan.block)

    def figures(result, blamed=None):
        spe = np.asarray(result["original_line"], dtype=float)
        values = None
        if score is not None:
            # the rows the routine judged, the bias in them: both models see the same draws
            values = score(np.asarray(result["test_data"], dtype=float))
            values[("aann", "SPE")] = spe
        return _RunFigures(spe, values, blamed)

    if a is None:
        _seeded(seed)
        result = test.aann(module, zero, zero, plan.per_run, stretch)
        spe = np.asarray(result["original_line"], dtype=float)
        iso = isolation.isolate(0, test.points, [], test.sigma, result["test_data"], result["ReconRes"], spe)
        return [figures(result, [iso.blamed[test.points[j]] / float(max(1, iso.rows)) for j in plan.columns])]
    out = []
    j = plan.columns[a]
    with _detection_only(module):
        for size in plan.sizes:
            bias = list(zero)
            bias[j] = size * float(plan.scale[j])
            _seeded(seed)
            out.append(figures(test.aann(module, bias, bias, plan.per_run, stretch)))
    return out


def _shared_module(module):
    """The name a worker process imports ``module`` by, or None when a
    worker's import would not be this very module as it stands (a stand-in
    object, or a module whose routine was rebound)."""
    name = getattr(module, "__name__", None)
    if not isinstance(module, types.ModuleType) or sys.modules.get(name or "") is not module:
        return None
    if getattr(module, "AANN_SF_SBSRB", None) is not detection.AANN_SF_SBSRB:
        return None
    return name


def _worker_runs(module_name, plan, groups):
    # in a worker process, one of a core each: one BLAS thread, and no
    # threads of the reconstruction's own
    siblings.use()
    module: Any = importlib.import_module(module_name)
    # the routine the calling process had bound, whether the module's
    # import binds it or its caller did (a transcription of the module)
    module.AANN_SF_SBSRB = detection.AANN_SF_SBSRB
    score = _beside(plan.record, len(plan.test.points), plan.test.sigma)[2]
    with detection.column_threads(1), detection.one_blas_thread():
        return [_runs(module, plan, score, seed, a) for seed, a in groups]


IDLE_WORKER_S = 10  # seconds an idle sweep worker waits for more runs before it leaves


def worker_pool(workers: int) -> Any:
    """loky's reusable process pool of ``workers`` (None without joblib), whose
    idle workers leave after ``IDLE_WORKER_S``; the report's charts use it too."""
    try:
        from joblib.externals.loky import get_reusable_executor
    except ImportError:  # joblib comes with scikit-learn; without it the sweep runs in this process
        return None
    # idle workers leave soon after the sweep rather than hold their memory for minutes
    return get_reusable_executor(max_workers=workers, timeout=IDLE_WORKER_S)


def _run_groups(module, plan, score, groups, bar):
    """The ``_runs`` of every ``(seed, a)`` of ``groups``, in that order.

    Each run seeds the generators itself, so the runs are independent of
    one another and of the order they are done in: over the cores the
    process may use they are shared out to worker processes, one core
    each, and gathered back in order; with one core, or a module that a
    worker could not import as it is here, they run in this process.
    """
    counts = [1 if a is None else len(plan.sizes) for _, a in groups]
    name = _shared_module(module)
    workers = min(detection.available_cores(), len(groups))
    pool = worker_pool(workers) if name is not None and workers > 1 else None
    if pool is None:
        for group, count in zip(groups, counts):
            yield _runs(module, plan, score, *group)
            if bar is not None:
                bar.update(count)
        return
    # a few chunks a worker: each carries the plan once, and the last ones
    # to finish are short
    size = max(1, int(math.ceil(len(groups) / float(4 * workers))))
    starts = range(0, len(groups), size)
    futures = [pool.submit(_worker_runs, name, plan, groups[i : i + size]) for i in starts]
    for i, future in zip(starts, futures):
        for runs, count in zip(future.result(), counts[i : i + size]):
            yield runs
            if bar is not None:
                bar.update(count)


def run(
    module: Any,
    test: testdata.TestData,
    sigmas: Sequence[Any] = DEFAULT_SIGMAS,
    seeds: int = DEFAULT_SEEDS,
    sensors: Optional[Sequence[str]] = None,
    progress: bool = True,
    stream: Any = None,
    record: Any = None,
) -> Sweep:
    """Sweep the sensors of ``test`` (a ``testdata.TestData``); return a ``Sweep``.

    ``sensors`` defaults to every point.  ``record``, the model's
    ``ModelRecord`` (or its stored mapping), brings in its PCA baseline, and
    T² where the record has it; without one the AANN's SPE is all.  Raises
    ``UserError`` for a size that is not positive, fewer than one seed, more
    seeds than the test rows make blocks of ``MIN_BLOCK_ROWS``, a sensor the
    model does not have, or a sensor whose robust standard deviation is zero.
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
        noise: List[Optional[float]] = [float(v) for v in testdata.sensor_noise(test)]
    except UserError:  # too few evenly spaced samples: the noise is only a figure here
        noise = [None] * len(test.points)
    p = len(test.points)
    limit = test.sigma
    base, stat_limits, score, note = _beside(record, p, limit)
    keys = list(stat_limits or ())
    total = seeds * (1 + len(columns) * len(sizes))
    bar = progress_mod.bar(total, "sweep", "run", stream, progress)
    started = time.time()
    clean_spe, far, blamed = [], [], []
    fdr = np.zeros((len(columns), len(sizes), seeds))
    pca_fdr = np.zeros((len(columns), len(sizes), seeds))
    faulted_spe: List[List[List[np.ndarray]]] = [[[] for _ in sizes] for _ in columns]
    clean_of: Dict[Tuple[str, str], List[np.ndarray]] = {key: [] for key in keys}
    faulted_of: Dict[Tuple[str, str], List[List[List[np.ndarray]]]] = {
        key: [[[] for _ in sizes] for _ in columns] for key in keys
    }
    pca_far = []
    rows = None
    plan = _Plan(test, record, columns, sizes, scale, block, per_run)
    groups = [(s, a) for s in range(seeds) for a in [None] + list(range(len(columns)))]
    try:
        for (s, a), runs in zip(groups, _run_groups(module, plan, score, groups, bar)):
            if a is None:
                (figures,) = runs
                spe = figures.spe
                rows = spe.size
                clean_spe.append(spe)
                far.append(float(np.mean(spe > limit)) if spe.size else 0.0)
                if figures.values is not None:
                    for key in keys:
                        clean_of[key].append(figures.values[key])
                    pca_far.append(separation.share_above(figures.values[("pca", "SPE")], base.sigma) or 0.0)
                blamed.append(figures.blamed)
                continue
            for k, figures in enumerate(runs):
                spe = figures.spe
                fdr[a, k, s] = float(np.mean(spe > limit)) if spe.size else 0.0
                faulted_spe[a][k].append(spe)
                if figures.values is not None:
                    for key in keys:
                        faulted_of[key][a][k].append(figures.values[key])
                    pca_fdr[a, k, s] = separation.share_above(figures.values[("pca", "SPE")], base.sigma) or 0.0
    finally:
        if bar is not None:
            bar.close()
    pooled_clean = np.concatenate(clean_spe)
    target = separation.far_target(None if record is None else ModelRecord.of(record))
    pooled_of = {key: np.concatenate(clean_of[key]) for key in keys}
    thresholds = {key: separation.matched_threshold(pooled_of[key], target) for key in keys}
    per_sensor = []
    for a, (name, j) in enumerate(zip(names, columns)):
        aucs, curves = [], []
        for k in range(len(sizes)):
            area, curve = _roc(pooled_clean, np.concatenate(faulted_spe[a][k]))
            aucs.append(area)
            curves.append(curve)
        views: Optional[Dict[str, Dict[str, List[Any]]]] = None
        if score is not None:
            views = collections.OrderedDict((model, collections.OrderedDict()) for model in MODELS)
            for key in keys:
                model, statistic = key
                views[model][statistic] = [
                    separation.view(
                        statistic,
                        pooled_of[key],
                        np.concatenate(faulted_of[key][a][k]),
                        stat_limits[key],
                        target,
                        threshold=thresholds[key],
                    )
                    for k in range(len(sizes))
                ]
        per_sensor.append(
            SensorSweep(
                name,
                float(scale[j]),
                noise[j],
                sizes,
                fdr[a].tolist(),
                aucs,
                curves,
                [b[a] for b in blamed],
                pca_fdr[a].tolist() if score is not None else None,
                views,
            )
        )
    beside_figures = None
    if score is not None:
        matched: Dict[str, Dict[str, Any]] = collections.OrderedDict(
            (model, collections.OrderedDict()) for model in MODELS
        )
        for key in keys:
            model, statistic = key
            level, obtained = thresholds[key]
            matched[model][statistic] = collections.OrderedDict(
                [
                    ("limit", stat_limits[key]),
                    ("far", separation.share_above(pooled_of[key], stat_limits[key])),
                    ("threshold", level),
                    ("matched_far", obtained),
                ]
            )
        beside_figures = Beside(target, base, pca_far, matched)
    return Sweep(
        test.request.model_id,
        list(sizes),
        seeds,
        block,
        rows,
        limit,
        list(far),
        per_sensor,
        total,
        time.time() - started,
        beside_figures,
        note,
    )
