"""The data-cleaning service over real HTTP on 127.0.0.1."""

import json
from urllib.parse import quote

import pytest
import requests

from deploy_helpers import raw_exchange, write_db
from quillfern_deploy.service import app as service
from deploy_fixtures import serve  # noqa: F401 (fixtures)

DAY = "2021-01-01 "


def at(hhmmss):
    return DAY + hhmmss


SERIES = {
    # irregular raw samples for the sample-and-hold rule
    "R": [(at("00:00:00"), 1.0), (at("00:00:50"), 2.0), (at("00:02:10"), 3.0), (at("00:03:00"), 4.0)],
    # minute samples: S sticks at 5 for four samples, T and L vary, M has a gap
    "S": [(at("00:0%d:00" % i), v) for i, v in enumerate([1, 2, 5, 5, 5, 5, 3, 4])],
    "T": [(at("00:0%d:00" % i), 10.0 + i) for i in range(8)],
    "L": [(at("00:0%d:00" % i), v) for i, v in enumerate([10, 30, 15, 40, 25, 5, 50, 21])],
    "M": [(at("00:0%d:00" % i), None if i == 2 else float(i)) for i in range(8)],
}


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    return write_db(str(tmp_path_factory.mktemp("svc") / "samples.sqlite"), SERIES)


@pytest.fixture(scope="module")
def svc(db):
    with service.RunningService(db) as running:
        yield running


def items(*tags, **dead):
    return [{"ItemName": t, "ClearDeadZone": "true" if dead.get(t) else "false"} for t in tags]


def periods(*pairs):
    return [{"StartingTime": at(a), "TerminalTime": at(b)} for a, b in pairs]


def module_url(svc, item_list, period_list, constraint="1==1", interval=60000, dcount=6):
    """The URL as quillfern_evaluate builds it: str() of the lists, nothing encoded."""
    return (
        "http://%s/qorwebapi/qortime/GetCleaningData?ItemsInfo=%s&SamplingTimePeriods=%s"
        "&Constraint=%s&SamplingPeriod=%s&DCount=%s"
        % (svc.clean_ip, item_list, period_list, constraint, interval, dcount)
    )


def clean(svc, item_list, period_list, constraint="1==1", interval=60000, dcount=6):
    reply = requests.get(module_url(svc, item_list, period_list, constraint, interval, dcount), timeout=10)
    assert reply.status_code == 200, reply.text
    assert reply.headers["Content-Type"] == "application/json"
    return reply.json()


# -- cleaning rules ----------------------------------------------------------------


@pytest.mark.parametrize(
    "window, interval, times, values",
    [
        (("00:00:00", "00:03:00"), 60000, ["00:00:00", "00:01:00", "00:02:00", "00:03:00"], [1, 2, 2, 4]),
        (("00:00:30", "00:03:00"), 60000, ["00:00:30", "00:01:30", "00:02:30"], [1, 2, 3]),
        (("00:00:00", "00:03:00"), 90000, ["00:00:00", "00:01:30", "00:03:00"], [1, 2, 4]),
    ],
)
def test_resampling_holds_the_last_raw_value(svc, window, interval, times, values):
    reply = clean(svc, items("R"), periods(window), interval=interval)
    assert reply["TimeData"] == [at(t) for t in times]
    assert reply["ClearData"] == [values]
    assert reply["BeforeCleanSamNum"] == reply["AfterCleanSamNum"] == len(times)


def test_resampling_looks_back_one_sampling_period_only(svc):
    # last raw sample before 00:01:20 is at 00:00:50, older than 00:01:20 - 10 s
    reply = clean(svc, items("R"), periods(("00:01:20", "00:01:40")), interval=10000)
    assert reply["BeforeCleanSamNum"] == 3 and reply["AfterCleanSamNum"] == 0
    assert reply["ClearData"] == [[]] and reply["TimeData"] == []
    assert reply["RemovedSamNum"]["missing"] == 3


@pytest.mark.parametrize(
    "dead, dcount, kept",
    [
        ({"S": True}, 4, [1, 2, 3, 4]),  # the run of four 5s is stuck
        ({"S": True}, 2, [1, 2, 3, 4]),
        ({"S": True}, 5, [1, 2, 5, 5, 5, 5, 3, 4]),  # run shorter than DCount
        ({}, 4, [1, 2, 5, 5, 5, 5, 3, 4]),  # dead zone not asked for
    ],
)
def test_dead_zone_drops_runs_of_identical_values(svc, dead, dcount, kept):
    reply = clean(svc, items("S", "T", **dead), periods(("00:00:00", "00:07:00")), dcount=dcount)
    assert reply["ClearData"][0] == kept
    # rows go for every item at once
    assert len(reply["ClearData"][1]) == len(kept) == len(reply["TimeData"])
    assert reply["BeforeCleanSamNum"] == 8
    assert reply["RemovedSamNum"]["dead_zone"] == 8 - len(kept)


def test_rows_with_a_missing_value_are_dropped(svc):
    reply = clean(svc, items("M", "T"), periods(("00:00:00", "00:07:00")))
    assert reply["ClearData"] == [[0, 1, 3, 4, 5, 6, 7], [10, 11, 13, 14, 15, 16, 17]]
    assert at("00:02:00") not in reply["TimeData"]
    assert reply["RemovedSamNum"] == {"missing": 1, "max_hold": 0, "dead_zone": 0, "spike": 0, "constraint": 0}


@pytest.mark.parametrize(
    "constraint, kept_l",
    [
        ("1==1 and ([L]>20)", [30, 40, 25, 50, 21]),
        ("1==1 and ([L]====25)", [25]),  # "[L]==25" as the module sends it
        ("1==1 and ([L]!==25)", [10, 30, 15, 40, 5, 50, 21]),  # "[L]!=25" as the module sends it
        ("1==1 and ([L]>=21 and [L]<=30)", [30, 25, 21]),
        ("[L]>20 and [L]<45  and ([T]>12)", [40, 25, 21]),  # range conditions, two blanks
        ("1==1 and ([L]<10 or [L]>40)", [5, 50]),
        ("1==1 and ()", [10, 30, 15, 40, 25, 5, 50, 21]),  # empty condition
    ],
)
def test_constraint_drops_rows_where_it_is_false(svc, constraint, kept_l):
    reply = clean(svc, items("L", "T"), periods(("00:00:00", "00:07:00")), constraint=constraint)
    assert reply["ClearData"][0] == kept_l
    assert reply["AfterCleanSamNum"] == len(kept_l)
    assert reply["RemovedSamNum"]["constraint"] == 8 - len(kept_l)


def test_constraint_may_read_a_tag_that_is_not_an_item(svc):
    reply = clean(svc, items("T"), periods(("00:00:00", "00:07:00")), constraint="1==1 and ([L]>20)")
    assert reply["ClearData"] == [[11, 13, 14, 16, 17]]


def test_periods_are_cleaned_one_by_one_and_concatenated(svc):
    # the run of 5s is split by the period boundary: 2 + 2 is below DCount 3
    reply = clean(svc, items("S", S=True), periods(("00:04:00", "00:07:00"), ("00:00:00", "00:03:00")), dcount=3)
    assert reply["ClearData"] == [[5, 5, 3, 4, 1, 2, 5, 5]]
    assert reply["TimeData"][0] == at("00:04:00") and reply["TimeData"][4] == at("00:00:00")
    assert reply["BeforeCleanSamNum"] == 8


def test_percent_encoded_query_gives_the_same_reply(svc):
    item_list, period_list = items("L", "S", S=True), periods(("00:00:00", "00:07:00"))
    constraint = "1==1 and ([L]>20)"
    raw = clean(svc, item_list, period_list, constraint, dcount=4)
    params = {
        "ItemsInfo": str(item_list),
        "SamplingTimePeriods": str(period_list),
        "Constraint": constraint,
        "SamplingPeriod": "60000",
        "DCount": "4",
    }
    via_params = requests.get(svc.base_url, params=params, timeout=10)
    fully_quoted = requests.get(
        svc.base_url + "?" + "&".join("%s=%s" % (k, quote(v, safe="")) for k, v in params.items()), timeout=10
    )
    assert via_params.json() == raw == fully_quoted.json()
    assert raw["ClearData"] == [[30, 50, 21], [2, 3, 4]]  # L > 20, minus S's stuck rows


# -- refusals ------------------------------------------------------------------------

GOOD = {
    "ItemsInfo": str(items("L")),
    "SamplingTimePeriods": str(periods(("00:00:00", "00:07:00"))),
    "Constraint": "1==1 and ([L]>20)",
    "SamplingPeriod": "60000",
    "DCount": "6",
}


def get(svc, **changes):
    params = dict(GOOD)
    for key, value in changes.items():
        if value is None:
            del params[key]
        else:
            params[key] = value
    return requests.get(svc.base_url, params=params, timeout=10)


def assert_json_error(reply, status, fault):
    assert reply.status_code == status, reply.text
    assert reply.headers["Content-Type"] == "application/json"
    message = reply.json()["error"]
    assert fault in message
    assert "Traceback" not in reply.text and ".py" not in reply.text


@pytest.mark.parametrize(
    "changes, fault",
    [
        ({"DCount": None}, "DCount"),
        ({"ItemsInfo": None, "Constraint": None}, "ItemsInfo, Constraint"),
        ({"ItemsInfo": "[{'ItemName': 'L'"}, "ItemsInfo"),
        ({"ItemsInfo": "__import__('os').system('true')"}, "ItemsInfo"),
        ({"ItemsInfo": "[]"}, "ItemsInfo"),
        ({"ItemsInfo": "['L']"}, "ItemsInfo[0]"),
        ({"ItemsInfo": "[{'ClearDeadZone': 'true'}]"}, "ItemName"),
        ({"ItemsInfo": "[{'ItemName': 'L', 'ClearDeadZone': 'yes'}]"}, "ClearDeadZone"),
        ({"ItemsInfo": "[{'ItemName': 7, 'ClearDeadZone': 'true'}]"}, "ItemName"),
        ({"SamplingTimePeriods": "{'StartingTime': '2021-01-01 00:00:00'}"}, "SamplingTimePeriods"),
        ({"SamplingTimePeriods": str(periods(("00:00:00", "25:00:00")))}, "TerminalTime"),
        ({"SamplingTimePeriods": "[{'StartingTime': '2021-01-01', 'TerminalTime': '2021-01-02'}]"}, "StartingTime"),
        ({"SamplingTimePeriods": str(periods(("00:05:00", "00:01:00")))}, "ends before it starts"),
        ({"Constraint": "__import__('os')"}, "__import__"),
        ({"Constraint": "[L]>20; import os"}, ";"),
        ({"Constraint": "[L]=20"}, "=20"),
        ({"SamplingPeriod": "fast"}, "SamplingPeriod"),
        ({"SamplingPeriod": "0"}, "SamplingPeriod"),
        ({"SamplingPeriod": "1.5"}, "SamplingPeriod"),
        ({"SamplingPeriod": "nan"}, "SamplingPeriod"),
        ({"DCount": "1"}, "DCount"),
        (
            {
                "SamplingPeriod": "1",
                "SamplingTimePeriods": "[{'StartingTime': '2021-01-01 00:00:00', "
                "'TerminalTime': '2021-02-01 00:00:00'}]",
            },
            "more than",
        ),
    ],
)
def test_bad_queries_get_400_naming_the_fault(svc, changes, fault):
    assert_json_error(get(svc, **changes), 400, fault)


def test_repeated_query_key_is_refused(svc):
    reply = requests.get(
        svc.base_url + "?DCount=6&" + "&".join("%s=%s" % (k, quote(v, safe="")) for k, v in GOOD.items()), timeout=10
    )
    assert_json_error(reply, 400, "DCount")


@pytest.mark.parametrize(
    "changes, tag",
    [
        ({"ItemsInfo": str(items("L", "NOPE"))}, "NOPE"),
        ({"Constraint": "1==1 and ([GHOST]>1)"}, "GHOST"),
        ({"ItemsInfo": str(items("x' OR '1'='1"))}, "x' OR '1'='1"),
    ],
)
def test_unknown_tags_get_404(svc, changes, tag):
    assert_json_error(get(svc, **changes), 404, tag)


def test_other_paths_methods_and_oversized_requests(svc):
    assert_json_error(requests.get("http://%s/qorwebapi/other" % svc.clean_ip, timeout=10), 404, "endpoint")
    assert_json_error(requests.post(svc.base_url, data=b"x", timeout=10), 405, "GET")
    long_url = svc.base_url + "?ItemsInfo=" + "x" * (service.MAX_REQUEST_TARGET + 10)
    assert_json_error(requests.get(long_url, timeout=10), 414, "longer")
    with_body = requests.request("GET", svc.base_url, params=GOOD, data=b"{}", timeout=10)
    assert_json_error(with_body, 413, "body")


GOOD_TARGET = service.ENDPOINT + "?" + "&".join("%s=%s" % (k, quote(v, safe="")) for k, v in GOOD.items())


@pytest.mark.parametrize(
    "request_bytes, status, has_body",
    [
        (b"GET / HTTP/9.x\r\n\r\n", 400, True),  # unreadable version
        (b"GET / HTTP/2.0\r\n\r\n", 505, True),
        (b"GET / HTTP/3.0\r\n\r\n", 505, True),
        (b"\x16\x03\x01\x02\x00\x01\x00\r\n\r\n", 400, True),  # a TLS hello
        (b"garbage\r\n\r\n", 400, True),
        (b"GET /\r\n\r\n", 400, True),  # no version at all
        (b"TRACE / HTTP/1.1\r\n\r\n", 405, True),
        (b"CONNECT example.com:443 HTTP/1.1\r\n\r\n", 405, True),
        (b"OPTIONS * HTTP/1.1\r\n\r\n", 405, True),
        (b"PUT / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, True),
        (b"BREW /pot HTTP/1.1\r\n\r\n", 405, True),
        (b"GET /nowhere HTTP/1.1\r\n\r\n", 404, True),
        (b"HEAD /nowhere HTTP/1.1\r\n\r\n", 404, False),
        (("HEAD %s HTTP/1.1\r\n\r\n" % GOOD_TARGET).encode(), 200, False),
        (("GET %s HTTP/1.0\r\n\r\n" % GOOD_TARGET).encode(), 200, True),
        (("GET %s HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}" % GOOD_TARGET).encode(), 413, True),
        (("GET %s HTTP/1.1\r\nContent-Length: -1\r\n\r\n" % GOOD_TARGET).encode(), 400, True),
        (("GET %s HTTP/1.1\r\nContent-Length: +0\r\n\r\n" % GOOD_TARGET).encode(), 400, True),
        (("GET %s HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 2\r\n\r\n" % GOOD_TARGET).encode(), 400, True),
        # bare LF line ends: answered at once, as with CRLF
        (("GET %s HTTP/1.1\nHost: x\n\n" % GOOD_TARGET).encode(), 200, True),
        (b"GET /nowhere HTTP/1.0\n\n", 404, True),
        (b"\r\nGET /nowhere HTTP/1.1\r\n\r\n", 404, True),  # an empty line before the request line
        (b"GET / HTTP/1.1\r\n" + b"X-Pad: " + b"p" * 60000 + b"\r\n\r\n", 431, True),
    ],
)
def test_every_reply_has_a_status_line(svc, request_bytes, status, has_body):
    data = raw_exchange(svc.server, request_bytes, timeout=10)
    head, _, body = data.partition(b"\r\n\r\n")
    status_line, _, header_text = head.partition(b"\r\n")
    version, code, _ = status_line.split(b" ", 2)
    assert version in (b"HTTP/1.0", b"HTTP/1.1") and int(code) == status, data[:300]
    headers = dict(line.split(b": ", 1) for line in header_text.split(b"\r\n"))
    assert headers[b"Content-Type"] == b"application/json"
    if status == 405:
        assert headers[b"Allow"] == b"GET, HEAD"
    if not has_body:
        assert body == b"" and int(headers[b"Content-Length"]) > 0
        return
    payload = json.loads(body.decode("utf-8"))
    assert int(headers[b"Content-Length"]) == len(body)
    if status != 200:
        assert list(payload) == ["error"] and "Traceback" not in payload["error"]


def test_missing_database_gets_503(serve, tmp_path):
    svc = serve(str(tmp_path / "absent.sqlite"))
    assert_json_error(get(svc), 503, "not available")
    assert not (tmp_path / "absent.sqlite").exists()


def test_service_binds_to_loopback_by_default(db):
    server = service.make_server(db)
    try:
        assert server.server_address[0] == "127.0.0.1"
    finally:
        server.server_close()
