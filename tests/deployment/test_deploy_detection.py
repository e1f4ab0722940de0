"""The detection routine on a small trained network."""

import numpy as np
import pytest

from AANN_SF_SBSRB import AANN_SF_SBSRB, aann_forward, scale, spe_of
from deploy_fixtures import small_model  # noqa: F401 (fixtures)


def run(info, samples, magnitude):
    return AANN_SF_SBSRB(
        samples + magnitude,
        magnitude,
        info["v1"],
        info["v2"],
        info["w1"],
        info["w2"],
        info["sigma"],
        info["mindata"],
        info["maxdata"],
    )


def bias(samples, column, size):
    magnitude = np.zeros_like(samples)
    magnitude[:, column] = size
    return magnitude


def test_network_form_is_the_mlp_the_trainer_fits():
    from sklearn.neural_network import MLPRegressor

    rng = np.random.RandomState(0)
    s = rng.uniform(size=(200, 4))
    mlp = MLPRegressor(hidden_layer_sizes=(2,), activation="tanh", solver="lbfgs", max_iter=500, random_state=0).fit(
        s, s
    )
    v1, v2 = mlp.coefs_
    w1, w2 = mlp.intercepts_
    assert np.allclose(aann_forward(s, v1, v2, w1, w2), mlp.predict(s))
    # biases stored as one-row matrices are read the same way
    assert np.allclose(aann_forward(s, v1, v2, [w1.tolist()], [w2.tolist()]), mlp.predict(s))


def test_no_fault_gives_low_far_and_zero_detection_rates(small_model):
    info, test = small_model
    delt_ff, fdr, far, fdr_var, far_var, precision, spe, recon = run(info, test, np.zeros_like(test))
    assert far < 0.03
    assert fdr == 0.0 and precision == 0.0 and not fdr_var.any()
    assert far_var.sum() <= far + 1e-12
    assert np.allclose(recon[spe <= info["sigma"]], test[spe <= info["sigma"]])
    # the fault-free samples are the samples: their alarms and isolation are the samples' own
    alarm = spe > info["sigma"]
    assert far == np.mean(alarm) > 0
    assert np.array_equal(far_var, np.mean(alarm[:, None] & (recon != test), axis=0))


@pytest.mark.parametrize("column", [0, 1, 2, 3])
def test_large_bias_is_detected_isolated_and_removed(small_model, column):
    info, test = small_model
    span = np.array(info["maxdata"]) - np.array(info["mindata"])
    magnitude = bias(test, column, -0.25 * span[column])
    delt_ff, fdr, far, fdr_var, far_var, precision, spe, recon = run(info, test, magnitude)
    assert fdr > 0.95
    assert far < 0.03
    assert fdr_var[column] > 0.9 and np.argmax(fdr_var) == column
    assert precision > 0.8
    # the reconstruction puts the faulty sensor back near its true value
    error = np.abs(recon[:, column] - test[:, column])
    assert np.median(error) < 0.1 * abs(magnitude[0, column])


def test_rates_count_only_faulted_rows(small_model):
    info, test = small_model
    span = np.array(info["maxdata"]) - np.array(info["mindata"])
    magnitude = bias(test, 2, 0.3 * span[2])
    magnitude[::2] = 0.0  # half the rows carry no fault
    _, fdr, far, fdr_var, _, precision, spe, _ = run(info, test, magnitude)
    assert fdr > 0.95 and fdr_var[2] > 0.9 and precision > 0.8
    assert np.mean(spe[::2] > info["sigma"]) < 0.03  # fault-free rows stay quiet


def test_undetectable_fault_has_zero_precision(small_model):
    info, test = small_model
    magnitude = bias(test, 1, 1e-9)
    _, fdr, _, _, _, precision, _, _ = run(info, test, magnitude)
    assert fdr < 0.03
    assert precision < 0.03


def test_result_shapes_and_residuals(small_model):
    info, test = small_model
    magnitude = bias(test, 0, 0.5)
    delt_ff, fdr, far, fdr_var, far_var, precision, spe, recon = run(info, test, magnitude)
    n, p = test.shape
    assert delt_ff.shape == recon.shape == (n, p)
    assert spe.shape == (n,) and fdr_var.shape == far_var.shape == (p,)
    assert all(isinstance(v, float) for v in (fdr, far, precision))
    s = scale(test + magnitude, info["mindata"], info["maxdata"])
    assert np.allclose(spe, spe_of(s, info["v1"], info["v2"], info["w1"], info["w2"]))
    span = np.array(info["maxdata"]) - np.array(info["mindata"])
    expected = (s - aann_forward(s, info["v1"], info["v2"], info["w1"], info["w2"])) * span
    assert np.allclose(delt_ff, expected)


def test_constant_training_variable_and_empty_input():
    rng = np.random.RandomState(3)
    p, h = 3, 1
    v1, v2 = rng.normal(size=(p, h)), rng.normal(size=(h, p))
    w1, w2 = np.zeros(h), np.zeros(p)
    x = np.column_stack([rng.uniform(size=50), np.full(50, 7.0), rng.uniform(size=50)])
    out = AANN_SF_SBSRB(x, np.zeros_like(x), v1, v2, w1, w2, 0.1, [0, 7, 0], [1, 7, 1])
    assert all(np.all(np.isfinite(np.asarray(v, dtype=float))) for v in out)
    empty = np.zeros((0, p))
    out = AANN_SF_SBSRB(empty, empty, v1, v2, w1, w2, 0.1, [0, 0, 0], [1, 1, 1])
    assert out[1] == out[2] == out[5] == 0.0 and out[6].shape == (0,)


@pytest.mark.parametrize(
    "change, fault",
    [
        ({"fault_magnitude": np.zeros((5, 2))}, "fault_magnitude"),
        ({"fault_sample": np.zeros(3), "fault_magnitude": np.zeros(3)}, "matrix"),
        ({"v2": np.zeros((1, 2))}, "v2"),
        ({"w1": np.zeros(2)}, "w1"),
        ({"mindata": [0, 0]}, "mindata"),
    ],
)
def test_inconsistent_inputs_are_refused(change, fault):
    args = {
        "fault_sample": np.zeros((5, 3)),
        "fault_magnitude": np.zeros((5, 3)),
        "v1": np.zeros((3, 1)),
        "v2": np.zeros((1, 3)),
        "w1": np.zeros(1),
        "w2": np.zeros(3),
        "sigma": 0.1,
        "mindata": [0, 0, 0],
        "maxdata": [1, 1, 1],
    }
    args.update(change)
    with pytest.raises(ValueError) as info:
        AANN_SF_SBSRB(
            args["fault_sample"],
            args["fault_magnitude"],
            args["v1"],
            args["v2"],
            args["w1"],
            args["w2"],
            args["sigma"],
            args["mindata"],
            args["maxdata"],
        )
    assert fault in str(info.value)


def test_only_explained_alarms_are_reconstructed_in_their_isolated_sensor(small_model):
    from AANN_SF_SBSRB import sbsr

    info, test = small_model
    span = np.array(info["maxdata"]) - np.array(info["mindata"])
    magnitude = np.zeros_like(test)
    magnitude[:, 0] = 0.5 * span[0]
    # a second sensor drifts too, by a varying amount: small drifts still leave sensor 0
    # explaining the alarm, large ones leave no single sensor that does
    magnitude[:, 2] = -np.linspace(0.0, 0.3, test.shape[0]) * span[2]
    _, fdr, _, _, _, _, spe, recon = run(info, test, magnitude)
    assert fdr > 0.95
    faulty = test + magnitude
    net = (info["v1"], info["v2"], info["w1"], info["w2"])
    best_var, best_spe, _ = sbsr(scale(faulty, info["mindata"], info["maxdata"]), *net)
    alarmed = spe > info["sigma"]
    explained = alarmed & (best_spe < info["sigma"])
    unexplained = alarmed & ~explained
    assert explained.any() and unexplained.any()
    assert np.array_equal(recon[unexplained], faulty[unexplained])
    changed = recon != faulty
    assert np.all(changed[explained].sum(axis=1) <= 1)
    rows = np.flatnonzero(explained & changed.any(axis=1))
    assert np.array_equal(np.argmax(changed[rows], axis=1), best_var[rows])
