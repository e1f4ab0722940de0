"""T² beside SPE for the PCA baseline and the AANN's bottleneck, the
autoscaled baseline's component count, and records from before either."""

import json

import numpy as np
import pytest

import PCA_Test
from deploy_fixtures import store  # noqa: F401 (fixtures)
from deploy_helpers import plant
from quillfern_deploy import cli
from quillfern_deploy.models import baseline, bottleneck, trainer
from quillfern_deploy.models import network as detection
from quillfern_deploy.models.record import ModelRecord


def mixed(n, rng, constant=False):
    """Five correlated sensors of unequal ranges (one of them flat when asked)."""
    drivers = rng.normal(size=(n, 3)) * [3.0, 1.0, 0.3]
    x = drivers.dot([[1.0, 0.5, 0.0, 2.0, -1.0], [0.0, 1.0, 1.0, -0.5, 0.3], [0.2, 0.0, 1.0, 0.0, 1.0]])
    x = x * [1.0, 10.0, 0.1, 100.0, 1.0] + rng.normal(0.0, 0.05, x.shape)
    if constant:
        x[:, 2] = 4.1  # whose mean is not 4.1 to the last bit
    return x


def hand_autoscale(fit_x):
    flat = fit_x.max(axis=0) == fit_x.min(axis=0)
    return fit_x.mean(axis=0), np.where(flat, 1.0, fit_x.std(axis=0))


def hand_minmax(fit_x):
    low, high = fit_x.min(axis=0), fit_x.max(axis=0)
    return low, np.where(high > low, high - low, 1.0)


def hand_pca(s, components=None, variance=None):
    """Mean, loadings and component variances by an eigen-decomposition of the
    covariance, largest first; the count from ``variance`` when not given."""
    values, vectors = np.linalg.eigh(np.cov(s, rowvar=False))
    order = np.argsort(values)[::-1]
    values, vectors = values[order], vectors[:, order]
    if components is None:
        ratio = np.cumsum(values) / values.sum()
        components = min(int(np.argmax(ratio >= variance)) + 1, s.shape[1] - 1)
    return s.mean(axis=0), vectors[:, :components], values[:components]


@pytest.mark.parametrize(
    "scaling, hand_scale, constant",
    [
        ("autoscale", hand_autoscale, False),
        ("autoscale", hand_autoscale, True),  # the flat tag is divided by 1, not by its rounding residue
        ("minmax", hand_minmax, False),
    ],
)
def test_pca_statistics_match_a_hand_computation(scaling, hand_scale, constant):
    rng = np.random.RandomState(11)
    fit_x, held_x, new_x = mixed(400, rng, constant), mixed(100, rng, constant), mixed(30, rng) * 1.3
    base = baseline.fit(fit_x, held_x, scaling, 0.9, 2, "percentile", 0.95)

    low, span = hand_scale(fit_x)
    mean, loadings, variances = hand_pca((fit_x - low) / span, 2 if scaling == "minmax" else None, 0.9)
    assert base.components == loadings.shape[1] and base.scaling == scaling
    s = (new_x - low) / span
    scores = (s - mean).dot(loadings)
    t2 = np.sum(scores**2 / variances, axis=1)
    spe = np.sum((s - mean - scores.dot(loadings.T)) ** 2, axis=1)

    got_spe, got_t2 = baseline.statistics(base, new_x)
    assert np.allclose(got_t2, t2, rtol=1e-9) and np.allclose(got_spe, spe, rtol=1e-9)
    assert np.allclose(base.variances, variances, rtol=1e-9)
    # the detection routine scores the same SPE from the stored scaling
    assert np.allclose(baseline.detect(base, new_x, np.zeros_like(new_x))[6], spe, rtol=1e-9)


@pytest.mark.parametrize(
    "explained, variance, expected",
    [
        ([0.5, 0.3, 0.15, 0.05], 0.1, 1),
        ([0.5, 0.3, 0.15, 0.05], 0.8, 2),  # reached exactly counts as reached
        ([0.5, 0.3, 0.15, 0.05], 0.9, 3),
        ([0.5, 0.3, 0.15, 0.05], 0.99, 3),  # never more than P - 1
        ([0.25, 0.25, 0.25, 0.25], 0.9, 3),
    ],
)
def test_component_count_is_the_fewest_reaching_the_share(explained, variance, expected):
    assert baseline.components_for(explained, variance, len(explained)) == expected


@pytest.mark.parametrize("variance", [0.5, 0.9, 0.97, 0.999])
def test_autoscaled_fit_keeps_as_many_components_as_the_spectrum_asks(variance):
    rng = np.random.RandomState(12)
    fit_x, held_x = mixed(400, rng), mixed(100, rng)
    base = baseline.fit(fit_x, held_x, "autoscale", variance, 1, "percentile", 0.95)
    low, span = hand_autoscale(fit_x)
    values = np.sort(np.linalg.eigvalsh(np.cov((fit_x - low) / span, rowvar=False)))[::-1]
    share = np.cumsum(values) / values.sum()
    assert base.components == min(int(np.argmax(share >= variance)) + 1, 4)
    assert baseline.explained_share(base) == pytest.approx(share[base.components - 1], rel=1e-9)


def tiny_layers(widths, p=3, seed=0):
    """Random coefs and intercepts of an MLP P -> widths -> P, as scikit-learn holds them."""
    rng = np.random.RandomState(seed)
    sizes = [p] + list(widths) + [p]
    coefs = [rng.normal(size=(a, b)) for a, b in zip(sizes[:-1], sizes[1:])]
    intercepts = [rng.normal(size=b) for b in sizes[1:]]
    return coefs, intercepts


@pytest.mark.parametrize(
    "widths",
    [
        (2,),  # one-layer form: v1 a matrix
        (5, 2, 5),  # padded stack, the bottleneck in the middle
        (1, 4),  # padded stack, the bottleneck first
        (4, 6, 2),  # padded stack wider than the inputs, the bottleneck last
    ],
)
@pytest.mark.parametrize("given", [True, False], ids=["widths given", "widths read off the weights"])
def test_bottleneck_scores_are_the_narrowest_layer_of_a_hand_forward_pass(widths, given):
    coefs, intercepts = tiny_layers(widths)
    s = np.random.RandomState(1).uniform(size=(7, 3))
    h, outputs = s, []
    for c, b in zip(coefs[:-1], intercepts[:-1]):
        h = np.tanh(h.dot(c) + b)
        outputs.append(h)
    expected = outputs[int(np.argmin(widths))]
    stored = [np.array(np.asarray(a).tolist()) for a in trainer.pack_layers(coefs, intercepts)]
    net = detection.network(*stored)
    z = bottleneck.scores(net, s, widths if given else None)
    assert z.shape == expected.shape and np.allclose(z, expected, rtol=1e-12)


def test_bottleneck_widths_must_fit_the_network():
    coefs, intercepts = tiny_layers((5, 2, 5))
    net = detection.network(*trainer.pack_layers(coefs, intercepts))
    with pytest.raises(ValueError) as info:
        bottleneck.scores(net, np.zeros((2, 3)), [2])
    assert "1 hidden widths given for a network of 3 hidden layers" in str(info.value)


@pytest.mark.parametrize(
    "second, probe",
    [
        # two units moving as one: the pair counts once
        (lambda u: u, [[0.4, 0.4], [-0.1, -0.1]]),
        # a unit saturated on every fitting row: its deviations do not count
        (lambda u: np.full_like(u, 0.999), [[0.4, 0.999], [0.4, 0.5]]),
    ],
    ids=["duplicate unit", "saturated unit"],
)
def test_t2_of_a_singular_bottleneck_measures_the_directions_that_spread(second, probe):
    u = np.random.RandomState(2).normal(0.0, 0.2, 500)
    z = np.column_stack([u, second(u)])
    probe = np.array(probe)
    t2 = bottleneck.t2_of(probe, z.mean(axis=0), bottleneck.precision_of(z))
    assert np.allclose(t2, (probe[:, 0] - u.mean()) ** 2 / np.var(u, ddof=1), rtol=1e-9)


def held_out_shifted(rng):
    """Plant rows whose held-out quarter drifts past the fitted range: a limit
    set on any fitted row would miss the held-out quantile by many rows."""
    t = rng.uniform(0.3, 1.3, 300)
    held = np.column_stack([t, t**2 + 0.2, 1.5 * t + 0.5, np.sin(2.0 * t) + 1.0]) + rng.normal(0, 0.02, (300, 4))
    return np.vstack([plant(900, rng), held])


@pytest.fixture(scope="module", params=[0.95, 0.99])
def shifted_fit(request):
    x = held_out_shifted(np.random.RandomState(4))
    fit = trainer.ModelTrainer(
        trainer.TrainingSettings(hidden=1, seed=0, restarts=1, max_iter=300, limit_level=request.param)
    ).fit(x)
    record = trainer.build_record(list("ABCD"), [], fit.model_info, baseline=fit.baseline)
    return ModelRecord(json.loads(json.dumps(record))), x, request.param


@pytest.mark.parametrize("model", ["aann", "pca"])
def test_t2_limit_is_the_held_out_quantile(shifted_fit, model):
    record, x, level = shifted_fit
    if model == "aann":
        (spe, t2), limit, entry = bottleneck.statistics(record, x), bottleneck.t2_limit_of(record), record.t2["limit"]
        spe_limit = record.limit
    else:
        base = record.baseline
        (spe, t2), limit, entry = baseline.statistics(base, x), baseline.t2_limit_of(base), base.t2_limit
        spe_limit = base.limit
    held, target = t2[900:], (1.0 - level) * 300
    assert abs(np.count_nonzero(held > limit) - target) <= 1
    # the rows tell a limit set on the fitted rows apart
    assert abs(np.count_nonzero(held > np.percentile(t2[:900], 100 * level)) - target) > 3
    assert (entry["method"], entry["level"], entry["rows"]) == (spe_limit["method"], level, 300)
    assert np.count_nonzero(spe[900:] > spe_limit["value"]) == pytest.approx((1.0 - level) * 300, abs=1)


def test_both_t2_limits_follow_the_spe_limit_method():
    x = held_out_shifted(np.random.RandomState(5))
    fit = trainer.ModelTrainer(
        trainer.TrainingSettings(hidden=1, seed=0, restarts=1, max_iter=100, limit_method="kde")
    ).fit(x)
    assert fit.model_info["t2"]["limit"]["method"] == fit.baseline.t2_limit["method"] == "kde"


def strip_to_old(record):
    """The record as a trainer before T² and the autoscaled baseline wrote it."""
    old = json.loads(json.dumps(record))
    del old["para"]["Model_info"]["t2"]
    for key in ("scaling", "variances", "t2_limit"):
        del old["para"]["Baseline_info"][key]
    return old


def test_old_records_load_and_score_without_t2(store, capsys):
    rng = np.random.RandomState(6)
    x = plant(600, rng)
    fit = trainer.ModelTrainer(
        trainer.TrainingSettings(hidden=1, seed=0, restarts=1, max_iter=200, baseline="minmax")
    ).fit(x)
    new = trainer.build_record(list("ABCD"), [], fit.model_info, baseline=fit.baseline)
    PCA_Test.save_model("3", "v0", strip_to_old(new))
    old = ModelRecord(PCA_Test.get_model_by_id_and_version("3", "v0"))
    test = plant(50, rng)

    assert old.t2 is None and bottleneck.t2_limit_of(old) is None
    spe, t2 = bottleneck.statistics(old, test)
    assert t2 is None and np.allclose(spe, bottleneck.statistics(new, test)[0], rtol=1e-12)
    base = old.baseline
    assert base.scaling == "minmax" and base.variances is None and baseline.t2_limit_of(base) is None
    spe, t2 = baseline.statistics(base, test)
    assert t2 is None and np.allclose(spe, baseline.statistics(fit.baseline, test)[0], rtol=1e-12)
    magnitude = np.zeros_like(test)
    magnitude[:, 1] = 0.3
    assert baseline.score(base, test + magnitude, magnitude) == baseline.score(
        fit.baseline, test + magnitude, magnitude
    )

    printed = trainer.describe_training("3", "v0", old, 600)
    assert "T2 limit -" in printed and "PCA baseline: min-max scaled, 1 component (" in printed
    assert cli.main(["models", "--json"]) == 0
    (listed,) = json.loads(capsys.readouterr().out)
    assert listed["t2_limit"] is None and listed["baseline_t2_limit"] is None
    assert (listed["baseline_scaling"], listed["baseline_components"]) == ("minmax", 1)


def test_train_prints_both_statistics_of_both_models():
    rng = np.random.RandomState(8)
    x = np.column_stack([plant(800, rng), plant(800, rng)])
    fit = trainer.ModelTrainer(trainer.TrainingSettings(hidden=2, seed=0, restarts=1, max_iter=100)).fit(x)
    record = trainer.build_record(list("ABCDEFGH"), [], fit.model_info, baseline=fit.baseline)
    lines = trainer.describe_training("1", "v1", record, 800).splitlines()
    base = fit.baseline
    assert lines[0].endswith(
        "network 8-16-2-16-8, SPE limit %.5f, T2 limit %.5f"
        % (fit.model_info["sigma"], fit.model_info["t2"]["limit"]["value"])
    )
    assert lines[
        -1
    ] == "  PCA baseline: autoscaled, %d components (%.1f %% of variance), SPE limit %.5f, T2 limit %.5f" % (
        base.components,
        100 * np.sum(base.explained),
        base.sigma,
        base.t2_limit["value"],
    )
    assert np.sum(base.explained) >= 0.9 > np.sum(base.explained[:-1])
