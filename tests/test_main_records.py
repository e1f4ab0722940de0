"""main: its guard and failure record, the model store calls and the lock list."""

import os
import sys

import pytest

import support
from support import HEADER, entry, failure_lines, module_entries


@pytest.fixture
def aann(deploy):
    recorder = support.Rates()
    deploy.qe.aann = recorder
    return recorder


def without(mapping, *keys):
    return dict((k, v) for k, v in mapping.items() if k not in keys)


def request_with(**changes):
    request = support.example_request()
    request.update(changes)
    return request


# --- the guard -----------------------------------------------------------------


@pytest.mark.parametrize(
    "request_record, line, last",
    [
        ({}, 112, "KeyError: 'Model_id'"),
        (without(support.example_request(), "Model_id"), 112, "KeyError: 'Model_id'"),
        (without(support.example_request(), "Model_id", "version"), 112, "KeyError: 'Model_id'"),
        (without(support.example_request(), "version"), 113, "KeyError: 'version'"),
        (None, 112, "TypeError: 'NoneType' object is not subscriptable"),
        ([], 112, "TypeError: list indices must be integers or slices, not str"),
    ],
    ids=["empty", "no-Model_id", "no-Model_id-nor-version", "no-version", "none", "list"],
)
def test_unreadable_request_fails_before_the_store(deploy, request_record, line, last):
    out = deploy.run(request_record)
    assert failure_lines(out) == [HEADER, entry(line), last]
    assert deploy.store.calls == []
    assert deploy.server.requests == []


@pytest.mark.parametrize(
    "record, line, last",
    [
        (None, 119, "TypeError: 'NoneType' object is not subscriptable"),
        ({}, 119, "KeyError: 'pointInfo'"),
        (dict(support.model_record(), pointInfo=5), 121, "TypeError: object of type 'int' has no len()"),
        (dict(support.model_record(), pointInfo=None), 121, "TypeError: object of type 'NoneType' has no len()"),
    ],
    ids=["none", "no-pointInfo", "pointInfo-number", "pointInfo-none"],
)
def test_unusable_model_record(deploy, record, line, last):
    deploy.store.record = record
    out = deploy.run(support.example_request())
    assert failure_lines(out) == [HEADER, entry(line), last]
    assert deploy.store.calls == [("get_model_by_ID", "1274")]
    assert deploy.server.requests == []


@pytest.mark.parametrize(
    "test_data, last",
    [
        (None, "KeyError: 'Test_Data'"),
        ({"time": support.EXAMPLE_TIME, "points": support.EXAMPLE_POINTS}, "KeyError: 'interval'"),
    ],
)
def test_test_data_is_read_after_the_store_call(deploy, test_data, last):
    request = support.example_request()
    if test_data is None:
        del request["Test_Data"]
    else:
        request["Test_Data"] = test_data
    out = deploy.run(request)
    assert failure_lines(out) == [HEADER, entry(120), last]
    assert deploy.store.calls == [("get_model_by_ID", "1274")]


# --- the model store -----------------------------------------------------------


class SameAsVTest:
    """A version that is not text but says it equals "v-test"."""

    def __eq__(self, other):
        return other == "v-test"

    __hash__ = object.__hash__


SAME_AS_V_TEST = SameAsVTest()


@pytest.mark.parametrize(
    "version, call",
    [
        ("v-test", ("get_model_by_ID", "1274")),
        ("V-TEST", ("get_model_by_id_and_version", "1274", "V-TEST")),
        ("v-test ", ("get_model_by_id_and_version", "1274", "v-test ")),
        (" v-test", ("get_model_by_id_and_version", "1274", " v-test")),
        ("v2", ("get_model_by_id_and_version", "1274", "v2")),
        ("", ("get_model_by_id_and_version", "1274", "")),
        (None, ("get_model_by_id_and_version", "1274", None)),
        (SAME_AS_V_TEST, ("get_model_by_ID", "1274")),
    ],
    ids=["v-test", "capitals", "trailing-blank", "leading-blank", "other", "empty", "none", "equal-object"],
)
def test_version_chooses_the_store_call(deploy, aann, version, call):
    out = deploy.run(request_with(version=version))
    assert type(out) is dict, out
    assert deploy.store.calls == [call]


@pytest.mark.parametrize("version", ["v-test", "v7"])
def test_model_id_reaches_the_store_unchanged(deploy, aann, version):
    model_id = ("plant", 1274)
    out = deploy.run(request_with(Model_id=model_id, version=version))
    assert type(out) is dict, out
    [call] = deploy.store.calls
    assert call[1] is model_id
    if version != "v-test":
        assert call[2] is version


class FailingStore:
    def __init__(self, error):
        self.error = error

    def get_model_by_ID(self, model_id):
        raise self.error

    def get_model_by_id_and_version(self, model_id, version):
        raise self.error


@pytest.mark.parametrize(
    "version, line, store_frame",
    [
        ("v-test", 115, "get_model_by_ID"),
        ("v3", 117, "get_model_by_id_and_version"),
    ],
)
def test_failing_store_is_reported_below_main(deploy, version, line, store_frame):
    deploy.qe.PCA_Test = FailingStore(LookupError("no model 1274"))
    out = deploy.run(request_with(version=version))
    lines = failure_lines(out)
    assert lines[:2] == [HEADER, entry(line)]
    assert lines[2].startswith('  File "%s", line ' % os.path.abspath(__file__))
    assert lines[2].endswith(", in " + store_frame)
    assert lines[-1] == "LookupError: no model 1274"
    assert deploy.server.requests == []


def test_store_interrupt_passes_through_main(deploy):
    deploy.qe.PCA_Test = FailingStore(KeyboardInterrupt("stop"))
    with pytest.raises(KeyboardInterrupt) as caught:
        deploy.run(support.example_request())
    assert module_entries(caught.value.__traceback__) == [("quillfern_evaluate.main", 115, "get_model_by_ID")]
    assert sys.exc_info() == (None, None, None)


def test_exit_request_from_aann_passes_through_main(deploy):
    def leave(*args):
        raise SystemExit(3)

    deploy.qe.aann = leave
    with pytest.raises(SystemExit) as caught:
        deploy.run(support.example_request())
    assert caught.value.code == 3
    assert module_entries(caught.value.__traceback__) == [("quillfern_evaluate.main", 191, "leave")]


# --- the lock list -------------------------------------------------------------


class BadTruth:
    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error


class PartlyReadable:
    """A point list whose length is 3 but whose position 1 cannot be read."""

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i == 1:
            raise RuntimeError("unreadable")
        return {"lock": True}


@pytest.mark.parametrize(
    "point_info, lock",
    [
        ([{"lock": True}, {"lock": False}, {"lock": True}], [0, 2]),
        ([], []),
        ([{"name": "P0"}, {"lock": True}, "not a mapping", None, 7, {"lock": True}], [1, 5]),
        ([{"lock": v} for v in (1, True, "0", " ", [0], 0.5)], [0, 1, 2, 3, 4, 5]),
        ([{"lock": v} for v in (0, False, None, "", [], 0.0)], []),
        (
            [
                {"lock": BadTruth(ValueError("x"))},
                {"lock": BadTruth(KeyboardInterrupt())},
                {"lock": BadTruth(SystemExit(1))},
                {"lock": 1},
            ],
            [3],
        ),
        (PartlyReadable(), [0, 2]),
        (({"lock": 1}, {"lock": 0}, {"lock": 1}, {"lock": 1}), [0, 2, 3]),
    ],
    ids=[
        "true-false-true",
        "empty",
        "unreadable-entries-skipped",
        "truthy",
        "falsy",
        "failing-truth-tests-skipped",
        "failing-subscript-skipped",
        "tuple",
    ],
)
def test_lock_list_given_to_aann(deploy, aann, point_info, lock):
    deploy.store.record["pointInfo"] = point_info
    try:
        out = deploy.run(support.example_request())
    except BaseException as exc:  # an interrupt let out would end the whole test run
        pytest.fail("main let %r out of the lock loop" % (exc,))
    assert type(out) is dict, out
    assert len(aann.calls) == 6
    assert [args[1] for args, kwargs in aann.calls] == [lock] * 6
    assert sys.exc_info() == (None, None, None)


def test_skipped_lock_entries_leave_no_trace_in_a_later_failure(deploy):
    deploy.store.record["pointInfo"] = [{"name": "no lock"}, "x", {"lock": BadTruth(ValueError("x"))}]
    request = support.example_request()
    del request["Test_Data"]["points"]
    out = deploy.run(request)
    assert failure_lines(out) == [HEADER, entry(128), "KeyError: 'points'"]


# --- the handled-exception state -----------------------------------------------


def _no_time_bad_points(request):
    del request["Test_Data"]["time"]
    request["Test_Data"]["points"] = 5


def _no_expand_no_assess(request):
    del request["expand"]
    del request["assess"]


@pytest.mark.parametrize(
    "change, outcome",
    [
        (None, "success"),
        (lambda r: r.pop("Model_id"), [HEADER, entry(112), "KeyError: 'Model_id'"]),
        (lambda r: r["Test_Data"].pop("time"), "success"),
        (lambda r: r.pop("expand"), "success"),
        # Fallbacks that succeeded are over: a later failure is not chained to them.
        (_no_time_bad_points, [HEADER, entry(128), "AttributeError: 'int' object has no attribute 'split'"]),
        (_no_expand_no_assess, [HEADER, entry(186), "KeyError: 'assess'"]),
    ],
    ids=["success", "failure", "time-fallback", "expand-fallback", "after-time-fallback", "after-expand-fallback"],
)
def test_no_exception_stays_handled_after_a_call(deploy, change, outcome):
    seen_by_aann = []

    deploy.qe.aann = support.Rates(seen=lambda *args: seen_by_aann.append(sys.exc_info()))
    request = support.example_request()
    if change:
        change(request)
    out = deploy.run(request)
    if outcome == "success":
        assert type(out) is dict, out
        # Nor while main runs on after a fallback.
        assert seen_by_aann == [(None, None, None)] * 6
    else:
        assert failure_lines(out) == outcome
    assert sys.exc_info() == (None, None, None)


def test_exception_handled_by_the_caller_is_kept(deploy):
    try:
        raise ValueError("the caller's own")
    except ValueError as own:
        failure = deploy.run({})
        assert sys.exc_info()[1] is own
        success = deploy.run(support.example_request())
        assert sys.exc_info()[1] is own
    assert failure_lines(failure)[-1] == "KeyError: 'Model_id'"
    assert type(success) is dict


# --- the handler itself failing ------------------------------------------------


class BrokenTraceback:
    @staticmethod
    def format_exc():
        raise RuntimeError("cannot format")


@pytest.mark.parametrize(
    "replacement, error, last",
    [
        (BrokenTraceback, RuntimeError, "cannot format"),
        (None, NameError, "name 'traceback' is not defined"),
    ],
)
def test_failing_handler_lets_its_exception_out(deploy, replacement, error, last):
    if replacement is None:
        del deploy.qe.traceback
    else:
        deploy.qe.traceback = replacement
    with pytest.raises(error) as caught:
        deploy.run({})
    assert str(caught.value) == last
    assert [e[:2] for e in module_entries(caught.value.__traceback__)] == [("quillfern_evaluate.main", 212)]
    # It was raised while the request's failure was handled.
    assert isinstance(caught.value.__context__, KeyError)


# --- call errors -----------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "main() takes exactly one argument (0 given)"),
        ((support.example_request(), {}), {}, "main() takes exactly one argument (2 given)"),
        ((), {"info": support.example_request()}, "main() takes no keyword arguments"),
        ((support.example_request(),), {"extra": 1}, "main() takes no keyword arguments"),
    ],
)
def test_call_errors_raise_before_anything_runs(deploy, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        deploy.qe.main(*args, **kwargs)
    assert str(caught.value) == message
    assert module_entries(caught.value.__traceback__) == []
    assert deploy.store.calls == [] and deploy.server.requests == []
