"""The fault sample of aann [56-73] when the chosen rows are added straight to
their draws.

For a plain float64 sample matrix, a model whose arrays are made without
running caller code, and numpy's legacy global generator, the module draws
each magnitude from the generator's bit generator itself and adds it to its
cell of the chosen row, without making the gathered rows.  It must give the
very bytes numpy gives (low + (high - low) * next_double(), a product and a
sum each rounded: a fused multiply-add would move last bits), leave the same
generator state, and fall back to the statements whenever caller code could
run between the gather and the draws.

Runs on Python 3.6 (numpy 1.19) and 3.11+ (numpy 2).
"""

import fractions
import random
import tracemalloc

import numpy as np
import pytest

import support
import transcription

CONSTANT = (0.0, 0.5, 0.25, [0.5], [0.25], 0.75, 0.0, 0.0)


class Keep:
    """Detection routine stand-in: keeps the fault sample and magnitudes,
    answers with constants (so that it makes no arrays of its own)."""

    def __init__(self):
        self.arrays = None

    def __call__(self, fault_sample, fault_magnitude, *rest):
        self.arrays = (fault_sample, fault_magnitude)
        return CONSTANT


def scenario(rows=3000, columns=5, layout="F", seed=3):
    data = np.random.RandomState(seed).standard_normal((rows, columns)) * 40.0 + 20.0
    data = np.asfortranarray(data) if layout == "F" else np.ascontiguousarray(data)
    times = np.arange(rows, dtype=float).reshape(rows, 1)
    low = [-3.96 + 0.37 * j for j in range(columns)]
    high = [x + 1.0 / (j + 3.0) for j, x in enumerate(low)]
    return data, times, low, high


def run(owner, model, data, times, low, high, k=1000, seed=11, pos=None):
    """aann under fixed seeds; `pos` moves numpy's generator to that word
    of its current block of 624 first."""
    keep = Keep()
    with support.bound(owner, AANN_SF_SBSRB=keep):
        random.seed(seed)
        np.random.seed(seed)
        if pos is not None:
            name, key = np.random.get_state()[:2]
            np.random.set_state((name, key, pos, 0, 0.0))
        result = owner.aann(model, [0], data, k, 1, low, high, "FAI", 0.0, times, False, False)
    return result, keep.arrays, random.getstate(), np.random.get_state()


def assert_same_runs(ours, theirs):
    result, arrays, rstate, nstate = ours
    ref_result, ref_arrays, ref_rstate, ref_nstate = theirs
    support.assert_same_array(result["test_data"], ref_result["test_data"], layout=True)
    for a, b in zip(arrays, ref_arrays):
        support.assert_same_array(a, b, layout=True)
    assert result["time_stamp"] == ref_result["time_stamp"]
    assert rstate == ref_rstate
    assert nstate[0] == ref_nstate[0] and np.array_equal(nstate[1], ref_nstate[1])
    assert nstate[2:] == ref_nstate[2:]


@pytest.mark.parametrize("layout", ["F", "C"])
@pytest.mark.parametrize("rows, k", [(3000, 1000), (3000, 3000), (20000, 5000)])
def test_same_bytes_and_states_as_the_statements(qe_module, layout, rows, k):
    data, times, low, high = scenario(rows=rows, layout=layout)
    model = support.small_model(data.shape[1])
    assert_same_runs(
        run(qe_module, model, data, times, low, high, k), run(transcription, model, data, times, low, high, k)
    )


# The words are made a block of 624 at a time and the magnitudes a block of
# about 1024 cells (whole rows) at a time: starts at, just before and past a
# block's end of words, an odd start (each double's two words straddle the
# blocks), cell counts that end inside a block of cells, and rows wider than
# a block (which the row gather also takes in groups of columns).
@pytest.mark.parametrize(
    "pos, rows, columns, k",
    [
        (0, 3000, 5, 1000),
        (1, 3000, 5, 1000),
        (623, 3000, 5, 1000),
        (624, 3000, 5, 1000),
        (622, 3000, 7, 999),
        (311, 50, 4097, 3),
    ],
)
def test_block_edges_of_the_draws(qe_module, pos, rows, columns, k):
    data, times, low, high = scenario(rows=rows, columns=columns)
    model = support.small_model(columns)
    assert_same_runs(
        run(qe_module, model, data, times, low, high, k, pos=pos),
        run(transcription, model, data, times, low, high, k, pos=pos),
    )


def exact_fma(a, b, c):
    return float(fractions.Fraction(a) * fractions.Fraction(b) + fractions.Fraction(c))


def test_magnitudes_are_a_rounded_product_plus_low(qe_module):
    """Each magnitude is low + range * u with the product rounded first; the
    bounds are such that a fused multiply-add would give other last bits in
    many cells."""
    data, times, low, high = scenario(rows=3000, columns=5)
    _, (sample, magnitudes), _, _ = run(qe_module, support.small_model(5), data, times, low, high, 1000)
    twin = np.random.RandomState()
    random.seed(11)
    np.random.seed(11)
    twin.set_state(np.random.get_state())
    u = twin.random_sample(magnitudes.shape)
    lo, hi = np.array(low), np.array(high)
    span = hi - lo
    product = span * u
    assert magnitudes.tobytes() == (lo + product).tobytes()
    fused = [exact_fma(span[j], u[i, j], lo[j]) for i in range(50) for j in range(5)]
    plain = (lo + product)[:50].ravel().tolist()
    assert sum(f != p for f, p in zip(fused, plain)) > 0


def test_the_gathered_rows_are_not_made(qe_module):
    """Only the magnitudes and the fault sample are allocated (besides the
    row numbers and the time-stamp list, a sixth of a matrix here): the rows
    the statements would gather first, a third matrix, are not."""
    data, times, low, high = scenario(rows=40000, columns=32)
    model = support.small_model(32)
    k = 20000
    run(qe_module, model, data, times, low, high, k)  # warm-up
    tracemalloc.start()
    try:
        base, _ = tracemalloc.get_traced_memory()
        run(qe_module, model, data, times, low, high, k)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    matrix = k * 32 * 8
    assert peak - base < 2.6 * matrix


class MutatingArray:
    """A model array whose making changes the caller's sample matrix: rows
    gathered before line 58 and rows gathered after it differ."""

    def __init__(self, data, value):
        self.data = data
        self.value = value

    def __array__(self, dtype=None, copy=None):
        self.data += 1000.0
        return np.array(self.value)


class Mapping(dict):
    pass


def mutating_model(data):
    model = support.small_model(data.shape[1])
    model["v1"] = MutatingArray(data, model["v1"])
    return model


def mapping_model(data):
    return Mapping(support.small_model(data.shape[1]))


def plain_model(data):
    return support.small_model(data.shape[1])


@pytest.mark.parametrize(
    "make_model, dtype",
    [
        (mutating_model, np.float64),
        (mapping_model, np.float64),
        (plain_model, np.float32),
        (plain_model, np.int64),
        (plain_model, ">f8"),
    ],
)
def test_outside_the_plain_case_the_statements_run(qe_module, make_model, dtype):
    outcomes = []
    for owner in (qe_module, transcription):
        data, times, low, high = scenario(rows=3000, columns=4)
        data = data.astype(dtype)
        outcomes.append(run(owner, make_model(data), data, times, low, high, 1000))
    assert_same_runs(*outcomes)


def test_a_rebound_uniform_is_called(qe_module, monkeypatch):
    data, times, low, high = scenario(rows=3000, columns=4)
    model = support.small_model(4)
    theirs = run(transcription, model, data, times, low, high)
    calls = []
    uniform = np.random.uniform

    def counting(*args, **kwargs):
        calls.append(args)
        return uniform(*args, **kwargs)

    monkeypatch.setattr(np.random, "uniform", counting)
    ours = run(qe_module, model, data, times, low, high)
    monkeypatch.undo()
    assert len(calls) == 1000 * 4
    assert_same_runs(ours, theirs)
