"""The Kramer AANN against its PCA baseline, old one-layer records, and the
stacked weight form of deeper networks."""

import json
import os

import numpy as np
import pytest

import AANN_SF_SBSRB as detection
from quillfern_deploy.models import baseline, trainer

HERE = os.path.dirname(os.path.abspath(__file__))


def curved(n, rng, noise=0.01):
    """Four sensors on one strongly curved manifold of one driver."""
    t = rng.uniform(-1.0, 1.0, n)
    x = np.column_stack([t, t**2, np.sin(3.0 * t), np.cos(2.5 * t)])
    return x + rng.normal(0.0, noise, x.shape)


def linear(n, rng, noise=0.01):
    """Four sensors, each a straight-line function of one driver."""
    t = rng.uniform(-1.0, 1.0, n)
    x = np.column_stack([t, 0.5 * t + 1.0, -2.0 * t, 0.3 - 0.8 * t])
    return x + rng.normal(0.0, noise, x.shape)


def held_out_spe(fit, x):
    info = fit.model_info
    s = detection.scale(x, info["mindata"], info["maxdata"])
    aann = detection.spe_of(s, info["v1"], info["v2"], info["w1"], info["w2"])
    return aann, baseline.spe(fit.baseline, x)


def sensor_fault_rates(fit, x, column, size):
    magnitude = np.zeros_like(x)
    magnitude[:, column] = size
    info = fit.model_info
    aann = detection.AANN_SF_SBSRB(
        x + magnitude,
        magnitude,
        info["v1"],
        info["v2"],
        info["w1"],
        info["w2"],
        info["sigma"],
        info["mindata"],
        info["maxdata"],
    )
    return baseline.rates_of(aann), baseline.score(fit.baseline, x + magnitude, magnitude)


# The network against the linear model of its own width on its own scaling:
# the min-max baseline, whose SPE is in the network's units, so that the two
# limits compare as numbers.


@pytest.fixture(scope="module")
def curved_fit():
    rng = np.random.RandomState(5)
    settings = trainer.TrainingSettings(hidden=1, seed=0, baseline="minmax")
    return trainer.ModelTrainer(settings).fit(curved(1200, rng)), curved(800, rng)


@pytest.fixture(scope="module")
def linear_fit():
    rng = np.random.RandomState(6)
    settings = trainer.TrainingSettings(hidden=1, seed=0, baseline="minmax")
    return trainer.ModelTrainer(settings).fit(linear(1200, rng)), linear(800, rng)


@pytest.mark.one_interpreter
def test_kramer_network_beats_pca_on_curved_data(curved_fit):
    fit, test = curved_fit
    aann, pca = held_out_spe(fit, test)
    assert np.mean(aann) < 0.2 * np.mean(pca)
    assert fit.model_info["sigma"] < 0.2 * fit.baseline.sigma
    # a fault of 0.15 (under 10 % of a sensor's range) hides in PCA's residual, not in the AANN's
    net, lin = sensor_fault_rates(fit, test, 1, 0.15)
    assert net.fdr > 0.9 and lin.fdr < 0.5
    assert net.precision > lin.precision + 0.3


@pytest.mark.one_interpreter
def test_kramer_network_is_no_worse_than_pca_on_linear_data(linear_fit):
    fit, test = linear_fit
    aann, pca = held_out_spe(fit, test)
    assert np.mean(aann) < 1.15 * np.mean(pca)
    assert fit.model_info["sigma"] < 1.3 * fit.baseline.sigma
    for column in range(4):
        net, lin = sensor_fault_rates(fit, test, column, 0.2)
        assert net.fdr >= lin.fdr - 0.02 and net.far <= lin.far + 0.02
        assert net.precision >= lin.precision - 0.03


def test_baseline_is_fitted_on_the_fitting_rows_with_the_bottleneck_width(curved_fit):
    fit, _ = curved_fit
    base = fit.baseline
    assert base.components == 1 and np.asarray(base.loadings).shape == (4, 1)
    assert base.limit["rows"] == fit.model_info["limit"]["rows"] == 300
    assert base.mindata == fit.model_info["mindata"] and base.scaling == "minmax"
    record = trainer.build_record(["A", "B", "C", "D"], [("s", "e")], fit.model_info, baseline=base)
    again = baseline.from_record(json.loads(json.dumps(record)))
    assert again.sigma == base.sigma and np.allclose(again.loadings, base.loadings)
    assert again.scaling == "minmax" and again.t2_limit == base.t2_limit
    assert np.allclose(again.variances, base.variances)
    assert baseline.from_record(trainer.build_record(["A"], [], fit.model_info)) is None


def test_pca_as_a_linear_network_gives_the_pca_residual():
    from sklearn.decomposition import PCA

    s = np.random.RandomState(1).normal(size=(300, 5)).dot(np.random.RandomState(2).normal(size=(5, 5)))
    pca = PCA(2).fit(s)
    net = baseline.linear_network(*baseline.fit_loadings(s, 2)[:2])
    assert np.allclose(detection.forward(s, net), pca.inverse_transform(pca.transform(s)))


def test_old_one_layer_record_scores_exactly_as_before():
    with open(os.path.join(HERE, "data", "one_layer_model.json")) as handle:
        doc = json.load(handle)
    info = doc["Model_info"]
    x, magnitude = np.array(doc["samples"]), np.array(doc["magnitude"])
    out = detection.AANN_SF_SBSRB(
        x + magnitude,
        magnitude,
        np.array(info["v1"]),
        np.array(info["v2"]),
        np.array(info["w1"]),
        np.array(info["w2"]),
        info["sigma"],
        info["mindata"],
        info["maxdata"],
    )
    names = ["delt_ff", "fdr", "far", "fdr_variable", "far_variable", "Reconstruction_precision", "spe", "ReconRes"]
    for name, value in zip(names, out):
        assert np.allclose(value, doc["expected"][name], rtol=1e-12, atol=1e-15), name


def test_stacked_form_of_a_one_layer_network_scores_the_same():
    with open(os.path.join(HERE, "data", "one_layer_model.json")) as handle:
        doc = json.load(handle)
    info = doc["Model_info"]
    v1, v2 = np.array(info["v1"]), np.array(info["v2"])
    w1, w2 = np.array(info["w1"]), np.array(info["w2"])
    # padded into a stack wider than the network: the padding must add nothing
    p, h = v1.shape
    k = p + 3
    sv1, sw1, sv2 = np.zeros((1, k, k)), np.zeros((1, k)), np.zeros((k, p))
    sv1[0, :p, :h], sw1[0, :h], sv2[:h] = v1, w1, v2
    x, magnitude = np.array(doc["samples"]), np.array(doc["magnitude"])
    flat = detection.AANN_SF_SBSRB(
        x + magnitude, magnitude, v1, v2, w1, w2, info["sigma"], info["mindata"], info["maxdata"]
    )
    stacked = detection.AANN_SF_SBSRB(
        x + magnitude, magnitude, sv1, sv2, sw1, w2, info["sigma"], info["mindata"], info["maxdata"]
    )
    for a, b in zip(flat, stacked):
        assert np.allclose(a, b, rtol=1e-12, atol=1e-15)


@pytest.mark.filterwarnings("ignore:lbfgs failed to converge")
def test_stacked_weights_evaluate_the_fitted_mlp():
    from sklearn.neural_network import MLPRegressor

    s = np.random.RandomState(0).uniform(size=(200, 4))
    mlp = MLPRegressor(
        hidden_layer_sizes=(6, 2, 5), activation="tanh", solver="lbfgs", max_iter=200, random_state=0
    ).fit(s, s)
    v1, v2, w1, w2 = trainer.pack_layers(mlp.coefs_, mlp.intercepts_)
    assert v1.shape == (3, 6, 6) and v2.shape == (6, 4)
    # the record holds nested lists; the module turns them back with np.array
    stored = [np.array(np.asarray(a).tolist()) for a in (v1, v2, w1, w2)]
    assert np.allclose(detection.aann_forward(s, *stored), mlp.predict(s))


@pytest.mark.parametrize(
    "v1, v2, w1, fault",
    [
        (np.zeros((2, 4, 3)), np.zeros((4, 3)), np.zeros((2, 4)), "stack"),
        (np.zeros((2, 4, 4)), np.zeros((4, 5)), np.zeros((2, 4)), "stack"),
        (np.zeros((2, 4, 4)), np.zeros((4, 3)), np.zeros(4), "w1"),
        (np.zeros((2, 2, 2, 2)), np.zeros((2, 2)), np.zeros(2), "v1"),
    ],
)
def test_inconsistent_stacks_are_refused(v1, v2, w1, fault):
    x = np.zeros((5, v2.shape[1]))
    with pytest.raises(ValueError) as info:
        detection.AANN_SF_SBSRB(x, x, v1, v2, w1, np.zeros(v2.shape[1]), 0.1, [0] * x.shape[1], [1] * x.shape[1])
    assert fault in str(info.value)
