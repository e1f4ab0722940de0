"""Reply decoding [170-172] against the statements it stands in for.

With the standard json, numpy itself and a real requests response, main
parses the reply body straight into `data` and the time array.  Rebinding
the module's `json` to a namespace holding the very same `loads` makes the
module run the statements instead, so every reply is fetched twice from a
real server on 127.0.0.1 and must give the same test result, the same arrays
handed to aann (dtype, shape, bytes and the layout of the transposed sample
matrix), or the same failure text.

Runs on Python 3.6 (numpy 1.19, hypothesis 6.31) and 3.11+ (numpy 2).
"""

import json
import random
import sys
import types
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import support
from support import assert_same_array

# The same loads, but not the json module: the module runs the statements.
STATEMENTS_JSON = types.SimpleNamespace(loads=json.loads)

HYPOTHESIS = settings(
    max_examples=100,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.function_scoped_fixture],
)


# --- running main both ways ------------------------------------------------------


class LoadsWatch:
    """Collects the texts json.loads is called with while the block runs:
    the statements hand it the whole body, the direct decoding only the
    texts of the two sample counts."""

    def __init__(self):
        self.texts = []

    def __enter__(self):
        code = json.loads.__code__

        def profile(frame, event_name, arg):
            if event_name == "call" and frame.f_code is code:
                self.texts.append(frame.f_locals.get("s"))

        self.previous = sys.getprofile()
        sys.setprofile(profile)
        return self

    def __exit__(self, *exc):
        sys.setprofile(self.previous)


def one_scenario_request():
    request = support.example_request()
    request["assess"] = request["assess"][:1]
    return request


def run_main(deploy, decoder):
    scenarios = support.Rates()
    deploy.qe.aann = scenarios
    deploy.qe.json = decoder
    try:
        with LoadsWatch() as watch, warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            out = deploy.run(one_scenario_request())
    finally:
        deploy.qe.json = json
    return {
        "out": out,
        "calls": scenarios.calls,
        "loads": watch.texts,
        "warnings": [(w.category, str(w.message)) for w in caught],
    }


def both_ways(deploy, body, content_type="application/json", status=200):
    """(direct, statements): main run on the same reply with the standard
    json and with the stand-in that makes the module run the statements."""
    deploy.server.set_reply(body, status, content_type)
    direct = run_main(deploy, json)
    statements = run_main(deploy, STATEMENTS_JSON)
    return direct, statements


def took_direct_path(direct, statements):
    """Whether the run with the standard json decoded the body itself: the
    statements always hand loads the whole body text first."""
    [whole] = statements["loads"][:1]
    return whole not in direct["loads"]


def assert_same_outcome(direct, statements):
    ours, theirs = direct["out"], statements["out"]
    if type(theirs) is list:
        assert type(ours) is list, "statements failed with %r, the direct decoding returned %r" % (theirs, ours)
        assert ours == theirs
    else:
        assert type(ours) is dict, "direct decoding failed:\n%s" % (ours[0]["msg"],)
        # repr tells 37 from 37.0 and 0.0 from -0.0.
        assert repr(ours) == repr(theirs)
    assert len(direct["calls"]) == len(statements["calls"])
    for (args, kwargs), (ref_args, ref_kwargs) in zip(direct["calls"], statements["calls"]):
        assert kwargs == ref_kwargs == {}
        assert len(args) == len(ref_args) == 12
        assert_same_array(args[2], ref_args[2], layout=True)  # data, Data_origin of aann
        assert_same_array(args[9], ref_args[9])  # time_data
        for i in (0, 1, 3, 4, 5, 6, 7, 8, 10, 11):
            assert args[i] == ref_args[i], i
    assert direct["warnings"] == statements["warnings"]


def outcome_label(run):
    out = run["out"]
    if type(out) is dict:
        return "result"
    last = out[0]["msg"].splitlines()
    lines = [line for line in last if line.startswith('  File "quillfern_evaluate"')]
    return "failure at %s: %s" % (lines[-1].split(", ")[1] if lines else "?", last[-1].split(":")[0])


# --- writing replies -------------------------------------------------------------
# Every reply is serialized here, token by token, so that the spelling of
# numbers, escapes and white space is under the test's control.

WHITESPACE = [b"", b"", b"", b" ", b"\n", b"\t", b"\r\n", b"  \t "]

INT_EDGES = [
    "0",
    "-0",
    "1",
    "-1",
    "7",
    str(2**63 - 1),
    str(-(2**63)),
    str(2**53 + 1),
    str(-(2**53) - 1),
    str(2**62),
    "1000000",
]
# Just outside int64: numpy makes uint64 or object arrays of them.
INT_OUTSIDE = [str(2**63), str(-(2**63) - 1), str(2**64), "1" + "0" * 30]
FLOAT_SPELLINGS = [
    "1e308",
    "1.7976931348623157e308",
    "5e-324",
    "1e-320",
    "4.9406564584124654e-324",
    "2.2250738585072011e-308",
    "-0.0",
    "0.0",
    "1E5",
    "1e+5",
    "1e-5",
    "2.50",
    "-2.50E-3",
    "0.1",
    "100.000",
    "0e0",
    "-0e-0",
    "-0E+00",
    "123456789012345678901234567890.125",
    "0.30000000000000004441",
    "9007199254740993.0",
    "1.00000000000000011102230246251565404",
]
# Spellings beyond the range of a double: infinity, or zero from a non-zero.
OVERFLOWING = ["1e400", "-1e400", "1e-400", "123e99999"]
# Tokens the direct decoding leaves to the statements.
ODD_CELLS = ["true", "false", "null", "NaN", "Infinity", "-Infinity", '"7"', "[]", "{}"]

# Scalars the standard library reads although the JSON grammar has not
# them, or refuses (more digits than the interpreter turns into an int).
ODD_SCALARS = [b"NaN", b"-Infinity", b"9" * 4301, b"-" + b"9" * 4301, b"9" * 4300]

TEXT_PIECES = [
    b"a",
    b"Z",
    b"0",
    b" ",
    b"-",
    b":",
    b"'",
    b",",
    b'\\"',
    b"\\\\",
    b"\\/",
    b"\\n",
    b"\\t",
    b"\\r",
    b"\\b",
    b"\\f",
    b"\\u00e9",
    b"\\u00E9",
    b"\\u20ac",
    b"\\ud83d\\ude00",
    b"\\uD83D\\uDE00",
    b"\\u0000",
    b"\\u0041",
    "\u00e9".encode("utf-8"),
    "\u6e29\u5ea6".encode("utf-8"),
    "\U0001f600".encode("utf-8"),
    b"\x7f",
    "\u2028".encode("utf-8"),
]
# Lone surrogates, invalid UTF-8 and a raw control character.
ODD_PIECES = [
    b"\\ud800",
    b"\\udc00",
    b"\\ud83d\\u0041",
    b"\\ud83dx",
    b"\xff",
    b"\xc3",
    b"\xed\xa0\x80",
    b"\xc0\xaf",
    b"\xf4\x90\x80\x80",
    b"\x01",
]

KEY_SPELLINGS = {
    "ClearData": [b'"ClearData"', b'"ClearData"', b'"ClearData"', b'"Clear\\u0044ata"'],
    "TimeData": [b'"TimeData"', b'"TimeData"', b'"TimeData"', b'"\\u0054imeData"'],
    "BeforeCleanSamNum": [b'"BeforeCleanSamNum"', b'"BeforeCleanSamNum"', b'"Before\\u0043leanSamNum"'],
    "AfterCleanSamNum": [b'"AfterCleanSamNum"', b'"AfterCleanSamNum"', b'"AfterCleanSamNu\\u006d"'],
}
NEAR_KEYS = [
    b'"cleardata"',
    b'"ClearData "',
    b'"TimeData\\u0000"',
    b'"Status"',
    b'""',
    b'"\\u00e9t\\u00e9"',
    '"\u6e29\u5ea6"'.encode("utf-8"),
]


def rarely(draw, one_in=20):
    # The top value, not 0: hypothesis leans towards the bottom one.
    return draw(st.integers(1, one_in)) == one_in


@st.composite
def spelled_floats(draw):
    whole = str(draw(st.one_of(st.integers(0, 10**6), st.integers(0, 10**20))))
    fraction = draw(st.text("0123456789", min_size=0, max_size=22))
    exponent = ""
    if draw(st.booleans()) or not fraction:
        # Small enough that no spelling overflows: those are odd cells.
        exponent = (
            draw(st.sampled_from("eE"))
            + draw(st.sampled_from(["", "+", "-"]))
            + draw(st.sampled_from(["", "0", "00"]))
            + str(draw(st.integers(0, 280)))
        )
    sign = draw(st.sampled_from(["", "", "-"]))
    return sign + whole + ("." + fraction if fraction else "") + exponent


def int_token(draw):
    return draw(
        st.one_of(
            st.integers(-(10**6), 10**6).map(str), st.integers(-(2**63), 2**63 - 1).map(str), st.sampled_from(INT_EDGES)
        )
    )


def float_token(draw):
    return draw(
        st.one_of(
            st.floats(allow_nan=False, allow_infinity=False).map(repr),
            st.sampled_from(FLOAT_SPELLINGS),
            spelled_floats(),
        )
    )


def number_token(draw, kind):
    if kind == "mixed":
        kind = draw(st.sampled_from(["ints", "floats"]))
    return (int_token(draw) if kind == "ints" else float_token(draw)).encode("ascii")


def odd_number(draw):
    return draw(st.sampled_from(ODD_CELLS + INT_OUTSIDE + OVERFLOWING)).encode("ascii")


def text_token(draw, odd=False):
    if draw(st.integers(0, 2)) == 0:
        return ('"2020-08-30 19:%02d:%02d"' % (draw(st.integers(0, 59)), draw(st.integers(0, 59)))).encode()
    pieces = draw(st.lists(st.sampled_from(TEXT_PIECES), max_size=6))
    if odd:
        pieces.insert(draw(st.integers(0, len(pieces))), draw(st.sampled_from(ODD_PIECES)))
    return b'"' + b"".join(pieces) + b'"'


def sequence(draw, items, open_=b"[", close=b"]"):
    """An array (or object) of the written items, white space around its
    brackets and commas spelled one way per sequence."""
    pad = draw(st.sampled_from(WHITESPACE))
    if not items:
        return open_ + pad + close
    comma = draw(st.sampled_from(WHITESPACE)) + b"," + draw(st.sampled_from(WHITESPACE))
    return open_ + pad + comma.join(items) + pad + close


def json_value(draw, odd=False, depth=0):
    """Any JSON value, for the keys main ignores and for the sample counts;
    `odd` lets in what the standard library reads but the JSON grammar has
    not (NaN tokens), lone surrogates, invalid UTF-8, deep nesting."""
    choice = draw(st.integers(0, 9 if depth < 2 else 5))
    if choice <= 1:
        return number_token(draw, "ints")
    if choice == 2:
        return number_token(draw, "floats")
    if choice == 3:
        return text_token(draw, odd and draw(st.booleans()))
    if choice == 4:
        return draw(st.sampled_from([b"true", b"false", b"null"] + (ODD_SCALARS if odd else [])))
    if choice == 5:
        levels = draw(st.sampled_from([1, 2, 150, 199] + ([201, 250, 2000] if odd else [])))
        return b"[" * levels + b"1" + b"]" * levels
    if choice <= 7:
        return sequence(draw, [json_value(draw, odd, depth + 1) for _ in range(draw(st.integers(0, 3)))])
    members = []
    for _ in range(draw(st.integers(0, 3))):
        key = draw(st.sampled_from(NEAR_KEYS)) if draw(st.booleans()) else text_token(draw)
        members.append(
            key
            + draw(st.sampled_from(WHITESPACE))
            + b":"
            + draw(st.sampled_from(WHITESPACE))
            + json_value(draw, odd, depth + 1)
        )
    return sequence(draw, members, b"{", b"}")


MATRIX_MISHAPS = ["ragged", "empty", "empty rows", "deeper", "odd cell", "not an array"]
TIME_KINDS = ["texts", "texts", "ints", "floats", "numbers"]
ODD_TIME_KINDS = ["mixed", "odd values", "odd texts", "odd numbers"]
TIME_COUNTS = ["multiple", "other"]
CONTENT_TYPES = ["application/json"] * 3 + [
    "application/json; charset=utf-8",
    "text/plain",
    "application/octet-stream",
    "",
]


def clear_data(draw, label):
    kind = draw(st.sampled_from(["ints", "floats", "mixed"]))
    points, samples = draw(st.integers(1, 6)), draw(st.integers(1, 6))
    rows = [[number_token(draw, kind) for _ in range(samples)] for _ in range(points)]
    mishap = draw(st.sampled_from(MATRIX_MISHAPS)) if rarely(draw, 5) else "none"
    label.update(matrix=kind, mishap=mishap)
    r = draw(st.integers(0, points - 1))
    c = draw(st.integers(0, samples - 1))
    if mishap == "ragged":
        rows[r] = rows[r][:-1] if draw(st.booleans()) else rows[r] + [number_token(draw, kind)]
    elif mishap == "empty":
        rows = []
    elif mishap == "empty rows":
        rows = [[] for _ in rows]
    elif mishap == "deeper":
        rows[r][c] = b"[" + rows[r][c] + b"]"
    elif mishap == "odd cell":
        rows[r][c] = odd_number(draw)
    elif mishap == "not an array":
        return draw(st.sampled_from([b"5", b"{}", b'"x"', b"null"])), samples
    return sequence(draw, [sequence(draw, row) for row in rows]), samples


def time_data(draw, samples, label):
    how_many = draw(st.sampled_from(TIME_COUNTS)) if rarely(draw, 6) else "one each"
    count = samples
    if how_many == "multiple":
        count = samples * draw(st.sampled_from([0, 2, 3]))
    elif how_many == "other" and samples > 1:
        count = samples * draw(st.integers(0, 2)) + draw(st.integers(1, samples - 1))
    kind = draw(st.sampled_from(ODD_TIME_KINDS if rarely(draw, 6) else TIME_KINDS))
    label.update(times=kind, time_count=how_many)
    if kind in ("texts", "odd texts"):
        stamps = [text_token(draw) for _ in range(count)]
    elif kind in ("ints", "floats", "numbers", "odd numbers"):
        stamps = [number_token(draw, "mixed" if kind in ("numbers", "odd numbers") else kind) for _ in range(count)]
    else:
        stamps = [text_token(draw) if draw(st.booleans()) else number_token(draw, "mixed") for _ in range(count)]
        if kind == "odd values" or not stamps:
            stamps.insert(
                draw(st.integers(0, len(stamps))), draw(st.sampled_from([b"true", b"null", b"NaN", b'["x"]', b"{}"]))
            )
    if stamps and kind == "odd texts":
        stamps[draw(st.integers(0, len(stamps) - 1))] = text_token(draw, odd=True)
    if stamps and kind == "odd numbers":
        stamps[draw(st.integers(0, len(stamps) - 1))] = odd_number(draw)
    return sequence(draw, stamps)


@st.composite
def replies(draw):
    """(body, content type, labels) of a cleaning reply."""
    label = {}
    odd_values = rarely(draw, 10)  # in the counts and the ignored keys
    label["odd values elsewhere"] = odd_values
    matrix, samples = clear_data(draw, label)
    members = [("ClearData", matrix), ("TimeData", time_data(draw, samples, label))]
    for key in ("BeforeCleanSamNum", "AfterCleanSamNum"):
        if not rarely(draw, 12):
            members.append((key, json_value(draw, odd_values) if rarely(draw, 4) else number_token(draw, "ints")))
    for _ in range(draw(st.sampled_from([0, 0, 1, 2, 3]))):
        name = draw(st.sampled_from(NEAR_KEYS)) if draw(st.booleans()) else text_token(draw, odd_values)
        members.append((name, json_value(draw, odd_values)))
    if rarely(draw, 12):
        name, value = draw(st.sampled_from(members))
        if name == "ClearData":
            value = clear_data(draw, {})[0]
        elif name == "TimeData":
            value = time_data(draw, samples, {})
        members.append((name, value))
        label["duplicate"] = name if name in KEY_SPELLINGS else "other key"
    members = draw(st.permutations(members))
    ws = lambda: draw(st.sampled_from(WHITESPACE))  # noqa: E731
    written = []
    for name, value in members:
        key = draw(st.sampled_from(KEY_SPELLINGS[name])) if name in KEY_SPELLINGS else name
        written.append(key + ws() + b":" + ws() + value)
    body = ws() + sequence(draw, written, b"{", b"}") + ws()
    return body, draw(st.sampled_from(CONTENT_TYPES)), label


# --- reply decoding: generated replies -----------------------------------------


@HYPOTHESIS
@given(reply=replies())
def test_generated_replies_decode_as_the_statements_do(deploy, reply):
    body, content_type, label = reply
    direct, statements = both_ways(deploy, body, content_type)
    for key in sorted(label):
        event("%s: %s" % (key, label[key]))
    event("content type: %r" % content_type)
    event("path: %s" % ("direct" if took_direct_path(direct, statements) else "statements"))
    event("outcome: %s" % outcome_label(statements))
    assert_same_outcome(direct, statements)


# --- reply decoding: fixed replies ------------------------------------------------


def reply_text(
    clear=b"[[1, 2], [3, 4]]", times=b'["a", "b"]', extra=b"", counts=b'"BeforeCleanSamNum": 9, "AfterCleanSamNum": 8'
):
    return b'{"ClearData": ' + clear + b', "TimeData": ' + times + b", " + counts + extra + b"}"


def rows_text(rows):
    return ("[" + ", ".join("[" + ", ".join(row) + "]" for row in rows) + "]").encode()


DIRECT_REPLIES = [
    ("ints", reply_text()),
    (
        "int64 edges and minus zero",
        reply_text(("[[%d, -0, 0], [%d, 1, -1]]" % (2**63 - 1, -(2**63))).encode(), b'["a", "b", "c"]'),
    ),
    ("floats and spellings", reply_text(b"[[1e308, 5e-324, 1e-320], [-0.0, 1E5, 1e+5], [2.50, -0, 7]]", b"[1, 2, 3]")),
    ("ints beyond 2**53 in a float matrix", reply_text(("[[%d, 0.5], [%d, 1]]" % (2**53 + 1, 2**63 - 1)).encode())),
    ("text escapes", reply_text(b"[[1, 2]]", b'["\\"\\\\\\/\\n\\u00e9", "\\ud83d\\ude00\\u0000"]')),
    ("text ending in NUL and empty texts", reply_text(b"[[1, 2, 3]]", b'["a\\u0000", "", "\\u0000"]')),
    ("all texts empty", reply_text(b"[[1, 2]]", b'["", ""]')),
    ("numbers as time stamps", reply_text(b"[[1, 2]]", b"[1.5, 2, 3, -0.0]")),
    ("no time stamps", reply_text(b"[[1, 2]]", b"[]")),
    (
        "counts of every form",
        reply_text(counts=b'"BeforeCleanSamNum": {"n": [1, "x"], "t": null}, "AfterCleanSamNum": "30"'),
    ),
    ("float counts", reply_text(counts=b'"BeforeCleanSamNum": 37.0, "AfterCleanSamNum": 1E2')),
    ("counts missing", reply_text(counts=b'"Other": 1')),
    (
        "keys spelled with escapes",
        b'{"Clear\\u0044ata": [[1]], "\\u0054imeData": ["t"], "BeforeCleanSamNum": 1, "AfterCleanSamNum": 1}',
    ),
    (
        "ignored keys of every kind",
        reply_text(extra=b', "x": [true, false, null, {"y": "\\ud800"}], "x": 1, "ClearData ": 5'),
    ),
    ("nesting of 200 in an ignored key", reply_text(extra=b', "deep": ' + b"[" * 199 + b"]" * 199)),
    (
        "white space everywhere",
        b' \r\n{\t"ClearData"\n:\r[ [ 1 ,\t2 ] ] , "TimeData" : [ "a" , "b" ] ,'
        b'"BeforeCleanSamNum":1,"AfterCleanSamNum":2 }\n\t ',
    ),
    ("stamps a multiple of the samples", reply_text(times=b'["a", "b", "c", "d", "e", "f"]')),
    ("stamps not a multiple of the samples", reply_text(times=b'["a", "b", "c"]')),
]

DECLINED_REPLIES = [
    ("NaN in ClearData", reply_text(b"[[1, NaN], [3, 4]]")),
    ("Infinity in TimeData", reply_text(times=b"[1, Infinity]")),
    ("-Infinity count", reply_text(counts=b'"BeforeCleanSamNum": -Infinity, "AfterCleanSamNum": 1')),
    ("int just above int64", reply_text(("[[%d, 1], [2, 3]]" % 2**63).encode())),
    ("int just below int64", reply_text(("[[%d, 1], [2, 3]]" % (-(2**63) - 1)).encode())),
    ("int beyond int64 in a float matrix", reply_text(("[[%d, 1.5], [2, 3]]" % 2**64).encode())),
    ("int beyond int64 in TimeData", reply_text(times=("[%d, 1]" % 2**63).encode())),
    ("float overflowing to infinity", reply_text(b"[[1e400, 1], [2, 3]]")),
    ("booleans", reply_text(b"[[true, 1], [false, 0]]")),
    ("nulls", reply_text(b"[[null, 1], [2, 3]]")),
    ("texts in ClearData", reply_text(b'[["1", "2"], ["3", "4"]]')),
    ("ragged", reply_text(b"[[1, 2], [3]]")),
    ("a row longer than the room made for it", reply_text(rows_text([["123456789.125"]] + [["1"] * 5000]))),
    ("a row longer than the others, ints then a float", reply_text(rows_text([["1"] * 3] * 3 + [["1"] * 3 + ["0.5"]]))),
    ("empty", reply_text(b"[]", b"[]")),
    ("empty rows", reply_text(b"[[], []]", b"[]")),
    ("deeper", reply_text(b"[[[1], [2]], [[3], [4]]]")),
    ("ClearData not an array", reply_text(b"5")),
    ("ClearData an object", reply_text(b'{"a": [1, 2]}')),
    ("mixed TimeData", reply_text(times=b'["a", 2]')),
    ("nested TimeData", reply_text(times=b'[["a"], ["b"]]')),
    ("TimeData an object", reply_text(times=b'{"a": 1}')),
    ("ClearData twice", reply_text(extra=b', "ClearData": [[5, 6, 7]]')),
    ("TimeData twice", reply_text(extra=b', "TimeData": ["x", "y"]')),
    ("count twice", reply_text(extra=b', "AfterCleanSamNum": 99')),
    ("key twice, once escaped", reply_text(extra=b', "Clear\\u0044ata": [[5, 6]]')),
    ("lone high surrogate", reply_text(times=b'["\\ud800", "b"]')),
    ("lone low surrogate", reply_text(times=b'["\\udc00", "b"]')),
    ("high surrogate before a letter", reply_text(times=b'["\\ud83d\\u0041", "b"]')),
    ("lone surrogate in a key", reply_text(extra=b', "\\ud800": 1')),
    ("invalid UTF-8 in TimeData", reply_text(times=b'["\xff", "b"]')),
    ("encoded surrogate in TimeData", reply_text(times=b'["\xed\xa0\x80", "b"]')),
    ("overlong form in TimeData", reply_text(times=b'["\xc0\xaf", "b"]')),
    ("invalid UTF-8 in a key", reply_text(extra=b', "k\xff": 1')),
    ("nesting beyond 200 in an ignored key", reply_text(extra=b', "deep": ' + b"[" * 201 + b"]" * 201)),
    ("nesting beyond the interpreter's limit", reply_text(extra=b', "deep": ' + b"[" * 100000 + b"]" * 100000)),
    ("no ClearData", b'{"TimeData": ["a"], "BeforeCleanSamNum": 1, "AfterCleanSamNum": 1}'),
    ("no TimeData", b'{"ClearData": [[1]], "BeforeCleanSamNum": 1, "AfterCleanSamNum": 1}'),
    ("a list", b"[[1, 2], [3, 4]]"),
    ("a number", b"5"),
]

INVALID_BODIES = [
    ("empty", b""),
    ("white space only", b" \n"),
    ("truncated", reply_text()[:-7]),
    ("truncated in a text", b'{"ClearData": [[1]], "TimeData": ["ab'),
    ("trailing garbage", reply_text() + b" x"),
    ("a second document", reply_text() + b"{}"),
    ("byte order mark", b"\xef\xbb\xbf" + reply_text()),
    ("single quotes", reply_text().replace(b'"', b"'")),
    ("control character in a text", reply_text(times=b'["a\x01", "b"]')),
    ("line feed in a text", reply_text(times=b'["a\nb", "b"]')),
    ("trailing comma", reply_text(b"[[1, 2,], [3, 4]]")),
    ("leading zero", reply_text(b"[[01, 2], [3, 4]]")),
    ("bare fraction point", reply_text(b"[[1., 2], [3, 4]]")),
    ("exponent without digits", reply_text(b"[[1e, 2], [3, 4]]")),
    ("plus sign", reply_text(b"[[+1, 2], [3, 4]]")),
    ("unknown escape", reply_text(times=b'["\\x41", "b"]')),
    ("short unicode escape", reply_text(times=b'["\\u12G4", "b"]')),
    ("missing colon", b'{"ClearData" [[1]], "TimeData": ["a"]}'),
    ("form feed as white space", b'{"ClearData":\x0c[[1]], "TimeData": ["a"]}'),
    ("NUL after the document", reply_text() + b"\x00"),
    ("html", b"<html>Service Unavailable</html>"),
]


def plain_decimals(seed, count):
    """Decimals without exponents, as the cleaning service writes samples:
    one to 21 digits with the point anywhere, many at the edges of exact
    arithmetic in doubles (2^53, and 22 digits after the point)."""
    rng = random.Random(seed)
    edges = [str(2**53), str(2**53 + 1), str(2**53 - 1), str(10**15), str(10**19 - 1), str(2**64 - 1)]
    tokens = []
    for _ in range(count):
        digits = rng.choice(edges) if rng.random() < 0.3 else str(rng.randrange(10 ** rng.randint(1, 21)))
        point = rng.randint(0, len(digits))
        zeros = "0" * rng.choice([0, 0, 0, 1, 5, max(0, 22 - (len(digits) - point)), 23 - (len(digits) - point)])
        whole = digits[:point].lstrip("0") or "0"
        fraction = (zeros + digits[point:]) or "0"
        tokens.append(rng.choice(["", "-"]) + whole + "." + fraction)
    return tokens


def test_plain_decimals_are_the_nearest_doubles(deploy):
    tokens = plain_decimals(20200830, 20000)
    body = reply_text(
        clear=("[[" + ", ".join(tokens) + "]]").encode(),
        times=("[" + ", ".join('"t%d"' % i for i in range(len(tokens))) + "]").encode(),
    )
    direct, statements = both_ways(deploy, body)
    assert took_direct_path(direct, statements)
    assert_same_outcome(direct, statements)
    data = direct["calls"][0][0][2]
    assert data[:, 0].tolist() == [float(t) for t in tokens]


@pytest.mark.parametrize("body", [case[1] for case in DIRECT_REPLIES], ids=[case[0] for case in DIRECT_REPLIES])
def test_plain_replies_are_decoded_directly_as_the_statements_do(deploy, body):
    direct, statements = both_ways(deploy, body)
    assert took_direct_path(direct, statements), "the comparison would not exercise the direct decoding"
    assert_same_outcome(direct, statements)


def matrix_reply(rows, extra=b""):
    """A reply of the sample rows `rows` (number tokens), a stamp a sample."""
    stamps = "[" + ", ".join('"t%d"' % i for i in range(len(rows[0]))) + "]"
    return reply_text(rows_text(rows), stamps.encode(), extra)


INTS = [str(i) for i in range(40)]
LONG = ["123456789.125"] * 40

# The sample matrix is made when its second row begins, for the rows the
# rest of the reply would hold at the first row's length, then resized to
# more rows when the reply holds more and to the rows read at the end; its
# cells are int64 until the first float token.
MATRIX_LAYOUTS = [
    ("one row", [["1.5"] * 3000]),
    ("one row of ints", [INTS * 50]),
    ("a first row of more than a thousand numbers", [["2.25"] * 1500, ["3"] * 1500, ["-4.5"] * 1500]),
    ("later rows much shorter than the first", [LONG] + [["1"] * 40] * 60),
    ("later rows much longer than the first", [["1"] * 40] + [LONG] * 60),
    ("a row of one number each", [[str(i * 7)] for i in range(3000)]),
    ("ints, a float in the last cell", [INTS] * 29 + [INTS[:-1] + ["0.5"]]),
    (
        "shorter rows of ints, a float in the last cell",
        [LONG[:1] + INTS[1:]] + [["1"] * 40] * 59 + [["1"] * 39 + ["2.5"]],
    ),
    ("a float late in the first row", [INTS[:-1] + ["-0.0"]] + [INTS] * 5),
    ("ints in the first rows, floats after", [["0", "1"] * 20] * 2 + [["2.5"] * 40] * 10),
    ("ints after floats", [["2.5"] * 40] + [["7", "-0"] * 20] * 10),
    ("ints beyond 2**53 before the first float", [[str(2**53 + 1)] * 40] * 3 + [["1e3"] + INTS[1:]]),
]
MATRIX_AFTER = [("", b""), ("a long text after the matrix", b', "note": "' + b"x" * 100000 + b'"')]


@pytest.mark.parametrize(
    "extra", [case[1] for case in MATRIX_AFTER], ids=[case[0] or "nothing after" for case in MATRIX_AFTER]
)
@pytest.mark.parametrize("rows", [case[1] for case in MATRIX_LAYOUTS], ids=[case[0] for case in MATRIX_LAYOUTS])
def test_sample_matrices_of_every_layout_are_decoded_directly(deploy, rows, extra):
    direct, statements = both_ways(deploy, matrix_reply(rows, extra))
    assert took_direct_path(direct, statements)
    assert direct["calls"], "main ended before it passed the matrix on"
    assert_same_outcome(direct, statements)


# A large reply's sample text is handed back to the system as its numbers
# are converted, and written again from the cells if the decoder declines
# later: the statements must then read the body exactly as it came (the
# direct run hands json.loads the very text the statements' run got).  The
# samples take every spelling the cells write back (trailing zeros, below
# one, minus zero, ints); each odd piece makes the decoder stop handing the
# text back from there on.
def spelling(i):
    """The i-th sample of a large reply, in one of the service's spellings."""
    return [
        "%d.%03d" % (20 + i % 40, i % 1000),
        "0.05",
        "-0.0",
        "%d" % (i % 97),
        "-%d.5" % (i % 13),
        "123456.125",
        "7.250",
    ][i % 7]


def large_rows(rows=4, columns=120000):
    return [[spelling(r + c) for c in range(columns)] for r in range(rows)]


def late(rows, at, token):
    rows = [list(row) for row in rows]
    rows[at[0]][at[1]] = token
    return rows


def large_reply(rows, gap=", ", extra=b"", after=b""):
    text = ("[" + ", ".join("[" + gap.join(row) + "]" for row in rows) + "]").encode()
    stamps = "[" + ", ".join('"t%d"' % i for i in range(len(rows[0]))) + "]"
    return reply_text(text, stamps.encode(), extra) + after


def odd_gap_midway(rows):
    text = large_reply(late(rows, (3, -1), "NaN"))
    middle = text.index(b", ", len(text) // 2)
    return text[:middle] + b"," + text[middle + 2 :]


LARGE = large_rows()
INT_ROWS = [[str(c % 500) for c in range(120000)]] + LARGE[1:]
LATE_REPLIES = [
    ("nothing odd", lambda: large_reply(LARGE), True),
    ("NaN as the last sample", lambda: large_reply(late(LARGE, (3, -1), "NaN")), False),
    ("a last row one short", lambda: large_reply(LARGE[:3] + [LARGE[3][:-1]]), False),
    ("ClearData twice", lambda: large_reply(LARGE, extra=b', "ClearData": [[1]]'), False),
    ("text after the document", lambda: large_reply(LARGE, after=b" 1"), False),
    ("an exponent midway, NaN last", lambda: large_reply(late(late(LARGE, (2, 7), "1.5e3"), (3, -1), "NaN")), False),
    (
        "a long decimal midway, NaN last",
        lambda: large_reply(late(late(LARGE, (2, 7), "0.1000000000000000055511151231257827"), (3, -1), "NaN")),
        False,
    ),
    (
        "minus zero as an int midway, NaN last",
        lambda: large_reply(late(late(LARGE, (2, 7), "-0"), (3, -1), "NaN")),
        False,
    ),
    ("another gap midway, NaN last", lambda: odd_gap_midway(LARGE), False),
    ("ints before the floats, NaN last", lambda: large_reply(late(INT_ROWS, (3, -1), "NaN")), False),
    ("no space in the gaps, NaN last", lambda: large_reply(late(LARGE, (3, -1), "NaN"), gap=","), False),
]


@pytest.mark.parametrize("make, decoded", [case[1:] for case in LATE_REPLIES], ids=[case[0] for case in LATE_REPLIES])
def test_large_replies_declined_late_reach_the_statements_as_they_came(deploy, make, decoded):
    body = make()
    assert len(body) > 3 * 2**20
    direct, statements = both_ways(deploy, body)
    assert took_direct_path(direct, statements) == decoded
    assert_same_outcome(direct, statements)


# Time stamps of plain ASCII are read eight bytes at a time: one piece that
# is not plain, at every offset in a stamp, and whether main still decodes
# the reply itself.
STAMP_PIECES = [
    (b'\\"', True),
    (b"\\\\", True),
    (b"\\u00e9", True),
    ("\u00e9".encode("utf-8"), True),
    (b"\x7f", True),
    (b" ", True),
    (b"\x01", False),
    (b"\xff", False),
]


@pytest.mark.parametrize("piece, direct_path", STAMP_PIECES, ids=[repr(case[0]) for case in STAMP_PIECES])
def test_time_stamps_with_a_piece_at_every_offset(deploy, piece, direct_path):
    stamps = [b'"' + b"2" * i + piece + b"0" * 3 + b'"' for i in range(18)]
    body = reply_text(rows_text([["1"] * len(stamps)]), b"[" + b", ".join(stamps) + b"]")
    direct, statements = both_ways(deploy, body)
    assert took_direct_path(direct, statements) == direct_path
    assert_same_outcome(direct, statements)


@pytest.mark.parametrize("content_type", ["application/json", "application/octet-stream"])
@pytest.mark.parametrize(
    "body",
    [case[1] for case in DECLINED_REPLIES + INVALID_BODIES],
    ids=[case[0] for case in DECLINED_REPLIES + INVALID_BODIES],
)
def test_other_replies_end_as_the_statements_do(deploy, body, content_type):
    direct, statements = both_ways(deploy, body, content_type)
    assert_same_outcome(direct, statements)


LIMIT_SET = hasattr(sys, "set_int_max_str_digits")


@pytest.mark.parametrize("limit", [None, 640, 0], ids=["default-limit", "limit-640", "no-limit"])
@pytest.mark.parametrize("where", ["ignored key", "nested ignored value", "count", "ClearData", "TimeData"])
@pytest.mark.parametrize(
    "token",
    [b"9" * 4301, b"-" + b"9" * 4300, b"9" * 641, b"9" * 640, b"9" * 4301 + b".5"],
    ids=["4301-digits", "minus-4300-digits", "641-digits", "640-digits", "4301-digit-float"],
)
def test_integer_texts_as_long_as_the_interpreter_allows(deploy, limit, where, token):
    # From 3.11 on json.loads refuses integer tokens of more digits than
    # sys.get_int_max_str_digits(), wherever they stand in the reply.
    if limit is not None and not LIMIT_SET:
        pytest.skip("the interpreter has no limit on the digits of an int")
    extra, counts = b"", b'"BeforeCleanSamNum": 9, "AfterCleanSamNum": 8'
    clear, times = b"[[1, 2], [3, 4]]", b'["a", "b"]'
    if where == "ignored key":
        extra = b', "note": ' + token
    elif where == "nested ignored value":
        extra = b', "note": {"x": [1, ' + token + b"]}"
    elif where == "count":
        counts = b'"BeforeCleanSamNum": ' + token + b', "AfterCleanSamNum": 8'
    elif where == "ClearData":
        clear = b"[[1, " + token + b"], [3, 4]]"
    else:
        times = b"[1, " + token + b"]"
    saved = sys.get_int_max_str_digits() if LIMIT_SET else None
    try:
        if limit is not None:
            sys.set_int_max_str_digits(limit)
        direct, statements = both_ways(deploy, reply_text(clear, times, extra, counts))
        assert_same_outcome(direct, statements)  # repr of the ints needs the limit too
    finally:
        if LIMIT_SET:
            sys.set_int_max_str_digits(saved)


def frame_depth():
    depth, frame = 0, sys._getframe()
    while frame is not None:
        depth, frame = depth + 1, frame.f_back
    return depth


def call_at_depth(depth, action):
    """action() from a stack `depth` frames deep."""
    if frame_depth() >= depth:
        return action()
    return call_at_depth(depth, action)


# What main may still spend on the request and its reply before the
# interpreter's recursion limit: room for requests' own calls, not for a
# reply nested 190 deep.
HEADROOM = 120


@pytest.mark.parametrize("nesting", [50, 100, 190])
@pytest.mark.parametrize("how", ["lowered limit", "deep caller"])
def test_nesting_is_bounded_by_the_recursion_budget_left(deploy, how, nesting):
    # json.loads spends the interpreter's recursion budget on every array it
    # enters (before 3.12 the same budget as Python's frames), so a reply it
    # reads at the top of the stack may raise RecursionError deep down.
    body = reply_text(extra=b', "deep": ' + b"[" * nesting + b"]" * nesting)
    saved = sys.getrecursionlimit()
    try:
        if how == "lowered limit":
            sys.setrecursionlimit(frame_depth() + HEADROOM)
            direct, statements = both_ways(deploy, body)
        else:
            direct, statements = call_at_depth(saved - HEADROOM, lambda: both_ways(deploy, body))
    finally:
        sys.setrecursionlimit(saved)
    assert_same_outcome(direct, statements)
    if sys.version_info < (3, 12) and nesting == 190:
        assert "RecursionError" in outcome_label(statements)


def memory_beyond_the_machine():
    """A size in bytes that no single allocation can get: twice the memory
    and swap of the machine, which Linux refuses outright unless it is set
    to promise any amount."""
    try:
        with open("/proc/sys/vm/overcommit_memory") as f:
            if f.read().strip() == "1":
                return None
        with open("/proc/meminfo") as f:
            fields = dict((line.split(":")[0], int(line.split()[1]) * 1024) for line in f)
    except (OSError, ValueError, IndexError):
        return None
    return 2 * (fields["MemTotal"] + fields.get("SwapTotal", 0))


@pytest.mark.skipif(
    memory_beyond_the_machine() is None, reason="needs Linux refusing allocations beyond its memory and swap"
)
def test_memory_error_while_making_the_time_array_is_traced_at_its_statement(deploy):
    # One long stamp widens every cell: np.array of the stamps cannot get
    # its memory.  The direct decoding lets MemoryError through (it is not a
    # shortcut's to drop), at the line of the statement that would have met
    # it.
    width = 200000
    count = memory_beyond_the_machine() // (4 * width) + 1
    times = b'["' + b"x" * width + b'"' + b', ""' * count + b"]"
    direct, statements = both_ways(deploy, reply_text(b"[[1]]", times))
    assert outcome_label(statements).startswith("failure at line 172: ")
    assert outcome_label(statements).endswith("MemoryError")
    assert took_direct_path(direct, statements)
    assert_same_outcome(direct, statements)


def test_a_sample_matrix_from_a_reply(deploy):
    # One plain reply with its arrays written out, so that both ways cannot
    # agree on something neither of them should make.
    body = (
        b'{"ClearData": [[1, 2.5, -0.0], [4, 5, 6]], "TimeData": ["T1", "\\u00e9\\u0000", ""], '
        b'"BeforeCleanSamNum": 37, "AfterCleanSamNum": 3.0}'
    )
    direct, statements = both_ways(deploy, body)
    assert_same_outcome(direct, statements)
    args = direct["calls"][0][0]
    data, stamps = args[2], args[9]
    assert data.dtype == np.float64 and data.shape == (3, 2)
    assert data.tolist() == [[1.0, 4.0], [2.5, 5.0], [-0.0, 6.0]]
    assert np.signbit(data[2, 0])
    assert data.flags["F_CONTIGUOUS"] and not data.flags["C_CONTIGUOUS"]
    assert stamps.dtype == np.dtype("<U2") and stamps.tolist() == [["T1"], ["\u00e9"], [""]]
    assert (direct["out"]["BeforeCleanSamNum"], direct["out"]["AfterCleanSamNum"]) == (37, 3.0)


# --- reply decoding: content types and charsets ---------------------------------

NON_ASCII = (
    '{"ClearData": [[1, 2]], "TimeData": ["\u00e9t\u00e9 19:03", "\u6e29\u5ea6 \U0001f600"], '
    '"BeforeCleanSamNum": "\u00e9", "AfterCleanSamNum": 2}'
).encode("utf-8")
INVALID_IN_IGNORED_VALUE = (
    b'{"ClearData": [[1, 2]], "TimeData": ["a", "b"], "note": "\xff\xfe\xc3", '
    b'"BeforeCleanSamNum": 1, "AfterCleanSamNum": 2}'
)
INVALID_IN_IGNORED_KEY = (
    b'{"ClearData": [[1, 2]], "TimeData": ["a", "b"], "n\xffte": 1, "BeforeCleanSamNum": 1, "AfterCleanSamNum": 2}'
)
INVALID_IN_TIME_DATA = (
    b'{"ClearData": [[1, 2]], "TimeData": ["\xff19:03", "b\xc3"], "BeforeCleanSamNum": 1, "AfterCleanSamNum": 2}'
)
INVALID_IN_COUNT = (
    b'{"ClearData": [[1, 2]], "TimeData": ["a", "b"], "BeforeCleanSamNum": "x\xffy", '
    b'"AfterCleanSamNum": [2, "\xed\xa0\x80"]}'
)


def utf8_replaced(body):
    return body.decode("utf-8", "replace")


def latin1(body):
    return body.decode("latin-1")


def utf16(body):
    return body.decode("utf-16")


@pytest.mark.parametrize(
    "content_type, body, decoded",
    [
        ("application/json", NON_ASCII, utf8_replaced),
        ("application/json; charset=utf-8", NON_ASCII, utf8_replaced),
        ("application/json; charset=UTF8", NON_ASCII, utf8_replaced),
        ("text/plain", NON_ASCII, latin1),
        ("text/plain; charset=utf-8", NON_ASCII, utf8_replaced),
        ("application/json; charset=latin-1", NON_ASCII, latin1),
        ("application/json; charset=utf-16", NON_ASCII.decode("utf-8").encode("utf-16"), utf16),
        ("application/octet-stream", NON_ASCII, utf8_replaced),
        ("", NON_ASCII, utf8_replaced),
        ("application/json", INVALID_IN_IGNORED_VALUE, utf8_replaced),
        ("application/octet-stream", INVALID_IN_IGNORED_VALUE, utf8_replaced),
        ("application/octet-stream", INVALID_IN_IGNORED_KEY, utf8_replaced),
        ("application/octet-stream", INVALID_IN_TIME_DATA, utf8_replaced),
        ("application/json", INVALID_IN_TIME_DATA, utf8_replaced),
        ("text/plain", INVALID_IN_TIME_DATA, latin1),
        ("application/octet-stream", INVALID_IN_COUNT, utf8_replaced),
        ("application/json; charset=utf-8", INVALID_IN_COUNT, utf8_replaced),
    ],
    ids=[
        "json",
        "json-utf-8",
        "json-UTF8",
        "text-plain",
        "text-plain-utf-8",
        "json-latin-1",
        "json-utf-16",
        "octet-stream",
        "empty-content-type",
        "json-invalid-in-ignored-value",
        "octet-stream-invalid-in-ignored-value",
        "octet-stream-invalid-in-ignored-key",
        "octet-stream-invalid-in-TimeData",
        "json-invalid-in-TimeData",
        "text-plain-invalid-in-TimeData",
        "octet-stream-invalid-in-counts",
        "json-utf-8-invalid-in-counts",
    ],
)
def test_body_text_by_content_type(deploy, content_type, body, decoded):
    direct, statements = both_ways(deploy, body, content_type)
    assert_same_outcome(direct, statements)
    # Both ways read the body as text the same way: as requests decodes it
    # when the reply names a charset or is JSON, else as UTF-8 with the
    # replacement character (not requests' guess).
    reference = json.loads(decoded(body))
    out = direct["out"]
    assert type(out) is dict, out
    stamps = direct["calls"][0][0][9]
    assert stamps.ravel().tolist() == reference["TimeData"]
    assert (out["BeforeCleanSamNum"], out["AfterCleanSamNum"]) == (
        reference["BeforeCleanSamNum"],
        reference["AfterCleanSamNum"],
    )
