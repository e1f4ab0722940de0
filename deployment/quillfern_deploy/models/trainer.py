"""Trains the AANN detection model and its PCA baseline, and stores the record.

The training samples go through the same cleaning rules as the test data
(the cleaning service's rules, the flatline check on every tag, the
operating condition, the store's hold flags and the per-tag settings), read
straight from the sample database.  A tag whose own marks would take more
than half of the rows (``--max-tag-loss``) is left out of the model
(``diagnosis``), and the record keeps what cleaning did under "provenance"
-> "cleaning".  The samples are split in time order: the first
rows (75 % by default) fit the models, the last rows are held out.  The
held-out rows give the validation loss of the convergence report and the
control limit (``limits``); no fitted row ever enters the limit.

The network is a Kramer auto-associative network: scikit-learn's
``MLPRegressor`` with three tanh hidden layers -- mapping, bottleneck,
demapping -- and a linear output, fitted from the min-max scaled samples to
themselves with L-BFGS.  L-BFGS does not stop early, so the weight decay
(``alpha``) is what keeps the network from fitting the noise of the fitting
rows: one seeded start for each decay of a small grid (``ALPHAS``), the decay
with the lowest loss on the held-out rows wins, and the remaining starts run
at that decay, the best again by held-out loss.  The fitting rows never take
part in a choice.
Default widths, for P sensors: bottleneck ``max(1, P // 3)``, mapping and
demapping ``2 * P``; all three are settable, and ``layers=(H,)`` trains the
older one-layer network.  The weights are stored in the form that
the detection routine evaluates (see ``network``): a one-layer network as
``v1, v2 = coefs_`` and ``w1, w2 = intercepts_``; a deeper one as the
zero-padded stack ``v1`` (L, K, K), ``w1`` (L, K) of its hidden layers and the
output layer ``v2`` (K, P), ``w2`` (P,).  "layers" holds the unpadded widths
from input to output.

The PCA baseline (``baseline``) is fitted on the same rows and gets its
limits from the same held-out rows: by default on autoscaled rows with the
fewest components that explain ``baseline_variance`` (90 %) of their
variance, or (``baseline="minmax"``) on the network's min-max scaled rows
with as many components as the bottleneck has neurons.  Both models carry a
T² statistic beside SPE, each with its own held-out limit: the baseline on
its component scores, the network on its bottleneck outputs
(``bottleneck``, stored under "Model_info" -> "t2").  ``Train_X_mean`` /
``Train_X_std`` are the per-tag mean and standard deviation of the fitting
rows in engineering units.
"""

import collections
import math
import warnings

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
from quillfern_deploy.models import store as model_store
from quillfern_deploy.models.record import ModelRecord

HOLDOUT = 0.25
RESTARTS = 3
# weight decays tried, one start each; a fit costs len(ALPHAS) + RESTARTS - 1 starts
ALPHAS = (1e-4, 1e-3, 1e-2, 1e-1)
MAX_TAG_LOSS = diagnosis.DEFAULT_MAX_TAG_LOSS
MIN_FIT_ROWS_PER_VARIABLE = 10

# model_info: the Model_info mapping; baseline: a PcaBaseline;
# convergence: the convergence report (a mapping of plain values)
Fit = collections.namedtuple("Fit", "model_info baseline convergence")


class TrainingSettingError(UserError, ValueError):
    """A training setting the trainer cannot use (a one-line message)."""


class UnknownTrainingTag(UserError, cleaning.UnknownTag):
    """A training tag without any sample in the sample database."""


def training_request(tags, periods, condition, sampling_ms=300000, dcount=6):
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
        raise TrainingSettingError("the condition %r is not a filter expression (%s)" % (condition, exc))
    return cleaning.CleaningRequest(items, parsed, tree, text, int(sampling_ms), int(dcount))


# x: the cleaned (n, P) samples; points: the P tags kept, in the order asked;
# diagnosis: what cleaning did (``diagnosis.make``)
TrainingData = collections.namedtuple("TrainingData", "x points diagnosis")


def clean_training_data(
    db_path,
    tags,
    periods,
    condition,
    sampling_ms=300000,
    dcount=6,
    tag_settings=None,
    max_tag_loss=MAX_TAG_LOSS,
    warn=None,
):
    """The cleaned training samples of ``tags`` as a :class:`TrainingData`.

    A tag whose own marks hit more than ``max_tag_loss`` of the grid rows is
    left out (see ``diagnosis``), with one ``warn`` line each, and the rest
    are cleaned again without it.  ``tag_settings`` (``{tag: {field:
    value}}``) default to the file ``QUILLFERN_CLEAN_TAG_SETTINGS`` names.
    Raises ``TrainingSettingError`` when fewer than two tags are left.
    """
    request = training_request(tags, periods, condition, sampling_ms, dcount)
    conn = samples.open_readonly(db_path)
    try:
        read_tags = cleaning.request_tags(request)
        unknown = samples.unknown_tags(conn, read_tags)
        if unknown:
            raise UnknownTrainingTag("unknown tag: %s (no samples in %s)" % (", ".join(unknown), db_path))
        info = samples.read_tag_info(conn, read_tags)

        def clean(req):
            return cleaning.clean(
                req, lambda tag, a, b: samples.read_series(conn, tag, a, b), tag_settings=tag_settings, tag_info=info
            )

        first = reply = clean(request)
        condition_tags = constraint.tags_of(request.constraint)
        left = diagnosis.left_out(first, [t for t in tags if t not in condition_tags], max_tag_loss)
        kept = [t for t in tags if t not in left]
        if left:
            rows = diagnosis.rows_with_data(first)
            for tag, counts in left.items():
                if warn is not None:
                    warn(diagnosis.loss_text(tag, counts, rows))
            if len(set(kept)) < 2:
                raise TrainingSettingError(diagnosis.too_few_text(kept, tags, left, rows))
            reply = clean(training_request(kept, periods, condition, sampling_ms, dcount))
    finally:
        conn.close()
    x = np.array(reply["ClearData"], dtype=float).T.reshape(-1, len(kept))
    return TrainingData(x, kept, diagnosis.make(first, reply, left, max_tag_loss))


def load_training_data(db_path, tags, periods, condition, sampling_ms=300000, dcount=6, **settings):
    """Cleaned training samples as an (n, P) array, columns in the order of the
    tags kept (see :func:`clean_training_data`, whose keyword settings it takes)."""
    return clean_training_data(db_path, tags, periods, condition, sampling_ms, dcount, **settings).x


def kramer_layers(p, bottleneck=None, mapping=None):
    """Hidden widths ``(mapping, bottleneck, demapping)`` for ``p`` sensors."""
    width = max(1, p // 3) if bottleneck is None else int(bottleneck)
    outer = 2 * p if mapping is None else int(mapping)
    return (outer, width, outer)


def parse_layers(text):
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


def split_rows(n, holdout=HOLDOUT):
    """Number of fitting rows of ``n`` time-ordered rows (the rest are held out)."""
    return n - int(math.ceil(holdout * n))


def pack_layers(coefs, intercepts):
    """``(v1, v2, w1, w2)`` as the detection routine reads them (see the docstring)."""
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


def _check(x, hidden_layers, holdout, level):
    if x.ndim != 2 or x.shape[1] < 2:
        raise TrainingSettingError("training data must have at least two variables, got shape %s" % (x.shape,))
    n, p = x.shape
    need_fit = MIN_FIT_ROWS_PER_VARIABLE * p
    need_held = limits.minimum_rows(level)
    fit_total = int(math.ceil(need_fit / (1.0 - holdout)))
    held_total = int(math.ceil(need_held / holdout))
    need = max(fit_total, held_total)
    if n < need or split_rows(n, holdout) < need_fit or n - split_rows(n, holdout) < need_held:
        # the larger of the two totals decides, so say how each is made
        raise TrainingSettingError(
            "only %d training samples for %d variables; need at least %d, the larger of %d (%d rows to fit, "
            "%d a variable, are the %d%% fitted) and %d (%d rows held out for the control limit at level %g "
            "are the other %d%%); train on a longer --period or a shorter --interval"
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
            )
        )
    if not np.all(np.isfinite(x)):
        raise ValueError("training data holds missing or non-finite values")
    _check_bottleneck(p, hidden_layers)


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


def hidden_widths(p, hidden=None, mapping=None, layers=None):
    """The hidden widths a fit on ``p`` sensors uses (see :func:`fit_models`)."""
    if layers is not None:
        return tuple(int(w) for w in layers)
    return kramer_layers(p, hidden, mapping) if p else ()


def parse_alphas(text, option="--alphas"):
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


def check_alphas(alphas=None, alpha=None):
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


# mlp: the chosen MLPRegressor; alpha: its weight decay; grid: one mapping
# per weight decay tried; starts: the held-out loss of each start at alpha
NetworkFit = collections.namedtuple("NetworkFit", "mlp alpha grid starts")


def _fit_network(s, held, hidden_layers, seed, max_iter, alphas, restarts, progress=False):
    """Fit on the scaled rows ``s``; choose the weight decay and the start
    by the loss on the scaled held-out rows ``held``.  Returns a
    :class:`NetworkFit`.  With ``progress`` a bar on stderr names each fit
    as it starts."""
    from sklearn.neural_network import MLPRegressor  # heavy import, only when training
    from threadpoolctl import threadpool_limits

    def fit(alpha, start):
        mlp = MLPRegressor(
            hidden_layer_sizes=tuple(hidden_layers),
            activation="tanh",
            solver="lbfgs",
            alpha=alpha,
            max_iter=max_iter,
            tol=1e-9,
            random_state=seed + start,
        )
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # a start that stops at max_iter is reported as such
            mlp.fit(s, s)
        return mlp, _loss(mlp, held)

    starts_wanted = max(1, int(restarts))
    # the fits are the whole wait of a training: seconds each on a few dozen tags
    bar = progress_mod.bar(len(alphas) + starts_wanted - 1, "train", "fit", enabled=progress)
    try:
        # The matrices of one L-BFGS step are a few hundred rows by a few dozen
        # columns: BLAS threads cost more in hand-offs than they share out, and
        # on a machine that is busy already (a batch, a test run) many times
        # more -- one thread trained a 52-sensor network in 7 s where the
        # default took 103 s beside other work.
        with threadpool_limits(limits=1, user_api="blas"):
            return _grid_then_starts(fit, s, alphas, starts_wanted, bar)
    finally:
        if bar is not None:
            bar.close()


def _grid_then_starts(fit, s, alphas, starts_wanted, bar):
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
    grid = []
    fits = []
    for alpha in alphas:
        step("weight decay %g" % alpha)
        mlp, loss = fit(alpha, 0)
        done()
        fits.append((mlp, loss))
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
    chosen = min(range(len(fits)), key=lambda i: fits[i][1])  # the first of equals
    alpha = float(alphas[chosen])
    best, best_loss = fits[chosen]
    starts = [best_loss]
    for start in range(1, starts_wanted):
        step("weight decay %g, start %d of %d" % (alpha, start + 1, starts_wanted))
        mlp, loss = fit(alpha, start)
        done()
        starts.append(loss)
        if loss < best_loss:
            best, best_loss = mlp, loss
    return NetworkFit(best, alpha, grid, starts)


def fit_models(
    x,
    hidden=None,
    mapping=None,
    layers=None,
    seed=0,
    max_iter=3000,
    alpha=None,
    restarts=RESTARTS,
    holdout=HOLDOUT,
    alphas=None,
    limit_method=limits.DEFAULT_METHOD,
    limit_level=limits.DEFAULT_LEVEL,
    baseline=baseline_mod.DEFAULT_SCALING,
    baseline_variance=baseline_mod.DEFAULT_VARIANCE,
    progress=False,
):
    """Fit the AANN and the PCA baseline on raw time-ordered samples ``x`` (n, P).

    ``hidden`` is the bottleneck width, ``mapping`` the width of the mapping
    and demapping layers; ``layers`` gives all hidden widths at once (for
    example ``(2,)`` for a one-layer network).  ``alphas`` are the weight
    decays tried (default ``ALPHAS``), ``alpha`` one weight decay alone; the
    one with the lowest held-out loss wins.  ``baseline`` is the PCA
    baseline's scaling (``"autoscale"`` or ``"minmax"``, see ``baseline``),
    ``baseline_variance`` the explained variance the autoscaled one keeps.
    With ``progress`` a bar on stderr follows the network's fits.
    Returns a :class:`Fit`.
    Raises ``ValueError`` for too few samples or unusable settings.
    """
    x = np.asarray(x, dtype=float)
    alphas = check_alphas(alphas, alpha)
    try:
        limits.check_method(limit_method, limit_level)
        baseline_mod.check_settings(baseline, baseline_variance)
    except ValueError as exc:
        raise TrainingSettingError(str(exc))
    if not 0.05 <= holdout <= 0.5:
        raise TrainingSettingError("the held-out share must be between 0.05 and 0.5, got %r" % (holdout,))
    hidden_layers = hidden_widths(x.shape[1] if x.ndim == 2 else 0, hidden, mapping, layers)
    _check(x, hidden_layers, holdout, limit_level)
    p = x.shape[1]
    n_fit = split_rows(x.shape[0], holdout)
    fit_x, held_x = x[:n_fit], x[n_fit:]

    mindata = fit_x.min(axis=0)
    maxdata = fit_x.max(axis=0)
    fit_s = detection.scale(fit_x, mindata, maxdata)
    held_s = detection.scale(held_x, mindata, maxdata)
    chosen = _fit_network(fit_s, held_s, hidden_layers, seed, max_iter, alphas, restarts, progress)
    mlp = chosen.mlp
    v1, v2, w1, w2 = pack_layers(mlp.coefs_, mlp.intercepts_)
    net = detection.network(v1, v2, w1, w2)
    held_spe = detection.spe_of(held_s, net)
    limit = limits.control_limit(held_spe, limit_method, limit_level, seed=seed)

    pca = baseline_mod.fit(
        fit_x, held_x, baseline, baseline_variance, min(hidden_layers), limit_method, limit_level, seed=seed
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


def fit_aann(x, hidden=None, seed=0, max_iter=3000, alpha=None, **settings):
    """Fit the AANN on raw samples ``x`` (n, P); return the ``Model_info`` mapping.

    The keyword settings are those of :func:`fit_models`; an ``alpha`` is
    the one weight decay, without a choice.
    """
    return fit_models(x, hidden=hidden, seed=seed, max_iter=max_iter, alpha=alpha, **settings).model_info


def build_record(tags, periods, model_info, locked=(), baseline=None, prov=None):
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


def train_and_store(
    model_id,
    db_path,
    tags,
    periods,
    condition,
    version="v1",
    sampling_ms=300000,
    hidden=None,
    seed=0,
    store_path=None,
    tag_settings=None,
    max_tag_loss=MAX_TAG_LOSS,
    say=None,
    warn=None,
    **settings,
):
    """Train on the cleaned samples and store the record as ``version`` and as ``"v-test"``.

    The keyword settings are those of :func:`fit_models` (``mapping``,
    ``layers``, ``limit_method``, ``limit_level``, ...); ``tag_settings``,
    ``max_tag_loss`` and ``warn`` go to :func:`clean_training_data`;
    ``warn`` also gets the line of a limit that rests on too few held-out
    rows (``limits.tail_warning``), and ``say`` gets the lines of the
    cleaning diagnosis before the fit.  The
    record's points are the tags kept.  Returns ``(record, n_samples)``.
    """
    if not 0.0 <= max_tag_loss <= 1.0:
        raise TrainingSettingError("the share of rows a tag may cost must be from 0 to 1, got %r" % (max_tag_loss,))
    check_alphas(settings.get("alphas"), settings.get("alpha"))  # before reading any sample
    try:
        baseline_mod.check_settings(
            settings.get("baseline", baseline_mod.DEFAULT_SCALING),
            settings.get("baseline_variance", baseline_mod.DEFAULT_VARIANCE),
        )
    except ValueError as exc:  # before reading any sample
        raise TrainingSettingError(str(exc))
    if len(tags) >= 2:  # before reading any sample
        _check_bottleneck(len(tags), hidden_widths(len(tags), hidden, settings.get("mapping"), settings.get("layers")))
    data = clean_training_data(
        db_path, tags, periods, condition, sampling_ms, tag_settings=tag_settings, max_tag_loss=max_tag_loss, warn=warn
    )
    if say is not None:
        for line in diagnosis.describe(data.diagnosis):
            say(line)
    x = data.x
    fit = fit_models(x, hidden=hidden, seed=seed, **settings)
    thin = limits.record_warning(fit.model_info["limit"])
    if thin is not None and warn is not None:
        warn(thin)
    prov = provenance.make(x, periods, fit, seed, interval_ms=sampling_ms, cleaning=data.diagnosis, condition=condition)
    record = build_record(data.points, periods, fit.model_info, baseline=fit.baseline, prov=prov)
    versions = [model_store.TEST_VERSION]
    if version and version != model_store.TEST_VERSION:
        versions.insert(0, version)
    for ver in versions:
        model_store.save_model(model_id, ver, record, path=store_path)
    return record, x.shape[0]


def predates_baseline(record):
    """True for a record (a ``ModelRecord`` or the stored mapping) written
    before the trainer stored a PCA baseline with it."""
    return ModelRecord.of(record).baseline is None


def describe_alpha(conv):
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


def describe_training(model_id, version, record, n):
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
            "  %d fitting rows, %d held out; %d L-BFGS iterations (%s), training loss %s, "
            "held-out loss %.3g"
            % (
                conv["fit_rows"],
                conv["holdout_rows"],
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
