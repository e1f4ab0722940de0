"""aann against its plain-Python transcription (tests/transcription.py).

Under the same seeds of `random` and of numpy's global generator, both must
return the same scenario result (the faulty samples bit for bit), hand the
detection routine the same arguments and leave both generators in the same
state; or both must fail with the same exception type and message, the
module's traceback entry naming the statement line the transcription marks
on its failing statement.

Runs on Python 3.6 (numpy 1.19) and 3.11+.
"""

import random

import numpy as np
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st


import transcription
import support
from support import aann_lines, assert_same_array, transcription_aann_lines

LARGE_ROW_COUNTS = [999, 1000, 1001, 1500, 4097]
INVALID_COUNTS = [-1, None, 2.5, "x"]


class Recorder:
    """Detection routine stand-in: eight values derived from its arguments,
    so that the rounding and the pass-through of both sides are compared."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        fault_sample, fault_magnitude = args[0], args[1]
        return (
            fault_sample - fault_magnitude,
            fault_sample.mean(),
            float(fault_magnitude[0, 0]),
            fault_sample.mean(axis=0),
            fault_magnitude.tolist(),
            float(fault_sample.sum()) / 7.0,
            (fault_sample**2).sum(axis=1),
            fault_sample * 0.5,
        )


@st.composite
def bound_lists(draw, columns):
    value = st.floats(-60.0, 60.0, allow_nan=False, allow_infinity=False)
    length = columns + draw(st.integers(0, 2))
    if draw(st.integers(0, 9)) == 0:
        length = draw(st.integers(0, columns - 1))
    low, high = [], []
    for _ in range(length):
        kind = draw(st.sampled_from(["equal", "ordered", "reversed"]))
        a = draw(value)
        if kind == "equal":
            b = a
        else:
            b = draw(value)
            a, b = (min(a, b), max(a, b)) if kind == "ordered" else (max(a, b), min(a, b))
        low.append(a)
        high.append(b)
    if draw(st.booleans()) and draw(st.integers(0, 9)) == 0:
        high = high[:-1]
    return low, high


@st.composite
def scenarios(draw):
    if draw(st.sampled_from(["small", "small", "small", "large"])) == "large":
        rows = draw(st.sampled_from(LARGE_ROW_COUNTS))
    else:
        rows = draw(st.integers(0, 30))
    columns = draw(st.integers(1, 7))
    low, high = draw(bound_lists(columns))
    if draw(st.integers(0, 4)) == 0:
        number_sample = draw(st.sampled_from(INVALID_COUNTS + [rows + 1]))
    else:
        number_sample = draw(st.integers(0, rows))
    return {
        "rows": rows,
        "columns": columns,
        "data_seed": draw(st.integers(0, 2**16)),
        "layout": draw(st.sampled_from(["C", "F", "F, every other column"])),
        "time_kind": draw(st.sampled_from(["text", "mixed text", "two numbers"])),
        "low": low,
        "high": high,
        "number_sample": number_sample,
        "expand": draw(st.sampled_from([True, False, "false", "default"])),
        "form": draw(st.sampled_from(["positional", "keywords"])),
        "random_seed": draw(st.integers(0, 2**32 - 1)),
        "numpy_seed": draw(st.integers(0, 2**32 - 1)),
    }


def build_call(case):
    rows, columns = case["rows"], case["columns"]
    data = np.random.RandomState(case["data_seed"]).standard_normal((rows, 2 * columns)) * 40.0 + 20.0
    # Row-major, column-major as the transposed sample matrix of main, or a
    # column-major view with gaps between its columns.
    if case["layout"] == "C":
        data = np.ascontiguousarray(data[:, :columns])
    elif case["layout"] == "F":
        data = np.asfortranarray(data[:, :columns])
    else:
        data = np.asfortranarray(data)[:, ::2]
    if case["time_kind"] == "text":
        times = np.array(["2020-08-30 %05d" % i for i in range(rows)]).reshape(rows, 1)
    elif case["time_kind"] == "mixed text":
        # Texts of every width numpy stores, of differing lengths, and NULs
        # inside and at the end (tolist keeps the former, drops the latter).
        pieces = ["", "t", "\u00e9t\u00e9", "\u6e29\u5ea6", "\U0001f600", "a\x00b", "c\x00", "\x7f\x80"]
        times = np.array([pieces[i % len(pieces)] + str(i) * (i % 3) for i in range(rows)]).reshape(rows, 1)
    else:
        times = np.arange(rows * 2, dtype=float).reshape(rows, 2) + 0.5
    model = support.small_model(columns)
    args = [model, [0], data, case["number_sample"], 1, case["low"], case["high"], "FAI", 0.0, times, False]
    kwargs = {}
    if case["expand"] != "default":
        kwargs["expand"] = case["expand"]
    if case["form"] == "keywords":
        names = (
            "model",
            "LockVariable",
            "Data_origin",
            "number_sample",
            "number_fault_variable",
            "low_f",
            "high_f",
            "Test_type",
            "Limit_value",
            "time_data",
            "spe_recon",
        )
        kwargs.update(zip(names[3:], args[3:]))
        args = args[:3]
    return model, args, kwargs


def run_side(owner, fn, case, model, args, kwargs):
    recorder = Recorder()
    random.seed(case["random_seed"])
    np.random.seed(case["numpy_seed"])
    with support.bound(owner, AANN_SF_SBSRB=recorder):
        try:
            result, error = fn(*args, **kwargs), None
        except Exception as exc:
            result, error = None, exc
    return {
        "result": result,
        "error": error,
        "calls": recorder.calls,
        "random": random.getstate(),
        "numpy": np.random.get_state(),
    }


def assert_same_routine_calls(ours, theirs, model):
    assert len(ours) == len(theirs)
    for (args, kwargs), (ref_args, ref_kwargs) in zip(ours, theirs):
        assert kwargs == ref_kwargs == {}
        assert len(args) == len(ref_args) == 9
        for a, b in zip(args[:6], ref_args[:6]):
            assert_same_array(a, b)
        for a, b, key in zip(args[6:], ref_args[6:], ("sigma", "mindata", "maxdata")):
            assert a is b is model[key]


def assert_same_result(ours, theirs, ours_calls, model):
    assert type(ours) is dict
    assert list(ours) == list(theirs)
    for key in ("fdr", "far", "fdr_variable", "far_variable", "Reconstruction_precision", "time_stamp", "max_recon"):
        assert ours[key] == theirs[key], key
        assert repr(ours[key]) == repr(theirs[key]), key
    for key in ("error_data", "test_data", "ReconRes", "original_line"):
        assert_same_array(ours[key], theirs[key])
    assert ours["test_data"] is ours_calls[0][0][0]
    assert ours["mean"] is theirs["mean"] is model["Train_X_mean"]
    assert ours["std"] is theirs["std"] is model["Train_X_std"]


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(case=scenarios())
def test_module_and_transcription_agree(qe_module, case):
    model, args, kwargs = build_call(case)
    ours = run_side(qe_module, qe_module.aann, case, model, args, kwargs)
    theirs = run_side(transcription, transcription.aann, case, model, args, kwargs)

    event("%s rows" % ("1000 or more" if case["rows"] >= 1000 else "fewer than 1000"))
    event(
        "outcome: %s"
        % (
            "result"
            if theirs["error"] is None
            else "%s at %s" % (type(theirs["error"]).__name__, transcription_aann_lines(theirs["error"]))
        )
    )
    if theirs["error"] is not None:
        assert ours["error"] is not None, "module returned where the transcription raised %r" % (theirs["error"],)
        assert type(ours["error"]) is type(theirs["error"])
        assert str(ours["error"]) == str(theirs["error"])
        assert aann_lines(ours["error"]) == transcription_aann_lines(theirs["error"])
    else:
        assert ours["error"] is None, "module raised %r" % (ours["error"],)
        assert_same_result(ours["result"], theirs["result"], ours["calls"], model)
    assert_same_routine_calls(ours["calls"], theirs["calls"], model)
    assert ours["random"] == theirs["random"]
    assert ours["numpy"][0] == theirs["numpy"][0]
    assert np.array_equal(ours["numpy"][1], theirs["numpy"][1])
    assert tuple(ours["numpy"][2:]) == tuple(theirs["numpy"][2:])
