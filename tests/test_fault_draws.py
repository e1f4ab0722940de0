"""Fault draws [66-72]: the one broadcast call of np.random.uniform is taken
only for plain finite numeric bounds; every other case draws cell by cell.
Those other cases are compared here with tests/transcription.py: result,
exception and statement line, generator state after the draws, and the
warnings raised on the way.

Runs on Python 3.6 (numpy 1.19) and 3.11+ (numpy 2).
"""

import decimal
import fractions
import random
import types
import warnings

import numpy as np
import pytest

import support
import transcription
from support import aann_lines, transcription_aann_lines


# --- fault draws: the cases drawn cell by cell -------------------------------------


class Routine:
    """Detection routine stand-in: keeps its arguments, answers fixed rates."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        fault_sample = args[0]
        return (fault_sample * 0, 0.5, 0.25, [0.5], [0.25], 0.75, [0.0] * len(fault_sample), fault_sample)


MODEL = support.model_record(points=3)["para"]["Model_info"]
SAMPLES = np.arange(12.0).reshape(4, 3) * 1.5 - 4.0
STAMPS = np.array(["2020-08-30 19:03:%02d" % i for i in range(4)]).reshape(4, 1)


def run_aann(owner, fn, low, high):
    routine = Routine()
    random.seed(11)
    np.random.seed(20200830)
    with support.bound(owner, AANN_SF_SBSRB=routine), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result, error = fn(MODEL, [], SAMPLES, 10, 1, low, high, "FAI", 0.0, STAMPS, False), None
        except Exception as exc:
            result, error = None, exc
    return {
        "result": result,
        "error": error,
        "calls": routine.calls,
        "numpy": np.random.get_state(),
        "warnings": [(w.category, str(w.message)) for w in caught],
    }


def assert_same_state(ours, theirs):
    assert ours[0] == theirs[0]
    assert np.array_equal(ours[1], theirs[1])
    assert tuple(ours[2:]) == tuple(theirs[2:])


INF, NAN = float("inf"), float("nan")
BIG = 2**62


@pytest.mark.parametrize(
    "low, high, line",
    [
        ([0.0, 0.0, 0.0], [1.0, INF, 1.0], 70),
        ([0.0, 0.0, -INF], [1.0, 1.0, 1.0], 70),
        ([NAN, 0.0, 0.0], [1.0, 1.0, 1.0], 70),
        ([0.0, 0.0, 0.0], [1.0, 1.0, NAN], 70),
        ([0.0, -1e308, 0.0], [1.0, 1e308, 1.0], 70),
        ([-1e308] * 3, [1e308] * 3, 70),
        ([0.0, INF, 0.0], [1.0, INF, 1.0], 70),
        ([0.0, 0.0, 0.0, -INF], [1.0, 1.0, 1.0, INF], None),
        (np.array([0, 1, 2], dtype=np.longdouble) * np.longdouble(1e308) * 10, [0.0, 0.0, 0.0], 70),
        ([[0.0, 1.0, 2.0]] * 3, [[1.0, 2.0, 3.0]] * 3, 73),
        ([[0.0]] * 3, [[1.0]] * 3, 73),
        (0.5, 0.5, 70),
        ([0, decimal.Decimal("0.5"), 1], [1, decimal.Decimal("1.5"), 2], None),
        ([fractions.Fraction(1, 3), 2, 0.5], [fractions.Fraction(2, 3), 3, 0.5], None),
        ([0, None, 1], [1, 1, 1], 70),
        (["0", "1", "2"], ["1", "2", "3"], 70),
        ([1j, 0.0, 0.0], [1.0, 1.0, 1.0], None),
        ([BIG + 1, -BIG - 1, 2**53 + 1], [BIG + 513, BIG, 2**53 + 3], None),
        ([2**63 + 1, 2**63 + 2049, 0], [2**64 - 1, 2**63 + 2049, 1], None),
        ([True, False, True], [False, True, True], None),
        (np.array([0.1, -2.5, 3.3], dtype=np.float32), np.array([0.2, 2.5, 3.3], dtype=np.float32), None),
        (np.array([0.1, -2.5, 3.3], dtype=np.float16), [1, 2, 3], None),
        (np.array([1, 2, 3], dtype=np.longdouble) + np.longdouble(2) ** -60, [4, 5, 6], None),
        (np.array([0.1, -2.5, 3.3], dtype=">f8"), np.array([1, 2, BIG + 1], dtype=">i8"), None),
    ],
    ids=[
        "inf-high",
        "minus-inf-low",
        "nan-low",
        "nan-high-last",
        "range-overflows-one",
        "range-overflows-all",
        "inf-minus-inf",
        "non-finite-beyond-the-columns",
        "longdouble-beyond-double",
        "2-D-rows",
        "2-D-columns",
        "0-D",
        "Decimals",
        "Fractions",
        "None",
        "texts",
        "complex",
        "int64-near-2**62",
        "uint64-near-2**63",
        "bools",
        "float32",
        "float16",
        "longdouble",
        "big-endian",
    ],
)
def test_fault_draws_as_the_transcription(qe, low, high, line):
    ours = run_aann(qe, qe.aann, low, high)
    theirs = run_aann(transcription, transcription.aann, low, high)
    if line is None:
        assert theirs["error"] is None, theirs["error"]
        assert ours["error"] is None, "module raised %r" % (ours["error"],)
        [ours_call], [their_call] = ours["calls"], theirs["calls"]
        for a, b in zip(ours_call[:2], their_call[:2]):  # fault_sample, fault_magnitude
            assert (a.dtype, a.shape) == (b.dtype, b.shape)
            assert a.tobytes() == b.tobytes()
        assert repr(ours["result"]["time_stamp"]) == repr(theirs["result"]["time_stamp"])
    else:
        assert theirs["error"] is not None
        assert transcription_aann_lines(theirs["error"]) == [line]
        assert ours["error"] is not None, "module returned where the transcription raised %r" % (theirs["error"],)
        assert (type(ours["error"]), str(ours["error"])) == (type(theirs["error"]), str(theirs["error"]))
        assert aann_lines(ours["error"]) == [line]
        assert ours["calls"] == theirs["calls"] == []
    # The draws made before any failure are the same: same generator state.
    assert_same_state(ours["numpy"], theirs["numpy"])
    # And nothing is said on the way that the statements would not say.
    assert ours["warnings"] == theirs["warnings"]


class Uniform:
    """np.random.uniform stand-in: keeps the bounds of each call and draws
    a value that tells the calls apart."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        return 1000.0 + len(self.calls)


class NumpyWithUniform:
    """numpy, except for random.uniform."""

    def __init__(self, uniform):
        self.random = types.SimpleNamespace(uniform=uniform)

    def __getattr__(self, name):
        return getattr(np, name)


@pytest.mark.parametrize(
    "low, high",
    [
        ([0.5, -1.0, 2.0], [1.5, 1.0, 2.0]),
        ([1, 2, 3, 4], [5, 6, 7, 8]),
        (np.array([0.25, 0.5, 0.75], dtype=np.float32), [1, 1, 1]),
    ],
    ids=["floats", "ints-one-extra", "float32"],
)
def test_rebound_numpy_draws_every_cell_with_scalar_bounds(qe, low, high):
    uniform = Uniform()
    qe.np = NumpyWithUniform(uniform)
    routine = Routine()
    qe.AANN_SF_SBSRB = routine
    qe.aann(MODEL, [], SAMPLES, 10, 1, low, high, "FAI", 0.0, STAMPS, False)
    rows, columns = SAMPLES.shape
    low_array, high_array = np.array(low), np.array(high)
    expected = [(low_array[j], high_array[j]) for _ in range(rows) for j in range(columns)]
    assert len(uniform.calls) == rows * columns
    assert [tuple(type(b) for b in call) for call in uniform.calls] == [tuple(type(b) for b in e) for e in expected]
    assert repr(uniform.calls) == repr(expected)
    [call] = routine.calls
    fault_sample, fault_magnitude = call[:2]
    drawn = 1000.0 + np.arange(1, rows * columns + 1, dtype=float).reshape(rows, columns)
    assert fault_magnitude.tolist() == drawn.tolist()
    assert fault_sample.tolist() == (SAMPLES + drawn).tolist()
