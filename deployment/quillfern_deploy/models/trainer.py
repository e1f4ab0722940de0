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
themselves with L-BFGS, the best of a few seeded starts by training loss.
Default widths, for P sensors: bottleneck ``max(1, P // 3)``, mapping and
demapping ``2 * P``; all three are settable, and ``layers=(H,)`` trains the
older one-layer network.  The weights are stored in the form that
the detection routine evaluates (see ``network``): a one-layer network as
``v1, v2 = coefs_`` and ``w1, w2 = intercepts_``; a deeper one as the
zero-padded stack ``v1`` (L, K, K), ``w1`` (L, K) of its hidden layers and the
output layer ``v2`` (K, P), ``w2`` (P,).  "layers" holds the unpadded widths
from input to output.

The PCA baseline (``baseline``) has as many components as the bottleneck has
neurons, is fitted on the same rows and gets its limit from the same held-out
rows.  ``Train_X_mean`` / ``Train_X_std`` are the per-tag mean and standard
deviation of the fitting rows in engineering units.
"""

import collections
import math
import warnings

import numpy as np

from quillfern_deploy import timestamps
from quillfern_deploy.cleaning import constraint, samples
from quillfern_deploy.cleaning import rules as cleaning
from quillfern_deploy.errors import UserError
from quillfern_deploy.models import baseline as baseline_mod
from quillfern_deploy.models import diagnosis, limits, provenance
from quillfern_deploy.models import network as detection
from quillfern_deploy.models import store as model_store
from quillfern_deploy.models.record import ModelRecord

HOLDOUT = 0.25
RESTARTS = 3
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


def _fit_network(s, hidden_layers, seed, max_iter, alpha, restarts):
    from sklearn.neural_network import MLPRegressor  # heavy import, only when training
    from threadpoolctl import threadpool_limits

    # The matrices of one L-BFGS step are a few hundred rows by a few dozen
    # columns: BLAS threads cost more in hand-offs than they share out, and
    # on a machine that is busy already (a batch, a test run) many times
    # more -- one thread trained a 52-sensor network in 7 s where the
    # default took 103 s beside other work.
    with threadpool_limits(limits=1, user_api="blas"):
        best = None
        for start in range(max(1, int(restarts))):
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
            if best is None or mlp.loss_ < best.loss_:
                best = mlp
        return best


def fit_models(
    x,
    hidden=None,
    mapping=None,
    layers=None,
    seed=0,
    max_iter=3000,
    alpha=1e-5,
    restarts=RESTARTS,
    holdout=HOLDOUT,
    limit_method=limits.DEFAULT_METHOD,
    limit_level=limits.DEFAULT_LEVEL,
):
    """Fit the AANN and the PCA baseline on raw time-ordered samples ``x`` (n, P).

    ``hidden`` is the bottleneck width, ``mapping`` the width of the mapping
    and demapping layers; ``layers`` gives all hidden widths at once (for
    example ``(2,)`` for a one-layer network).  Returns a :class:`Fit`.
    Raises ``ValueError`` for too few samples or unusable settings.
    """
    x = np.asarray(x, dtype=float)
    try:
        limits.check_method(limit_method, limit_level)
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
    mlp = _fit_network(fit_s, hidden_layers, seed, max_iter, alpha, restarts)
    v1, v2, w1, w2 = pack_layers(mlp.coefs_, mlp.intercepts_)
    net = detection.network(v1, v2, w1, w2)
    held_spe = detection.spe_of(held_s, net)
    limit = limits.control_limit(held_spe, limit_method, limit_level, seed=seed)

    bottleneck = min(hidden_layers)
    mean, loadings, explained = baseline_mod.fit_loadings(fit_s, bottleneck)
    pca_net = baseline_mod.linear_network(mean, loadings)
    pca_limit = limits.control_limit(detection.spe_of(held_s, pca_net), limit_method, limit_level, seed=seed)
    pca = baseline_mod.PcaBaseline(
        bottleneck,
        mean,
        loadings,
        explained,
        pca_limit.value,
        limits.as_record(pca_limit),
        mindata.tolist(),
        maxdata.tolist(),
    )

    convergence = collections.OrderedDict(
        [
            ("iterations", int(mlp.n_iter_)),
            ("max_iter", int(max_iter)),
            ("converged", bool(mlp.n_iter_ < max_iter)),
            ("restarts", max(1, int(restarts))),
            ("final_loss", float(mlp.loss_)),
            ("validation_loss", float(0.5 * np.mean((held_s - detection.forward(held_s, net)) ** 2))),
            ("fit_mean_spe", float(np.mean(detection.spe_of(fit_s, net)))),
            ("holdout_mean_spe", float(np.mean(held_spe))),
            ("fit_rows", int(n_fit)),
            ("holdout_rows", int(x.shape[0] - n_fit)),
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
            ("convergence", convergence),
        ]
    )
    return Fit(info, pca, convergence)


def fit_aann(x, hidden=None, seed=0, max_iter=3000, alpha=1e-5, **settings):
    """Fit the AANN on raw samples ``x`` (n, P); return the ``Model_info`` mapping.

    The keyword settings are those of :func:`fit_models`.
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
    prov = provenance.make(x, periods, fit, seed, interval_ms=sampling_ms, cleaning=data.diagnosis)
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


def describe_training(model_id, version, record, n):
    """What ``train`` prints: the network, its convergence and both limits."""
    record = ModelRecord.of(record)
    layers = record.layers
    shape = "-".join(str(w) for w in layers) if layers else "%d hidden" % len(record.model_info["w1"])
    lines = [
        "trained model %s (%s and v-test) on %d samples, network %s, control limit %.5f"
        % (model_id, version, n, shape, record.sigma)
    ]
    conv = record.convergence
    if conv:
        lines.append(
            "  %d fitting rows, %d held out; %d L-BFGS iterations (%s), training loss %.3g, "
            "held-out loss %.3g"
            % (
                conv["fit_rows"],
                conv["holdout_rows"],
                conv["iterations"],
                "converged" if conv["converged"] else "stopped at the iteration limit",
                conv["final_loss"],
                conv["validation_loss"],
            )
        )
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
        lines.append("  PCA baseline: %d components, control limit %.5f" % (base.components, base.sigma))
    return "\n".join(lines)
