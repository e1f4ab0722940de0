"""Linear reconstruction helpers and least angle regression."""

import numpy as np
import pytest

from recon import Lars, recon_fault_diagnosis_r, recon_fault_diagnosis_r_c, recon_fault_diagnosis_r_l


@pytest.fixture(scope="module")
def pca():
    """Loadings of a 2-D subspace of R^5 and noise-free samples lying in it."""
    rng = np.random.RandomState(0)
    loadings = np.linalg.qr(rng.normal(size=(5, 2)))[0]
    samples = rng.normal(size=(50, 2)).dot(loadings.T)
    return loadings, samples


@pytest.mark.parametrize("variable", range(5))
def test_single_sensor_fault_is_found_sized_and_removed(pca, variable):
    loadings, samples = pca
    faulty = samples.copy()
    faulty[:, variable] += 2.0
    rbc, magnitude = recon_fault_diagnosis_r(faulty, loadings)
    assert np.all(np.argmax(rbc, axis=1) == variable)
    assert np.allclose(magnitude[:, variable], 2.0)
    restored, spe = recon_fault_diagnosis_r_l(faulty, loadings, [variable])
    assert np.allclose(restored, samples) and np.allclose(spe, 0.0)
    chosen, spe_after = recon_fault_diagnosis_r_c(faulty[0], loadings, limit=1e-9)
    assert chosen == [variable] and spe_after < 1e-9


def test_two_sensor_fault_needs_both_sensors(pca):
    loadings, samples = pca
    faulty = samples[:1].copy()
    faulty[0, 1] += 3.0
    faulty[0, 4] -= 2.0
    chosen, spe_after = recon_fault_diagnosis_r_c(faulty[0], loadings, limit=1e-9)
    assert set(chosen) >= {1, 4}
    assert spe_after < 1e-9
    assert recon_fault_diagnosis_r_c(samples[0], loadings, limit=1e-9) == ([], pytest.approx(0.0, abs=1e-9))


def test_lars_full_path_is_least_squares_and_enters_by_correlation():
    rng = np.random.RandomState(1)
    x = rng.normal(size=(40, 4))
    y = x.dot([3.0, 0.0, -1.5, 0.5]) + rng.normal(scale=0.01, size=40)
    full = Lars().fit(x, y)
    assert np.allclose(full.coef_, np.linalg.lstsq(x, y, rcond=None)[0], atol=1e-8)
    first = Lars(n_nonzero_coefs=1).fit(x, y)
    assert first.active_ == [int(np.argmax(np.abs(x.T.dot(y))))]
    assert np.count_nonzero(first.coef_) == 1
    assert np.allclose(full.predict(x), x.dot(full.coef_))


@pytest.mark.parametrize(
    "shape, steps, seed",
    [
        ((40, 4), None, 1),
        ((40, 4), 2, 2),
        ((30, 8), 3, 3),
        ((30, 8), None, 4),
        ((6, 10), 4, 5),  # more columns than rows, a path shorter than n
        ((50, 5), 1, 6),
    ],
)
def test_library_lars_agrees_with_the_hand_written_one(shape, steps, seed):
    from lars_reference import Lars as Reference

    rng = np.random.RandomState(seed)
    x = rng.normal(size=shape)
    truth = np.zeros(shape[1])
    truth[rng.choice(shape[1], size=min(3, shape[1]), replace=False)] = rng.normal(scale=2.0, size=min(3, shape[1]))
    y = x.dot(truth) + rng.normal(scale=0.05, size=shape[0])
    ours, reference = Lars(n_nonzero_coefs=steps).fit(x, y), Reference(n_nonzero_coefs=steps).fit(x, y)
    assert ours.active_ == reference.active_
    assert np.allclose(ours.coef_, reference.coef_, atol=1e-8)
