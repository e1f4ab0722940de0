"""The fast paths of detection give today's results to the bit: the
reconstruction shared out over threads against the one-thread loop kept
here as the reference, the detection-only routine against the full one,
and the sweep and replay through their fast paths against the plain ones."""

import json

import numpy as np
import pytest

from quillfern_deploy.models import network
from deploy_fixtures import demo_db, demo_model  # noqa: F401 (fixtures)


def reference_sbsr(s, v1, v2=None, w1=None, w2=None, max_rounds=network.MAX_ROUNDS, tol=network.TOLERANCE):
    """The reconstruction as it was written before it was shared out: every
    variable in turn, every row until the last has converged."""
    net = network.network(v1, v2, w1, w2)
    act = network.ACTIVATIONS[net.hidden]
    s = np.asarray(s, dtype=float)
    m, p = s.shape
    best_var = np.zeros(m, dtype=int)
    best_spe = np.full(m, np.inf)
    best_value = np.zeros(m)
    if m == 0:
        return best_var, best_spe, best_value
    first, first_bias = net.layers[0]
    pre_base = s.dot(first) + first_bias
    for j in range(p):
        z = s[:, j].copy()
        for _ in range(max_rounds):
            pre = pre_base + (z - s[:, j])[:, None] * first[j]
            estimate = network._rest(act(pre), net, column=j)
            step = np.abs(estimate - z)
            z = estimate
            if step.max() <= tol:
                break
        recon = s.copy()
        recon[:, j] = z
        spe_j = network._spe(recon, net)
        better = spe_j < best_spe
        best_var[better] = j
        best_spe[better] = spe_j[better]
        best_value[better] = z[better]
    return best_var, best_spe, best_value


def random_case(seed, rows, p, layers):
    """Weights of a random network (one hidden layer, or a padded stack), its
    scaling, samples with a bias on one variable, and a limit that alarms
    on most rows."""
    rng = np.random.RandomState(seed)
    if layers == 1:
        h = max(2, p // 2)
        weights = (rng.normal(scale=0.6, size=(p, h)), rng.normal(scale=0.6, size=(h, p)))
        biases = (rng.normal(scale=0.1, size=h), rng.normal(scale=0.1, size=p))
    else:
        k = p + 2
        v1 = np.zeros((layers, k, k))
        for i in range(layers):
            v1[i, : p if i == 0 else k, :] = rng.normal(scale=0.5, size=(p if i == 0 else k, k))
        weights = (v1, rng.normal(scale=0.5, size=(k, p)))
        biases = (rng.normal(scale=0.1, size=(layers, k)), rng.normal(scale=0.1, size=p))
    low, high = rng.uniform(-2, 0, size=p), rng.uniform(1, 3, size=p)
    x = rng.uniform(low, high, size=(rows, p))
    magnitude = np.zeros_like(x)
    magnitude[:, seed % p] = 0.4 * (high - low)[seed % p]
    model = (weights[0], weights[1], biases[0], biases[1])
    spe = network.spe_of(network.scale(x + magnitude, low, high), *model)
    return x + magnitude, magnitude, model, float(np.quantile(spe, 0.2)) if rows else 0.1, low, high


CASES = [(0, 300, 12, 1), (1, 250, 9, 3), (2, 40, 52, 1), (3, 600, 6, 2), (4, 1, 5, 1), (5, 0, 4, 1)]


def same(a, b):
    if a is None or b is None:
        return a is b
    return np.array_equal(np.asarray(a), np.asarray(b)) and np.asarray(a).dtype == np.asarray(b).dtype


@pytest.mark.parametrize("seed, rows, p, layers", CASES)
@pytest.mark.parametrize("threads", [1, 3, 8])
def test_the_reconstruction_on_threads_is_the_loop_to_the_bit(seed, rows, p, layers, threads):
    x, _, model, _, low, high = random_case(seed, rows, p, layers)
    s = network.scale(x, low, high)
    with network.one_blas_thread():
        want = reference_sbsr(s, *model)
    with network.column_threads(threads):
        got = network.sbsr(s, *model)
    assert all(same(a, b) for a, b in zip(got, want))


@pytest.mark.parametrize("seed, rows, p, layers", CASES)
def test_the_routine_returns_what_the_loop_gave(monkeypatch, seed, rows, p, layers):
    x, magnitude, model, sigma, low, high = random_case(seed, rows, p, layers)
    got = network.AANN_SF_SBSRB(x, magnitude, *model, sigma, low, high)
    monkeypatch.setattr(network, "sbsr", network._capped(reference_sbsr))
    want = network.AANN_SF_SBSRB(x, magnitude, *model, sigma, low, high)
    assert len(got) == 8 and all(same(a, b) for a, b in zip(got, want))
    assert isinstance(got[5], float) and isinstance(got[1], float)


@pytest.mark.parametrize("seed, rows, p, layers", CASES)
def test_detection_only_is_the_routine_without_isolation(seed, rows, p, layers):
    x, magnitude, model, sigma, low, high = random_case(seed, rows, p, layers)
    full = network.AANN_SF_SBSRB(x, magnitude, *model, sigma, low, high)
    quick = network.detect_only(x, magnitude, *model, sigma, low, high)
    for k in (0, 1, 2, 6):  # delt_ff, fdr, far, spe
        assert same(quick[k], full[k])
    assert np.isnan(quick[3]).all() and np.isnan(quick[4]).all() and quick[3].shape == (p,)
    assert np.isnan(quick[5]) and quick[7] is None


def demo_test(demo_db):
    qe = pytest.importorskip("quillfern_evaluate")
    from quillfern_deploy import settings, tasks
    from quillfern_deploy.evaluation import runner, testdata
    from quillfern_deploy.models import store as model_store

    with settings.module_pointed_at(store=demo_db):
        with tasks.cleaning_service(demo_db):
            test = testdata.fetch(qe, runner.example_request())
        return qe, test, model_store.load("1274")


def sweep_json(result):
    record = result.to_dict()
    record.pop("seconds")
    return json.dumps(record, sort_keys=True)


def test_the_sweep_on_its_fast_paths_gives_the_plain_sweep(demo_db, demo_model, monkeypatch):
    from quillfern_deploy.evaluation import sweep

    qe, test, record = demo_test(demo_db)
    settings = dict(sigmas=[0.5, 2.0, 6.0], seeds=3, progress=False, record=record)
    fast = sweep.run(qe, test, **settings)
    monkeypatch.setattr(network, "available_cores", lambda: 1)
    serial = sweep.run(qe, test, **settings)
    # a routine of the module's own, as a plant would bind it: the full
    # routine for every run, in this process, as the sweep ran before
    calls = []

    def routine(*args):
        calls.append(len(args))
        return network.AANN_SF_SBSRB(*args)

    monkeypatch.setattr(qe, "AANN_SF_SBSRB", routine)
    plain = sweep.run(qe, test, **settings)
    assert calls == [9] * plain.runs
    assert sweep_json(fast) == sweep_json(plain) == sweep_json(serial)
    assert qe.AANN_SF_SBSRB is routine  # the sweep put back what it found


def test_the_sweep_leaves_the_module_its_routine(demo_db, demo_model):
    from quillfern_deploy.evaluation import sweep

    qe, test, record = demo_test(demo_db)
    sweep.run(qe, test, sigmas=[1.0], seeds=1, sensors=test.points[:1], progress=False, record=record)
    assert qe.AANN_SF_SBSRB is network.AANN_SF_SBSRB


def test_replay_scores_through_the_shared_reconstruction_as_through_the_loop(demo_db, demo_model, monkeypatch):
    import pandas as pd

    from quillfern_deploy.evaluation import replay

    _, test, record = demo_test(demo_db)
    frame = pd.DataFrame(test.data + 0.0, columns=record.points, index=pd.DatetimeIndex(test.seconds() * 1e9))
    frame.iloc[len(frame) // 2 :, 1] += 6.0 * np.std(test.data[:, 1])
    labels = np.arange(len(frame)) >= len(frame) // 2

    def scored():
        return json.dumps(replay.score(frame, record, "plant", labels).to_dict(), sort_keys=True, default=str)

    fast = scored()
    monkeypatch.setattr(network, "sbsr_each", network._capped(reference_sbsr))
    assert scored() == fast


def reference_each(s, net, max_rounds=network.MAX_ROUNDS, tol=network.TOLERANCE):
    """Each row of each variable iterated alone until its own step is within
    ``tol``: the values and SPEs the row-by-row reconstruction stands for."""
    m, p = s.shape
    spe, values = np.zeros((m, p)), np.zeros((m, p))
    for i in range(m):
        for j in range(p):
            z = s[i, j]
            for _ in range(max_rounds):
                row = s[i].copy()
                row[j] = z
                estimate = network.forward(row[None, :], net)[0, j]
                step, z = abs(estimate - z), estimate
                if step <= tol:
                    break
            row = s[i].copy()
            row[j] = z
            values[i, j], spe[i, j] = z, network._spe(row[None, :], net)[0]
    return spe, values


def padded_stack(seed, p, widths):
    """A stored stack of hidden layers ``widths`` padded to the widest, as the trainer stores one."""
    rng = np.random.RandomState(seed)
    k = max(widths)
    v1, biases = np.zeros((len(widths), k, k)), np.zeros((len(widths), k))
    inputs = p
    for i, width in enumerate(widths):
        v1[i, :inputs, :width] = rng.normal(scale=0.5, size=(inputs, width))
        biases[i, :width] = rng.normal(scale=0.1, size=width)
        inputs = width
    v2 = np.zeros((k, p))
    v2[:inputs] = rng.normal(scale=0.5, size=(inputs, p))
    return network.network(v1, v2, biases, rng.normal(scale=0.1, size=p))


def linear(seed, p, k):
    rng = np.random.RandomState(seed)
    q = np.linalg.qr(rng.normal(size=(p, p)))[0][:, :k]
    return network.network(q, q.T, np.zeros(k), rng.normal(scale=0.01, size=p), hidden="identity")


@pytest.mark.parametrize(
    "net",
    [
        padded_stack(0, 8, [12, 3, 12]),
        padded_stack(1, 5, [7, 7]),
        network.network(*random_case(2, 1, 6, 1)[2]),
        linear(3, 7, 3),
        linear(4, 6, 5),  # well modelled variables: the slow rounds a linear network takes
    ],
    ids=["stack 12-3-12", "stack 7-7", "one layer", "linear 3 of 7", "linear 5 of 6"],
)
def test_each_row_reconstruction_stops_each_row_at_its_own_convergence(net):
    p = net.layers[0][0].shape[0]
    s = np.random.RandomState(9).uniform(-0.2, 1.2, size=(40, p))
    want_spe, want_values = reference_each(s, net)
    var, spe, value = network.sbsr_each(s, net)
    assert np.array_equal(var, np.argmin(want_spe, axis=1))
    assert np.allclose(spe, want_spe.min(axis=1), rtol=1e-9, atol=1e-12)
    assert np.allclose(value, want_values[np.arange(40), var], rtol=0, atol=1e-9)
    # and it blames as the routine's reconstruction does
    assert np.array_equal(var, network.sbsr(s, net)[0])


@pytest.mark.parametrize("widths", [[12, 3, 12], [6], [4, 9]])
def test_a_trimmed_stack_estimates_what_the_padded_one_does(widths):
    net = padded_stack(5, 6, widths)
    trimmed = network.trimmed(net)
    assert [w.shape[1] for w, _ in trimmed.layers[:-1]] == widths
    s = np.random.RandomState(1).uniform(size=(30, 6))
    assert np.allclose(network.forward(s, trimmed), network.forward(s, net), rtol=0, atol=1e-13)
