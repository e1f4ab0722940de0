"""Worked examples run through tests/transcription.py, the project's oracle.

The differential tests compare the extension module against that
transcription, so the transcription itself must reproduce the worked
examples: here it talks to a real HTTP server on 127.0.0.1 through the real
requests, builds real numpy arrays, and only the deployment's outside
siblings (model store, detection routine, settings) are stand-ins.
"""

import types

from urllib.parse import parse_qsl

import numpy as np
import pytest


import transcription
from support import EXAMPLE_POINTS, example_request


def range_request():
    return {
        "Test_Data": {
            "time": "2020-09-05 22:00:33,2020-09-08 15:35:07;2020-08-30 19:03:10,2020-09-04 12:02:16",
            "points": "A,B,C",
            "interval": "300000",
        },
        "dead": "1,0,1",
        "limit": "1,0,1",
        "uplow": "10,90;;-20,-5",
        "condition": "[B]=1",
        "Model_id": 7,
        "version": "v2",
        "Test_Type": "FAI",
        "Limit_Value": 0.0,
        "number_sample": 5,
        "assess": [{"number_fault_variable": 1, "low_f": "0,4.5,0", "high_f": "0, 4.5 ,0"}],
    }


def training_period_request():
    return {
        "Test_Data": {"points": "A,B", "interval": 60000.0},
        "dead": "true,1",
        "limit": "0,0",
        "uplow": "",
        "condition": "x=1\ny<=2 & z>=3 # 100% + \u00e9;",
        "Model_id": "m",
        "version": "V-TEST",
        "Test_Type": "FAI",
        "Limit_Value": 0.0,
        "number_sample": 5,
        "expand": True,
        "assess": [
            {"number_fault_variable": 1, "low_f": "-1,0", "high_f": "-1,0"},
            {"number_fault_variable": 1, "low_f": "0,2", "high_f": "0,2"},
        ],
    }


# Stored out of order; ordered by "et" the first entry would come first.
TRAIN_TIME = [
    {"st": "2020-09-05 22:00:33", "et": "2020-09-08 15:35:07"},
    {"st": "2020-08-30 19:03:10", "et": "2020-09-10 08:00:00"},
]


def item_text(names, dead_flags):
    return (
        "[" + ", ".join("{'ItemName': '%s', 'ClearDeadZone': '%s'}" % (n, d) for n, d in zip(names, dead_flags)) + "]"
    )


def period_text(pairs):
    return "[" + ", ".join("{'StartingTime': '%s', 'TerminalTime': '%s'}" % p for p in pairs) + "]"


WORKED_EXAMPLES = [
    pytest.param(
        example_request,
        6,
        ("get_model_by_ID", ("1274",)),
        item_text(EXAMPLE_POINTS.split(","), ["true"] * 6),
        period_text([("2020-08-30 19:03:10", "2020-09-04 12:02:16"), ("2020-09-05 22:00:33", "2020-09-08 15:35:07")]),
        "1==1 and ([QX7_40MAG20CE102]>20)",
        "1%3D%3D1%20and%20(%5BQX7_40MAG20CE102%5D%3E20)",
        "300000",
        [-3.96, -6.0, -21.12, -8.38, -8.43, -8.31],
        [0.0, 1.0, 2.0, 3.0, 4.0, 5.0],
        "2020-08-30 19:03:10",
        id="example-request",
    ),
    pytest.param(
        range_request,
        3,
        ("get_model_by_id_and_version", (7, "v2")),
        item_text("ABC", ["true", "false", "true"]),
        period_text([("2020-09-05 22:00:33", "2020-09-08 15:35:07"), ("2020-08-30 19:03:10", "2020-09-04 12:02:16")]),
        "[A]>10 and [A]<90 and [C]>-20 and [C]<-5  and ([B]==1)",
        "%5BA%5D%3E10%20and%20%5BA%5D%3C90%20and%20%5BC%5D%3E-20%20and%20%5BC%5D%3C-5%20%20and%20(%5BB%5D%3D%3D1)",
        "300000",
        [4.5],
        [1.0],
        "2020-09-05 22:00:33",
        id="range-conditions",
    ),
    pytest.param(
        training_period_request,
        2,
        ("get_model_by_id_and_version", ("m", "V-TEST")),
        item_text("AB", ["false", "true"]),
        period_text([("2020-09-05 22:00:33", "2020-09-08 15:35:07"), ("2020-08-30 19:03:10", "2020-09-10 08:00:00")]),
        "1==1 and (x==1 y<=2 & z>=3 # 100% + \u00e9;)",
        "1%3D%3D1%20and%20(x%3D%3D1%20y%3C%3D2%20%26%20z%3E%3D3%20%23%20100%25%20%2B%20%C3%A9%3B)",
        "60000.0",
        [-1.0, 2.0],
        [0.0, 1.0],
        "2020-08-30 19:03:10",
        id="training-periods-and-special-characters",
    ),
]


@pytest.fixture
def siblings(cleaning_server, monkeypatch):
    """Bind stand-in deployment siblings on the transcription module."""
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("no_proxy", "127.0.0.1")
    calls = {"store": [], "routine": [], "get": []}

    def model_record():
        return {
            "pointInfo": [{"lock": True}, {"lock": 0}, {"lock": "0"}],
            "trainTime": [dict(p) for p in TRAIN_TIME],
            "para": {
                "Model_info": {
                    "v1": [[1.0]],
                    "v2": [[2.0]],
                    "w1": [[3.0]],
                    "w2": [[4.0]],
                    "sigma": 0.5,
                    "mindata": [0.0],
                    "maxdata": [1.0],
                    "Train_X_mean": [0.1],
                    "Train_X_std": [0.2],
                }
            },
        }

    def get_model_by_ID(*args):
        calls["store"].append(("get_model_by_ID", args))
        return model_record()

    def get_model_by_id_and_version(*args):
        calls["store"].append(("get_model_by_id_and_version", args))
        return model_record()

    def routine(*args):
        calls["routine"].append(args)
        fault_sample, fault_magnitude = args[0], args[1]
        column = int(np.nonzero(fault_magnitude[0])[0][0])
        # Rates to three decimals: 0.98765 -> 0.988, 0.0015 -> 0.002, and the
        # precision carries the faulty column so that entry order shows.
        return (fault_sample - fault_magnitude, 0.98765, 0.0015, [0.0], [0.0], column + 0.0004, None, None)

    monkeypatch.setattr(
        transcription,
        "config",
        types.SimpleNamespace(_CLEAN_IP=cleaning_server.host, _CLEAN_TIMEOUT=(5, 60)),
        raising=False,
    )
    monkeypatch.setattr(
        transcription,
        "PCA_Test",
        types.SimpleNamespace(get_model_by_ID=get_model_by_ID, get_model_by_id_and_version=get_model_by_id_and_version),
        raising=False,
    )
    monkeypatch.setattr(transcription, "AANN_SF_SBSRB", routine, raising=False)

    real_get = transcription.requests.get

    def get(url, **kwargs):
        # The real client does the exchange; the URL text is kept because
        # the client normalises the case of percent escapes on the wire.
        calls["get"].append((url, kwargs))
        return real_get(url, **kwargs)

    monkeypatch.setattr(transcription, "requests", types.SimpleNamespace(get=get))
    return calls


@pytest.mark.parametrize(
    "make_request, n_points, store_call, items, periods, constraint, raw_constraint,"
    " sampling_period, amplitude, precision, start_time",
    WORKED_EXAMPLES,
)
def test_worked_example(
    cleaning_server,
    siblings,
    make_request,
    n_points,
    store_call,
    items,
    periods,
    constraint,
    raw_constraint,
    sampling_period,
    amplitude,
    precision,
    start_time,
):
    n_samples = 4
    clear = [[10.0 * (j + 1) + s for s in range(n_samples)] for j in range(n_points)]
    stamps = ["t%d" % s for s in range(n_samples)]
    cleaning_server.requests[:] = []
    cleaning_server.set_reply(
        {"ClearData": clear, "TimeData": stamps, "BeforeCleanSamNum": 9, "AfterCleanSamNum": n_samples, "Other": 1}
    )

    result = transcription.main(make_request())

    assert isinstance(result, dict), result[0]["msg"]
    assert siblings["store"] == [store_call]

    # The query arrives intact: five keys in order, values decoded exactly.
    [exchange] = cleaning_server.requests
    assert exchange["path"] == "/qorwebapi/qortime/GetCleaningData"
    query = parse_qsl(exchange["raw_query"], keep_blank_values=True, strict_parsing=True)
    assert query == [
        ("ItemsInfo", items),
        ("SamplingTimePeriods", periods),
        ("Constraint", constraint),
        ("SamplingPeriod", sampling_period),
        ("DCount", "6"),
    ]
    [(url, kwargs)] = siblings["get"]
    assert kwargs == {"timeout": (5, 60)}
    assert url.startswith("http://" + cleaning_server.host + "/qorwebapi/qortime/GetCleaningData?ItemsInfo=")
    assert "&Constraint=" + raw_constraint + "&SamplingPeriod=" in url

    # One detection run per assessment entry, on every row (fewer than 1000
    # rows with expand true) in ascending order, the fault on one column.
    data = np.array(clear).T
    assert len(siblings["routine"]) == len(amplitude)
    for args, amp in zip(siblings["routine"], amplitude):
        fault_sample, fault_magnitude = args[0], args[1]
        column = int(np.nonzero(fault_magnitude[0])[0][0])
        expected = np.zeros((n_samples, n_points))
        expected[:, column] = amp
        assert np.array_equal(fault_magnitude, expected)
        assert np.array_equal(fault_sample, data + expected)
        assert [a.tolist() for a in args[2:6]] == [[[1.0]], [[2.0]], [[3.0]], [[4.0]]]
        assert args[6:] == (0.5, [0.0], [1.0])

    assert list(result.items()) == [
        ("time", start_time),
        ("BeforeCleanSamNum", 9),
        ("AfterCleanSamNum", n_samples),
        ("amplitude", amplitude),
        ("CleanOrNot", True),
        ("far_variable", [0.002] * len(amplitude)),
        ("fdr_variable", [0.988] * len(amplitude)),
        ("Reconstruction_precision", precision),
    ]
