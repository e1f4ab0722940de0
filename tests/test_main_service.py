"""main and the cleaning service: the URL it asks for, the time limit of the
call, and what it makes of the reply."""

import json
import types

from urllib.parse import quote, urlsplit

import numpy as np
import pytest
import requests

import support
from support import HEADER, entry, failure_lines


QUERY_KEYS = ["ItemsInfo", "SamplingTimePeriods", "Constraint", "SamplingPeriod", "DCount"]
TEMPLATE = (
    "/qorwebapi/qortime/GetCleaningData?ItemsInfo=%s&SamplingTimePeriods=%s&Constraint=%s&SamplingPeriod=%s&DCount=6"
)
SAFE = "-._~!$'()*,/:@"


def last_traceback(lines):
    """The lines of the last traceback of a chained failure text."""
    starts = [i for i, line in enumerate(lines) if line == HEADER]
    return lines[starts[-1] :]


def expected_url(host, items, periods, constraint, interval):
    def q(text):
        return quote(text, safe=SAFE)

    return "http://" + host + TEMPLATE % (q(str(items)), q(str(periods)), q(constraint), q(str(interval)))


def example_items():
    return [{"ItemName": p, "ClearDeadZone": "true"} for p in support.EXAMPLE_POINTS.split(",")]


EXAMPLE_PERIODS = [
    {"StartingTime": "2020-08-30 19:03:10", "TerminalTime": "2020-09-04 12:02:16"},
    {"StartingTime": "2020-09-05 22:00:33", "TerminalTime": "2020-09-08 15:35:07"},
]
EXAMPLE_CONSTRAINT = "1==1 and ([QX7_40MAG20CE102]>20)"


class Client:
    """Stand-in for the requests module: keeps every call of `get` and hands
    it on to the real client, or answers with `reply_text` of its own."""

    def __init__(self, reply_text=None):
        self.calls = []
        self.reply_text = reply_text

    def get(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.reply_text is not None:
            return types.SimpleNamespace(text=self.reply_text)
        return requests.get(*args, **kwargs)


@pytest.fixture
def client(deploy):
    recorder = Client()
    deploy.qe.requests = recorder
    return recorder


@pytest.fixture
def rates(deploy):
    recorder = support.Rates()
    deploy.qe.aann = recorder
    return recorder


# --- the URL -------------------------------------------------------------------


def test_example_request_url(deploy, client):
    out = deploy.run(support.example_request())
    assert type(out) is dict, out
    [(args, kwargs)] = client.calls
    assert args == (expected_url(deploy.server.host, example_items(), EXAMPLE_PERIODS, EXAMPLE_CONSTRAINT, 300000),)
    # What went over the wire is that very text.
    [sent] = deploy.server.requests
    assert sent["raw_query"] == urlsplit(args[0]).query


def awkward_request():
    request = support.example_request()
    request["Test_Data"] = {
        "time": "2020-08-30T19:03:10+08:00,2020-09-04 12:02:16",
        "points": "1#A&B,C+D%,E F,\u6e29\u5ea6,O'Brien",
        "interval": "5 min&DCount=7",
    }
    request.update(
        dead="1,0,1,0,1", limit="1,1,1,1,0", uplow="1,2;3,4;5,6;7,8", condition="[1#A&B]=1 & x;y + 100% #z\\"
    )
    return request


def test_awkward_texts_reach_the_server_intact(deploy, client, rates):
    deploy.server.set_reply(support.cleaning_reply(points=5))
    out = deploy.run(awkward_request())
    assert type(out) is dict, out
    names = ["1#A&B", "C+D%", "E F", "\u6e29\u5ea6", "O'Brien"]
    item_list = [{"ItemName": n, "ClearDeadZone": d} for n, d in zip(names, ["true", "false"] * 2 + ["true"])]
    period_list = [{"StartingTime": "2020-08-30T19:03:10+08:00", "TerminalTime": "2020-09-04 12:02:16"}]
    constraint = (
        "[1#A&B]>1 and [1#A&B]<2 and [C+D%]>3 and [C+D%]<4 and [E F]>5 and [E F]<6 and "
        "[\u6e29\u5ea6]>7 and [\u6e29\u5ea6]<8  and ([1#A&B]==1 & x;y + 100% #z\\)"
    )
    [sent] = deploy.server.requests
    assert sent["path"] == support.CLEANING_PATH
    assert sent["query"] == [
        ("ItemsInfo", str(item_list)),
        ("SamplingTimePeriods", str(period_list)),
        ("Constraint", constraint),
        ("SamplingPeriod", "5 min&DCount=7"),
        ("DCount", "6"),
    ]
    [(args, kwargs)] = client.calls
    assert args == (expected_url(deploy.server.host, item_list, period_list, constraint, "5 min&DCount=7"),)
    assert "%E6%B8%A9%E5%BA%A6" in args[0] and "%5B1%23A%26B%5D%3E1" in args[0]


@pytest.mark.parametrize(
    "interval, sent",
    [
        (300000, "300000"),
        ("300000", "300000"),
        (300000.0, "300000.0"),
        (None, "None"),
        ([60, "s"], "[60, 's']"),
    ],
)
def test_interval_is_written_by_its_text_form(deploy, client, interval, sent):
    request = support.example_request()
    request["Test_Data"]["interval"] = interval
    out = deploy.run(request)
    assert type(out) is dict, out
    assert deploy.server.last_query()["SamplingPeriod"] == sent
    [(args, kwargs)] = client.calls
    assert args == (expected_url(deploy.server.host, example_items(), EXAMPLE_PERIODS, EXAMPLE_CONSTRAINT, sent),)


@pytest.mark.parametrize(
    "host, written",
    [
        (2130706433, "2130706433"),
        ("[::1]:8765", "[::1]:8765"),
        ("h st#x", "h st#x"),
        ("ho%%st", "ho%st"),
    ],
)
def test_host_part_is_not_encoded(deploy, host, written):
    client = Client(reply_text=json.dumps(support.cleaning_reply()))
    deploy.qe.requests = client
    deploy.settings._CLEAN_IP = host
    out = deploy.run(support.example_request())
    assert type(out) is dict, out
    [(args, kwargs)] = client.calls
    assert args == (expected_url(written, example_items(), EXAMPLE_PERIODS, EXAMPLE_CONSTRAINT, 300000),)


def test_host_setting_is_read_at_every_call(deploy, client):
    deploy.run(support.example_request())
    deploy.settings._CLEAN_IP = "localhost:%d" % deploy.server.httpd.server_address[1]
    deploy.run(support.example_request())
    assert [urlsplit(args[0]).netloc for args, kwargs in client.calls] == [
        deploy.server.host,
        "localhost:%d" % deploy.server.httpd.server_address[1],
    ]
    assert len(deploy.server.requests) == 2


def _format_failure(host):
    try:
        ("http://" + host + TEMPLATE) % ("a", "b", "c", "d")
    except Exception as exc:
        return "%s: %s" % (type(exc).__name__, exc)
    raise AssertionError(host)


class Bare:
    pass


@pytest.mark.parametrize(
    "settings, last",
    [
        (Bare(), "AttributeError: 'Bare' object has no attribute '_CLEAN_IP'"),
        (None, "NameError: name 'config' is not defined"),
        (support.Settings("1%d"), _format_failure("1%d")),
        (support.Settings("bad%"), _format_failure("bad%")),
        (support.Settings("x%s"), _format_failure("x%s")),
    ],
    ids=["no-host", "no-config", "percent-d", "lone-percent", "percent-s"],
)
def test_unusable_host_setting(deploy, settings, last):
    if settings is None:
        del deploy.qe.config
    else:
        deploy.qe.config = settings
    out = deploy.run(support.example_request())
    assert failure_lines(out) == [HEADER, entry(167), last]
    assert deploy.server.requests == []


def test_client_and_decoder_are_looked_up_by_name(deploy):
    texts = []

    def loads(text):
        texts.append(text)
        reply = support.cleaning_reply()
        reply["BeforeCleanSamNum"] = "decoded here"
        return reply

    deploy.qe.json = types.SimpleNamespace(loads=loads)
    deploy.qe.requests = Client(reply_text="not even JSON")
    out = deploy.run(support.example_request())
    assert type(out) is dict, out
    assert texts == ["not even JSON"]
    assert out["BeforeCleanSamNum"] == "decoded here"
    assert deploy.server.requests == []


def wrap_recording_stream(monkeypatch, owner, name, seen):
    original = getattr(owner, name)

    def wrapper(*args, **kwargs):
        seen.append(kwargs.get("stream"))
        return original(*args, **kwargs)

    monkeypatch.setattr(owner, name, wrapper)


@pytest.mark.parametrize(
    "owner, name",
    [
        (requests.api, "request"),
        (requests.sessions.Session, "request"),
        (requests.sessions.Session, "send"),
        (requests.adapters.HTTPAdapter, "send"),
    ],
    ids=["api.request", "Session.request", "Session.send", "HTTPAdapter.send"],
)
def test_client_code_replaced_anywhere_reads_the_body_itself(deploy, monkeypatch, owner, name):
    # The body is left to the module only where requests runs its own code
    # all the way down: a wrapper anywhere may rely on stream's default.
    seen = []
    wrap_recording_stream(monkeypatch, owner, name, seen)
    out = deploy.run(support.example_request())
    assert type(out) is dict, out
    assert seen and not any(seen), seen


# --- the time limit ------------------------------------------------------------


@pytest.mark.parametrize(
    "setting, timeout",
    [
        ("absent", (10, 300)),
        (5, 5),
        (2.5, 2.5),
        ((1, 20), (1, 20)),
        (None, None),
    ],
)
def test_time_limit_of_the_call(deploy, client, setting, timeout):
    if setting == "absent":
        del deploy.settings._CLEAN_TIMEOUT
    else:
        deploy.settings._CLEAN_TIMEOUT = setting
    out = deploy.run(support.example_request())
    assert type(out) is dict, out
    [(args, kwargs)] = client.calls
    assert len(args) == 1 and kwargs == {"timeout": timeout}


def test_time_limit_is_read_at_every_call(deploy, client):
    deploy.run(support.example_request())
    deploy.settings._CLEAN_TIMEOUT = (3, 4)
    deploy.run(support.example_request())
    del deploy.settings._CLEAN_TIMEOUT
    deploy.run(support.example_request())
    assert [kwargs for args, kwargs in client.calls] == [{"timeout": 5}, {"timeout": (3, 4)}, {"timeout": (10, 300)}]


def test_expired_time_limit_ends_in_the_failure_record(deploy):
    deploy.settings._CLEAN_TIMEOUT = 0.3
    deploy.server.delay = 2
    out = deploy.run(support.example_request())
    lines = last_traceback(failure_lines(out))
    assert lines[1] == entry(169)
    assert lines[-1].startswith("requests.exceptions.ReadTimeout: ")
    assert len(deploy.server.requests) == 1


def test_refused_connection_ends_in_the_failure_record(deploy):
    deploy.settings._CLEAN_IP = "127.0.0.1:%d" % support.free_port()
    out = deploy.run(support.example_request())
    lines = last_traceback(failure_lines(out))
    assert lines[1] == entry(169)
    assert lines[-1].startswith("requests.exceptions.ConnectionError: ")


# --- the reply -----------------------------------------------------------------


def reply_without(key):
    reply = support.cleaning_reply()
    del reply[key]
    return reply


def numpy_failure(operation):
    try:
        operation()
    except Exception as exc:
        return "%s: %s" % (type(exc).__name__, exc)
    raise AssertionError("no failure")


STAMPS = support.cleaning_reply()["TimeData"]
LONG_STAMPS = STAMPS + ["one more"]


@pytest.mark.parametrize(
    "body, status, line, last, only_main",
    [
        (
            b"<html>Service Unavailable</html>",
            200,
            170,
            "json.decoder.JSONDecodeError: Expecting value: line 1 column 1 (char 0)",
            False,
        ),
        (b"", 200, 170, "json.decoder.JSONDecodeError: Expecting value: line 1 column 1 (char 0)", False),
        ([1, 2], 200, 171, "TypeError: list indices must be integers or slices, not str", True),
        (reply_without("ClearData"), 200, 171, "KeyError: 'ClearData'", True),
        (dict(support.cleaning_reply(), ClearData=5), 200, 171, "TypeError: 'int' object is not iterable", True),
        (reply_without("TimeData"), 200, 172, "KeyError: 'TimeData'", True),
        (
            {"ClearData": [], "TimeData": []},
            200,
            172,
            numpy_failure(lambda: np.array([]).reshape(np.array([]).T.shape[0], -1)),
            True,
        ),
        (
            dict(support.cleaning_reply(), TimeData=LONG_STAMPS),
            200,
            172,
            numpy_failure(lambda: np.array(LONG_STAMPS).reshape(30, -1)),
            True,
        ),
        ({"error": "internal"}, 500, 171, "KeyError: 'ClearData'", True),
    ],
    ids=[
        "html",
        "empty-body",
        "json-list",
        "no-ClearData",
        "ClearData-number",
        "no-TimeData",
        "no-samples",
        "stamps-not-a-multiple",
        "error-status-json-object",
    ],
)
def test_unusable_replies(deploy, body, status, line, last, only_main):
    deploy.server.set_reply(body, status=status)
    out = deploy.run(support.example_request())
    lines = failure_lines(out)
    assert lines[:2] == [HEADER, entry(line)]
    assert lines[-1] == last
    if only_main:
        assert len(lines) == 3, lines


def test_ragged_clear_data_fails_as_numpy_does(deploy, twin):
    reply = support.cleaning_reply()
    reply["ClearData"][2] = reply["ClearData"][2][:-1]
    deploy.server.set_reply(reply)
    out = deploy.run(support.example_request())
    expected = twin.main(support.example_request())
    lines = failure_lines(out)
    assert lines[-1] == failure_lines(expected)[-1]
    try:
        np.array(list(reply["ClearData"]))
    except ValueError:
        assert lines == [HEADER, entry(171), lines[-1]]


@pytest.mark.parametrize(
    "reply, status",
    [
        (dict(support.cleaning_reply(), Extra={"x": [1]}, Status="ok"), 200),
        (support.cleaning_reply(), 500),
        (support.cleaning_reply(), 404),
    ],
    ids=["extra-keys", "status-500", "status-404"],
)
def test_usable_replies(deploy, reply, status):
    deploy.server.set_reply(reply, status=status)
    out = deploy.run(support.example_request())
    assert type(out) is dict, out
    assert (out["BeforeCleanSamNum"], out["AfterCleanSamNum"]) == (37, 30)
    assert len(deploy.routine.calls) == 6


@pytest.mark.parametrize(
    "clear, stamps, data, time_data",
    [
        ([[1, 2, 3], [4, 5, 6]], ["T1", "T2", "T3"], [[1, 4], [2, 5], [3, 6]], [["T1"], ["T2"], ["T3"]]),
        ([[7, 8]], ["a", "b"], [[7], [8]], [["a"], ["b"]]),
        ([[1.5, 2], [3, 4]], [1, 2, 3, 4], [[1.5, 3], [2, 4]], [[1, 2], [3, 4]]),
        ([[1], [2], [3]], ["only"], [[1, 2, 3]], [["only"]]),
    ],
    ids=["two-points", "one-point", "two-stamps-a-sample", "one-sample"],
)
def test_sample_and_time_matrices(deploy, rates, clear, stamps, data, time_data):
    deploy.server.set_reply({"ClearData": clear, "TimeData": stamps, "BeforeCleanSamNum": 1, "AfterCleanSamNum": 1})
    out = deploy.run(support.example_request())
    assert type(out) is dict, out
    args, kwargs = rates.calls[0]
    assert isinstance(args[2], np.ndarray) and isinstance(args[9], np.ndarray)
    assert args[2].tolist() == data
    assert args[2].shape == (len(data), len(data[0]))
    assert args[9].tolist() == time_data
    assert args[9].shape == (len(time_data), len(time_data[0]))
