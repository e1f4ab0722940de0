"""aann and isnumber called directly with arbitrary arguments.

Each call returns or raises an ordinary exception (never anything else,
never a crash), leaves nothing handled on the thread and nothing changed in
its arguments, and agrees with the plain-Python transcription of the module
(tests/transcription.py) under the same seeds: the same result, or the same
exception type and message.

The sample and time matrices come in every dtype and memory layout numpy
offers (Fortran order, strided, reversed, broadcast, byte-swapped, text,
object), since the module copies the chosen rows itself for the plain ones.

Runs on Python 3.6 (hypothesis 6.31, numpy 1.19) and 3.11+.
"""

import copy
import json
import os
import random
import subprocess
import sys
import warnings

import numpy as np
import pytest
from hypothesis import event, given

from hypothesis import strategies as st

import support
from conftest import SIBLING_PATH, module_search_path

from test_reliability_main import PROPERTY, Hostile, last_line, odd_values, plan_routine, routine_plans
from test_reliability_main import transcription

PARAMETERS = [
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
]
DTYPES = ["f8", "f8", "f4", "i8", "i4", "u1", "?", "c16", "<U5", "S4", "O", ">f8", "<i2", "M8[s]"]
LAYOUTS = ["C", "C", "F", "transposed", "strided", "reversed", "broadcast"]


def laid_out(values, layout):
    """`values` (2-D) in the given memory layout, same elements."""
    if layout == "F":
        return np.asfortranarray(values)
    if layout == "transposed":
        return np.ascontiguousarray(values.T).T
    if layout == "strided":
        doubled = np.repeat(values, 2, axis=0) if values.shape[0] else values
        return doubled[::2]
    if layout == "reversed":
        return np.ascontiguousarray(values[::-1])[::-1]
    if layout == "broadcast" and values.shape[0]:
        return np.broadcast_to(values[:1], values.shape)
    return values


def typed(values, dtype):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if dtype.startswith("M8"):
            return values.astype("i8").astype(dtype)
        return values.astype(dtype)


@st.composite
def matrices(draw, rows, columns, time=False):
    """A sample (or time) matrix: mostly a 2-D array, sometimes anything."""
    kind = draw(st.sampled_from(["array"] * 6 + ["list", "1-D", "3-D", "odd"]))
    event("%s matrix: %s" % ("time" if time else "sample", kind))
    seed = draw(st.integers(0, 2**16))
    values = np.random.RandomState(seed).uniform(-50.0, 50.0, (rows, columns)).round(2)
    if kind == "odd":
        return draw(odd_values)
    if kind == "list":
        return values.tolist()
    if kind == "1-D":
        return values.reshape(-1)
    if kind == "3-D":
        return values.reshape(rows, columns, 1)
    dtype = draw(st.sampled_from(["<U19", "i8", "f8", "O"] if time else DTYPES))
    if time and dtype == "<U19":
        base = np.array(["2020-08-30 19:%05d" % i for i in range(rows * columns)]).reshape(rows, columns)
        return laid_out(base, draw(st.sampled_from(LAYOUTS)))
    return laid_out(typed(values, dtype), draw(st.sampled_from(LAYOUTS)))


bounds = st.floats(-60, 60, allow_nan=False, allow_infinity=False)
odd_bounds = st.one_of(st.floats(), st.integers(-(2**70), 2**70), st.text(max_size=3), st.none())


@st.composite
def bound_vectors(draw, columns):
    length = max(0, columns + draw(st.sampled_from([0, 0, 0, 1, -1])))
    kind = draw(st.sampled_from(["floats"] * 5 + ["odd elements", "array", "odd"]))
    if kind == "odd":
        return draw(odd_values)
    element = bounds if kind != "odd elements" else st.one_of(bounds, odd_bounds)
    vector = draw(st.lists(element, min_size=length, max_size=length))
    if kind == "array":
        return typed(np.array(vector, dtype=float), draw(st.sampled_from(["f8", "i8", "f4", "?", "c16"])))
    return vector


@st.composite
def scenarios(draw):
    large = draw(st.integers(0, 9)) == 0
    rows = draw(st.sampled_from([999, 1000, 1001])) if large else draw(st.integers(0, 12))
    columns = draw(st.integers(1, 3)) if large else draw(st.integers(0, 5))
    time_rows = rows + draw(st.sampled_from([0, 0, 0, 0, -1, 1])) if rows else rows
    model = support.small_model(columns)
    if draw(st.integers(0, 4)) == 0:
        key = draw(st.sampled_from(sorted(model)))
        if draw(st.booleans()):
            del model[key]
        else:
            model[key] = draw(odd_values)
    if draw(st.integers(0, 19)) == 0:
        model = draw(odd_values)
    count = draw(st.one_of(st.integers(-2, rows + 2), st.sampled_from([None, 2.0, "3", True, 10**30])))
    expand = draw(st.sampled_from([True, True, False, "default", 0, "false", "hostile"]))
    args = [
        model,
        draw(st.one_of(st.just([0]), odd_values)),
        draw(matrices(rows, columns)),
        count,
        draw(odd_values),
        draw(bound_vectors(columns)),
        draw(bound_vectors(columns)),
        draw(odd_values),
        draw(odd_values),
        draw(matrices(time_rows, draw(st.integers(0, 2)), time=True)),
        draw(odd_values),
    ]
    if expand != "default":
        args.append(Hostile("expand") if expand == "hostile" else expand)
        if draw(st.booleans()):
            args.append(draw(odd_values))
    form = draw(st.sampled_from(["positional", "positional", "keywords", "mixed", "extra keyword"]))
    event("form: %s" % form)
    return {
        "args": args,
        "form": form,
        "split": draw(st.integers(0, len(args))),
        "routine": draw(routine_plans),
        "seed": draw(st.integers(0, 2**32 - 1)),
    }


def call_form(case):
    args = list(case["args"])
    if case["form"] == "keywords":
        return [], dict(zip(PARAMETERS, args))
    if case["form"] == "mixed":
        split = case["split"]
        return args[:split], dict(zip(PARAMETERS[split:], args[split:]))
    if case["form"] == "extra keyword":
        return args, {"unknown": 1}
    return args, {}


def snapshot(value):
    """What a value holds, in a form that compares by content: arrays by
    dtype, shape, writeability and elements, containers element-wise."""
    if isinstance(value, np.ndarray):
        if value.dtype == object:
            content = snapshot(value.tolist())
        else:
            content = np.ascontiguousarray(value).tobytes()
        return ("array", str(value.dtype), value.shape, value.flags.writeable, content)
    if isinstance(value, dict):
        return ("dict", [(snapshot(k), snapshot(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [snapshot(v) for v in value])
    if isinstance(value, float):
        return ("float", repr(value))
    if isinstance(value, Hostile):
        return ("hostile", value.name)
    return (type(value).__name__, repr(value))


def message(exc):
    try:
        return str(exc)
    except Exception:
        return "<no text>"


def run_aann(owner, case):
    calls = []
    routine = plan_routine(case["routine"])

    def recording(*args, **kwargs):
        calls.append(snapshot(list(args[:2])))
        return routine(*args, **kwargs)

    args, kwargs = call_form(case)
    random.seed(case["seed"])
    np.random.seed(case["seed"])
    with support.bound(owner, AANN_SF_SBSRB=recording):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                result, error = owner.aann(*args, **kwargs), None
            except Exception as exc:
                result, error = None, exc
        handled = sys.exc_info()
    return result, error, handled, calls


def result_snapshot(result):
    # The arrays the routine returned are compared through what it was handed.
    return snapshot(dict((k, v) for k, v in result.items() if k not in ("error_data", "ReconRes")))


@PROPERTY
@given(case=scenarios())
def test_aann_returns_or_raises_and_leaves_its_arguments(qe_module, case):
    before = snapshot(case["args"])
    result, error, handled, calls = run_aann(qe_module, case)

    assert handled == (None, None, None)
    assert snapshot(case["args"]) == before, "aann wrote into an argument"
    if error is None:
        assert type(result) is dict
    else:
        assert error.__traceback__ is not None

    theirs, their_error, _, their_calls = run_aann(transcription, case)
    event("outcome: %s" % ("result" if their_error is None else type(their_error).__name__))
    if their_error is None:
        assert error is None, "module raised %r where the transcription returned" % (error,)
        assert result_snapshot(result) == result_snapshot(theirs)
    elif case["form"] == "positional":
        # Argument matching differs in wording between the interpreter's own
        # and the module's; past it, the statements fail alike.
        assert error is not None, "module returned where the transcription raised %r" % (their_error,)
        assert type(error) is type(their_error)
        assert last_line(message(error)) == last_line(message(their_error))
    else:
        assert error is not None, "module returned where the transcription raised %r" % (their_error,)
    assert calls == their_calls


# --- isnumber --------------------------------------------------------------------------

limit_texts = st.text(alphabet=list("0123456789--+. x\u00b2\u0663\u2460\uff11"), max_size=5)


@st.composite
def limit_plans(draw):
    kind = draw(st.sampled_from(["texts", "texts", "mixed", "tuple", "generator", "breaking", "odd"]))
    event("limits: %s" % kind)
    if kind == "odd":
        return kind, draw(odd_values)
    items = draw(st.lists(limit_texts if kind != "mixed" else st.one_of(limit_texts, odd_values), max_size=5))
    return kind, items


def limits_from(plan):
    kind, items = plan
    if kind == "tuple":
        return tuple(items)
    if kind == "generator":
        return (item for item in items)
    if kind == "breaking":

        def produce():
            yield from items
            raise ValueError("limits ran dry")

        return produce()
    return copy.deepcopy(items)


def run_isnumber(owner, plan):
    limits = limits_from(plan)
    before = snapshot(limits) if plan[0] not in ("generator", "breaking") else None
    try:
        result, error = owner.isnumber(limits), None
    except Exception as exc:
        result, error = None, exc
    handled = sys.exc_info()
    if before is not None:
        assert snapshot(limits) == before, "isnumber wrote into its argument"
    return result, error, handled


@PROPERTY
@given(plan=limit_plans())
def test_isnumber_returns_a_truth_value_or_raises(qe_module, plan):
    result, error, handled = run_isnumber(qe_module, plan)
    assert handled == (None, None, None)
    if error is None:
        assert result is True or result is False
    theirs, their_error, _ = run_isnumber(transcription, plan)
    if their_error is None:
        assert error is None and result is theirs
    else:
        assert type(error) is type(their_error) and message(error) == message(their_error)


# --- calls from inside calls -------------------------------------------------------------
#
# Endless re-entry runs in a child interpreter: should it crash the
# interpreter, that is this test failing, not the suite stopping.

RE_ENTRY = """
import sys
sys.path.insert(0, %(tests)r)
import numpy as np
import quillfern_evaluate as qe
import support

kind = sys.argv[1]
if kind == "aann":
    args = dict(model=support.model_record(points=2)["para"]["Model_info"], LockVariable=[0],
                Data_origin=np.ones((3, 2)), number_sample=1, number_fault_variable=1, low_f=[0.0, 0.0],
                high_f=[0.0, 0.0], Test_type=0, Limit_value=0, time_data=np.ones((3, 1)), spe_recon=False)
    qe.AANN_SF_SBSRB = lambda *a: qe.aann(**args)
    try:
        qe.aann(**args)
    except RecursionError as exc:
        print("outer: RecursionError")
else:
    server = support.CleaningServer()
    request = support.example_request()
    request["assess"] = request["assess"][:1]
    inner = []

    def routine(fault_sample, fault_magnitude, *rest):
        inner.append(qe.main(request))
        return (fault_sample * 0, 0.5, 0.25, [0.5], [0.5], 0.75, [0.0], fault_sample)

    qe.PCA_Test = support.Store(support.model_record())
    qe.config = support.Settings(server.host)
    qe.AANN_SF_SBSRB = routine
    print("outer:", type(qe.main(request)).__name__)
    failures = [out[0]["msg"].rstrip().splitlines()[-1] for out in inner if type(out) is list]
    print("innermost:", failures)
    print("levels:", len(inner), "first is the failure:", inner[0] is not None and type(inner[0]) is list)
    server.close()
print("handled:", sys.exc_info())
"""


def run_re_entry(kind):
    path = module_search_path() + SIBLING_PATH
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path), MPLBACKEND="Agg")
    code = RE_ENTRY % {"tests": os.path.dirname(os.path.abspath(__file__))}
    child = subprocess.run(
        [sys.executable, "-c", code, kind],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=300,
    )
    assert child.returncode == 0, "child interpreter ended with %d:\n%s" % (child.returncode, child.stderr[-3000:])
    return child.stdout.splitlines()


def test_routine_calling_main_again_ends_in_the_recursion_limit():
    """main re-entered from the detection routine, level after level, until
    the interpreter's recursion limit: the innermost call gets the failure
    record of RecursionError, every outer level its test result."""
    lines = run_re_entry("main")
    assert lines[0] == "outer: dict"
    assert lines[1].startswith("innermost: ['RecursionError: maximum recursion depth exceeded")
    assert lines[1].count("RecursionError") == 1
    assert lines[2].endswith("first is the failure: True")
    assert lines[3] == "handled: (None, None, None)"


def test_routine_calling_aann_again_ends_in_recursion_error():
    """aann re-entered from the detection routine until the recursion limit:
    the RecursionError reaches the outermost caller (on 3.6 too, where going
    on past it aborts the interpreter)."""
    assert run_re_entry("aann") == ["outer: RecursionError", "handled: (None, None, None)"]


# --- allocation failures -----------------------------------------------------------------

OUT_OF_MEMORY = """
import gc, json, sys
import numpy as np
import _testcapi
import quillfern_evaluate as qe

qe.AANN_SF_SBSRB = lambda fs, fm, *rest: (fs * 0, 0.5, 0.25, [0.5], [0.5], 0.75, [0.0], fs)
model = {"v1": [[0.1]], "v2": [[0.1]], "w1": [0.0], "w2": [0.0], "sigma": 0.5, "mindata": [0.0],
         "maxdata": [1.0], "Train_X_mean": [0.0], "Train_X_std": [1.0]}
keywords = dict(model=model, LockVariable=[0], Data_origin=np.ones((3, 1)), number_sample=1,
                number_fault_variable=1, low_f=[0.0], high_f=[0.0], Test_type=0, Limit_value=0,
                time_data=np.ones((3, 1)), spe_recon=False, expand=sys.argv[1] == "expand")
outcomes = {}
gc.collect()
gc.disable()  # no collection in between: the same allocations every time
for k in range(int(sys.argv[2])):
    _testcapi.set_nomemory(k, k + 1)  # the k-th allocation from here on fails, and only that one
    try:
        qe.aann(**keywords)
        outcome = "result"
    except BaseException as exc:
        outcome = type(exc).__name__ + ("" if isinstance(exc, MemoryError) else ": " + str(exc))
    finally:
        _testcapi.remove_mem_hooks()
    outcomes[outcome] = outcomes.get(outcome, 0) + 1
    if sys.exc_info() != (None, None, None):
        outcomes["left handled"] = outcomes.get("left handled", 0) + 1
print(json.dumps(outcomes))
"""


def _has_allocation_hooks():
    try:
        import _testcapi
    except ImportError:
        return False
    return hasattr(_testcapi, "set_nomemory")


@pytest.mark.skipif(not _has_allocation_hooks(), reason="the interpreter has no _testcapi.set_nomemory")
@pytest.mark.skipif(
    tuple(int(x) for x in np.__version__.split(".")[:2]) < (1, 20),
    reason="numpy 1.19 itself crashes in np.array([[0.1]]) when an allocation fails",
)
@pytest.mark.parametrize("expand", ["expand", "draw"])
def test_allocation_failures_in_aann_surface_as_memory_errors(expand):
    """Each one of the allocations of a call failing in turn: the call ends in
    MemoryError (or, where numpy itself loses the error, its SystemError),
    never in a crash, a result built on a lost failure, or another error."""
    path = module_search_path() + SIBLING_PATH
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path), MPLBACKEND="Agg")
    child = subprocess.run(
        [sys.executable, "-c", OUT_OF_MEMORY, expand, "400"],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=300,
    )
    assert child.returncode == 0, "child interpreter ended with %d:\n%s" % (child.returncode, child.stderr[-3000:])
    outcomes = json.loads(child.stdout.splitlines()[-1])
    assert outcomes.get("result", 0) >= 1  # the allocations ran out before k did
    unexpected = dict(
        (o, n) for o, n in outcomes.items() if o not in ("result", "MemoryError") and not o.startswith("SystemError: ")
    )
    assert unexpected == {}


def test_emptied_namespace_gives_name_errors(qe):
    """Every name the callables look up gone: main cannot even build its
    failure record and lets that NameError out; aann raises its own."""
    functions = qe.main, qe.aann, qe.isnumber
    vars(qe).clear()
    main, aann, isnumber = functions
    with pytest.raises(NameError, match="'traceback'"):
        main(support.example_request())
    with pytest.raises(NameError, match="'np'"):
        aann(*range(11))
    assert isnumber(["1", "-2"]) is True
