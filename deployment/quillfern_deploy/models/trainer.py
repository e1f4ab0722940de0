"""Trains the AANN detection model and stores its model record.

The training samples go through the same cleaning rules as the test data
(resampling, dead-zone removal on every tag, the operating condition), read
straight from the sample database.  The network is scikit-learn's
``MLPRegressor`` with one tanh hidden layer narrower than the input (the
bottleneck), fitted from the min-max scaled samples to themselves.  Its
weights are stored in exactly the form that ``AANN_SF_SBSRB`` evaluates::

    hidden = tanh(s @ v1 + w1);  output = hidden @ v2 + w2
    v1, v2 = mlp.coefs_;  w1, w2 = mlp.intercepts_

``sigma``, the control limit, is the 99th percentile of the training SPE.
``Train_X_mean`` / ``Train_X_std`` are the per-tag mean and standard
deviation of the training samples in engineering units.
"""

import collections
import warnings

import numpy as np

import AANN_SF_SBSRB as detection
import PCA_Test
import brenmoor_util
from quillfern_deploy.errors import UserError
from quillfern_deploy.service import cleaning, constraint, samples

CONTROL_PERCENTILE = 99.0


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
        raise TrainingSettingError("the sampling interval must be between 1 and %d ms, got %d"
                                   % (cleaning.MAX_SAMPLING_PERIOD_MS, int(sampling_ms)))
    items = [cleaning.Item(tag, True) for tag in tags]
    parsed = [(brenmoor_util.parse_time(st), brenmoor_util.parse_time(et)) for st, et in periods]
    text = "1==1 and (%s)" % condition if condition else "1==1"
    try:
        if condition:
            constraint.parse(condition)        # positions in the message are the condition's own
        tree = constraint.parse(text)
    except constraint.ConstraintError as exc:
        raise TrainingSettingError("the condition %r is not a filter expression (%s)" % (condition, exc))
    return cleaning.CleaningRequest(items, parsed, tree, text, int(sampling_ms), int(dcount))


def load_training_data(db_path, tags, periods, condition, sampling_ms=300000, dcount=6):
    """Cleaned training samples as an (n, P) array, columns in the order of ``tags``."""
    request = training_request(tags, periods, condition, sampling_ms, dcount)
    conn = samples.open_readonly(db_path)
    try:
        unknown = samples.unknown_tags(conn, cleaning.request_tags(request))
        if unknown:
            raise UnknownTrainingTag("unknown tag: %s (no samples in %s)" % (", ".join(unknown), db_path))
        reply = cleaning.clean(request, lambda tag, a, b: samples.read_series(conn, tag, a, b))
    finally:
        conn.close()
    return np.array(reply["ClearData"], dtype=float).T.reshape(-1, len(tags))


def _bottleneck(p, hidden):
    width = max(1, p // 2) if hidden is None else int(hidden)
    if not 1 <= width < p:
        raise TrainingSettingError("the bottleneck must have between 1 and %d neurons, got %d"
                                   % (p - 1, width))
    return width


def fit_aann(x, hidden=None, seed=0, max_iter=3000, alpha=1e-5):
    """Fit the AANN on raw samples ``x`` (n, P); return the ``Model_info`` mapping.

    ``hidden`` is the bottleneck width (default ``P // 2``, at least 1, and it
    must be smaller than P).  Raises ``ValueError`` for too few samples.
    """
    from sklearn.neural_network import MLPRegressor  # heavy import, only when training

    x = np.asarray(x, dtype=float)
    if x.ndim != 2 or x.shape[1] < 2:
        raise TrainingSettingError("training data must have at least two variables, got shape %s"
                                   % (x.shape,))
    n, p = x.shape
    if n < 10 * p:
        raise TrainingSettingError("only %d training samples for %d variables; need at least %d"
                                   % (n, p, 10 * p))
    if not np.all(np.isfinite(x)):
        raise ValueError("training data holds missing or non-finite values")
    width = _bottleneck(p, hidden)

    mindata = x.min(axis=0)
    maxdata = x.max(axis=0)
    s = detection.scale(x, mindata, maxdata)
    mlp = MLPRegressor(hidden_layer_sizes=(width,), activation="tanh", solver="lbfgs",
                       alpha=alpha, max_iter=max_iter, tol=1e-8, random_state=seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")          # lbfgs may stop at max_iter; the limit still holds
        mlp.fit(s, s)
    v1, v2 = mlp.coefs_
    w1, w2 = mlp.intercepts_
    spe = detection.spe_of(s, v1, v2, w1, w2)
    sigma = float(np.percentile(spe, CONTROL_PERCENTILE))
    return collections.OrderedDict([
        ("v1", v1.tolist()),
        ("v2", v2.tolist()),
        ("w1", w1.tolist()),
        ("w2", w2.tolist()),
        ("sigma", sigma),
        ("mindata", mindata.tolist()),
        ("maxdata", maxdata.tolist()),
        ("Train_X_mean", x.mean(axis=0).tolist()),
        ("Train_X_std", x.std(axis=0).tolist()),
    ])


def build_record(tags, periods, model_info, locked=()):
    """The model record stored by ``PCA_Test.save_model``."""
    return collections.OrderedDict([
        ("pointInfo", [collections.OrderedDict([("name", tag), ("lock", 1 if tag in locked else 0)])
                       for tag in tags]),
        ("trainTime", [collections.OrderedDict([("st", st), ("et", et)]) for st, et in periods]),
        ("para", {"Model_info": model_info}),
    ])


def train_and_store(model_id, db_path, tags, periods, condition, version="v1",
                    sampling_ms=300000, hidden=None, seed=0, store_path=None):
    """Train on the cleaned samples and store the record as ``version`` and as ``"v-test"``.

    Returns ``(record, n_samples)``.
    """
    if len(tags) >= 2:
        _bottleneck(len(tags), hidden)          # before reading any sample
    x = load_training_data(db_path, tags, periods, condition, sampling_ms)
    info = fit_aann(x, hidden=hidden, seed=seed)
    record = build_record(tags, periods, info)
    versions = [PCA_Test.TEST_VERSION]
    if version and version != PCA_Test.TEST_VERSION:
        versions.insert(0, version)
    for ver in versions:
        PCA_Test.save_model(model_id, ver, record, path=store_path)
    return record, x.shape[0]
