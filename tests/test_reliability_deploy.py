"""The reference cleaning service against hostile queries, over real HTTP.

Whatever request line a client sends, the service answers with a JSON body
and one of its documented statuses, never 500, never a stack trace, and
runs none of the text it was sent; the query and constraint parsers refuse
with their own error and nothing else.  By default the service listens on
the loopback interface only.

Runs on Python 3.6 and 3.11+.
"""

import json
import os
import sys
import tempfile
from urllib.parse import quote

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "deployment"))

from deploy_helpers import raw_exchange, write_db  # noqa: E402
from quillfern_deploy import cli  # noqa: E402
from quillfern_deploy.cleaning import constraint, rules as cleaning  # noqa: E402
from quillfern_deploy.service import app as service  # noqa: E402

FUZZ = settings(
    max_examples=int(os.environ.get("QUILLFERN_EXAMPLES", "200")),
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
STATUSES = {200, 400, 404, 405, 413, 414}
CANARY = os.path.join(tempfile.gettempdir(), "quillfern-canary-%d" % os.getpid())
DAY = "2021-01-01 "
SERIES = {
    "A": [(DAY + "00:0%d:00" % i, float(i)) for i in range(8)],
    "B": [(DAY + "00:0%d:00" % i, 10.0 - i) for i in range(8)],
}


@pytest.fixture(scope="module")
def svc(tmp_path_factory):
    db = write_db(str(tmp_path_factory.mktemp("fuzz") / "samples.sqlite"), SERIES)
    with service.RunningService(db) as running:
        yield running


def exchange(svc, target, method="GET", headers=()):
    """One raw HTTP exchange: (status, body text)."""
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: %s" % svc.clean_ip, "Connection: close"]
    lines.extend(headers)
    data = raw_exchange(svc.server, ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"), timeout=30)
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    return status, body.decode("utf-8")


def assert_defined_answer(status, body):
    assert status in STATUSES, (status, body)
    payload = json.loads(body)
    assert isinstance(payload, dict)
    assert "Traceback" not in body and 'File "' not in body, body
    if status != 200:
        assert list(payload) == ["error"] and isinstance(payload["error"], str)
    assert not os.path.exists(CANARY), "the service ran text it was sent"


# --- pieces of hostile queries -----------------------------------------------------------

INJECTIONS = [
    "__import__('os').system('touch %s')" % CANARY,
    "open('%s', 'w')" % CANARY,
    "[{'ItemName': __import__('os').system('touch %s'), 'ClearDeadZone': 'true'}]" % CANARY,
    "[{'ItemName': 'A', 'ClearDeadZone': 'true'}] + [exec('open(%r, \"w\")')]" % CANARY,
    "(lambda: open('%s', 'w'))()" % CANARY,
    "[A]>1 and __import__('os').system('touch %s')" % CANARY,
    "{{7*7}}",
    "${7*7}",
    "'; DROP TABLE samples; --",
    "A' OR '1'='1",
]
TAGS = ["A", "B", "C", "A]", "[A", "", " A", "A\x00", "\u00e9", "'", "A' OR '1'='1"]
TIMES = [
    "2021-01-01 00:00:00",
    "2021-01-01 00:07:00",
    "0001-01-01 00:00:00",
    "9999-12-31 23:59:59",
    "2021-02-30 00:00:00",
    "2021-01-01T00:03:00",
    "now",
    "",
    "2021-01-01 00:00:00.5",
    "1970-01-01 00:00:00",
]

texts = st.text(max_size=12)
scalars = st.one_of(st.none(), st.booleans(), st.integers(-(2**70), 2**70), st.floats(), texts)
literal_values = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.dictionaries(texts, inner, max_size=3)),
    max_leaves=8,
)


@st.composite
def item_texts(draw):
    kind = draw(st.sampled_from(["valid"] * 6 + ["items", "items", "literal", "text", "injection", "deep"]))
    if kind == "valid":
        return repr(
            [
                {
                    "ItemName": draw(st.sampled_from(["A", "B"])),
                    "ClearDeadZone": draw(st.sampled_from(["true", "false"])),
                }
                for _ in range(draw(st.integers(1, 2)))
            ]
        )
    if kind == "items":
        items = [
            {
                "ItemName": draw(st.sampled_from(TAGS) | texts),
                "ClearDeadZone": draw(st.sampled_from(["true", "false", "TRUE", True, 1, None, "yes"])),
            }
            for _ in range(draw(st.integers(0, 3)))
        ]
        return repr(items)
    if kind == "literal":
        return repr(draw(literal_values))
    if kind == "injection":
        return draw(st.sampled_from(INJECTIONS))
    if kind == "deep":
        depth = draw(st.sampled_from([50, 99, 100, 101, 200, 1000, 5000]))
        return "[" * depth + "]" * depth
    return draw(st.text(max_size=40))


@st.composite
def period_texts(draw):
    kind = draw(st.sampled_from(["valid"] * 5 + ["periods", "periods", "literal", "text", "injection"]))
    if kind == "valid":
        start, end = sorted(
            draw(
                st.lists(
                    st.sampled_from(["00:00:00", "00:01:30", "00:03:00", "00:07:00", "00:09:59"]),
                    min_size=2,
                    max_size=2,
                )
            )
        )
        return repr([{"StartingTime": DAY + start, "TerminalTime": DAY + end}])
    if kind == "periods":
        return repr(
            [
                {
                    "StartingTime": draw(st.sampled_from(TIMES) | texts),
                    "TerminalTime": draw(st.sampled_from(TIMES) | texts),
                }
                for _ in range(draw(st.integers(0, 3)))
            ]
        )
    if kind == "literal":
        return repr(draw(literal_values))
    if kind == "injection":
        return draw(st.sampled_from(INJECTIONS))
    return draw(st.text(max_size=40))


constraint_alphabet = list("[]AB()<>=!-.e0123456789 \t\nandor_'\"\\;,:{}$*")
constraint_texts = st.one_of(
    st.sampled_from(["1==1", "1==1 and ()", "[A]>2", "[A]>=1 and [B]<9", "[B]!==3 or ([A]====4)"]),
    st.text(alphabet=constraint_alphabet, max_size=40),
    st.sampled_from(
        INJECTIONS
        + [
            "1==1 and ()",
            "[A]>1",
            "[A]====2 and ([B]!==3)",
            "(" * 70 + "1==1" + ")" * 70,
            "[A]>1e400",
            "[A]>-.5e1 or [B]<=2",
            "[A" + "]" * 3,
            "x" * 9000,
        ]
    ),
    st.text(max_size=20),
)
number_texts = st.one_of(
    st.sampled_from(
        ["60000"] * 8
        + ["6"] * 8
        + [
            "30000",
            "1",
            "0",
            "-1",
            "1e300",
            "nan",
            "inf",
            "6",
            "2",
            "1.5",
            "31622400000",
            "31622400001",
            "",
            "0x10",
            "1_000",
        ]
    ),
    st.text(max_size=6),
)


@st.composite
def queries(draw):
    """The request target of one GET: the endpoint or another path, the five
    keys (some missing, repeated or extra), each value percent-encoded or
    raw."""
    values = {
        "ItemsInfo": draw(item_texts()),
        "SamplingTimePeriods": draw(period_texts()),
        "Constraint": draw(constraint_texts),
        "SamplingPeriod": draw(number_texts),
        "DCount": draw(number_texts),
    }
    pairs = list(values.items())
    for _ in range(draw(st.sampled_from([0, 0, 0, 1, 2]))):
        change = draw(st.sampled_from(["drop", "repeat", "extra"]))
        if change == "drop" and pairs:
            pairs.pop(draw(st.integers(0, len(pairs) - 1)))
        elif change == "repeat" and pairs:
            pairs.append(pairs[draw(st.integers(0, len(pairs) - 1))])
        else:
            pairs.append((draw(texts), draw(texts)))
    encoding = draw(st.sampled_from(["quote", "quote", "plus", "raw"]))
    event("query encoding: %s" % encoding)

    def enc(text):
        if encoding == "raw":
            # Only what may stand in a request line unencoded is left raw.
            return quote(text, safe="[]{}'\",:;=&+()<>!$*@/?")
        if encoding == "plus":
            return quote(text, safe="").replace("%20", "+")
        return quote(text, safe="")

    query = "&".join(enc(k) + "=" + enc(v) for k, v in pairs)
    path = draw(
        st.sampled_from(
            [service.ENDPOINT] * 6 + ["/", "/qorwebapi", service.ENDPOINT + "/x", "//" + service.ENDPOINT, "*"]
        )
    )
    return path + ("?" + query if draw(st.integers(0, 9)) else "")


@FUZZ
@given(target=queries())
def test_any_query_gets_a_defined_answer(svc, target):
    status, body = exchange(svc, target)
    event("status %d" % status)
    assert_defined_answer(status, body)


@pytest.mark.parametrize(
    "method, headers",
    [
        ("POST", ["Content-Length: 2"]),
        ("DELETE", []),
        ("GET", ["Content-Length: 5"]),
        ("GET", ["Transfer-Encoding: chunked"]),
        ("GET", ["Content-Length: abc"]),
    ],
)
def test_other_methods_and_bodies_are_refused(svc, method, headers):
    status, body = exchange(svc, service.ENDPOINT + "?x=1", method=method, headers=headers)
    assert status in (405, 413), (status, body)
    if method != "HEAD":
        assert_defined_answer(status, body)


@pytest.mark.parametrize(
    "target, status",
    [
        (service.ENDPOINT + "?" + "x" * 40000, 414),
        ("/%00%ff%fe", 404),
        ("/%00%ff%fe?\x7f", 400),  # a raw control character: not a request line
    ],
)
def test_odd_request_lines(svc, target, status):
    assert exchange(svc, target)[0] == status


def period(start, end):
    return repr([{"StartingTime": start, "TerminalTime": end}])


@pytest.mark.parametrize(
    "periods, interval",
    [
        # the look-back of the first grid time reaches before year 1
        (period("0001-01-01 00:00:00", "0001-01-01 00:10:00"), "60000"),
        (period("0001-01-01 00:00:30", "0001-01-01 00:01:00"), "60000"),
        (period("9999-12-31 23:50:00", "9999-12-31 23:59:59"), "60000"),
        (period("0001-01-01 00:00:00", "0001-01-01 00:00:00"), "31622400000"),
    ],
)
def test_periods_at_the_ends_of_the_calendar(svc, periods, interval):
    items = repr([{"ItemName": "A", "ClearDeadZone": "true"}])
    target = "%s?ItemsInfo=%s&SamplingTimePeriods=%s&Constraint=%s&SamplingPeriod=%s&DCount=6" % (
        service.ENDPOINT,
        quote(items),
        quote(periods),
        quote("1==1"),
        interval,
    )
    status, body = exchange(svc, target)
    assert status == 200, body
    assert json.loads(body)["AfterCleanSamNum"] == 0


# --- the parsers on their own -----------------------------------------------------------


@FUZZ
@given(text=st.one_of(constraint_texts, st.text()))
def test_constraint_parser_refuses_with_its_own_error(text):
    try:
        tree = constraint.parse(text)
    except constraint.ConstraintError:
        return
    rows = 3
    columns = dict((tag, np.array([0.0, np.nan, 5.0])) for tag in constraint.tags_of(tree))
    mask = constraint.evaluate(tree, columns, rows)
    assert mask.dtype == bool and mask.shape == (rows,)


@FUZZ
@given(
    values=st.fixed_dictionaries(
        {
            "ItemsInfo": item_texts(),
            "SamplingTimePeriods": period_texts(),
            "Constraint": constraint_texts,
            "SamplingPeriod": number_texts,
            "DCount": number_texts,
        }
    )
)
def test_query_parser_refuses_with_its_own_error(values):
    query = "&".join(quote(k) + "=" + quote(v) for k, v in values.items())
    try:
        request = cleaning.parse_request(query)
    except cleaning.QueryError as exc:
        assert str(exc)
        return
    assert request.items and request.periods and request.period_ms >= 1 and request.dcount >= 2
    assert not os.path.exists(CANARY)


# --- where it listens ---------------------------------------------------------------------


def test_service_listens_on_loopback_by_default(tmp_path):
    db = write_db(str(tmp_path / "s.sqlite"), SERIES)
    server = service.make_server(db)
    try:
        assert server.server_address[0] == "127.0.0.1"
    finally:
        server.server_close()
    running = service.RunningService(db)
    try:
        assert running.server.server_address[0] == "127.0.0.1"
        assert running.clean_ip.startswith("127.0.0.1:")
    finally:
        running.server.server_close()
    args = cli.build_parser().parse_args(["serve"])
    assert args.host == "127.0.0.1"
