"""main: the assessment runs, the start time of the test and the test result."""

import builtins
import copy
import os
import random
import sys
import traceback
import types
import weakref

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import support
from support import HEADER, entry, failure_lines


DURING = "During handling of the above exception, another exception occurred:"
RESULT_KEYS = [
    "time",
    "BeforeCleanSamNum",
    "AfterCleanSamNum",
    "amplitude",
    "CleanOrNot",
    "far_variable",
    "fdr_variable",
    "Reconstruction_precision",
]
EXAMPLE_AMPLITUDE = [-3.96, -6.0, -21.12, -8.38, -8.43, -8.31]
LATE, EARLY = "2020-09-05 22:00:33", "2020-08-30 19:03:10"


def raised_by(operation):
    """The last line the interpreter writes for the failure of `operation`."""
    try:
        operation()
    except Exception:
        return traceback.format_exc().splitlines()[-1]
    raise AssertionError("no failure")


def python_frame(line, function):
    return line.startswith('  File "%s", line ' % os.path.abspath(__file__)) and line.endswith(", in " + function)


class Scenarios:
    """Stand-in for the module's aann: records the arguments of each run and
    answers with rates that tell the runs apart."""

    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        n = len(self.calls)
        if self.answer is not None:
            return self.answer
        return {
            "fdr": 0.9 + n,
            "far": 0.01 * n,
            "Reconstruction_precision": 0.5 + n,
            "far_variable": "not this one",
            "fdr_variable": "nor this one",
        }


@pytest.fixture
def runs(deploy):
    recorder = Scenarios()
    deploy.qe.aann = recorder
    return recorder


def request_with(assess=None, **changes):
    request = support.example_request()
    request.update(changes)
    if assess is not None:
        request["assess"] = [{"number_fault_variable": 1, "low_f": b, "high_f": b} for b in assess]
    return request


def without_time(request):
    del request["Test_Data"]["time"]
    return request


# --- the test result -----------------------------------------------------------


def test_example_request_result(deploy):
    out = deploy.run(support.example_request())
    assert type(out) is dict, out
    assert list(out.items()) == [
        ("time", "2020-08-30 19:03:10"),
        ("BeforeCleanSamNum", 37),
        ("AfterCleanSamNum", 30),
        ("amplitude", EXAMPLE_AMPLITUDE),
        ("CleanOrNot", True),
        ("far_variable", [0.05] * 6),
        ("fdr_variable", [0.9] * 6),
        ("Reconstruction_precision", [0.8] * 6),
    ]
    assert out["CleanOrNot"] is True
    assert len(deploy.routine.calls) == 6


def test_rates_are_collected_per_entry_in_order(deploy, runs):
    out = deploy.run(request_with(assess=["0,0,0,0,0,2", "-1,0,0,0,0,0"]))
    assert list(out) == RESULT_KEYS
    assert out["amplitude"] == [2.0, -1.0]
    assert out["far_variable"] == [0.01, 0.02]
    assert out["fdr_variable"] == [1.9, 2.9]
    assert out["Reconstruction_precision"] == [1.5, 2.5]


def test_empty_assess(deploy, runs):
    out = deploy.run(request_with(assess=[]))
    assert list(out.items()) == [
        ("time", "2020-08-30 19:03:10"),
        ("BeforeCleanSamNum", 37),
        ("AfterCleanSamNum", 30),
        ("amplitude", []),
        ("CleanOrNot", True),
        ("far_variable", []),
        ("fdr_variable", []),
        ("Reconstruction_precision", []),
    ]
    assert runs.calls == []


@pytest.mark.parametrize(
    "counts",
    [
        {"BeforeCleanSamNum": None, "AfterCleanSamNum": "30 rows"},
        {"BeforeCleanSamNum": [1, 2], "AfterCleanSamNum": {"n": 3}},
    ],
)
def test_sample_counts_are_copied_unchanged(deploy, runs, counts):
    reply = support.cleaning_reply()
    reply.update(counts)
    deploy.server.set_reply(reply)
    out = deploy.run(support.example_request())
    assert (out["BeforeCleanSamNum"], out["AfterCleanSamNum"]) == (
        counts["BeforeCleanSamNum"],
        counts["AfterCleanSamNum"],
    )


# --- the runs of aann ----------------------------------------------------------


def test_twelve_positional_arguments(deploy, runs):
    request = support.example_request()
    test_type, limit_value, fault_count = object(), object(), object()
    request.update(Test_Type=test_type, Limit_Value=limit_value)
    request["assess"][3]["number_fault_variable"] = fault_count
    out = deploy.run(request)
    assert type(out) is dict, out
    assert len(runs.calls) == 6
    first = runs.calls[0][0]
    reply = support.cleaning_reply()
    assert first[0] == support.model_record()["para"]["Model_info"]
    assert first[1] == []
    assert isinstance(first[2], np.ndarray) and first[2].tolist() == np.array(reply["ClearData"]).T.tolist()
    assert isinstance(first[9], np.ndarray) and first[9].tolist() == [[s] for s in reply["TimeData"]]
    for i, (args, kwargs) in enumerate(runs.calls):
        assert kwargs == {}
        assert len(args) == 12
        for position in (0, 1, 2, 9):
            assert args[position] is first[position]
        assert args[3] == 1000
        if i == 3:
            assert args[4] is fault_count
        else:
            assert args[4] == 1
        bounds = [float(x) for x in support.EXAMPLE_BOUNDS[i].split(",")]
        assert args[5] == bounds and args[6] == bounds
        assert all(type(x) is float for x in args[5] + args[6])
        assert args[7] is test_type and args[8] is limit_value
        assert args[10] is False
        assert args[11] is True


def test_aann_is_looked_up_for_every_entry(deploy, runs):
    later = Scenarios(answer={"far": "later", "fdr": "later", "Reconstruction_precision": "later"})

    def first(*args):
        deploy.qe.aann = later
        return runs(*args)

    deploy.qe.aann = first
    out = deploy.run(support.example_request())
    assert out["far_variable"] == [0.01] + ["later"] * 5
    assert len(runs.calls) == 1 and len(later.calls) == 5


def test_locked_points_reach_every_run(deploy, runs):
    deploy.store.record["pointInfo"][4]["lock"] = True
    deploy.run(support.example_request())
    assert [args[1] for args, kwargs in runs.calls] == [[4]] * 6


class ExpandLookupFails(dict):
    def __missing__(self, key):
        raise IndexError(key)


@pytest.mark.parametrize("expand", ["absent", True, False, 0, None, "no"])
def test_expand_is_passed_through(deploy, runs, expand):
    request = support.example_request()
    if expand == "absent":
        del request["expand"]
    else:
        request["expand"] = expand
    out = deploy.run(request)
    assert type(out) is dict, out
    for args, _kwargs in runs.calls:
        assert args[11] is (True if expand == "absent" else expand)


def test_expand_lookup_failing_otherwise_ends_in_the_failure_record(deploy, runs):
    request = support.example_request()
    del request["expand"]
    lines = failure_lines(deploy.run(ExpandLookupFails(request)))
    assert lines[:2] == [HEADER, entry(177)]
    assert python_frame(lines[2], "__missing__")
    assert lines[-1] == "IndexError: expand"
    assert runs.calls == []


# --- amplitude and fault bounds ------------------------------------------------


@pytest.mark.parametrize(
    "high_f, amplitude",
    [
        ("0,-6.00,0,0,0,0", -6.0),
        ("0,2.5,-1,0,0,0", 2.5),
        ("-0.0,0,7", 7.0),
        (" 1 ,\t0\n", 1.0),
        ("0,1e-3", 0.001),
        ("5", 5.0),
    ],
)
def test_amplitude_is_the_first_non_zero_upper_bound(deploy, runs, high_f, amplitude):
    request = support.example_request()
    request["assess"] = [{"number_fault_variable": 1, "low_f": "0", "high_f": high_f}]
    out = deploy.run(request)
    assert type(out) is dict, out
    assert out["amplitude"] == [amplitude] and type(out["amplitude"][0]) is float
    assert runs.calls[0][0][6] == [float(x) for x in high_f.split(",")]


def test_upper_bounds_all_zero_fail_after_their_run(deploy, runs):
    out = deploy.run(request_with(assess=["1,0", "0,0,0", "0,3"]))
    assert failure_lines(out) == [HEADER, entry(196), raised_by(lambda: np.nonzero([0.0, 0.0, 0.0])[0][0])]
    assert len(runs.calls) == 2


EMPTY_PIECE = raised_by(lambda: float(""))


@pytest.mark.parametrize(
    "low_f, high_f, line, last",
    [
        ("1,,0", "1,0", 188, EMPTY_PIECE),
        ("1,0", "1,0,", 189, EMPTY_PIECE),
        ("null,0", "1,0", 188, "ValueError: could not convert string to float: 'null'"),
        ("1,0", "", 189, EMPTY_PIECE),
        (["1", "0"], "1,0", 188, "AttributeError: 'list' object has no attribute 'split'"),
        ("1,0", 1.0, 189, "AttributeError: 'float' object has no attribute 'split'"),
    ],
)
def test_unconvertible_bounds(deploy, runs, low_f, high_f, line, last):
    request = support.example_request()
    request["assess"][1].update(low_f=low_f, high_f=high_f)
    out = deploy.run(request)
    assert failure_lines(out) == [HEADER, entry(line), last]
    assert len(runs.calls) == 1


NOT_A_MAPPING = "x"


def _drop(key):
    def change(request):
        del request[key]

    return change


def _drop_from_entry(key):
    def change(request):
        del request["assess"][2][key]

    return change


def _set(key, value):
    def change(request):
        request[key] = value

    return change


@pytest.mark.parametrize(
    "change, line, last, runs_made",
    [
        (_drop("Test_Type"), 173, "KeyError: 'Test_Type'", 0),
        (_drop("Limit_Value"), 174, "KeyError: 'Limit_Value'", 0),
        (_drop("number_sample"), 175, "KeyError: 'number_sample'", 0),
        (_drop("assess"), 186, "KeyError: 'assess'", 0),
        (_set("assess", 5), 186, "TypeError: 'int' object is not iterable", 0),
        (
            _set("assess", [{"number_fault_variable": 1, "low_f": "1", "high_f": "1"}, "x"]),
            187,
            raised_by(lambda: NOT_A_MAPPING["number_fault_variable"]),
            1,
        ),
        (_drop_from_entry("number_fault_variable"), 187, "KeyError: 'number_fault_variable'", 2),
        (_drop_from_entry("low_f"), 188, "KeyError: 'low_f'", 2),
        (_drop_from_entry("high_f"), 189, "KeyError: 'high_f'", 2),
    ],
    ids=[
        "no-Test_Type",
        "no-Limit_Value",
        "no-number_sample",
        "no-assess",
        "assess-number",
        "entry-text",
        "no-number_fault_variable",
        "no-low_f",
        "no-high_f",
    ],
)
def test_missing_keys_after_the_service_call(deploy, runs, change, line, last, runs_made):
    request = support.example_request()
    change(request)
    out = deploy.run(request)
    assert failure_lines(out) == [HEADER, entry(line), last]
    assert len(deploy.server.requests) == 1
    assert len(runs.calls) == runs_made


@pytest.mark.parametrize(
    "answer, line, last",
    [
        ({"fdr": 1, "Reconstruction_precision": 1}, 193, "KeyError: 'far'"),
        ({"far": 1, "Reconstruction_precision": 1}, 194, "KeyError: 'fdr'"),
        ({"far": 1, "fdr": 1}, 195, "KeyError: 'Reconstruction_precision'"),
        (None, 193, "TypeError: 'NoneType' object is not subscriptable"),
    ],
)
def test_scenario_result_without_a_rate(deploy, answer, line, last):
    deploy.qe.aann = lambda *args: answer
    out = deploy.run(support.example_request())
    assert failure_lines(out) == [HEADER, entry(line), last]


def test_failing_aann_stand_in_is_reported_below_main(deploy):
    def detector_down(*args):
        raise RuntimeError("detector down")

    deploy.qe.aann = detector_down
    lines = failure_lines(deploy.run(support.example_request()))
    assert lines[:2] == [HEADER, entry(191)]
    assert python_frame(lines[2], "detector_down")
    assert lines[-1] == "RuntimeError: detector down"


def test_failing_aann_of_the_module_is_reported_below_main(deploy):
    request = support.example_request()
    request["assess"][0].update(low_f="1,0,0,0,0", high_f="1,0,0,0,0")
    lines = failure_lines(deploy.run(request))
    assert lines == [HEADER, entry(191), entry(70, "aann"), raised_by(lambda: np.array([1.0] * 5)[5])]
    assert deploy.routine.calls == []


def test_sample_counts_are_read_after_all_runs(deploy, runs):
    for key, line in (("BeforeCleanSamNum", 203), ("AfterCleanSamNum", 204)):
        runs.calls[:] = []
        reply = support.cleaning_reply()
        del reply[key]
        deploy.server.set_reply(reply)
        out = deploy.run(support.example_request())
        assert failure_lines(out) == [HEADER, entry(line), "KeyError: '%s'" % key]
        assert len(runs.calls) == 6


# --- start time of the test ----------------------------------------------------


@pytest.mark.parametrize(
    "train_time, start",
    [
        ([{"st": LATE, "et": "x"}, {"st": EARLY, "et": "y"}], EARLY),
        ([{"st": EARLY, "et": "x"}, {"st": LATE, "et": "y"}], EARLY),
        ([{"st": 5, "et": 9}, {"st": 3, "et": 4}, {"st": 4, "et": 1}], 3),
        ([{"st": "b", "et": 1}], "b"),
    ],
)
def test_start_time_from_the_training_periods(deploy, runs, train_time, start):
    deploy.store.record["trainTime"] = train_time
    out = deploy.run(without_time(support.example_request()))
    assert type(out) is dict, out
    assert out["time"] == start
    assert list(out) == RESULT_KEYS


def test_start_time_is_the_first_period_as_written(deploy, runs):
    request = support.example_request()
    request["Test_Data"]["time"] = LATE + ",e1;" + EARLY + ",e2"
    assert deploy.run(request)["time"] == LATE


class SecondReadFails(dict):
    """A training period whose "st" can be read once only."""

    reads = 0

    def __getitem__(self, key):
        if key == "st":
            self.reads += 1
            if self.reads > 1:
                raise LookupError("st read twice")
        return dict.__getitem__(self, key)


def _incomparable():
    return [{"st": 1, "et": "x"}, {"st": "a", "et": "y"}]


@pytest.mark.parametrize(
    "train_time, failure",
    [
        (_incomparable(), [entry(202), raised_by(lambda: sorted(_incomparable(), key=lambda x: x["st"]))]),
        ([], [entry(202), "IndexError: list index out of range"]),
        (
            [SecondReadFails(st=EARLY, et="x"), SecondReadFails(st=LATE, et="y")],
            [entry(202), entry(202, "main.lambda"), "frame of __getitem__", "LookupError: st read twice"],
        ),
    ],
    ids=["incomparable", "empty", "key-function-fails"],
)
def test_start_time_failures_are_chained_to_the_missing_time(deploy, runs, train_time, failure):
    deploy.store.record["trainTime"] = train_time
    out = deploy.run(without_time(support.example_request()))
    lines = [line for line in failure_lines(out) if not line.startswith("    ")]  # no source lines
    head = [HEADER, entry(199), "KeyError: 'time'", "", DURING, "", HEADER]
    assert lines[: len(head)] == head
    rest = lines[len(head) :]
    assert len(rest) == len(failure)
    for got, wanted in zip(rest, failure):
        if wanted == "frame of __getitem__":
            assert python_frame(got, "__getitem__")
        else:
            assert got == wanted
    assert len(runs.calls) == 6


class NotesHandled(dict):
    """A training period that notes the exception being handled whenever its
    "st" is read."""

    seen = []

    def __getitem__(self, key):
        if key == "st":
            NotesHandled.seen.append(sys.exc_info()[1])
        return dict.__getitem__(self, key)


def test_training_periods_are_read_while_the_missing_time_is_handled(deploy, runs):
    NotesHandled.seen = []
    deploy.store.record["trainTime"] = [NotesHandled(st=LATE, et="x"), NotesHandled(st=EARLY, et="y")]
    out = deploy.run(without_time(support.example_request()))
    assert out["time"] == EARLY
    # Twice for the periods sent [138]; for the start time [202] once per key
    # and once more from the first period after sorting.
    assert [type(e) for e in NotesHandled.seen] == [KeyError] * 5
    assert [e.args for e in NotesHandled.seen] == [("time",)] * 5
    assert NotesHandled.seen[0] is not NotesHandled.seen[2]
    assert sys.exc_info() == (None, None, None)


def test_empty_training_periods_send_no_period(deploy, runs):
    deploy.store.record["trainTime"] = []
    deploy.run(without_time(support.example_request()))
    assert deploy.server.last_query()["SamplingTimePeriods"] == "[]"


def _not_sorting(iterable, key=None, reverse=False):
    return list(iterable)


@pytest.mark.parametrize("where", ["builtins", "module"])
def test_sort_is_the_one_held_since_start_up(deploy, runs, monkeypatch, where):
    deploy.store.record["trainTime"] = [{"st": LATE, "et": "x"}, {"st": EARLY, "et": "y"}]
    if where == "builtins":
        monkeypatch.setattr(builtins, "sorted", _not_sorting)
    else:
        deploy.qe.sorted = _not_sorting
    out = deploy.run(without_time(support.example_request()))
    monkeypatch.undo()
    assert type(out) is dict, out
    assert out["time"] == EARLY


# --- sameness with the plain-Python statements -----------------------------------


def _range_request():
    request = support.example_request()
    request["Test_Data"] = {"time": "s,e", "points": "A,B,C", "interval": "300000"}
    request.update(dead="1,0,1", limit="1,0,1", uplow="10,90;;-20,-5", condition="[B]=1", version="v2")
    request["assess"] = [{"number_fault_variable": 1, "low_f": "0,4.5,0", "high_f": "0, 4.5 ,0"}]
    return request


def _two_entries_without_time_or_expand():
    request = without_time(support.example_request())
    del request["expand"]
    request["assess"] = request["assess"][4:]
    return request


def _bounds_of_five():
    request = support.example_request()
    request["assess"][2].update(low_f="0,0,1,0,0", high_f="0,0,1,0,0")
    return request


@pytest.mark.parametrize(
    "make_request, points, train_time",
    [
        (support.example_request, 6, None),
        (_range_request, 3, None),
        (_two_entries_without_time_or_expand, 6, [{"st": LATE, "et": "x"}, {"st": EARLY, "et": "y"}]),
        (lambda: request_with(assess=[]), 6, None),
        (lambda: request_with(assess=["1,0,0,0,0,0", "0,0,0,0,0,0"]), 6, None),
        (lambda: request_with(assess=["1,,0,0,0,0"]), 6, None),
        (_bounds_of_five, 6, None),
        (lambda: without_time(support.example_request()), 6, []),
        (lambda: without_time(support.example_request()), 6, [{"st": 1, "et": 2}, {"st": "a", "et": "b"}]),
    ],
    ids=[
        "example",
        "range",
        "training-periods",
        "empty-assess",
        "zero-bounds",
        "empty-bound",
        "five-bounds",
        "no-training-period",
        "incomparable-starts",
    ],
)
def test_same_outcome_as_the_plain_statements(deploy, twin, make_request, points, train_time):
    deploy.store.record = support.model_record(points=points, train_time=train_time)
    deploy.server.set_reply(support.cleaning_reply(points=points))
    out = deploy.run(make_request())
    module_calls = len(deploy.routine.calls)
    expected = twin.main(make_request())
    assert type(out) is type(expected)
    if type(expected) is dict:
        assert list(out.items()) == list(expected.items())
    else:
        assert failure_lines(out)[-1] == failure_lines(expected)[-1]
        assert failure_lines(out).count(HEADER) == failure_lines(expected).count(HEADER)
    assert len(deploy.routine.calls) == 2 * module_calls
    [first, second] = deploy.server.requests
    assert first["query"] == second["query"]


# --- whole scenario results for whoever reads them ----------------------------------
# main reads three rates of each scenario result and drops the rest, so the
# module leaves the time stamps out of the results only main sees.  Every
# other caller of aann still gets them, and a list numpy cannot make still
# fails where the statements fail.


def test_a_wrapped_aann_returns_whole_results(deploy):
    own = deploy.qe.aann
    results = []

    def wrapped(*args, **kwargs):
        results.append(own(*args, **kwargs))
        return results[-1]

    deploy.qe.aann = wrapped
    assert type(deploy.run(support.example_request())) is dict
    stamps = support.cleaning_reply()["TimeData"]
    assert [r["time_stamp"] for r in results] == [stamps] * len(support.EXAMPLE_BOUNDS)


def test_aann_called_from_the_routine_returns_a_whole_result(deploy):
    stamps = support.cleaning_reply(rows=4)["TimeData"]
    nested = []

    def routine(*args):
        if not nested:
            nested.append(None)
            model = support.model_record()["para"]["Model_info"]
            times = np.array(stamps).reshape(4, 1)
            nested[0] = deploy.qe.aann(
                model, [], np.arange(24.0).reshape(4, 6), 4, 1, [0.0] * 6, [0.0] * 6, "FAI", 0.0, times, False
            )
        return deploy.routine(*args)

    deploy.qe.AANN_SF_SBSRB = routine
    assert type(deploy.run(support.example_request())) is dict
    assert nested[0]["time_stamp"] == stamps


# While main's aann is the module's own, the time matrix is made only when
# something reads it: an aann rebound during the run gets the whole matrix.
@pytest.mark.parametrize("rebound_after", [0, 1], ids=["before-the-first-run", "after-the-first-run"])
def test_aann_rebound_during_the_run_gets_the_time_matrix(deploy, rebound_after):
    own = deploy.qe.aann
    stamps = support.cleaning_reply()["TimeData"]
    seen, runs = [], []

    def wrapped(*args, **kwargs):
        seen.append(args[9])
        return own(*args, **kwargs)

    def routine(*args):
        runs.append(None)
        if len(runs) > rebound_after:
            deploy.qe.aann = wrapped
        return deploy.routine(*args)

    deploy.qe.AANN_SF_SBSRB = routine
    assert type(deploy.run(support.example_request())) is dict
    assert len(seen) == len(support.EXAMPLE_BOUNDS) - 1 - rebound_after
    for time_data in seen:
        assert type(time_data) is np.ndarray and time_data.dtype == np.array(stamps).dtype
        assert time_data.tolist() == [[s] for s in stamps]
    assert len({id(t) for t in seen}) == 1


# Row numbers the shortcuts leave to numpy pick from the time matrix itself.
@pytest.mark.parametrize("rows", [[-1, 0, -2], [0, 99]], ids=["negative", "out-of-bounds"])
def test_rows_numpy_picks_as_the_statements_do(deploy, twin, monkeypatch, rows):
    chooser = types.SimpleNamespace(sample=lambda population, k: list(rows))
    deploy.qe.random = chooser
    monkeypatch.setattr(twin, "random", chooser)
    request = dict(support.example_request(), expand=False)
    out = deploy.run(dict(request))
    expected = twin.main(dict(request))
    assert type(out) is type(expected)
    if type(expected) is dict:
        assert list(out.items()) == list(expected.items())
    else:
        assert failure_lines(out)[-1] == failure_lines(expected)[-1]


# numpy lists a text cell past the last code point as a str on its own
# terms: a one-character cell fails, a longer one does not.
@pytest.mark.parametrize(
    "stamps, fails",
    [([chr(65 + r % 26) for r in range(30)], True), (support.cleaning_reply()["TimeData"], False)],
    ids=["one-character", "time-stamps"],
)
def test_time_stamps_past_the_last_code_point_as_the_statements_do(deploy, twin, monkeypatch, stamps, fails):
    reply = support.cleaning_reply()
    cells = np.array(stamps)
    raw = bytearray(cells.tobytes())
    width = cells.dtype.itemsize
    raw[3 * width : 3 * width + 4] = (0x110000).to_bytes(4, "little")
    # As rows of one cell each, which list() and np.array pass on unread.
    reply["TimeData"] = np.frombuffer(bytes(raw), dtype=cells.dtype).reshape(-1, 1)
    decoder = types.SimpleNamespace(loads=lambda text: dict(reply))
    deploy.qe.json = decoder
    monkeypatch.setattr(twin, "json", decoder)
    out = deploy.run(support.example_request())
    expected = twin.main(support.example_request())
    if fails:
        assert failure_lines(out)[-1] == failure_lines(expected)[-1]
        assert failure_lines(out)[-1].startswith("SystemError: ")
        assert entry(78, "aann") in failure_lines(out)
    else:
        assert type(out) is dict and list(out.items()) == list(expected.items())


@st.composite
def time_columns(draw):
    """(TimeData, expand, number_sample) for a reply of `rows` samples: one
    or more stamps per sample, texts or numbers, or too few to reshape."""
    rows = draw(st.integers(1, 40))
    per_row = draw(st.sampled_from([1, 1, 2, 0]))
    kind = draw(st.sampled_from(["texts", "wide texts", "ints", "floats"]))
    count = rows * per_row if per_row else draw(st.sampled_from([0, rows // 2]))
    if kind == "texts":
        stamps = ["2020-08-30 19:%02d:%02d" % (i // 60 % 60, i % 60) for i in range(count)]
    elif kind == "wide texts":
        stamps = [
            draw(st.sampled_from(["", "\u00e9t\u00e9", "\u6e29\u5ea6 %d" % i, "\U0001f600" * (i % 3)]))
            for i in range(count)
        ]
    elif kind == "ints":
        stamps = list(range(count))
    else:
        stamps = [i + 0.25 for i in range(count)]
    return rows, stamps, draw(st.booleans()), draw(st.integers(0, rows))


@settings(
    max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture]
)
@given(case=time_columns(), seeds=st.tuples(st.integers(0, 2**32 - 1), st.integers(0, 2**32 - 1)))
def test_scenarios_of_main_end_as_the_plain_statements(deploy, twin, case, seeds):
    rows, stamps, expand, number_sample = case
    reply = support.cleaning_reply(rows=rows)
    reply["TimeData"] = stamps
    deploy.server.set_reply(reply)
    request = support.example_request()
    request.update(expand=expand, number_sample=number_sample)
    outcomes = []
    for run in (deploy.run, twin.main):
        random.seed(seeds[0])
        np.random.seed(seeds[1])
        outcomes.append((run(copy.deepcopy(request)), random.getstate(), np.random.get_state()[1].tolist()))
    (out, random_state, numpy_state), (expected, expected_random, expected_numpy) = outcomes
    if type(expected) is dict:
        assert type(out) is dict and list(out.items()) == list(expected.items())
    else:
        assert failure_lines(out)[-1] == failure_lines(expected)[-1]
    assert (random_state, numpy_state) == (expected_random, expected_numpy)


def change_array(args, model):
    v1 = args[2]
    v1 += 1.0
    v1.shape = (-1,)


def change_cell(args, model):
    model["v1"][0][0] = 7.5 + len(model["v1"][0])


def replace_row(args, model):
    model["v1"][1] = [1, 2, 3]


def replace_list(args, model):
    model["w1"] = [0.25, 0.5, 0.75]


def draw_from_numpy(args, model):
    np.random.uniform(size=5)


def reseed_numpy(args, model):
    np.random.seed(int(args[0].shape[0]) + 3)


def restore_numpy(args, model):
    np.random.set_state(np.random.RandomState(11).get_state())


KEPT = []
WEAK, WEAK_REFERENCES = [], []


def keep_arrays(args, model):
    KEPT.append((args[0], args[1]))


def keep_weak_references(args, model):
    # whether the arrays of the scenarios before the last are gone by now
    # (the last one's result, holding its fault sample, may still be held)
    WEAK.append([w() is None for w in WEAK_REFERENCES[:-2]])
    WEAK_REFERENCES.extend([weakref.ref(args[0]), weakref.ref(args[1])])


def reshape_arrays(args, model):
    args[0].shape = (-1,)
    args[1].shape = (args[1].shape[1], -1)


def freeze_arrays(args, model):
    args[0].flags.writeable = False
    args[1].flags.writeable = False


def draw_from_random(args, model):
    random.random()


def restore_random(args, model):
    random.setstate(random.Random(int(args[0].shape[0])).getstate())


@pytest.mark.parametrize(
    "between",
    [
        change_array,
        change_cell,
        replace_row,
        replace_list,
        draw_from_numpy,
        reseed_numpy,
        restore_numpy,
        draw_from_random,
        restore_random,
        keep_arrays,
        keep_weak_references,
        reshape_arrays,
        freeze_arrays,
    ],
)
def test_scenarios_see_what_the_routine_left(deploy, twin, between, monkeypatch):
    """What main keeps from one scenario to the next (the model's arrays,
    numpy's and the random module's generator words, the memory of the
    fault sample and magnitudes) follows whatever the detection routine
    changed or kept in between, as the plain statements do."""
    base = support.model_record()
    seen = []
    # enough rows that every scenario samples them
    deploy.server.set_reply(support.cleaning_reply(rows=1200))
    request = support.example_request()
    request["number_sample"] = 100

    def routine(*args):
        seen.append([np.array(a).tolist() for a in args[:6]])
        between(args, model["para"]["Model_info"])
        return support.Routine()(*args)

    outcomes = []
    for run in (deploy.run, twin.main):
        model = copy.deepcopy(base)
        seen[:] = []
        KEPT[:] = []
        WEAK[:], WEAK_REFERENCES[:] = [], []
        monkeypatch.setattr(deploy.store, "get_model_by_ID", lambda model_id, model=model: model)
        monkeypatch.setattr(deploy.qe, "AANN_SF_SBSRB", routine)
        monkeypatch.setattr(twin, "AANN_SF_SBSRB", routine)
        random.seed(5)
        np.random.seed(6)
        out = run(copy.deepcopy(request))
        kept = [[a.tolist() for a in pair] for pair in KEPT], list(WEAK)
        outcomes.append((out, list(seen), kept, random.getstate(), np.random.get_state()[1].tolist()))
    assert type(outcomes[0][0]) is dict
    assert outcomes[0] == outcomes[1]
