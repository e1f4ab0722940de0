"""Trains the AANN detection model and its PCA baseline, and stores the record.

``ModelTrainer(TrainingSettings(...))`` cleans the training samples of a
``TrainingSpec`` the way the test data is cleaned, fits the network and the
baseline on the first rows in time order, sets both control limits on the
held-out last rows, and stores the record (docs/training.md: the split, the
weight-decay choice, the layer layout and the baseline).
"""

import collections
import concurrent.futures
import math
import typing
import warnings
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from quillfern_deploy import progress as progress_mod
from quillfern_deploy import timestamps
from quillfern_deploy.cleaning import constraint, samples
from quillfern_deploy.cleaning import rules as cleaning
from quillfern_deploy.errors import UserError
from quillfern_deploy.models import baseline as baseline_mod
from quillfern_deploy.models import bottleneck as bottleneck_mod
from quillfern_deploy.models import diagnosis, limits, provenance
from quillfern_deploy.models import network as detection
from quillfern_deploy.models import offsets as offsets_mod
from quillfern_deploy.models import store as model_store
from quillfern_deploy.models.record import ModelRecord

HOLDOUT = 0.25
RESTARTS = 3
# weight decays tried, one start each; a fit costs len(ALPHAS) + RESTARTS - 1 starts
ALPHAS = (1e-4, 1e-3, 1e-2, 1e-1)
MAX_TAG_LOSS = diagnosis.DEFAULT_MAX_TAG_LOSS
KEEP_ROWS = diagnosis.DEFAULT_KEEP_ROWS
HOLDOUT_BLOCKS = 1
MAX_HOLDOUT_BLOCKS = 50
# the default bottleneck keeps the principal directions of this much of the
# scaled fitting rows' variance (docs/training.md, the network)
BOTTLENECK_VARIANCE = 0.999
# held-out loss this many times the fit's: the model does not generalise
GENERALISATION_FACTOR = 10.0
WORST_HELD_OUT = 3
MIN_FIT_ROWS_PER_VARIABLE = 10
# rows x weights x iteration limit below which the fits run in this process:
# at the worst about a second a fit, less than starting workers costs
PARALLEL_WORK = 5e9

Say = Callable[[str], None]


class Fit(typing.NamedTuple):
    """What one fit made: the ``Model_info`` mapping, the ``PcaBaseline``
    and the convergence report (a mapping of plain values)."""

    model_info: Dict[str, Any]
    baseline: baseline_mod.PcaBaseline
    convergence: Dict[str, Any]


class TrainingSettings(typing.NamedTuple):
    """How a model is trained; every field has the default the command line has.

    ``hidden`` is the bottleneck width (None: ``max(1, P // 3)``, or with
    ``bottleneck_variance`` :func:`bottleneck_width` of the scaled fitting
    rows at that share), ``mapping`` the
    width of the mapping and demapping layers; ``layers`` gives all hidden
    widths at once (for example ``(2,)`` for a one-layer network).  ``alphas`` are the weight
    decays tried (default ``ALPHAS``), ``alpha`` one weight decay alone.
    ``baseline`` is the PCA baseline's scaling (``"autoscale"`` or
    ``"minmax"``), ``baseline_variance`` the explained variance the
    autoscaled one keeps.  ``tag_settings`` (``{tag: {field: value}}``,
    default the file ``QUILLFERN_CLEAN_TAG_SETTINGS`` names),
    ``max_tag_loss``, ``keep_rows`` (the share of the rows with data that
    tag choice keeps, ``diagnosis``; None: ``KEEP_ROWS``, or 0 with a
    ``max_tag_loss`` of one's own) and ``dcount`` are the cleaning's.
    ``holdout_blocks`` spreads the held-out rows over that many blocks of
    the period (1: the last rows).  With ``progress`` a bar on stderr
    follows the network's fits.  ``workers`` is how many processes fit at
    once (1: in this process, one after another; None: the cores this
    process may use, for fits large enough to be worth it); every count
    chooses the same network.  ``offset_share`` of the fitting rows are
    fitted a second time with one tag moved by ``offset_spreads`` (low,
    high) of its standard deviations, the clean row the target
    (``offsets``; 0: the rows alone; None: ``OFFSET_SHARE`` with the
    bottleneck from the data, which has room to copy a tag, else 0).

    The bottleneck from the data (``bottleneck_variance`` 0.999) is the
    network at the top of the Tennessee Eastman comparison, but it is not
    the default: the detection routine's reconstruction converges slowly
    through a network that wide, and a model test takes about eight times
    as long (docs/training.md).
    """

    hidden: Optional[int] = None
    mapping: Optional[int] = None
    layers: Optional[Sequence[int]] = None
    alphas: Optional[Sequence[float]] = None
    alpha: Optional[float] = None
    restarts: int = RESTARTS
    max_iter: int = 3000
    holdout: float = HOLDOUT
    holdout_blocks: int = HOLDOUT_BLOCKS
    limit_method: str = limits.DEFAULT_METHOD
    limit_level: float = limits.DEFAULT_LEVEL
    baseline: str = baseline_mod.DEFAULT_SCALING
    baseline_variance: float = baseline_mod.DEFAULT_VARIANCE
    tag_settings: Optional[Mapping[str, Mapping[str, Any]]] = None
    max_tag_loss: float = MAX_TAG_LOSS
    keep_rows: Optional[float] = None
    dcount: int = 6
    seed: int = 0
    progress: bool = False
    workers: Optional[int] = None
    bottleneck_variance: Optional[float] = None
    offset_share: Optional[float] = None
    offset_spreads: Tuple[float, float] = offsets_mod.OFFSET_SPREADS


class TrainingSpec(typing.NamedTuple):
    """What a model is trained on and stored as: samples of ``points`` in the
    sample database ``store`` over ``periods`` (``[(st, et), ...]`` texts)
    under ``condition`` ("" for every row), every ``sampling_ms``; the
    record goes to ``models_path`` (None: the configured model store) as
    ``version`` and as ``"v-test"``."""

    model_id: str
    store: str
    points: Sequence[str]
    periods: Sequence[Tuple[str, str]]
    condition: str = ""
    version: str = "v1"
    sampling_ms: int = 300000
    models_path: Optional[str] = None


class TrainingSettingError(UserError, ValueError):
    """A training setting the trainer cannot use (a one-line message)."""


class UnknownTrainingTag(UserError, cleaning.UnknownTag):
    """A training tag without any sample in the sample database."""


def training_request(
    tags: Sequence[str], periods: Sequence[Tuple[str, str]], condition: str, sampling_ms: int = 300000, dcount: int = 6
) -> cleaning.CleaningRequest:
    """A ``CleaningRequest`` for the training data; ``periods`` as ``[(st, et), ...]`` texts.

    Raises ``TrainingSettingError`` for a sampling interval outside what the
    cleaning takes or a condition outside the filter grammar.
    """
    if not 1 <= int(sampling_ms) <= cleaning.MAX_SAMPLING_PERIOD_MS:
        raise TrainingSettingError(
            "the sampling interval must be between 1 and %d ms, got %d"
            % (cleaning.MAX_SAMPLING_PERIOD_MS, int(sampling_ms))
        )
    items = [cleaning.Item(tag, True) for tag in tags]
    parsed = [(timestamps.parse_time(st), timestamps.parse_time(et)) for st, et in periods]
    text = "1==1 and (%s)" % condition if condition else "1==1"
    try:
        if condition:
            constraint.parse(condition)  # positions in the message are the condition's own
        tree = constraint.parse(text)
    except constraint.ConstraintError as exc:
        raise TrainingSettingError("the condition %r is not a filter expression (%s)" % (condition, exc)) from exc
    return cleaning.CleaningRequest(items, parsed, tree, text, int(sampling_ms), int(dcount))


class TrainingData(typing.NamedTuple):
    """The cleaned ``x`` (n, P), the P ``points`` kept in the order asked,
    what cleaning did (``diagnosis.make``) and ``flatline_min_s``, the
    flatline duration (s) cleaning learned from the runs of each kept tag
    that rests (``rules.usual_rest_ms``)."""

    x: np.ndarray
    points: List[str]
    diagnosis: Dict[str, Any]
    flatline_min_s: Optional[Dict[str, float]] = None


def _clean(spec, settings, warn=None):
    # a constant tag goes first, as a column; then a tag whose own marks hit
    # more than max_tag_loss of the rows; then, when the tags' marks still
    # take most rows, the tag that costs most until keep_rows are kept (diagnosis)
    say = warn if warn is not None else (lambda text: None)
    tags, periods, condition = list(spec.points), spec.periods, spec.condition
    request = training_request(tags, periods, condition, spec.sampling_ms, settings.dcount)
    conn = samples.open_readonly(spec.store)
    try:
        read_tags = cleaning.request_tags(request)
        unknown = samples.unknown_tags(conn, read_tags)
        if unknown:
            raise UnknownTrainingTag("unknown tag: %s (no samples in %s)" % (", ".join(unknown), spec.store))
        info = samples.read_tag_info(conn, read_tags)

        def read(tag, a, b):
            return samples.read_series(conn, tag, a, b)

        def clean(req):
            return cleaning.clean(req, read, tag_settings=settings.tag_settings, tag_info=info)

        condition_tags = constraint.tags_of(request.constraint)
        free = [t for t in tags if t not in condition_tags]
        constant = diagnosis.constant_tags(free, lambda tag: [read(tag, a, b)[1] for a, b in request.periods])
        for tag, entry in constant.items():
            say(diagnosis.constant_text(tag, entry))
        kept = [t for t in tags if t not in constant]
        _enough(kept, tags, constant, {}, 0)
        first = reply = clean(_request(kept, spec, settings))
        left = diagnosis.left_out(first, [t for t in free if t in kept], settings.max_tag_loss)
        rows = diagnosis.rows_with_data(first)
        for tag, counts in left.items():
            say(diagnosis.loss_text(tag, counts, rows))
        kept = [t for t in kept if t not in left]
        _enough(kept, tags, constant, left, rows)
        if left:
            reply = clean(_request(kept, spec, settings))
        chosen = collections.OrderedDict()  # type: Dict[str, Dict[str, Any]]
        keep_rows = rows_to_keep(settings)
        # only when the tags' marks together take most rows: a plant whose
        # every tag costs a little keeps its tags (and its figures)
        choosing = diagnosis.tag_share_kept(reply) < diagnosis.CHOICE_BELOW
        while choosing and diagnosis.tag_share_kept(reply) < keep_rows:
            worst = diagnosis.costliest(reply, [t for t in free if t in kept])
            if worst is None or len(set(kept)) <= 2:
                break
            trial = [t for t in kept if t != worst]
            again = clean(_request(trial, spec, settings))
            entry = diagnosis.choice_entry(worst, reply, again)
            chosen[worst] = entry
            say(diagnosis.choice_text(worst, entry, keep_rows))
            kept, reply = trial, again
    finally:
        conn.close()
    x = np.array(reply["ClearData"], dtype=float).T.reshape(-1, len(kept))
    found = diagnosis.make(first, reply, left, settings.max_tag_loss)
    found["constant"] = list(constant.values())
    found["chosen_out"] = list(chosen.values())
    found["keep_rows"] = float(keep_rows)
    learned = reply.get("RestingTags") or {}
    rests = collections.OrderedDict((t, float(learned[t])) for t in kept if t in learned)
    return TrainingData(x, kept, found, rests)


def rows_to_keep(settings: TrainingSettings) -> float:
    """The share of the rows with data tag choice keeps: ``keep_rows``, else
    ``KEEP_ROWS``; 0 (every tag that ``max_tag_loss`` leaves) when only a
    ``max_tag_loss`` of one's own is given: who says what a tag may cost
    has chosen the tags."""
    if settings.keep_rows is not None:
        return float(settings.keep_rows)
    return KEEP_ROWS if settings.max_tag_loss == MAX_TAG_LOSS else 0.0


def _request(tags, spec, settings):
    return training_request(tags, spec.periods, spec.condition, spec.sampling_ms, settings.dcount)


def _enough(kept, tags, constant, left, rows):
    if len(set(kept)) < 2:
        raise TrainingSettingError(diagnosis.too_few_text(kept, tags, left, rows, constant))


def load_training_data(
    db_path: str,
    tags: Sequence[str],
    periods: Sequence[Tuple[str, str]],
    condition: str,
    sampling_ms: int = 300000,
    dcount: int = 6,
    **settings: Any,
) -> np.ndarray:
    """Cleaned training samples as an (n, P) array, columns in the order of the
    tags kept (see :meth:`ModelTrainer.clean`; the keyword settings are
    fields of :class:`TrainingSettings`)."""
    spec = TrainingSpec("", db_path, tags, periods, condition, sampling_ms=sampling_ms)
    return ModelTrainer(TrainingSettings(dcount=dcount, **settings)).clean(spec).x


def kramer_layers(p: int, bottleneck: Optional[int] = None, mapping: Optional[int] = None) -> Tuple[int, int, int]:
    """Hidden widths ``(mapping, bottleneck, demapping)`` for ``p`` sensors;
    without a ``bottleneck`` the narrowest the data may choose,
    ``max(1, p // 3)`` (see :func:`bottleneck_width`)."""
    width = max(1, p // 3) if bottleneck is None else int(bottleneck)
    outer = 2 * p if mapping is None else int(mapping)
    return (outer, width, outer)


def bottleneck_width(s: np.ndarray, variance: float = BOTTLENECK_VARIANCE) -> int:
    """The default bottleneck for the scaled fitting rows ``s`` (n, P): the
    fewest principal components that explain ``variance`` of their
    variance, at least ``max(1, P // 3)`` and at most P - 1.

    What the bottleneck leaves out is what SPE watches: the directions of
    the last ``1 - variance`` of the variance are the plant's tight
    relations (balances, control loops), which a process fault breaks."""
    s = np.asarray(s, dtype=float)
    p = s.shape[1]
    floor = max(1, p // 3)
    if p < 2 or s.shape[0] < 2:
        return floor
    power = np.linalg.svd(s - s.mean(axis=0), compute_uv=False) ** 2
    total = float(power.sum())
    if total <= 0:
        return floor
    share = np.cumsum(power) / total
    count = int(np.searchsorted(share, variance - 1e-12)) + 1
    return int(min(p - 1, max(floor, count)))


def parse_layers(text: Optional[str]) -> Optional[Tuple[int, ...]]:
    """Hidden widths from ``"12,2,12"`` (None for an empty text)."""
    if not text or not text.strip():
        return None
    try:
        widths = tuple(int(piece) for piece in text.split(","))
    except ValueError:
        widths = ()
    if not widths or min(widths) < 1:
        raise TrainingSettingError("--layers needs positive whole widths separated by ',', like 12,2,12; got %r" % text)
    return widths


def split_rows(n: int, holdout: float = HOLDOUT) -> int:
    """Number of fitting rows of ``n`` time-ordered rows (the rest are held out)."""
    return n - int(math.ceil(holdout * n))


def held_out_mask(n: int, holdout: float = HOLDOUT, blocks: int = HOLDOUT_BLOCKS) -> np.ndarray:
    """Which of ``n`` time-ordered rows are held out: the last ``holdout``
    share of each of ``blocks`` equal spans of the rows (1: the last rows);
    as many rows in all as ``split_rows`` leaves."""
    held = np.zeros(n, dtype=bool)
    want = n - split_rows(n, holdout)
    edges = np.linspace(0, n, int(blocks) + 1).round().astype(int)
    # each block's part of the held-out rows, in proportion to its length
    shares = np.diff(np.round(want * edges / float(max(n, 1))).astype(int))
    for end, take in zip(edges[1:], shares):
        held[end - take : end] = True
    return held


def pack_layers(coefs: Sequence[np.ndarray], intercepts: Sequence[np.ndarray]) -> Tuple[Any, Any, Any, Any]:
    """``(v1, v2, w1, w2)`` as the detection routine reads them (docs/training.md, the network)."""
    if len(coefs) == 2:
        return coefs[0], coefs[1], intercepts[0], intercepts[1]
    p = coefs[0].shape[0]
    k = max([p] + [c.shape[1] for c in coefs[:-1]])
    depth = len(coefs) - 1
    v1 = np.zeros((depth, k, k))
    w1 = np.zeros((depth, k))
    for layer, (c, b) in enumerate(zip(coefs[:-1], intercepts[:-1])):
        v1[layer, : c.shape[0], : c.shape[1]] = c
        w1[layer, : b.shape[0]] = b
    v2 = np.zeros((k, p))
    v2[: coefs[-1].shape[0], :] = coefs[-1]
    return v1, v2, w1, intercepts[-1]


ROWS_ADVICE = "train on a longer --period or a shorter --interval"


def _check(x, hidden_layers, holdout, level, advice=None):
    if x.ndim != 2 or x.shape[1] < 2:
        raise TrainingSettingError("training data must have at least two variables, got shape %s" % (x.shape,))
    n, p = x.shape
    need_fit = MIN_FIT_ROWS_PER_VARIABLE * p
    need_held = limits.minimum_rows(level)
    fit_total = int(math.ceil(need_fit / (1.0 - holdout)))
    held_total = int(math.ceil(need_held / holdout))
    need = max(fit_total, held_total)
    # refused only where the fit cannot be made: fewer fitting rows than variables (the
    # baseline's covariance and the bottleneck's T2 need more), or too few held out for the limit;
    # short of the comfortable size ``size_warning`` says so and training goes on
    if split_rows(n, holdout) <= p or n - split_rows(n, holdout) < need_held:
        # the larger of the two totals decides, so say how each is made
        raise TrainingSettingError(
            "only %d training samples for %d variables; need at least %d, the larger of %d (%d rows to fit, "
            "%d a variable, are the %d%% fitted) and %d (%d rows held out for the control limit at level %g "
            "are the other %d%%); %s"
            % (
                n,
                p,
                need,
                fit_total,
                need_fit,
                MIN_FIT_ROWS_PER_VARIABLE,
                int(round(100 * (1.0 - holdout))),
                held_total,
                need_held,
                level,
                int(round(100 * holdout)),
                advice or ROWS_ADVICE,
            )
        )
    if not np.all(np.isfinite(x)):
        raise ValueError("training data holds missing or non-finite values")
    _check_bottleneck(p, hidden_layers)


def size_warning(shape: Tuple[int, int], holdout: float = HOLDOUT) -> Optional[str]:
    """The line to warn with when ``shape`` (rows, variables) trains, but on fewer
    fitting rows than ``MIN_FIT_ROWS_PER_VARIABLE`` a variable; None otherwise."""
    n, p = shape
    fit, comfortable = split_rows(n, holdout), MIN_FIT_ROWS_PER_VARIABLE * p
    if fit >= comfortable:
        return None
    return (
        "only %d rows to fit %d variables (%d%% of %d training samples), fewer than the %d (%d a variable) "
        "a fit is comfortable with: the model may follow the noise of these rows; train on a longer "
        "--period or a shorter --interval when there is more data"
        % (fit, p, int(round(100 * (1.0 - holdout))), n, comfortable, MIN_FIT_ROWS_PER_VARIABLE)
    )


def _check_bottleneck(p, hidden_layers):
    if not hidden_layers or min(hidden_layers) < 1 or min(hidden_layers) >= p:
        got = min(hidden_layers) if hidden_layers else None
        if p == 2:
            raise TrainingSettingError(
                "the bottleneck of a network on 2 points must have exactly 1 neuron, got %s; give --hidden 1 "
                "(or --layers with 1 as its narrowest width), or train on more points" % got
            )
        raise TrainingSettingError(
            "the bottleneck must have between 1 and %d neurons, got %s: the narrowest hidden layer needs fewer "
            "neurons than the %d points; give --hidden (or --layers) from 1 to %d, or train on more points"
            % (p - 1, got, p, p - 1)
        )


def hidden_widths(
    p: int, hidden: Optional[int] = None, mapping: Optional[int] = None, layers: Optional[Sequence[int]] = None
) -> Tuple[int, ...]:
    """The hidden widths a fit on ``p`` sensors uses (see :class:`TrainingSettings`)."""
    if layers is not None:
        return tuple(int(w) for w in layers)
    return kramer_layers(p, hidden, mapping) if p else ()


def parse_alphas(text: Optional[str], option: str = "--alphas") -> Optional[Tuple[float, ...]]:
    """Weight decays from ``"1e-3,1e-2"`` (None for an empty text); with
    ``option`` ``"--alpha"`` exactly one."""
    if text is None or not text.strip():
        return None
    try:
        values = check_alphas(tuple(float(piece) for piece in text.split(",")))
    except (ValueError, TrainingSettingError):
        values = ()
    if option == "--alpha" and len(values) != 1:
        raise TrainingSettingError("--alpha needs one weight decay, a number from 0 like 0.01; got %r" % text)
    if not values:
        raise TrainingSettingError(
            "%s needs distinct weight decays from 0 separated by ',', like 1e-3,1e-2; got %r" % (option, text)
        )
    return values


def check_alphas(alphas: Optional[Sequence[float]] = None, alpha: Optional[float] = None) -> Tuple[float, ...]:
    """The weight decays to try: ``alphas``, or ``alpha`` alone, or the default grid."""
    if alpha is not None and alphas is not None:
        raise TrainingSettingError("give one weight decay (alpha) or a grid of them (alphas), not both")
    if alpha is not None:
        alphas = (alpha,)
    if alphas is None:
        return ALPHAS
    try:
        values = tuple(float(a) for a in alphas)
    except (TypeError, ValueError):
        values = ()
    if not values or not all(math.isfinite(a) and a >= 0 for a in values) or len(set(values)) != len(values):
        raise TrainingSettingError(
            "the weight decays must be distinct finite numbers from 0, at least one, got %r" % (alphas,)
        )
    return values


def _loss(mlp, rows):
    # the data term of scikit-learn's loss, without the weight penalty, so
    # that fits with different weight decays compare on the same footing
    return float(0.5 * np.mean((rows - mlp.predict(rows)) ** 2))


class NetworkFit(typing.NamedTuple):
    """The chosen ``MLPRegressor``, its weight decay, one mapping per weight
    decay tried, and the held-out loss of each start at ``alpha``."""

    mlp: Any
    alpha: float
    grid: Sequence[Mapping[str, Any]]
    starts: List[float]


class FitJob(typing.NamedTuple):
    """One L-BFGS start of the network on the scaled rows ``s`` s -> s,
    judged on the scaled held-out rows ``held``; a record of plain values,
    so that it travels to a worker process.  ``pairs`` are the ``(inputs,
    targets)`` fitted instead when given (``offsets.offset_rows`` of ``s``)."""

    s: np.ndarray
    held: np.ndarray
    hidden_layers: Tuple[int, ...]
    seed: int
    max_iter: int
    pairs: Optional[Tuple[np.ndarray, np.ndarray]] = None


def fitted_pairs(job: FitJob) -> Tuple[np.ndarray, np.ndarray]:
    """The ``(inputs, targets)`` a start of ``job`` fits."""
    return (job.s, job.s) if job.pairs is None else job.pairs


def fit_start(job: FitJob, alpha: float, start: int) -> Tuple[Any, float]:
    """The ``MLPRegressor`` of start ``start`` at weight decay ``alpha``
    (its seed ``job.seed + start``) and its held-out loss.  The caller sets
    the BLAS threads; the same job, alpha and start give the same weights."""
    from sklearn.neural_network import MLPRegressor  # heavy import, only when training

    mlp = MLPRegressor(
        hidden_layer_sizes=tuple(job.hidden_layers),
        activation="tanh",
        solver="lbfgs",
        alpha=alpha,
        max_iter=job.max_iter,
        tol=1e-9,
        random_state=job.seed + start,
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a start that stops at max_iter is reported as such
        mlp.fit(*fitted_pairs(job))
    return mlp, _loss(mlp, job.held)


def _fit_start_alone(job, alpha, start):
    # in a worker process: one BLAS thread, as the serial fits have, so that
    # both give the same weights and the workers do not fight over the cores
    from sklearn.neural_network import MLPRegressor  # noqa: F401 (its BLAS loaded before the cap)
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=1, user_api="blas"):
        return fit_start(job, alpha, start)


def fit_workers(settings_workers: Optional[int], job: FitJob, fits: int) -> int:
    """How many processes fit at once: ``settings_workers`` when given,
    else the cores this process may use when the fits are worth a process
    pool (``PARALLEL_WORK``), never more than the ``fits`` that can run."""
    if settings_workers is not None:
        return max(1, min(int(settings_workers), fits))
    from joblib.externals import loky  # scikit-learn's own dependency

    sizes = [job.s.shape[1]] + list(job.hidden_layers) + [job.s.shape[1]]
    weights = sum((a + 1) * b for a, b in zip(sizes[:-1], sizes[1:]))
    if fitted_pairs(job)[0].shape[0] * weights * job.max_iter < PARALLEL_WORK:
        return 1
    # the cores of the affinity mask (os.sched_getaffinity) within a container's CPU quota
    return max(1, min(loky.cpu_count(), detection.available_cores(), fits))


def _fit_network(job, alphas, restarts, progress=False, workers=None):
    """Fit the starts of the :class:`FitJob` ``job``; choose the weight decay
    and the start by the loss on its scaled held-out rows.  Returns a
    :class:`NetworkFit`.  With ``progress`` a bar on stderr names each fit
    as it starts (as it ends, when they run at once).  ``workers`` as ``TrainingSettings.workers``; the choice
    and the weights are the same for every count."""
    # the cap reaches only the BLAS libraries loaded when it is set: scipy's,
    # which L-BFGS runs on, comes with this import
    from sklearn.neural_network import MLPRegressor  # noqa: F401
    from threadpoolctl import threadpool_limits

    starts_wanted = max(1, int(restarts))
    count = fit_workers(workers, job, len(alphas) + starts_wanted - 1)
    # the fits are the whole wait of a training: seconds each on a few dozen tags
    bar = progress_mod.bar(len(alphas) + starts_wanted - 1, "train", "fit", enabled=progress)

    def ended(text):
        if bar is not None:
            bar.step(text)
            bar.update(1)

    try:
        if count > 1:
            return _fit_in_processes(job, alphas, starts_wanted, count, ended)
        # The matrices of one L-BFGS step are a few hundred rows by a few dozen
        # columns: BLAS threads cost more in hand-offs than they share out, and
        # on a machine that is busy already (a batch, a test run) many times
        # more -- one thread trained a 52-sensor network in 7 s where the
        # default took 103 s beside other work.
        with threadpool_limits(limits=1, user_api="blas"):
            return _grid_then_starts(
                lambda alpha, start: fit_start(job, alpha, start), alphas, starts_wanted, bar, job.s
            )
    finally:
        if bar is not None:
            bar.close()


def _fit_text(alpha, start, starts_wanted):
    if start == 0:
        return "weight decay %g" % alpha
    return "weight decay %g, start %d of %d" % (alpha, start + 1, starts_wanted)


def _grid_then_starts(fit, alphas, starts_wanted, bar, s):
    def step(text):
        if bar is not None:
            bar.step(text)

    def done():
        if bar is not None:
            bar.update(1)

    # L-BFGS has no early stopping: with too little weight decay it
    # fits the noise of the fitting rows, which only held-out rows show.
    # One start per weight decay, all from the same seed, picks the
    # decay; the other starts are spent on that decay alone.
    results = {}
    for index, alpha in enumerate(alphas):
        step(_fit_text(alpha, 0, starts_wanted))
        results[(index, 0)] = fit(alpha, 0)
        done()
    chosen = _first_best([results[(i, 0)][1] for i in range(len(alphas))])
    for start in range(1, starts_wanted):
        step(_fit_text(alphas[chosen], start, starts_wanted))
        results[(chosen, start)] = fit(alphas[chosen], start)
        done()
    return _network_fit(results, alphas, chosen, starts_wanted, s)


def _first_best(losses):
    return min(range(len(losses)), key=lambda i: losses[i])  # the first of equals


def _network_fit(results, alphas, chosen, starts_wanted, s):
    # results: {(index of the weight decay, start): (mlp, held-out loss)}
    grid = []
    for index, alpha in enumerate(alphas):
        mlp, loss = results[(index, 0)]
        grid.append(
            collections.OrderedDict(
                [
                    ("alpha", float(alpha)),
                    ("validation_loss", loss),
                    ("fit_loss", _loss(mlp, s)),
                    ("iterations", int(mlp.n_iter_)),
                ]
            )
        )
    best, best_loss = results[(chosen, 0)]
    starts = [best_loss]
    for start in range(1, starts_wanted):
        mlp, loss = results[(chosen, start)]
        starts.append(loss)
        if loss < best_loss:  # the first of equals
            best, best_loss = mlp, loss
    return NetworkFit(best, float(alphas[chosen]), grid, starts)


class FitSchedule:
    """Which fit a free worker takes next, so that the fits run at once
    and still choose what one after another would (docs/speed.md).

    The start of each weight decay comes first, in the order given.  A
    worker left over starts the other starts of the weight decay that
    leads among the finished ones -- most often the one chosen, whose
    starts then run beside the slow fits of faint decays.  A guess that
    loses costs only a worker's time: ``result`` takes the other starts
    of the chosen decay alone, waiting for any not yet made."""

    def __init__(self, alphas: Sequence[float], starts_wanted: int) -> None:
        self.alphas = tuple(alphas)
        self.starts_wanted = int(starts_wanted)
        self.results = {}  # type: Dict[Tuple[int, int], Tuple[Any, float]]
        self.taken = set()  # type: typing.Set[Tuple[int, int]]

    def _grid_losses(self):
        return [self.results[(i, 0)][1] if (i, 0) in self.results else None for i in range(len(self.alphas))]

    def leader(self) -> Optional[int]:
        """The chosen weight decay (its index) once every first start is in,
        before that the best of those in; None before any."""
        if len(self.alphas) == 1:
            return 0  # one weight decay is chosen before it is fitted
        finished = [(loss, i) for i, loss in enumerate(self._grid_losses()) if loss is not None]
        return min(finished)[1] if finished else None  # the first of equals

    def chosen(self) -> Optional[int]:
        """The index of the weight decay chosen, None while a first start is out."""
        losses = self._grid_losses()
        return None if None in losses else _first_best(losses)

    def next_fit(self) -> Optional[Tuple[int, int]]:
        """``(index of the weight decay, start)`` for a free worker, or None."""
        for index in range(len(self.alphas)):
            if (index, 0) not in self.taken:
                self.taken.add((index, 0))
                return index, 0
        leader = self.leader()
        for start in range(1, self.starts_wanted):
            if leader is not None and (leader, start) not in self.taken:
                self.taken.add((leader, start))
                return leader, start
        return None

    def needed(self) -> List[Tuple[int, int]]:
        """The fits the choice rests on, as far as it is known."""
        chosen = self.chosen()
        grid = [(i, 0) for i in range(len(self.alphas))]
        return grid if chosen is None else grid + [(chosen, s) for s in range(1, self.starts_wanted)]

    def complete(self) -> bool:
        """True once the choice is made and every fit it rests on is in."""
        return self.chosen() is not None and all(key in self.results for key in self.needed())


IDLE_WORKER_S = 10  # seconds an idle fitting worker waits for more work before it leaves


def _fit_in_processes(job, alphas, starts_wanted, workers, done):
    from joblib.externals import loky  # scikit-learn's own dependency

    # one BLAS thread from the start, so that no worker starts a pool of its own
    env = {name: "1" for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")}
    # idle workers leave soon after the fits: a process that trains once does not keep them
    executor = loky.get_reusable_executor(max_workers=workers, env=env, timeout=IDLE_WORKER_S)
    finished = False
    try:
        network_fit, stale = run_schedule(executor, job, FitSchedule(alphas, starts_wanted), workers, done)
        finished = not stale
        return network_fit
    finally:
        if not finished:
            # a lost guess still running, or an error: its workers go, the
            # next training starts new ones
            executor.shutdown(wait=False, kill_workers=True)


def run_schedule(
    executor: Any, job: FitJob, schedule: FitSchedule, workers: int, done: Callable[[str], None]
) -> Tuple[NetworkFit, int]:
    """Run the fits of ``schedule`` on ``executor`` (``concurrent.futures``),
    ``workers`` at a time; ``done`` gets the text of each fit the choice
    rests on.  Returns the :class:`NetworkFit` and how many fits were still
    running when the choice was made (lost guesses)."""
    running = {}  # type: Dict[Any, Tuple[int, int]]
    told = set()  # type: typing.Set[Tuple[int, int]]
    while True:
        while len(running) < workers:
            key = schedule.next_fit()
            if key is None:
                break
            running[executor.submit(_fit_start_alone, job, schedule.alphas[key[0]], key[1])] = key
        for key in schedule.needed():
            if key in schedule.results and key not in told:
                told.add(key)
                done(_fit_text(schedule.alphas[key[0]], key[1], schedule.starts_wanted))
        if schedule.complete():
            break
        if not running:
            raise RuntimeError("the fit schedule stalled")  # a fault of FitSchedule, not of the data
        ready, _ = concurrent.futures.wait(list(running), return_when=concurrent.futures.FIRST_COMPLETED)
        for future in ready:
            schedule.results[running.pop(future)] = future.result()
    chosen = schedule.chosen()
    assert chosen is not None
    return _network_fit(schedule.results, schedule.alphas, chosen, schedule.starts_wanted, job.s), len(running)


def _check_blocks(blocks):
    if isinstance(blocks, bool) or not isinstance(blocks, int) or not 1 <= blocks <= MAX_HOLDOUT_BLOCKS:
        raise TrainingSettingError(
            "the held-out blocks must be a whole number from 1 to %d, got %r" % (MAX_HOLDOUT_BLOCKS, blocks)
        )


def _check_bottleneck_variance(variance):
    if variance is None:
        return
    if isinstance(variance, bool) or not isinstance(variance, (int, float)) or not 0.0 < variance <= 1.0:
        raise TrainingSettingError(
            "the variance the bottleneck keeps must be a share above 0 and at most 1, got %r" % (variance,)
        )


def _check_offsets(settings, sized_by_data=True):
    # the share and range to fit with; see TrainingSettings.offset_share
    share = settings.offset_share
    if share is None:
        share = offsets_mod.OFFSET_SHARE if sized_by_data else 0.0
    try:
        return offsets_mod.check(share, settings.offset_spreads)
    except offsets_mod.OffsetSettingError as exc:
        raise TrainingSettingError(str(exc)) from exc


def _check_workers(workers):
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int) or workers < 1):
        raise TrainingSettingError("the fitting workers must be a whole number from 1, got %r" % (workers,))


def _fit(x, settings, advice=None):
    # see ModelTrainer.fit
    x = np.asarray(x, dtype=float)
    alphas = check_alphas(settings.alphas, settings.alpha)
    limit_method, limit_level = settings.limit_method, settings.limit_level
    holdout, seed, max_iter, restarts = settings.holdout, settings.seed, settings.max_iter, settings.restarts
    try:
        limits.check_method(limit_method, limit_level)
        baseline_mod.check_settings(settings.baseline, settings.baseline_variance)
    except ValueError as exc:
        raise TrainingSettingError(str(exc)) from exc
    if not 0.05 <= holdout <= 0.5:
        raise TrainingSettingError("the held-out share must be between 0.05 and 0.5, got %r" % (holdout,))
    _check_blocks(settings.holdout_blocks)
    _check_workers(settings.workers)
    _check_bottleneck_variance(settings.bottleneck_variance)
    sized_by_data = settings.hidden is None and settings.layers is None and settings.bottleneck_variance is not None
    offset_share, offset_spreads = _check_offsets(settings, sized_by_data)
    hidden_layers = hidden_widths(x.shape[1] if x.ndim == 2 else 0, settings.hidden, settings.mapping, settings.layers)
    _check(x, hidden_layers, holdout, limit_level, advice)
    p = x.shape[1]
    held_rows = held_out_mask(x.shape[0], holdout, settings.holdout_blocks)
    n_fit = int(np.count_nonzero(~held_rows))
    fit_x, held_x = x[~held_rows], x[held_rows]

    mindata = fit_x.min(axis=0)
    maxdata = fit_x.max(axis=0)
    fit_s = detection.scale(fit_x, mindata, maxdata)
    held_s = detection.scale(held_x, mindata, maxdata)
    chosen_by = None
    if sized_by_data:
        chosen_by = float(settings.bottleneck_variance)
        hidden_layers = kramer_layers(p, bottleneck_width(fit_s, settings.bottleneck_variance), settings.mapping)
    pairs = offsets_mod.offset_rows(fit_s, offset_share, offset_spreads, seed) if offset_share > 0 else None
    job = FitJob(fit_s, held_s, tuple(hidden_layers), int(seed), int(max_iter), pairs)
    chosen = _fit_network(job, alphas, restarts, settings.progress, settings.workers)
    mlp = chosen.mlp
    v1, v2, w1, w2 = pack_layers(mlp.coefs_, mlp.intercepts_)
    net = detection.network(v1, v2, w1, w2)
    held_spe = detection.spe_of(held_s, net)
    limit = limits.control_limit(held_spe, limit_method, limit_level, seed=seed)

    pca = baseline_mod.fit(
        fit_x,
        held_x,
        settings.baseline,
        settings.baseline_variance,
        min(hidden_layers),
        limit_method,
        limit_level,
        seed=seed,
    )
    t2 = bottleneck_mod.fit_entry(net, fit_s, held_s, hidden_layers, limit_method, limit_level, seed=seed)

    convergence = collections.OrderedDict(
        [
            ("iterations", int(mlp.n_iter_)),
            ("max_iter", int(max_iter)),
            ("converged", bool(mlp.n_iter_ < max_iter)),
            ("restarts", max(1, int(restarts))),
            ("final_loss", float(mlp.loss_)),
            ("fit_loss", float(0.5 * np.mean((fit_s - detection.forward(fit_s, net)) ** 2))),
            ("validation_loss", float(0.5 * np.mean((held_s - detection.forward(held_s, net)) ** 2))),
            # per point, in the order of the columns: where the held-out rows differ from the fit
            (
                "column_validation_loss",
                (0.5 * np.mean((held_s - detection.forward(held_s, net)) ** 2, axis=0)).tolist(),
            ),
            ("holdout_blocks", int(settings.holdout_blocks)),
            # the share of variance the bottleneck width was chosen by; None for a width given
            ("bottleneck_variance", chosen_by),
            # the offset copies fitted beside the rows (offsets): their share and range in standard deviations
            ("offset_share", offset_share),
            ("offset_spreads", list(offset_spreads)),
            ("fit_mean_spe", float(np.mean(detection.spe_of(fit_s, net)))),
            ("holdout_mean_spe", float(np.mean(held_spe))),
            ("fit_rows", int(n_fit)),
            ("holdout_rows", int(x.shape[0] - n_fit)),
            ("alpha", chosen.alpha),
            ("alpha_grid", chosen.grid),
            ("start_validation_losses", chosen.starts),
        ]
    )
    info = collections.OrderedDict(
        [
            ("v1", np.asarray(v1).tolist()),
            ("v2", np.asarray(v2).tolist()),
            ("w1", np.asarray(w1).tolist()),
            ("w2", np.asarray(w2).tolist()),
            ("sigma", limit.value),
            ("mindata", mindata.tolist()),
            ("maxdata", maxdata.tolist()),
            ("Train_X_mean", fit_x.mean(axis=0).tolist()),
            ("Train_X_std", fit_x.std(axis=0).tolist()),
            ("layers", [p] + list(hidden_layers) + [p]),
            ("activation", "tanh"),
            ("limit", limits.as_record(limit)),
            ("t2", t2),
            ("convergence", convergence),
        ]
    )
    return Fit(info, pca, convergence)


def fit_aann(
    x: Any,
    hidden: Optional[int] = None,
    seed: int = 0,
    max_iter: int = 3000,
    alpha: Optional[float] = None,
    **settings: Any,
) -> Dict[str, Any]:
    """Fit the AANN on raw samples ``x`` (n, P); return the ``Model_info`` mapping.

    The keyword settings are fields of :class:`TrainingSettings`; an
    ``alpha`` is the one weight decay, without a choice.
    """
    chosen = TrainingSettings(hidden=hidden, seed=seed, max_iter=max_iter, alpha=alpha, **settings)
    return ModelTrainer(chosen).fit(x).model_info


def build_record(
    tags: Sequence[str],
    periods: Sequence[Tuple[str, str]],
    model_info: Mapping[str, Any],
    locked: Sequence[str] = (),
    baseline: Optional[baseline_mod.PcaBaseline] = None,
    prov: Optional[provenance.Provenance] = None,
) -> Dict[str, Any]:
    """The model record stored by ``model_store.save_model``.

    Beside the keys the module reads, it holds the PCA baseline under
    "para" -> "Baseline_info" and the provenance under "provenance".
    """
    para = collections.OrderedDict([("Model_info", model_info)])
    if baseline is not None:
        para["Baseline_info"] = baseline_mod.as_record(baseline)
    record = collections.OrderedDict(
        [
            (
                "pointInfo",
                [collections.OrderedDict([("name", tag), ("lock", 1 if tag in locked else 0)]) for tag in tags],
            ),
            ("trainTime", [collections.OrderedDict([("st", st), ("et", et)]) for st, et in periods]),
            ("para", para),
        ]
    )
    if prov is not None:
        record["provenance"] = provenance.as_record(prov)
    return record


class ModelTrainer:
    """Trains models with one :class:`TrainingSettings`, in the manner of a
    scikit-learn estimator: the settings here, the data to each call."""

    def __init__(self, settings: Optional[TrainingSettings] = None) -> None:
        self.settings = TrainingSettings() if settings is None else settings

    def check(self, points: int) -> None:
        """``TrainingSettingError`` for a setting that is unusable before any
        sample is read, for a model of ``points`` tags."""
        settings = self.settings
        if not 0.0 <= settings.max_tag_loss <= 1.0:
            raise TrainingSettingError(
                "the share of rows a tag may cost must be from 0 to 1, got %r" % (settings.max_tag_loss,)
            )
        if settings.keep_rows is not None and not 0.0 <= settings.keep_rows <= 1.0:
            raise TrainingSettingError("the share of rows to keep must be from 0 to 1, got %r" % (settings.keep_rows,))
        _check_blocks(settings.holdout_blocks)
        _check_workers(settings.workers)
        _check_bottleneck_variance(settings.bottleneck_variance)
        _check_offsets(settings)
        check_alphas(settings.alphas, settings.alpha)
        try:
            baseline_mod.check_settings(settings.baseline, settings.baseline_variance)
        except ValueError as exc:
            raise TrainingSettingError(str(exc)) from exc
        if points >= 2:
            _check_bottleneck(points, hidden_widths(points, settings.hidden, settings.mapping, settings.layers))

    def clean(self, spec: TrainingSpec, warn: Optional[Say] = None) -> TrainingData:
        """The cleaned training samples of ``spec`` as a :class:`TrainingData`.

        A tag whose own marks hit more than ``max_tag_loss`` of the grid rows
        is left out (see ``diagnosis``), with one ``warn`` line each.  Raises
        ``TrainingSettingError`` when fewer than two tags are left,
        ``UnknownTrainingTag`` for a tag without samples.
        """
        return _clean(spec, self.settings, warn)

    def fit(self, x: Any) -> Fit:
        """Fit the AANN and the PCA baseline on raw time-ordered samples ``x`` (n, P).

        The weight decay with the lowest held-out loss wins.  Returns a
        :class:`Fit`; raises ``ValueError`` (``TrainingSettingError`` for a
        setting) for too few samples or unusable settings.
        """
        return _fit(x, self.settings)

    def train_and_store(
        self, spec: TrainingSpec, say: Optional[Say] = None, warn: Optional[Say] = None
    ) -> Tuple[Dict[str, Any], int]:
        """Train on the cleaned samples of ``spec`` and store the record as its
        version and as ``"v-test"``; the settings are checked before any
        sample is read.

        ``warn`` gets a line per tag left out, the line of a limit that
        rests on too few held-out rows (``limits.tail_warning``) and that of
        a model that does not generalise (``generalisation_warning``), ``say`` the
        lines of the cleaning diagnosis before the fit.  The record's points
        are the tags kept.  Returns ``(record, n_samples)``.
        """
        self.check(len(spec.points))
        data = self.clean(spec, warn)
        if say is not None:
            for line in diagnosis.describe(data.diagnosis):
                say(line)
        x = data.x
        fit = _fit(x, self.settings, diagnosis.rows_advice(data.diagnosis))
        short = size_warning(x.shape, self.settings.holdout)
        if short is not None and warn is not None:
            warn(short)
        thin = limits.record_warning(fit.model_info["limit"])
        for line in (thin, generalisation_warning(fit.convergence, data.points)):
            if line is not None and warn is not None:
                warn(line)
        prov = provenance.make(
            x,
            spec.periods,
            fit,
            self.settings.seed,
            interval_ms=spec.sampling_ms,
            cleaning=data.diagnosis,
            condition=spec.condition,
            flatline_min_s=data.flatline_min_s,
        )
        record = build_record(data.points, spec.periods, fit.model_info, baseline=fit.baseline, prov=prov)
        versions = [model_store.TEST_VERSION]
        if spec.version and spec.version != model_store.TEST_VERSION:
            versions.insert(0, spec.version)
        for ver in versions:
            model_store.save_model(spec.model_id, ver, record, path=spec.models_path)
        return record, x.shape[0]


def worst_held_out(
    conv: Mapping[str, Any], points: Sequence[str], count: int = WORST_HELD_OUT
) -> List[Tuple[str, float]]:
    """``[(tag, held-out loss), ...]``: the points the network reconstructs
    worst on the held-out rows, at most ``count`` (none for an older record)."""
    losses = conv.get("column_validation_loss")
    if not isinstance(losses, list) or len(losses) != len(points):
        return []
    ranked = sorted(zip(points, losses), key=lambda pl: -pl[1])
    return [(tag, float(loss)) for tag, loss in ranked[:count]]


def generalisation_gap(conv: Mapping[str, Any]) -> Optional[float]:
    """Held-out loss over the fit's (None when a record does not tell)."""
    fit, held = conv.get("fit_loss"), conv.get("validation_loss")
    if not isinstance(fit, (int, float)) or not isinstance(held, (int, float)):
        return None
    return float(held) / fit if fit > 0 else (float("inf") if held > 0 else 1.0)


def generalisation_warning(conv: Mapping[str, Any], points: Sequence[str]) -> Optional[str]:
    """The one line for a model whose held-out loss is more than
    ``GENERALISATION_FACTOR`` times its fit's, naming the points it
    reconstructs worst there; None for one that generalises."""
    gap = generalisation_gap(conv)
    if gap is None or gap <= GENERALISATION_FACTOR:
        return None
    worst = ", ".join("%s %.3g" % tl for tl in worst_held_out(conv, points))
    blocks = conv.get("holdout_blocks") or 1
    remedy = (
        "hold out blocks spread over the period (--holdout-blocks 4), so that fit and limit both see each regime, "
        "or train on one regime (--period, --condition)"
        if blocks <= 1
        else "train on one regime (--period, --condition) or on a longer --period"
    )
    return (
        "the model does not generalise: held-out loss %.3g is %.0f times the fit's %.3g, worst on %s; the held-out "
        "rows are another operating state than the fitted ones: %s"
        % (conv["validation_loss"], gap, conv["fit_loss"], worst or "-", remedy)
    )


def predates_baseline(record: Any) -> bool:
    """True for a record (a ``ModelRecord`` or the stored mapping) written
    before the trainer stored a PCA baseline with it."""
    return ModelRecord.of(record).baseline is None


def describe_alpha(conv: Mapping[str, Any]) -> str:
    """One line on the weight decay a fit chose (``conv`` its convergence report)."""
    grid = conv["alpha_grid"]
    if len(grid) == 1:
        return "weight decay %g as given (held-out loss %.3g)" % (conv["alpha"], grid[0]["validation_loss"])
    tried = [point["alpha"] for point in grid]
    losses = ", ".join("%g: %.3g" % (point["alpha"], point["validation_loss"]) for point in grid)
    return "weight decay %g chosen by held-out loss from %g .. %g (held-out loss %s)" % (
        conv["alpha"],
        min(tried),
        max(tried),
        losses,
    )


def describe_training(model_id: str, version: str, record: Any, n: int) -> str:
    """What ``train`` prints: the network, its convergence, and the SPE and T²
    limits of the network and of its PCA baseline."""
    record = ModelRecord.of(record)
    layers = record.layers
    shape = "-".join(str(w) for w in layers) if layers else "%d hidden" % len(record.model_info["w1"])
    aann_t2 = bottleneck_mod.t2_limit_of(record)
    # "T2", not "T²": Python 3.6 under a C locale writes ASCII only
    lines = [
        "trained model %s (%s and v-test) on %d samples, network %s, SPE limit %.5f, T2 limit %s"
        % (model_id, version, n, shape, record.sigma, "-" if aann_t2 is None else "%.5f" % aann_t2)
    ]
    conv = record.convergence
    if conv:
        lines.append(
            "  %d fitting rows, %d held out%s; %d L-BFGS iterations (%s), training loss %s, "
            "held-out loss %.3g"
            % (
                conv["fit_rows"],
                conv["holdout_rows"],
                " in %d blocks" % conv["holdout_blocks"] if (conv.get("holdout_blocks") or 1) > 1 else "",
                conv["iterations"],
                "converged" if conv["converged"] else "stopped at the iteration limit",
                # the weight penalty is part of what L-BFGS lowers, not of the fit to the rows
                "%.3g" % conv["final_loss"]
                if "fit_loss" not in conv
                else "%.3g (%.3g with the weight penalty)" % (conv["fit_loss"], conv["final_loss"]),
                conv["validation_loss"],
            )
        )
        if conv.get("alpha_grid"):
            lines.append("  " + describe_alpha(conv))
    lim = record.limit
    if lim:
        tail = lim.get("tail_rows")
        lines.append(
            "  limit: %s at %.3g on %d held-out rows%s, %g%% band %.5f .. %.5f"
            % (
                lim["method"],
                lim["level"],
                lim["rows"],
                "" if tail is None else " (%d beyond it)" % tail,
                100 * lim["band_confidence"],
                lim["band"][0],
                lim["band"][1],
            )
        )
    base = record.baseline
    if base is not None:
        lines.append("  " + baseline_mod.describe(base))
    return "\n".join(lines)
