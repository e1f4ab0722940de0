"""main: the item list, the sampling periods and the constraint that the
cleaning service receives, and the failures on the way to them."""

import pytest

import support
from support import HEADER, entry, failure_lines

DURING = "During handling of the above exception, another exception occurred:"
QUERY_KEYS = ["ItemsInfo", "SamplingTimePeriods", "Constraint", "SamplingPeriod", "DCount"]


def items(*pairs):
    return str([{"ItemName": name, "ClearDeadZone": dead} for name, dead in pairs])


def periods(*pairs):
    return str([{"StartingTime": start, "TerminalTime": end} for start, end in pairs])


@pytest.fixture
def service(deploy):
    """The deployment with the module's aann replaced; `.send(request)` runs
    main and hands back the query the server decoded, as a dict."""
    deploy.qe.aann = support.Rates()

    def send(request):
        deploy.server.set_reply(support.cleaning_reply(points=len(request["Test_Data"]["points"].split(","))))
        out = deploy.run(request)
        assert type(out) is dict, out
        assert len(deploy.server.requests) == 1
        sent = deploy.server.requests[0]
        assert sent["path"] == support.CLEANING_PATH
        assert [k for k, v in sent["query"]] == QUERY_KEYS
        return dict(sent["query"]), out

    deploy.send = send
    return deploy


def small_request(points="A,B,C", dead="1,0,1", limit="0,0,0", uplow="", condition="[B]>0", time="s1,e1"):
    request = support.example_request()
    request["Test_Data"] = {"time": time, "points": points, "interval": 300000}
    request.update(dead=dead, limit=limit, uplow=uplow, condition=condition)
    request["assess"] = [{"number_fault_variable": 1, "low_f": "1,0", "high_f": "1,0"}]
    return request


# --- worked examples -----------------------------------------------------------


def test_example_request(service):
    query, out = service.send(support.example_request())
    assert query == {
        "ItemsInfo": items(*[(p, "true") for p in support.EXAMPLE_POINTS.split(",")]),
        "SamplingTimePeriods": periods(
            ("2020-08-30 19:03:10", "2020-09-04 12:02:16"), ("2020-09-05 22:00:33", "2020-09-08 15:35:07")
        ),
        "Constraint": "1==1 and ([QX7_40MAG20CE102]>20)",
        "SamplingPeriod": "300000",
        "DCount": "6",
    }


def test_range_conditions(service):
    request = small_request(dead="1,0,1", limit="1,0,1", uplow="10,90;;-20,-5", condition="[B]=1")
    query, out = service.send(request)
    assert query["ItemsInfo"] == items(("A", "true"), ("B", "false"), ("C", "true"))
    assert query["Constraint"] == "[A]>10 and [A]<90 and [C]>-20 and [C]<-5  and ([B]==1)"


# --- the condition -------------------------------------------------------------


@pytest.mark.parametrize(
    "condition, constraint",
    [
        ("x=1\ny<=2", "1==1 and (x==1 y<=2)"),
        ("", "1==1 and ()"),
        ("[A]==1", "1==1 and ([A]====1)"),
        ("a!=b", "1==1 and (a!==b)"),
        ("a=>b", "1==1 and (a==>b)"),
        ("a>=1 and b<=2", "1==1 and (a>=1 and b<=2)"),
        ("a\r\nb\tc\n", "1==1 and (a\r b\tc )"),
    ],
)
def test_condition_rewriting(service, condition, constraint):
    query, out = service.send(small_request(condition=condition))
    assert query["Constraint"] == constraint


def test_line_feeds_of_the_whole_constraint_become_blanks(service):
    request = small_request(points="A\nB", dead="0", limit="1", uplow="1,2", condition="c")
    query, out = service.send(request)
    assert query["Constraint"] == "[A B]>1 and [A B]<2  and (c)"
    assert query["ItemsInfo"] == items(("A\nB", "false"))


# --- items and range conditions ------------------------------------------------


def test_only_the_flag_1_clears_the_dead_zone(service):
    flags = ["1", "true", " 1", "01", "1 ", "0", "", "1"]
    names = ["P%d" % i for i in range(len(flags))]
    request = small_request(points=",".join(names), dead=",".join(flags), limit=",".join(["0"] * len(flags)))
    query, out = service.send(request)
    expected = ["true", "false", "false", "false", "false", "false", "false", "true"]
    assert query["ItemsInfo"] == items(*zip(names, expected))


@pytest.mark.parametrize(
    "points, limit, uplow, items_sent, constraint",
    [
        # Only the flag "1" asks for a range condition.
        ("A,B,C,D", "1,true, 1,01", "1,2;3,4;5,6;7,8", "A,B,C,D", "[A]>1 and [A]<2  and (c)"),
        # Limits must be digits once their "-" signs are gone; they are written as they stand.
        (
            "A,B,C,D,E,F",
            "1,1,1,1,1,1",
            "1.5,2;+3,4; 3,4;null,null;,1;-3-,--4",
            "A,B,C,D,E,F",
            "[F]>-3- and [F]<--4  and (c)",
        ),
        # A pair of more than two pieces: the rest is ignored.
        ("A", "1", "1,2,3", "A", "[A]>1 and [A]<2  and (c)"),
        # Tag names keep their blanks.
        ("A, B", "1,1", "1,2;3,4", "A, B", "[A]>1 and [A]<2 and [ B]>3 and [ B]<4  and (c)"),
        # "uplow" needs a pair only where the flag is "1".
        ("A,B,C", "0,1,0", ";5,6", "A,B,C", "[B]>5 and [B]<6  and (c)"),
        ("A,B,C", "0,0,0", "", "A,B,C", "1==1 and (c)"),
        # No pair passes: no range condition at all.
        ("A,B", "1,1", "null,null;1,x", "A,B", "1==1 and (c)"),
    ],
    ids=["only-flag-1", "limits-not-digits", "three-pieces", "blank-kept", "short-uplow", "no-flag", "no-pair-passes"],
)
def test_range_conditions_table(service, points, limit, uplow, items_sent, constraint):
    names = items_sent.split(",")
    request = small_request(points=points, dead=",".join(["0"] * len(names)), limit=limit, uplow=uplow, condition="c")
    query, out = service.send(request)
    assert query["ItemsInfo"] == items(*[(n, "false") for n in names])
    assert query["Constraint"] == constraint


def test_isnumber_is_looked_up_by_name(service):
    seen = []

    def accepts_all(limits):
        seen.append(list(limits))
        return True

    service.qe.isnumber = accepts_all
    request = small_request(points="A,B,C", dead="0,0,0", limit="1,0,1", uplow="null,null;;10,90", condition="c")
    query, out = service.send(request)
    assert seen == [["null", "null"], ["10", "90"]]
    assert query["Constraint"] == "[A]>null and [A]<null and [C]>10 and [C]<90  and (c)"

    service.server.requests[:] = []
    service.qe.isnumber = lambda limits: False
    query, out = service.send(request)
    assert query["Constraint"] == "1==1 and (c)"


# --- periods -------------------------------------------------------------------


@pytest.mark.parametrize(
    "time, sent, start",
    [
        ("a,b,c", [("a", "b")], "a"),
        ("s1,e1;s2,e2;s3,e3", [("s1", "e1"), ("s2", "e2"), ("s3", "e3")], "s1"),
        (",;x,", [("", ""), ("x", "")], ""),
        (
            "2020-09-05 22:00:33,z;2020-08-30 19:03:10,y",
            [("2020-09-05 22:00:33", "z"), ("2020-08-30 19:03:10", "y")],
            "2020-09-05 22:00:33",
        ),
    ],
)
def test_periods_from_the_request(service, time, sent, start):
    query, out = service.send(small_request(time=time))
    assert query["SamplingTimePeriods"] == periods(*sent)
    assert out["time"] == start


def test_training_periods_without_a_test_period(service):
    service.store.record["trainTime"] = [
        {"st": "2020-09-05 22:00:33", "et": "2020-09-08 15:35:07", "note": "ignored"},
        {"st": "2020-08-30 19:03:10", "et": 1598816590},
    ]
    request = support.example_request()
    del request["Test_Data"]["time"]
    query, out = service.send(request)
    assert query["SamplingTimePeriods"] == periods(
        ("2020-09-05 22:00:33", "2020-09-08 15:35:07"), ("2020-08-30 19:03:10", 1598816590)
    )
    assert out["time"] == "2020-08-30 19:03:10"


@pytest.mark.parametrize(
    "train_time, line, last",
    [
        (None, 139, "KeyError: 'trainTime'"),
        ([{"st": "a", "et": "b"}, {"et": "d"}], 138, "KeyError: 'st'"),
        ([{"st": "a", "et": "b"}, {"st": "c"}], 139, "KeyError: 'et'"),
        (5, 139, "TypeError: 'int' object is not iterable"),
    ],
)
def test_failing_training_periods_are_chained_to_the_missing_time(deploy, train_time, line, last):
    if train_time is None:
        del deploy.store.record["trainTime"]
    else:
        deploy.store.record["trainTime"] = train_time
    request = support.example_request()
    del request["Test_Data"]["time"]
    out = deploy.run(request)
    assert failure_lines(out) == [HEADER, entry(130), "KeyError: 'time'", "", DURING, "", HEADER, entry(line), last]
    assert deploy.server.requests == []


# --- failures ------------------------------------------------------------------


def changed(test_data=None, drop=(), drop_from_test_data=(), **top):
    """The example request with some keys replaced or removed."""
    request = support.example_request()
    request.update(top)
    request["Test_Data"].update(test_data or {})
    for key in drop:
        del request[key]
    for key in drop_from_test_data:
        del request["Test_Data"][key]
    return request


NO_SPLIT = "AttributeError: 'list' object has no attribute 'split'"
OUT_OF_RANGE = "IndexError: list index out of range"


@pytest.mark.parametrize(
    "request_record, line, last",
    [
        (changed(drop_from_test_data=["points"]), 128, "KeyError: 'points'"),
        (changed(test_data={"points": ["A"]}), 128, NO_SPLIT),
        (changed(test_data={"time": ["a,b"]}), 130, NO_SPLIT),
        (changed(test_data={"time": "a"}), 135, OUT_OF_RANGE),
        (changed(test_data={"time": ""}), 135, OUT_OF_RANGE),
        (changed(test_data={"time": "a,b;"}), 135, OUT_OF_RANGE),
        (changed(drop=["condition"]), 141, "KeyError: 'condition'"),
        (changed(condition=["x"]), 141, "AttributeError: 'list' object has no attribute 'replace'"),
        (changed(drop=["dead"]), 142, "KeyError: 'dead'"),
        (changed(dead=None), 142, "AttributeError: 'NoneType' object has no attribute 'split'"),
        (changed(drop=["limit"]), 143, "KeyError: 'limit'"),
        (changed(drop=["uplow"]), 144, "KeyError: 'uplow'"),
        (changed(uplow=0), 144, "AttributeError: 'int' object has no attribute 'split'"),
        (changed(dead="1,1,1,1,1"), 150, OUT_OF_RANGE),
        (changed(limit="0,0,0,0,0"), 154, OUT_OF_RANGE),
        (changed(limit="0,0,0,0,0,1", uplow="1,2;3,4"), 155, OUT_OF_RANGE),
        (changed(limit="1,0,0,0,0,0", uplow="5"), 158, OUT_OF_RANGE),
    ],
    ids=[
        "no-points",
        "points-list",
        "time-list",
        "period-without-comma",
        "empty-time",
        "trailing-semicolon",
        "no-condition",
        "condition-list",
        "no-dead",
        "dead-none",
        "no-limit",
        "no-uplow",
        "uplow-number",
        "short-dead",
        "short-limit",
        "short-uplow",
        "single-limit",
    ],
)
def test_query_failures(deploy, request_record, line, last):
    out = deploy.run(request_record)
    assert failure_lines(out) == [HEADER, entry(line), last]
    assert deploy.server.requests == []


@pytest.mark.parametrize(
    "para, last",
    [
        (None, "KeyError: 'para'"),
        ({}, "KeyError: 'Model_info'"),
        ([], "TypeError: list indices must be integers or slices, not str"),
    ],
)
def test_model_parameters_missing(deploy, para, last):
    if para is None:
        del deploy.store.record["para"]
    else:
        deploy.store.record["para"] = para
    out = deploy.run(support.example_request())
    assert failure_lines(out) == [HEADER, entry(140), last]
