"""aann: one fault scenario, from the sample matrix to the rounded result.

Real numpy, numpy's global generator and the real `random` module do the
work; only the detection routine AANN_SF_SBSRB is a stand-in.  Failures are
checked by exception type, message and the line of the entry
"quillfern_evaluate.aann" that the module adds to the traceback.

Runs on Python 3.6 (numpy 1.19) and 3.11+.
"""

import copy
import ctypes
import random
import traceback
import types
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import support
from support import aann_lines

PARAMETERS = (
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
    "expand",
    "sort_data",
)

RESULT_KEYS = [
    "fdr",
    "far",
    "fdr_variable",
    "far_variable",
    "Reconstruction_precision",
    "error_data",
    "test_data",
    "ReconRes",
    "original_line",
    "time_stamp",
    "max_recon",
    "mean",
    "std",
]

MODEL_READS = [("v1", 58), ("v2", 59), ("w1", 60), ("w2", 61), ("sigma", 62), ("mindata", 63), ("maxdata", 64)]


# ---------------------------------------------------------------- helpers


def sample_matrix(rows, cols=3):
    """Row i, column j holds 100 * i + j, so every row tells its number."""
    return 100.0 * np.arange(rows)[:, None] + np.arange(cols)[None, :]


def time_matrix(rows, cols=1):
    """Time stamps "t<i>" in the first column, "u<i>" in a second."""
    names = ["t", "u"][:cols]
    return np.array([[name + str(i) for name in names] for i in range(rows)]).reshape(rows, cols)


def model_info(cols=3):
    return support.model_record(points=cols)["para"]["Model_info"]


def scenario(rows=5, cols=3, **changes):
    """The eleven required arguments, in parameter order."""
    values = {
        "model": model_info(cols),
        "LockVariable": [],
        "Data_origin": sample_matrix(rows, cols),
        "number_sample": 2,
        "number_fault_variable": 1,
        "low_f": [0.0] * cols,
        "high_f": [0.0] * cols,
        "Test_type": "FAI",
        "Limit_value": 0.0,
        "time_data": time_matrix(rows),
        "spe_recon": False,
    }
    values.update(changes)
    return [values[name] for name in PARAMETERS[:11]]


def row_numbers(fault_sample):
    """The sample-matrix rows behind a faulty sample built with zero bounds."""
    return [int(v) // 100 for v in fault_sample[:, 0]]


def assert_traced_at(exc, line):
    assert aann_lines(exc) == [line]
    text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
    assert '  File "quillfern_evaluate", line %d, in quillfern_evaluate.aann\n' % line in text


def reference_error(action):
    """The exception that `action` raises, for messages worded by the libraries."""
    try:
        action()
    except Exception as exc:
        return exc
    raise AssertionError("no exception")


def plain_form(value):
    """Nested lists of the type names and texts of the numbers in `value`."""
    if isinstance(value, list):
        return [plain_form(v) for v in value]
    return (type(value).__name__, repr(value))


def seed(value):
    random.seed(value)
    np.random.seed(value)


def same_np_state(a, b):
    return a[0] == b[0] and np.array_equal(a[1], b[1]) and tuple(a[2:]) == tuple(b[2:])


class Returning:
    """Detection routine stand-in returning make(*args); remembers its calls."""

    def __init__(self, make):
        self.make = make
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.make(*args)


def eight(**values):
    """Eight routine results; named ones replace the neutral defaults."""
    names = ["delt_ff", "fdr", "far", "fdr_variable", "far_variable", "Reconstruction_precision", "spe", "ReconRes"]
    defaults = dict(
        delt_ff=None,
        fdr=0.5,
        far=0.5,
        fdr_variable=[0.5],
        far_variable=[0.5],
        Reconstruction_precision=0.5,
        spe=None,
        ReconRes=None,
    )
    defaults.update(values)
    return tuple(defaults[n] for n in names)


class Poison:
    """A value no operation may touch."""

    def _refuse(self, *args):
        raise AssertionError("an unused parameter was used")

    __bool__ = __len__ = __iter__ = __eq__ = __hash__ = __index__ = __int__ = __float__ = _refuse

    def __getattr__(self, name):
        self._refuse()


@pytest.fixture(autouse=True)
def routine(qe):
    r = support.Routine()
    qe.AANN_SF_SBSRB = r
    return r


@pytest.fixture
def no_draws(qe):
    """`random` of the module, refusing to draw rows."""

    def sample(*args):
        raise AssertionError("random.sample called with %r" % (args[1:],))

    qe.random = types.SimpleNamespace(sample=sample)


def c_call(fn, args, kwargs):
    """fn(*args, **kwargs) made from C, where keywords need not be texts."""
    proto = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object)
    return proto(("PyObject_Call", ctypes.pythonapi))(fn, tuple(args), kwargs)


# ------------------------------------------------------------ call matching


def _keywords(names, args):
    return dict((name, args[PARAMETERS.index(name)]) for name in names)


# How the call is made, from the eleven required arguments `a`; whether the
# resulting `expand` is false (rows drawn) or true (every row, fewer than 1000).
CALL_FORMS = [
    pytest.param(lambda a: (a, {}), False, id="eleven positional"),
    pytest.param(lambda a: (a + [False, True], {}), True, id="thirteen positional"),
    pytest.param(lambda a: (a + [None], {}), True, id="twelve positional"),
    pytest.param(lambda a: ([], _keywords(PARAMETERS[:11], a)), False, id="keywords"),
    pytest.param(lambda a: ([], dict(_keywords(reversed(PARAMETERS[:11]), a), expand=0)), True, id="reversed keywords"),
    pytest.param(lambda a: (a[:3], _keywords(PARAMETERS[3:11], a)), False, id="mixed"),
    pytest.param(lambda a: (a, {"expand": True, "sort_data": True}), False, id="optional by keyword"),
    pytest.param(lambda a: (a[:4], dict(_keywords(PARAMETERS[4:11], a), expand=False)), True, id="mixed, expand false"),
]


@pytest.mark.parametrize("form, draws", CALL_FORMS)
def test_parameters_bind_by_position_or_keyword(qe, routine, form, draws):
    args = scenario(rows=6, number_sample=3)
    call_args, call_kwargs = form(args)

    seed(11)
    expected_rows = random.sample(list(range(6)), 3) if draws else list(range(6))
    seed(11)
    result = qe.aann(*call_args, **call_kwargs)

    [(passed, kwargs)] = routine.calls
    assert kwargs == {}
    assert row_numbers(passed[0]) == expected_rows
    assert result["time_stamp"] == ["t%d" % r for r in expected_rows]
    assert result["mean"] is args[0]["Train_X_mean"]


@pytest.mark.parametrize(
    "name", ["LockVariable", "number_fault_variable", "Test_type", "Limit_value", "spe_recon", "sort_data"]
)
def test_unused_parameters_are_not_touched(qe, routine, name):
    args = scenario(rows=4)
    seed(3)
    baseline = qe.aann(*args)
    kwargs = {name: Poison()}
    if name != "sort_data":
        args[PARAMETERS.index(name)] = kwargs.pop(name)
    seed(3)
    result = qe.aann(*args, **kwargs)
    assert list(result) == RESULT_KEYS
    assert np.array_equal(result["test_data"], baseline["test_data"])
    assert result["time_stamp"] == baseline["time_stamp"]


def _first(n):
    """The first n positional arguments of a valid call (and spares beyond 13)."""
    return (scenario() + [True, False] + [None] * n)[:n]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        # the positional count comes first
        (_first(14), {}, "aann() takes at most 13 positional arguments (14 given)"),
        (_first(15), {"bogus": 1, "model": 2}, "aann() takes at most 13 positional arguments (15 given)"),
        # then the required parameters, in parameter order
        (_first(10), {}, "aann() takes at least 11 positional arguments (10 given)"),
        ([], {}, "aann() takes at least 11 positional arguments (0 given)"),
        ([], {"model": 1, "LockVariable": 2}, "aann() takes at least 11 positional arguments (2 given)"),
        ([], _keywords(PARAMETERS[1:11], scenario()), "aann() takes at least 11 positional arguments (0 given)"),
        (
            _first(2),
            _keywords(PARAMETERS[2:9] + PARAMETERS[10:11], scenario()),
            "aann() takes at least 11 positional arguments (9 given)",
        ),
        (_first(10), {"expand": True, "sort_data": False}, "aann() takes at least 11 positional arguments (10 given)"),
        (_first(10), {"bogus": 1}, "aann() takes at least 11 positional arguments (10 given)"),
        (_first(10), {"model": 1}, "aann() takes at least 11 positional arguments (10 given)"),
        # then the keywords, in the order given
        (_first(11), {"model": 1}, "aann() got multiple values for keyword argument 'model'"),
        (_first(12), {"expand": 1}, "aann() got multiple values for keyword argument 'expand'"),
        (_first(13), {"sort_data": 1}, "aann() got multiple values for keyword argument 'sort_data'"),
        (_first(11), {"bogus": 1}, "aann() got an unexpected keyword argument 'bogus'"),
        (_first(11), {"Expand": 1}, "aann() got an unexpected keyword argument 'Expand'"),
        (_first(11), {"bogus": 1, "model": 2}, "aann() got an unexpected keyword argument 'bogus'"),
        (_first(11), {"model": 2, "bogus": 1}, "aann() got multiple values for keyword argument 'model'"),
        (
            _first(11),
            {"expand": False, "spe_recon": 1, "bogus": 2},
            "aann() got multiple values for keyword argument 'spe_recon'",
        ),
    ],
)
def test_call_errors(qe, routine, args, kwargs, message):
    state = np.random.get_state()
    with pytest.raises(TypeError) as caught:
        qe.aann(*args, **kwargs)
    assert str(caught.value) == message
    assert_traced_at(caught.value, 39)
    assert routine.calls == []
    assert same_np_state(np.random.get_state(), state)


@pytest.mark.parametrize(
    "n_args, kwargs, message",
    [
        (11, {1: 2}, "aann() keywords must be strings"),
        (11, {(): 2, "bogus": 1}, "aann() keywords must be strings"),
        (11, {"bogus": 1, 1: 2}, "aann() got an unexpected keyword argument 'bogus'"),
        (11, {"model": 1, 1: 2}, "aann() got multiple values for keyword argument 'model'"),
        (10, {1: 2}, "aann() takes at least 11 positional arguments (10 given)"),
        (14, {1: 2}, "aann() takes at most 13 positional arguments (14 given)"),
    ],
)
def test_keywords_that_are_not_texts(qe, routine, n_args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        c_call(qe.aann, _first(n_args), kwargs)
    assert str(caught.value) == message
    assert_traced_at(caught.value, 39)
    assert routine.calls == []


def test_empty_keyword_mapping_from_c_is_no_keyword(qe, routine):
    result = c_call(qe.aann, scenario(rows=3), {})
    assert result["time_stamp"] == ["t0", "t1", "t2"]


# -------------------------------------------------------------- row choice


@pytest.mark.parametrize(
    "rows, expand, number_sample",
    [
        (999, True, 1000),
        (999, True, "x"),
        (999, True, None),
        (999, True, -1),
        (5, "false", 2),
        (5, 1, 2),
        (5, [0], 2),
        (5, "0", 2),
        (1, True, 0),
    ],
)
def test_fewer_than_1000_rows_with_expand_take_every_row_in_order(qe, routine, no_draws, rows, expand, number_sample):
    args = scenario(rows=rows, number_sample=number_sample)
    result = qe.aann(*args, expand=expand)
    [(passed, _)] = routine.calls
    assert row_numbers(passed[0]) == list(range(rows))
    assert np.array_equal(passed[0], args[2])
    assert result["time_stamp"] == ["t%d" % i for i in range(rows)]


@pytest.mark.parametrize(
    "rows, number_sample, expand",
    [
        (1000, 1000, True),
        (1000, 3, True),
        (1500, 7, True),
        (1000, 1, "false"),
        (10, 3, False),
        (10, 10, False),
        (999, 4, False),
        (2, 1, 0),
        (6, 2, ""),
        (6, 2, None),
        (6, 2, []),
        (5000, 3000, False),
    ],
)
@pytest.mark.parametrize("layout", [np.ascontiguousarray, np.asfortranarray], ids=["row-major", "column-major"])
def test_drawn_rows(qe, routine, rows, number_sample, expand, layout):
    seed(20200830)
    expected = random.sample(list(range(rows)), number_sample)
    after = random.getstate()
    seed(20200830)
    data = layout(sample_matrix(rows))
    result = qe.aann(*scenario(rows=rows, number_sample=number_sample, Data_origin=data), expand=expand)
    [(passed, _)] = routine.calls
    assert passed[0].tolist() == sample_matrix(rows)[expected].tolist()
    assert len(set(expected)) == number_sample
    assert result["time_stamp"] == ["t%d" % r for r in expected]
    assert random.getstate() == after


def test_all_1000_rows_come_in_a_random_order(qe, routine):
    seed(5)
    qe.aann(*scenario(rows=1000, number_sample=1000))
    rows = row_numbers(routine.calls[0][0][0])
    assert sorted(rows) == list(range(1000))
    assert rows != list(range(1000))


@pytest.mark.parametrize(
    "rows, number_sample, expand, line",
    [
        (1500, 2000, True, 50),
        (1000, -1, True, 50),
        (1000, "x", True, 50),
        (1000, 2.5, True, 50),
        (10, 11, False, 54),
        (10, -1, False, 54),
        (10, None, False, 54),
    ],
)
def test_drawing_count_refused_by_random_sample(qe, routine, rows, number_sample, expand, line):
    expected = reference_error(lambda: random.sample(list(range(rows)), number_sample))
    with pytest.raises(type(expected)) as caught:
        qe.aann(*scenario(rows=rows, number_sample=number_sample), expand=expand)
    assert str(caught.value) == str(expected)
    assert_traced_at(caught.value, line)
    assert routine.calls == []


class ListOfRows(list):
    pass


# What a rebound random.sample may hand back: np.array makes each of these
# its own kind of row vector, or an array that cannot pick rows.
PICKS = [
    pytest.param([4, 0, 4], id="repeated"),
    pytest.param([-1, -5], id="negative"),
    pytest.param([True, 0], id="bools"),
    pytest.param([np.int64(2), 1], id="numpy-int"),
    pytest.param((1, 2), id="tuple"),
    pytest.param(ListOfRows([3, 1]), id="list-subclass"),
    pytest.param([], id="empty"),
    pytest.param([2**40], id="past-the-rows"),
    pytest.param([2**63 - 1, 0], id="int64-max"),
    pytest.param([2**63, 0], id="past-int64"),
    pytest.param([-(2**63) - 1], id="below-int64"),
    pytest.param([2**64], id="past-uint64"),
    pytest.param([1.0], id="float"),
    pytest.param([[1], [2]], id="nested"),
]


def assert_rows_picked_as_the_statements_do(qe, monkeypatch, picked, time_data=None):
    import transcription

    qe.random = types.SimpleNamespace(sample=lambda population, k: picked)
    monkeypatch.setattr(transcription, "random", qe.random)
    changes = {} if time_data is None else {"time_data": time_data}
    outcomes = []
    for owner in (qe, transcription):
        routine = support.Routine()
        monkeypatch.setattr(owner, "AANN_SF_SBSRB", routine, raising=False)
        try:
            outcomes.append(
                (owner.aann(*scenario(rows=5, number_sample=2, **changes), expand=False), routine.calls, None)
            )
        except Exception as exc:
            outcomes.append((None, routine.calls, exc))
    (ours, our_calls, our_error), (theirs, their_calls, their_error) = outcomes
    if their_error is not None:
        assert our_error is not None, "module returned %r where the statements raised %r" % (
            ours["time_stamp"],
            their_error,
        )
        assert type(our_error) is type(their_error) and str(our_error) == str(their_error)
        assert aann_lines(our_error) == support.transcription_aann_lines(their_error)
    else:
        assert our_error is None, our_error
        assert repr(ours["time_stamp"]) == repr(theirs["time_stamp"])
        [(passed, _)] = our_calls
        [(expected, _)] = their_calls
        assert passed[0].dtype == expected[0].dtype and passed[0].tobytes() == expected[0].tobytes()


@pytest.mark.parametrize("picked", PICKS)
def test_rows_a_rebound_sample_picks_as_the_statements_do(qe, monkeypatch, picked):
    assert_rows_picked_as_the_statements_do(qe, monkeypatch, picked)


def unaligned(values, dtype):
    """An array of `values` whose data starts one byte past an aligned address."""
    dtype = np.dtype(dtype)
    raw = np.zeros(len(values) * dtype.itemsize + 1, dtype=np.uint8)[1:]
    array = raw.view(dtype)
    array[:] = values
    return array


# Row vectors of every integer width and byte order, as a rebound
# random.sample may return them: only a native, aligned int64 vector may be
# read as one; in any other the same bytes mean other rows (1 << 56 written
# big-endian reads as 1 natively).
ROW_VECTORS = [
    pytest.param(np.array(values, dtype=dtype), id="%s-%s" % (dtype, label))
    for dtype in ["<i8", ">i8", "=i8", "<i4", ">i4", "<i2", ">i2", "<u8", ">u8", "<u4", ">u4", "i1", "u1"]
    for label, values in [
        ("valid", [3, 0, 4]),
        ("1<<56", [1 << 56] * 3),
        ("1<<24", [1 << 24] * 3),
        ("1<<8", [1 << 8, 2]),
    ]
    if np.array(values).max() <= np.iinfo(np.dtype(dtype)).max
] + [
    pytest.param(unaligned([3, 0, 4], "<i8"), id="unaligned-<i8-valid"),
    pytest.param(unaligned([1 << 56] * 3, ">i8"), id="unaligned->i8-1<<56"),
    pytest.param(np.array([3, 9, 0, 9, 4], dtype="<i8")[::2], id="strided-<i8-valid"),
    pytest.param(np.array([1 << 56, 0, 1 << 56], dtype=">i8")[::2], id="strided->i8-1<<56"),
]

TIME_MATRICES = [
    pytest.param(None, id="text-stamps"),
    pytest.param(np.arange(5.0).reshape(5, 1), id="float-stamps"),
    pytest.param(np.arange(5).reshape(5, 1), id="int-stamps"),
]


@pytest.mark.parametrize("time_data", TIME_MATRICES)
@pytest.mark.parametrize("picked", ROW_VECTORS)
def test_row_vectors_of_any_byte_order_pick_as_the_statements_do(qe, monkeypatch, picked, time_data):
    assert_rows_picked_as_the_statements_do(qe, monkeypatch, picked, time_data)


@pytest.mark.parametrize(
    "change, expand, error, line",
    [
        # no test rows at all
        (dict(rows=0), True, IndexError, 51),
        (dict(rows=1000, number_sample=0), True, IndexError, 51),
        (dict(rows=5, number_sample=0), False, IndexError, 55),
        (dict(rows=0, number_sample=0), False, IndexError, 55),
        # time matrix too short or not two-dimensional
        (dict(rows=5, time_data=time_matrix(3)), True, IndexError, 51),
        (dict(rows=5, number_sample=5, time_data=time_matrix(3)), False, IndexError, 55),
        (dict(rows=5, time_data=np.array(["t0", "t1", "t2", "t3", "t4"])), True, IndexError, 51),
        (dict(rows=5, time_data=np.array(["t0", "t1", "t2", "t3", "t4"])), False, IndexError, 55),
        # a sample matrix of one dimension
        (dict(rows=5, Data_origin=np.arange(5.0)), True, IndexError, 52),
        (dict(rows=5, Data_origin=np.arange(5.0)), False, IndexError, 56),
        # ... or without a shape, or without rows to count
        (dict(rows=3, Data_origin=[[1.0, 2.0, 3.0]] * 3), True, AttributeError, 44),
        (dict(rows=3, Data_origin=np.array(1.0)), True, IndexError, 44),
    ],
)
def test_unusable_matrices(qe, routine, change, expand, error, line):
    with pytest.raises(error) as caught:
        qe.aann(*scenario(**change), expand=expand)
    assert_traced_at(caught.value, line)
    assert routine.calls == []


@pytest.mark.parametrize("expand", [True, False])
def test_sample_matrix_of_three_dimensions(qe, routine, expand):
    data = np.zeros((4, 3, 2))
    with pytest.raises(ValueError) as caught:
        qe.aann(*scenario(rows=4, Data_origin=data, number_sample=2), expand=expand)
    assert str(caught.value) == "too many values to unpack (expected 2)"
    assert_traced_at(caught.value, 65)
    assert routine.calls == []


class Undecided:
    def __bool__(self):
        raise LookupError("no truth here")


@pytest.mark.parametrize(
    "expand, error, message",
    [
        (Undecided(), LookupError, "no truth here"),
        (np.array([True, False]), ValueError, None),
    ],
)
def test_expand_whose_truth_test_raises(qe, routine, no_draws, expand, error, message):
    with pytest.raises(error) as caught:
        qe.aann(*scenario(), expand=expand)
    if message is not None:
        assert str(caught.value) == message
    assert_traced_at(caught.value, 46)
    assert routine.calls == []


# ----------------------------------------------------------- model reads


@pytest.mark.parametrize("position", range(len(MODEL_READS)))
def test_model_keys_are_read_in_order(qe, routine, position):
    model = model_info()
    for key, _ in MODEL_READS[position:]:
        del model[key]
    key, line = MODEL_READS[position]
    with pytest.raises(KeyError) as caught:
        qe.aann(*scenario(model=model))
    assert caught.value.args == (key,)
    assert_traced_at(caught.value, line)
    assert routine.calls == []


@pytest.mark.parametrize("missing, line", [(("Train_X_mean", "Train_X_std"), 79), (("Train_X_std",), 80)])
def test_training_statistics_are_read_after_the_run(qe, routine, missing, line):
    model = model_info()
    for key in missing:
        del model[key]
    with pytest.raises(KeyError) as caught:
        qe.aann(*scenario(model=model))
    assert caught.value.args == (missing[0],)
    assert_traced_at(caught.value, line)
    assert len(routine.calls) == 1


# ---------------------------------------------------- fault magnitudes


@pytest.mark.parametrize("bounds", support.EXAMPLE_BOUNDS)
def test_example_bounds_fault_one_column_exactly(qe, routine, bounds):
    values = [float(x) for x in bounds.split(",")]
    column = [i for i, v in enumerate(values) if v][0]
    data = sample_matrix(7, 6)
    result = qe.aann(*scenario(rows=7, cols=6, Data_origin=data, low_f=values, high_f=list(values)))
    [(passed, _)] = routine.calls
    expected = np.zeros((7, 6))
    expected[:, column] = values[column]
    assert passed[1].dtype == np.float64
    assert np.array_equal(passed[1], expected)
    assert np.array_equal(passed[0], data + expected)
    assert result["test_data"] is passed[0]


@pytest.mark.parametrize(
    "low, high",
    [
        # ordered, reversed, equal, a negative span, and a seventh entry never read
        ([0.0, 2.0, 5.0, -1.0, -4.0, 1.5, 99.0], [1.0, -2.0, 5.0, 1.0, -3.0, 1.5, -99.0]),
        ((0, 1, 2, 3, 4, 5), np.array([1, 2, 3, 4, 5, 6])),
    ],
)
def test_one_draw_per_cell_row_by_row(qe, routine, low, high):
    rows = 4
    seed(77)
    expected = np.array([[np.random.uniform(low[j], high[j]) for j in range(6)] for _ in range(rows)])
    after = np.random.get_state()
    seed(77)
    data = sample_matrix(rows, 6)
    qe.aann(*scenario(rows=rows, cols=6, Data_origin=data, low_f=low, high_f=high))
    [(passed, _)] = routine.calls
    assert passed[1].tobytes() == expected.tobytes()
    assert passed[0].tobytes() == (data + expected).tobytes()
    assert same_np_state(np.random.get_state(), after)


@pytest.mark.parametrize(
    "low, high",
    [
        ([0.0] * 5, [0.0] * 6),
        ([0.0] * 6, [0.0] * 5),
        ([], []),
    ],
)
def test_too_few_bounds(qe, routine, low, high):
    with pytest.raises(IndexError) as caught:
        qe.aann(*scenario(rows=3, cols=6, low_f=low, high_f=high))
    assert_traced_at(caught.value, 70)
    assert routine.calls == []


def test_arguments_are_left_as_they_were(qe):
    model = model_info()
    model["v1"] = np.array(model["v1"])
    data = sample_matrix(6)
    times = time_matrix(6, 2)
    low = np.array([-1.0, 0.0, 2.0])
    high = [1.0, 0.0, 3.0]
    args = scenario(rows=6, model=model, Data_origin=data, time_data=times, low_f=low, high_f=high, number_sample=3)
    before = copy.deepcopy(args)

    def scribble(*passed):
        for value in passed:
            if isinstance(value, np.ndarray):
                value[...] = 0
        return eight()

    qe.AANN_SF_SBSRB = Returning(scribble)
    for expand in (True, False):
        qe.aann(*args, expand=expand)
    for now, then in zip(args, before):
        if isinstance(then, np.ndarray):
            assert now.tobytes() == then.tobytes() and now.shape == then.shape
    assert np.array_equal(model["v1"], before[0]["v1"])
    model["v1"] = model["v1"].tolist()
    before[0]["v1"] = before[0]["v1"].tolist()
    assert model == before[0]
    assert high == before[6]


# -------------------------------------------------------- detection run


def test_routine_receives_nine_positional_arguments(qe, routine):
    model = model_info()
    model["v1"] = np.array(model["v1"])
    model["sigma"], model["mindata"], model["maxdata"] = object(), object(), np.array([100.0] * 3)
    data = sample_matrix(4)
    result = qe.aann(*scenario(rows=4, model=model, Data_origin=data, low_f=[1.0, 0, 0], high_f=[1.0, 0, 0]))
    [(passed, kwargs)] = routine.calls
    assert kwargs == {}
    assert len(passed) == 9
    magnitude = np.array([[1.0, 0.0, 0.0]] * 4)
    assert np.array_equal(passed[1], magnitude)
    assert np.array_equal(passed[0], data + magnitude)
    assert passed[0] is result["test_data"]
    for value, key in zip(passed[2:6], ("v1", "v2", "w1", "w2")):
        assert type(value) is np.ndarray
        assert value is not model[key]
        assert np.array_equal(value, np.array(model[key]))
    assert passed[6] is model["sigma"]
    assert passed[7] is model["mindata"]
    assert passed[8] is model["maxdata"]


def _generator(n):
    for _ in range(n):
        yield 0.5


def _endless():
    while True:
        yield 0.5


def _breaking():
    yield None
    yield 0.5
    raise OSError("routine output broke off")


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: eight()[:7], ValueError, "need more than 7 values to unpack"),
        (lambda: list(eight()[:7]), ValueError, "need more than 7 values to unpack"),
        (lambda: (1,), ValueError, "need more than 1 value to unpack"),
        (lambda: (), ValueError, "need more than 0 values to unpack"),
        (lambda: iter([None]), ValueError, "need more than 1 value to unpack"),
        (lambda: _generator(7), ValueError, "need more than 7 values to unpack"),
        (lambda: eight() + (None,), ValueError, "too many values to unpack (expected 8)"),
        (lambda: list(eight()) * 2, ValueError, "too many values to unpack (expected 8)"),
        (lambda: _generator(9), ValueError, "too many values to unpack (expected 8)"),
        (lambda: _endless(), ValueError, "too many values to unpack (expected 8)"),
        (lambda: None, TypeError, None),
        (lambda: 8, TypeError, None),
        (lambda: _breaking(), OSError, "routine output broke off"),
    ],
)
def test_routine_results_that_do_not_unpack(qe, make, error, message):
    qe.AANN_SF_SBSRB = Returning(lambda *args: make())
    with pytest.raises(error) as caught:
        qe.aann(*scenario())
    if message is not None:
        assert str(caught.value) == message
    assert_traced_at(caught.value, 75)


@pytest.mark.parametrize(
    "make",
    [
        lambda: eight(),
        lambda: list(eight()),
        lambda: iter(eight()),
        lambda: _generator(8),
    ],
)
def test_any_iterable_of_eight_unpacks(qe, make):
    qe.AANN_SF_SBSRB = Returning(lambda *args: make())
    assert qe.aann(*scenario())["fdr"] == 0.5


def test_endless_result_is_read_one_past_the_eighth(qe):
    taken = []

    def counting():
        while True:
            taken.append(1)
            yield 0.5

    qe.AANN_SF_SBSRB = Returning(lambda *args: counting())
    with pytest.raises(ValueError):
        qe.aann(*scenario())
    assert len(taken) == 9


def test_routine_failure_keeps_the_routine_frame_after_the_entry(qe):
    def failing_routine(*args):
        raise ArithmeticError("network diverged")

    qe.AANN_SF_SBSRB = failing_routine
    with pytest.raises(ArithmeticError) as caught:
        qe.aann(*scenario())
    assert str(caught.value) == "network diverged"
    assert_traced_at(caught.value, 75)
    names = []
    tb = caught.value.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    position = names.index("quillfern_evaluate.aann")
    assert names[position + 1 :] == ["failing_routine"]


@pytest.mark.parametrize(
    "bound, error, message",
    [
        (None, TypeError, None),
        ("missing", NameError, "name 'AANN_SF_SBSRB' is not defined"),
    ],
)
def test_routine_that_cannot_be_called(qe, bound, error, message):
    if bound == "missing":
        del qe.AANN_SF_SBSRB
    else:
        qe.AANN_SF_SBSRB = bound
    with pytest.raises(error) as caught:
        qe.aann(*scenario())
    if message is not None:
        assert str(caught.value) == message
    assert_traced_at(caught.value, 75)


def test_routine_is_looked_up_at_every_call(qe, routine):
    qe.aann(*scenario())
    other = Returning(lambda *args: eight(fdr=0.25))
    qe.AANN_SF_SBSRB = other
    assert qe.aann(*scenario())["fdr"] == 0.25
    assert len(routine.calls) == 1 and len(other.calls) == 1


# ------------------------------------------------------- scenario result


def test_result_keys_and_pass_through_values(qe):
    error_data, spe, recon = object(), object(), object()
    model = model_info()
    model["Train_X_mean"], model["Train_X_std"] = object(), [1.0, 2.0, 3.0]
    qe.AANN_SF_SBSRB = r = Returning(lambda *args: eight(delt_ff=error_data, spe=spe, ReconRes=recon))
    result = qe.aann(*scenario(model=model))
    assert type(result) is dict
    assert list(result) == RESULT_KEYS
    assert result["error_data"] is error_data
    assert result["original_line"] is spe
    assert result["ReconRes"] is recon
    assert result["test_data"] is r.calls[0][0][0]
    assert result["max_recon"] == ""
    assert result["mean"] is model["Train_X_mean"]
    assert result["std"] is model["Train_X_std"]


def test_each_rate_is_reduced_under_its_own_key(qe):
    qe.AANN_SF_SBSRB = Returning(
        lambda *args: eight(
            fdr=0.11111,
            far=0.22222,
            fdr_variable=[0.33333],
            far_variable=np.array([0.44444]),
            Reconstruction_precision=np.float64(0.55555),
        )
    )
    result = qe.aann(*scenario())
    assert [result[k] for k in RESULT_KEYS[:5]] == [0.111, 0.222, [0.333], [0.444], 0.556]


@pytest.mark.parametrize(
    "rate, expected, kind",
    [
        (0.98765, 0.988, float),
        (0.0015, 0.002, float),
        (0.0025, 0.002, float),
        (0.0005, 0.0, float),
        (-0.0005, -0.0, float),
        (1, 1, int),
        (np.float64(0.12345), 0.123, float),
        (np.int64(7), 7, int),
        ([0.0015, 0.0025], [0.002, 0.002], list),
        (np.array([[0.1234, 0.5, 1.00049], [2, 3.0005, -0.0015]]), [[0.123, 0.5, 1.0], [2.0, 3.0, -0.002]], list),
        ([[1, 2, 3], [4, 5, 6]], [[1, 2, 3], [4, 5, 6]], list),
    ],
)
def test_rate_rounding(qe, rate, expected, kind):
    qe.AANN_SF_SBSRB = Returning(lambda *args: eight(fdr=rate))
    fdr = qe.aann(*scenario())["fdr"]
    assert type(fdr) is kind
    assert fdr == expected
    assert plain_form(fdr) == plain_form(expected)


@pytest.mark.parametrize("position, line", [(1, 83), (2, 84), (3, 85), (4, 86), (5, 87)])
@pytest.mark.parametrize("rate", ["x", None])
def test_rate_that_numpy_cannot_round(qe, position, line, rate):
    values = list(eight())
    values[position] = rate
    expected = reference_error(lambda: np.around(rate, decimals=3).tolist())
    qe.AANN_SF_SBSRB = Returning(lambda *args: tuple(values))
    with pytest.raises(type(expected)) as caught:
        qe.aann(*scenario())
    assert type(caught.value) is type(expected)
    assert_traced_at(caught.value, line)


def test_time_stamp_is_the_first_time_column_in_test_row_order(qe):
    rows = [2, 0]
    found = None
    for s in range(1000):
        random.seed(s)
        if random.sample([0, 1, 2], 2) == rows:
            found = s
            break
    times = np.array([["t1", "x1"], ["t2", "x2"], ["t3", "x3"]])
    random.seed(found)
    result = qe.aann(*scenario(rows=3, time_data=times, number_sample=2), expand=False)
    assert result["time_stamp"] == ["t3", "t1"]


def test_numeric_time_stamps_become_plain_numbers(qe):
    times = np.array([[1.5], [2.5], [3.5]])
    stamps = qe.aann(*scenario(rows=3, time_data=times))["time_stamp"]
    assert stamps == [1.5, 2.5, 3.5]
    assert set(type(v) for v in stamps) == {float}


def test_time_rows_without_columns(qe, routine):
    with pytest.raises(IndexError) as caught:
        qe.aann(*scenario(rows=3, time_data=np.zeros((3, 0))))
    assert_traced_at(caught.value, 78)
    assert len(routine.calls) == 1


# ------------------------------------------------------------ name lookup


def test_deleted_np_is_a_name_error(qe, routine):
    del qe.np
    with pytest.raises(NameError) as caught:
        qe.aann(*scenario())
    assert str(caught.value) == "name 'np' is not defined"
    assert_traced_at(caught.value, 42)


@pytest.mark.parametrize("expand, rows", [(True, 5), (False, 5), (True, 1000)])
def test_random_is_read_only_where_rows_are_drawn(qe, routine, expand, rows):
    del qe.random
    if expand and rows < 1000:
        qe.aann(*scenario(rows=rows), expand=expand)
        return
    with pytest.raises(NameError) as caught:
        qe.aann(*scenario(rows=rows), expand=expand)
    assert str(caught.value) == "name 'random' is not defined"
    assert_traced_at(caught.value, 50 if expand else 54)


ROUNDED = ["fdr", "far", "fdr_variable", "far_variable", "Reconstruction_precision"]
finite = st.floats(allow_nan=False, allow_infinity=False)
rate = st.one_of(
    finite,
    st.sampled_from([0.0005, -0.0005, 0.0015, 2.5e-4, 1e299, -1e300, 1e308, float("inf"), float("nan"), -0.0]),
    st.integers(-5, 5),
    st.lists(st.one_of(finite, st.integers(-3, 3)), max_size=5),
    st.just(np.float64(0.12345)),
)


def warned(action):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = action()
    return out, [(w.category, str(w.message)) for w in caught]


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(rates=st.tuples(*[rate] * 5))
def test_rates_rounded_as_numpy_rounds_them(qe, rates):
    qe.AANN_SF_SBSRB = lambda *args: eight(**dict(zip(ROUNDED, rates)))
    result, warned_here = warned(lambda: qe.aann(*scenario()))
    expected, warned_there = warned(lambda: [np.around(v, decimals=3).tolist() for v in rates])
    got = [result[name] for name in ROUNDED]
    assert [type(g) for g in got] == [type(e) for e in expected]
    assert repr(got) == repr(expected)
    assert warned_here == warned_there
