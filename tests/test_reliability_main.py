"""main on arbitrary worlds: any request record, any model record from the
store, any reply of the cleaning service and any result of the detection
routine.

Whatever they hold, main hands back either the test result mapping or a
one-element list holding the failure record; it never raises an ordinary
exception, leaves nothing handled on the thread, writes into none of the
records it was given, and ends in the same outcome as the plain-Python
transcription of the module (tests/transcription.py) in the same world.

The cleaning service is the real local server of the suite; the store,
the settings and the routine are stand-ins built from a drawn plan, one
fresh set for each side of the comparison.

Runs on Python 3.6 (hypothesis 6.31, numpy 1.19) and 3.11+.
"""

import copy
import json
import math
import os
import random
import re
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import support


import transcription

# QUILLFERN_EXAMPLES raises the count for a long local run.
EXAMPLES = int(os.environ.get("QUILLFERN_EXAMPLES", "200"))
PROPERTY = settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)


# --- values ----------------------------------------------------------------------


class Hostile:
    """A value whose truth test, comparison, text form, length, items and
    iteration all raise: every protocol main might use on it fails."""

    def __init__(self, name="hostile"):
        self.name = name

    def _refuse(self, *args, **kwargs):
        raise RuntimeError("%s refuses" % self.name)

    __bool__ = __eq__ = __ne__ = __lt__ = __gt__ = __str__ = __format__ = _refuse
    __len__ = __getitem__ = __iter__ = __float__ = __index__ = _refuse
    __hash__ = object.__hash__

    def __repr__(self):
        return "Hostile(%r)" % self.name


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text for this exception")


EXCEPTIONS = {
    "ValueError": lambda: ValueError("bad value"),
    "KeyError": lambda: KeyError("st"),
    "OSError": lambda: OSError(5, "input/output error"),
    "MemoryError": lambda: MemoryError(),
    "RecursionError": lambda: RecursionError("too deep"),
    "Unprintable": lambda: Unprintable(),
    "StopIteration": lambda: StopIteration(),
}

scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-(2**70), 2**70),
    st.floats(),
    st.text(max_size=8),
)

json_values = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.dictionaries(st.text(max_size=6), inner, max_size=4)),
    max_leaves=10,
)

# Texts made of the characters the request's own syntax uses, so that
# splitting, limit checks and float conversion get exercised.
syntax_texts = st.text(alphabet=list(",;-+.:= \n\t[]<>!0123456789eNnulx\u00b2\u0663"), max_size=24)

odd_values = st.one_of(
    json_values,
    syntax_texts,
    st.builds(Hostile),
    st.tuples(scalars, scalars),
    st.binary(max_size=6),
    st.frozensets(st.integers(-3, 3), max_size=3),
)

DELETE = "<delete>"


def apply_change(record, path, value):
    """Set (or delete) record[path...]; a path whose parent is gone is skipped."""
    parent = record
    for key in path[:-1]:
        try:
            parent = parent[key]
        except Exception:
            return
    key = path[-1]
    if not isinstance(parent, (dict, list)):
        return
    if isinstance(parent, list) and not (isinstance(key, int) and -len(parent) <= key < len(parent)):
        return
    if isinstance(value, str) and value == DELETE:
        if isinstance(parent, dict):
            parent.pop(key, None)
        else:
            del parent[key]
    else:
        # a copy: the plan's own value is shared by every store made from it, and a
        # later change (a delete inside it) must not reach the next store's record
        parent[key] = copy.deepcopy(value)


@st.composite
def changed(draw, base, paths, values):
    record = base
    for _ in range(draw(st.sampled_from([0, 1, 1, 1, 2, 3]))):
        path = draw(st.sampled_from(paths))
        apply_change(record, path, draw(st.one_of(st.just(DELETE), values)))
    return record


# --- request records -------------------------------------------------------------

REQUEST_PATHS = [
    ("Model_id",),
    ("version",),
    ("Test_Data",),
    ("Test_Data", "interval"),
    ("Test_Data", "points"),
    ("Test_Data", "time"),
    ("dead",),
    ("limit",),
    ("uplow",),
    ("condition",),
    ("Test_Type",),
    ("Limit_Value",),
    ("number_sample",),
    ("expand",),
    ("assess",),
    ("assess", 0),
    ("assess", 0, "number_fault_variable"),
    ("assess", 0, "low_f"),
    ("assess", 0, "high_f"),
    ("assess", -1, "high_f"),
]


def ranged_request():
    """The example request with range conditions on two points."""
    request = support.example_request()
    request["limit"] = "1,0,1,0,0,0"
    request["uplow"] = "10,90;;-20,-5"
    request["condition"] = "[QX7_40MAG20CE102]>=20"
    request["expand"] = False
    request["number_sample"] = 5
    request["assess"] = request["assess"][:2]
    return request


def untimed_request():
    request = support.example_request()
    del request["Test_Data"]["time"]
    del request["expand"]
    request["version"] = "v1"
    return request


@st.composite
def request_records(draw):
    base = draw(st.sampled_from(["example", "ranged", "untimed", "arbitrary"]))
    if base == "arbitrary":
        return draw(odd_values)
    request = {"example": support.example_request, "ranged": ranged_request, "untimed": untimed_request}[base]()
    return draw(changed(request, REQUEST_PATHS, odd_values))


# --- the store -------------------------------------------------------------------

MODEL_KEYS = ["v1", "v2", "w1", "w2", "sigma", "mindata", "maxdata", "Train_X_mean", "Train_X_std"]
RECORD_PATHS = [
    ("pointInfo",),
    ("pointInfo", 0),
    ("pointInfo", 0, "lock"),
    ("pointInfo", -1, "lock"),
    ("trainTime",),
    ("trainTime", 0),
    ("trainTime", 0, "st"),
    ("trainTime", 0, "et"),
    ("para",),
    ("para", "Model_info"),
] + [("para", "Model_info", key) for key in MODEL_KEYS]


def base_record(kind):
    if kind == "locked":
        return support.model_record(locks=[True, 0, "0", None, [], 1])
    if kind == "two periods":
        return support.model_record(
            train_time=[
                {"st": "2020-09-05 22:00:33", "et": "2020-09-08 15:35:07"},
                {"st": "2020-08-30 19:03:10", "et": "2020-09-04 12:02:16"},
            ]
        )
    return support.model_record()


store_plans = st.one_of(
    st.tuples(
        st.just("record"),
        st.sampled_from(["plain", "locked", "two periods"]),
        st.lists(st.tuples(st.sampled_from(RECORD_PATHS), st.one_of(st.just(DELETE), odd_values)), max_size=3),
    ),
    st.tuples(st.just("raise"), st.sampled_from(sorted(EXCEPTIONS))),
    st.tuples(st.just("return"), odd_values),
)


class PlanStore:
    """Model store stand-in: hands out the very record it holds (so that a
    write into it would show), raises, or returns anything at all."""

    def __init__(self, plan):
        self.plan = plan
        self.record = None
        if plan[0] == "record":
            self.record = base_record(plan[1])
            for path, value in plan[2]:
                apply_change(self.record, path, value)
        elif plan[0] == "return":
            self.record = copy.deepcopy(plan[1])

    def _answer(self):
        if self.plan[0] == "raise":
            raise EXCEPTIONS[self.plan[1]]()
        return self.record

    def get_model_by_ID(self, model_id):
        return self._answer()

    def get_model_by_id_and_version(self, model_id, version):
        return self._answer()


# --- the cleaning service ----------------------------------------------------------

RAW_TOKENS = [
    "NaN",
    "Infinity",
    "-Infinity",
    "1e400",
    "-1e400",
    "1e-400",
    "4.9e-324",
    "-0",
    "-0.0",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775809",
    "1" * 30,
    "1.0",
    "2.5E+3",
    "true",
    "null",
    '"7"',
    "[]",
    "{}",
    '"\\ud800"',
    '"\\u0000"',
    "1" * 5000,
]  # beyond the digit limit of int() from 3.11 on: json refuses it
REPLY_PATHS = [
    ("ClearData",),
    ("ClearData", 0),
    ("ClearData", 0, 0),
    ("ClearData", -1),
    ("TimeData",),
    ("TimeData", 0),
    ("TimeData", -1),
    ("BeforeCleanSamNum",),
    ("AfterCleanSamNum",),
    ("RemovedSamNum",),
]
# Content types whose text decoding the client fixes (a charset, or JSON).
CONTENT_TYPES = [
    "application/json",
    "application/json; charset=utf-8",
    "text/html",
    "text/plain; charset=latin-1",
    "application/json; charset=utf-16",
]


def reply_base(points, rows, stamps):
    reply = support.cleaning_reply(points=points, rows=rows)
    if stamps == "numbers":
        reply["TimeData"] = [1598814190 + 300 * r for r in range(rows)]
    elif stamps == "floats":
        reply["TimeData"] = [0.5 * r for r in range(rows)]
    elif stamps == "unicode":
        reply["TimeData"] = ["\u65f6\u523b %d \U0001f600" % r for r in range(rows)]
    reply["RemovedSamNum"] = {"missing": 0}
    return reply


def with_tokens(reply, places, tokens, ensure_ascii):
    """JSON text of `reply` with raw tokens written at some places."""
    marks = {}
    for n, (path, token) in enumerate(zip(places, tokens)):
        mark = "@@token%d@@" % n
        before = json.dumps(reply)
        apply_change(reply, path, mark)
        if json.dumps(reply) != before:
            marks[mark] = token
    text = json.dumps(reply, ensure_ascii=ensure_ascii)
    for mark, token in marks.items():
        text = text.replace('"%s"' % mark, token)
    return text


@st.composite
def replies(draw):
    """(body bytes, status, content type) of one cleaning reply."""
    kind = draw(st.sampled_from(["valid", "valid", "changed", "tokens", "json", "bytes", "corrupt", "deep", "ragged"]))
    event("reply: %s" % kind)
    points = draw(st.sampled_from([6, 6, 6, 1, 5, 7]))
    rows = draw(st.sampled_from([30, 1, 2, 3, 7, 999, 1000]))
    stamps = draw(st.sampled_from(["texts", "numbers", "floats", "unicode"]))
    reply = reply_base(points, rows, stamps)
    ensure_ascii = draw(st.booleans())
    if kind == "valid":
        text = json.dumps(reply, ensure_ascii=ensure_ascii)
    elif kind == "changed":
        text = json.dumps(draw(changed(reply, REPLY_PATHS, json_values)), ensure_ascii=ensure_ascii)
    elif kind == "tokens":
        count = draw(st.integers(1, 3))
        places = draw(
            st.lists(
                st.sampled_from(
                    [
                        ("ClearData", 0, 0),
                        ("ClearData", -1, -1),
                        ("ClearData", 2, 1),
                        ("TimeData", 0),
                        ("TimeData", -1),
                        ("BeforeCleanSamNum",),
                        ("RemovedSamNum", "missing"),
                    ]
                ),
                min_size=count,
                max_size=count,
            )
        )
        tokens = draw(st.lists(st.sampled_from(RAW_TOKENS), min_size=count, max_size=count))
        text = with_tokens(reply, places, tokens, ensure_ascii)
    elif kind == "json":
        text = json.dumps(draw(json_values), ensure_ascii=ensure_ascii)
    elif kind == "deep":
        depth = draw(st.sampled_from([2, 50, 199, 200, 201, 260, 5000, 100000]))
        nested = "[" * depth + "]" * depth
        where = draw(st.sampled_from(["ClearData", "RemovedSamNum", "TimeData", "top"]))
        if where == "top":
            text = nested
        else:
            reply[where] = "@@deep@@"
            text = json.dumps(reply).replace('"@@deep@@"', nested)
    elif kind == "ragged":
        clear = reply["ClearData"]
        clear[draw(st.integers(0, len(clear) - 1))].append(1.5)
        if draw(st.booleans()):
            reply["TimeData"] = reply["TimeData"][:-1]
        text = json.dumps(reply)
    else:
        text = None
    if kind == "bytes":
        body = draw(st.binary(max_size=120))
    elif kind == "corrupt":
        body = bytearray(json.dumps(reply, ensure_ascii=ensure_ascii).encode("utf-8"))
        for _ in range(draw(st.integers(1, 3))):
            at = draw(st.integers(0, len(body) - 1))
            how = draw(st.sampled_from(["replace", "delete", "insert"]))
            byte = draw(st.integers(0, 255))
            if how == "replace":
                body[at] = byte
            elif how == "delete":
                del body[at]
            else:
                body.insert(at, byte)
        body = bytes(body)
    else:
        body = text.encode("utf-8")
    content_type = draw(st.sampled_from(CONTENT_TYPES))
    if "utf-16" in content_type:
        body = body.decode("utf-8", "replace").encode("utf-16")
    status = draw(st.sampled_from([200, 200, 200, 404, 500, 502]))
    return body, status, content_type


# --- settings ----------------------------------------------------------------------

REFUSED_PORT = support.free_port()
HOSTS = [
    "server",
    "server",
    "server",
    "127.0.0.1:%d" % REFUSED_PORT,
    "127.0.0.1:99999",
    "[::1",
    "100%",
    "host%s",
    "hostile",
]
TIMEOUTS = [5, 5, (5, 30), None, -1, 0, "x", float("nan"), "hostile", "absent"]


class PlanSettings:
    def __init__(self, host, timeout, server):
        self._CLEAN_IP = {"server": server.host, "hostile": Hostile("host")}.get(host, host)
        if timeout != "absent":
            self._CLEAN_TIMEOUT = Hostile("timeout") if timeout == "hostile" else timeout


# --- the detection routine ---------------------------------------------------------

rates = st.one_of(
    st.floats(),
    st.integers(-(10**20), 10**20),
    st.text(max_size=3),
    st.none(),
    st.lists(st.floats(-5, 5), max_size=3),
    st.lists(st.lists(st.floats(-5, 5), min_size=1, max_size=2), max_size=2),
    st.builds(np.array, st.lists(st.floats(-1e6, 1e6), max_size=3)),
)

routine_plans = st.one_of(
    st.tuples(st.just("fixed"), st.tuples(rates, rates, rates, rates, rates)),
    st.tuples(st.just("derived")),
    st.tuples(st.just("raise"), st.sampled_from(sorted(EXCEPTIONS))),
    st.tuples(st.just("return"), odd_values),
    st.tuples(st.just("count"), st.integers(0, 10)),
    st.tuples(st.just("iterator"), st.integers(0, 10), st.integers(0, 10)),
)


def plan_routine(plan):
    """A detection routine acting out `plan`."""

    def routine(fault_sample, fault_magnitude, *rest):
        kind = plan[0]
        if kind == "raise":
            raise EXCEPTIONS[plan[1]]()
        if kind == "return":
            return copy.deepcopy(plan[1])
        if kind == "fixed":
            fdr, far, fdr_v, far_v, precision = copy.deepcopy(plan[1])
        else:
            # Rates that depend on every cell the routine was handed.
            fdr = float(np.asarray(fault_sample, dtype=float).sum()) / 1000.0
            far = float(np.asarray(fault_magnitude, dtype=float).sum()) / 1000.0
            fdr_v, far_v = np.asarray(fault_sample, dtype=float).mean(axis=0), [0.0015, 0.0025]
            precision = fault_sample.shape[0] + 0.0005
        values = [fault_sample * 0, fdr, far, fdr_v, far_v, precision, [0.0], fault_sample]
        if kind == "count":
            return tuple((values * 2)[: plan[1]])
        if kind == "iterator":

            def produce():
                for i, value in enumerate((values * 2)[: plan[1]]):
                    if i == plan[2]:
                        raise ValueError("routine stopped at %d" % i)
                    yield value

            return produce()
        return tuple(values)

    return routine


# --- running one side -----------------------------------------------------------------


def run_main(owner, world, server, request):
    store = PlanStore(world["store"])
    record_before = copy.deepcopy(store.record)
    body, status, content_type = world["reply"]
    server.set_reply(body, status=status, content_type=content_type)
    random.seed(world["seed"])
    np.random.seed(world["seed"])
    with support.bound(
        owner,
        PCA_Test=store,
        AANN_SF_SBSRB=plan_routine(world["routine"]),
        config=PlanSettings(world["host"], world["timeout"], server),
    ):
        out = owner.main(request)
        handled = sys.exc_info()
    return out, handled, store.record, record_before


def same(a, b):
    """Deep equality that also tells types, float signs, NaNs and array bytes apart."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    if isinstance(a, dict):
        return len(a) == len(b) and all(
            same(ka, kb) and same(va, vb) for (ka, va), (kb, vb) in zip(a.items(), b.items())
        )
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        if (a.dtype, a.shape, a.strides) != (b.dtype, b.shape, b.strides):
            return False
        if a.dtype == object:
            return same(a.tolist(), b.tolist())
        return a.tobytes() == b.tobytes()
    if isinstance(a, Hostile):
        return a.name == b.name
    return a == b


_UNPACK = re.compile(r"not enough values to unpack \(expected \d+, got (\d+)\)")
_TOO_MANY = re.compile(r"(too many values to unpack \(expected \d+)(, got \d+)?\)")
_NOT_ITERABLE = re.compile(r"cannot unpack non-iterable (.+) object")
_ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")


def last_line(msg):
    """The exception line of a failure text, with the interpreter's own
    wording of unpacking errors mapped onto the module's and object
    addresses blanked."""
    line = (msg.rstrip("\n").splitlines() or [""])[-1]
    line = _UNPACK.sub(
        lambda m: "need more than %s value%s to unpack" % (m.group(1), "" if m.group(1) == "1" else "s"), line
    )
    line = _TOO_MANY.sub(lambda m: m.group(1) + ")", line)
    line = _NOT_ITERABLE.sub(lambda m: "'%s' object is not iterable" % m.group(1), line)
    return _ADDRESS.sub(" at 0x", line)


def check_outcome_form(out):
    if type(out) is dict:
        assert out.get("CleanOrNot") is True, out
        assert list(out) == [
            "time",
            "BeforeCleanSamNum",
            "AfterCleanSamNum",
            "amplitude",
            "CleanOrNot",
            "far_variable",
            "fdr_variable",
            "Reconstruction_precision",
        ]
        return "result"
    assert type(out) is list and len(out) == 1, out
    [record] = out
    assert type(record) is dict and list(record) == ["CleanOrNot", "msg"], record
    assert record["CleanOrNot"] is False
    # (a chained cause raised without a traceback of its own is printed
    # before the header, as the interpreter formats it)
    assert type(record["msg"]) is str and "Traceback (most recent call last):" in record["msg"]
    return "failure"


@st.composite
def worlds(draw):
    """One world, most of it ordinary and the part under focus drawn freely,
    so that every stage of main is reached by some odd input."""
    focus = draw(st.sampled_from(["request", "store", "reply", "reply", "routine", "settings", "all"]))
    event("focus: %s" % focus)
    odd = lambda part: focus in (part, "all")  # noqa: E731
    plain_reply = (json.dumps(support.cleaning_reply()).encode(), 200, "application/json")
    return {
        "request": draw(request_records()) if odd("request") else support.example_request(),
        "store": draw(store_plans) if odd("store") else ("record", "plain", []),
        "reply": draw(replies()) if odd("reply") else plain_reply,
        "routine": draw(routine_plans) if odd("routine") else ("derived",),
        "host": draw(st.sampled_from(HOSTS)) if odd("settings") else "server",
        "timeout": draw(st.sampled_from(TIMEOUTS)) if odd("settings") else 5,
        "seed": draw(st.integers(0, 2**32 - 1)),
    }


@PROPERTY
@given(world=worlds())
def test_every_world_ends_in_a_result_or_the_failure_record(qe_module, cleaning_server, world):
    request = world["request"]
    request_before = copy.deepcopy(request)
    out, handled, record, record_before = run_main(qe_module, world, cleaning_server, request)

    kind = check_outcome_form(out)
    assert handled == (None, None, None)
    assert sys.exc_info() == (None, None, None)
    assert same(request, request_before), "main wrote into the request record"
    assert same(record, record_before), "main wrote into the model record"

    theirs, _, _, _ = run_main(transcription, world, cleaning_server, copy.deepcopy(request_before))
    event("outcome: %s" % ("result" if type(theirs) is dict else last_line(theirs[0]["msg"]).split(":")[0]))
    if type(theirs) is dict:
        assert kind == "result", "module failed where the transcription succeeded:\n" + out[0]["msg"]
        assert same(out, theirs), (out, theirs)
    else:
        assert kind == "failure", "module succeeded where the transcription failed:\n" + theirs[0]["msg"]
        assert last_line(out[0]["msg"]) == last_line(theirs[0]["msg"]), (out[0]["msg"], theirs[0]["msg"])


# --- the reply decoder against the statements ----------------------------------------


def decode_side(owner, server, body, status, content_type):
    server.set_reply(body, status=status, content_type=content_type)
    recorder = support.Rates()
    with support.bound(
        owner,
        PCA_Test=support.Store(support.model_record()),
        AANN_SF_SBSRB=support.Routine(),
        config=support.Settings(server.host),
        aann=recorder,
    ):
        request = support.example_request()
        request["assess"] = request["assess"][:1]
        out = owner.main(request)
    return out, [(args[2], args[9]) for args, kwargs in recorder.calls]


def assert_same_decoding(qe_module, server, body, status=200, content_type="application/json"):
    ours, our_matrices = decode_side(qe_module, server, body, status, content_type)
    theirs, their_matrices = decode_side(transcription, server, body, status, content_type)
    if type(theirs) is dict:
        assert type(ours) is dict, ours[0]["msg"]
        assert same(ours, theirs), (ours, theirs)
    else:
        assert type(ours) is list, "module succeeded where the transcription failed:\n" + theirs[0]["msg"]
        assert last_line(ours[0]["msg"]) == last_line(theirs[0]["msg"])
    assert len(our_matrices) == len(their_matrices)
    for (data, times), (their_data, their_times) in zip(our_matrices, their_matrices):
        assert same(data, their_data), (data, their_data)
        assert same(times, their_times), (times, their_times)


@PROPERTY
@given(reply=replies())
def test_reply_decoding_matches_json_and_numpy(qe_module, cleaning_server, reply):
    assert_same_decoding(qe_module, cleaning_server, *reply)


# Where an odd token may stand in a reply: inside the matrix, among the time
# stamps, in a sample count, and in a key main never reads.
TOKEN_PLACES = [
    ("ClearData", 0, 0),
    ("ClearData", 2, 1),
    ("TimeData", 0),
    ("BeforeCleanSamNum",),
    ("RemovedSamNum", "missing"),
    ("Unread",),
]


@pytest.mark.parametrize("place", TOKEN_PLACES, ids=lambda place: ".".join(map(str, place)))
@pytest.mark.parametrize("token", RAW_TOKENS, ids=lambda token: token[:12] + "/%d" % len(token))
def test_odd_tokens_decode_as_json_and_numpy_do(qe_module, cleaning_server, place, token):
    reply = reply_base(6, 30, "texts")
    reply["Unread"] = 0
    body = with_tokens(reply, [place], [token], True).encode()
    assert_same_decoding(qe_module, cleaning_server, body)


@pytest.mark.skipif(not hasattr(sys, "set_int_max_str_digits"), reason="no digit limit before 3.11")
@pytest.mark.parametrize("digits", [640, 641, 4300, 4301])
@pytest.mark.parametrize("place", TOKEN_PLACES, ids=lambda place: ".".join(map(str, place)))
def test_digit_limit_is_the_one_in_force(qe_module, cleaning_server, place, digits):
    reply = reply_base(6, 30, "texts")
    reply["Unread"] = 0
    body = with_tokens(reply, [place], ["7" * digits], True).encode()
    saved = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(640 if digits < 1000 else 4300)
    try:
        assert_same_decoding(qe_module, cleaning_server, body)
    finally:
        sys.set_int_max_str_digits(saved)


class FirstDecodeRaises:
    """json's default decoder, except that its first decode raises: an
    interrupt (or another failure) arriving while the reply is decoded."""

    def __init__(self, decoder, exception):
        self.decoder = decoder
        self.exception = exception

    def decode(self, text, *args, **kwargs):
        exception, self.exception = self.exception, None
        if exception is not None:
            raise exception
        return self.decoder.decode(text, *args, **kwargs)


@pytest.mark.parametrize(
    "exception, outcome",
    [
        (KeyboardInterrupt(), "raised"),
        (SystemExit(3), "raised"),
        (RecursionError("maximum recursion depth exceeded"), "RecursionError: maximum recursion depth exceeded"),
        (MemoryError(), "MemoryError"),
    ],
)
@pytest.mark.parametrize("owner", ["module", "transcription"])
def test_failure_while_decoding_the_reply_is_not_lost(qe_module, cleaning_server, owner, exception, outcome):
    module = qe_module if owner == "module" else transcription
    saved = json._default_decoder
    json._default_decoder = FirstDecodeRaises(saved, exception)
    try:
        if outcome == "raised":
            with pytest.raises(type(exception)):
                decode_side(
                    module, cleaning_server, json.dumps(support.cleaning_reply()).encode(), 200, "application/json"
                )
        else:
            out, _ = decode_side(
                module, cleaning_server, json.dumps(support.cleaning_reply()).encode(), 200, "application/json"
            )
            assert type(out) is list, "the failure was dropped and the reply decoded again"
            assert last_line(out[0]["msg"]) == outcome
    finally:
        json._default_decoder = saved
    assert sys.exc_info() == (None, None, None)
