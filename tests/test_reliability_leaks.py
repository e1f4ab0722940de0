"""Repeated calls keep nothing and calls on many threads do not mix.

Leaks: a call repeated many times leaves the interpreter's count of
allocated memory blocks and the reference counts of its inputs (and of
None, True and False, which a lost reference would inflate) where they
were, up to a small constant slack, on the success path and on every
failure path: store raising, malformed request, bad replies of the local
server, routine raising, aann's and isnumber's own errors.

Threads: eight threads calling main at once, each on its own request whose
result does not depend on the random generators, get exactly the result a
lone call gets, failures included.

bench/soak.py is the long form of the leak check (20,000 calls, resident
memory).
"""

import gc
import json
import sys
import threading

import numpy as np
import pytest

import support
from test_reliability_main import Hostile, plan_routine

# A warm-up of CALLS calls, then WINDOWS windows of CALLS calls: a leak of
# half a block per call shows as CALLS / 2 blocks in every window, where
# caches that fill once do not.  SLACK_BLOCKS is half of that, a quarter
# block per call, so that such a leak fails by as wide a margin as calls
# that keep nothing pass by: with the type cache emptied (below) these gain
# 9 to 12 blocks a window, the check's own counts.  Under PYTHONMALLOC=malloc
# (the sanitizer run) the interpreter counts no blocks, and the reference
# counts need fewer calls.
COUNTING = sys.getallocatedblocks() > 0
CALLS = 200 if COUNTING else 20
WINDOWS = 2
SLACK_BLOCKS = 50
SLACK_REFS = 10

# CPython's type attribute cache (the 4096 entries of _PyType_Lookup in
# Objects/typeobject.c) holds a reference to the name of each lookup it
# caches.  From 3.10 on an entry is chosen by the name object's address
# (before, by the hash of its text, which the same text always has), so a
# name made afresh for each lookup takes a new entry whenever it lands at a
# new address, and stays alive there until another lookup takes that entry.
# The module's probes of the standard objects look names up that way
# (PyObject_GetAttrString): some 160 a call of main on a NaN reply ("dtype",
# "kind", "tolist", "isnative", "__file__", "co_name", "state", "lock", ...).
# The names so held climb by thousands of blocks and settle slowly, at a
# level that depends on the mix of lookups and on where the allocator puts
# each name: on 3.12, a NaN reply after a ragged one held 1,367 blocks more
# after 200 calls and moved by up to 40 a window after that (once by 104 in
# each of two windows); the other kinds of main moved by up to 200 a window
# over 2,000 calls, and aann's by 188 to 1 per 1,000 calls over 13,000.
# Emptied before each count, the cache leaves the count exactly where it was
# (on 3.6 to 3.13, every kind of call): it owns nothing but the names.
_empty_type_cache = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache

HTML = b"<html><body><h1>502 Bad Gateway</h1></body></html>"


def no_time(request):
    del request["Test_Data"]["time"]


@pytest.fixture(scope="module")
def child_server():
    server = support.ChildCleaningServer()
    yield server
    server.close()


def world(deploy, server, kind):
    """Set the deployment up for one kind of call; return the request."""
    request = support.example_request()
    server.set_reply(support.cleaning_reply())
    deploy.settings._CLEAN_IP = server.host
    if kind == "store raising":

        def refuse(*args):
            raise ValueError("no such model")

        deploy.store.get_model_by_ID = refuse
    elif kind == "malformed request":
        del request["uplow"]
    elif kind == "locks that raise":
        deploy.store.record["pointInfo"] = [{"lock": Hostile("lock")}, 7, {"lock": True}, {}, None, {"lock": 0}]
    elif kind == "training periods":
        no_time(request)
    elif kind == "training periods failing":
        no_time(request)
        deploy.store.record["trainTime"] = [{"st": 1, "et": 2}, {"st": "a", "et": "b"}]
    elif kind == "HTML 502":
        server.set_reply(HTML, status=502, content_type="text/html")
    elif kind == "ragged reply":
        reply = support.cleaning_reply()
        reply["ClearData"][2].append(1.0)
        server.set_reply(reply)
    elif kind == "NaN reply":
        server.set_reply(json.dumps(support.cleaning_reply()).replace("20.5", "NaN").encode())
    elif kind == "reply without samples":
        server.set_reply({"ClearData": [], "TimeData": []})
    elif kind == "reply of one number":
        server.set_reply(b"7")
    elif kind == "refused connection":
        deploy.settings._CLEAN_IP = "127.0.0.1:%d" % support.free_port()
    elif kind == "routine raising":
        deploy.qe.AANN_SF_SBSRB = plan_routine(("raise", "ValueError"))
    elif kind == "routine short":
        deploy.qe.AANN_SF_SBSRB = plan_routine(("count", 7))
    elif kind == "routine rates unroundable":
        deploy.qe.AANN_SF_SBSRB = plan_routine(("fixed", ("x", None, [[1], [1, 2]], 0.5, 0.5)))
    elif kind == "zero amplitude":
        request["assess"][-1]["high_f"] = "0,0,0,0,0,0"
    else:
        assert kind == "success", kind
    deploy.routine.calls = _NoRecord()
    return request


class _NoRecord(list):
    """The stand-in routine's call list, kept empty so that it holds nothing."""

    def append(self, item):
        pass


MAIN_KINDS = [
    "success",
    "store raising",
    "malformed request",
    "locks that raise",
    "training periods",
    "training periods failing",
    "HTML 502",
    "ragged reply",
    "NaN reply",
    "reply without samples",
    "reply of one number",
    "refused connection",
    "routine raising",
    "routine short",
    "routine rates unroundable",
    "zero amplitude",
]


SINGLETONS = [None, True, False]


def counts(watched):
    gc.collect()
    _empty_type_cache()
    return (sys.getallocatedblocks(), [sys.getrefcount(x) for x in watched], [sys.getrefcount(x) for x in SINGLETONS])


def assert_nothing_kept(call, watched):
    """`watched`: objects whose reference count must not move at all."""
    for _ in range(CALLS):  # caches, pools and first-use objects settle here
        call()
    seen = [counts(watched)]
    for _ in range(WINDOWS):
        for _ in range(CALLS):
            call()
        seen.append(counts(watched))
    first, second, third = seen[0], seen[-2], seen[-1]
    # A leak grows every window; a cache still filling up, not all of them.
    grown = min(after[0] - before[0] for before, after in zip(seen, seen[1:]))
    assert grown < SLACK_BLOCKS, "%d blocks more in each of %d windows of %d calls" % (grown, WINDOWS, CALLS)
    moved = [(i, b, a) for i, (b, a) in enumerate(zip(first[1], third[1])) if a != b]
    assert not moved, "reference counts of inputs changed (index, before, after): %r" % (moved,)
    singletons = [(x, b, a) for x, b, a in zip(SINGLETONS, second[2], third[2]) if a - b > SLACK_REFS]
    assert not singletons, "references to singletons gained: %r" % (singletons,)


def request_parts(request):
    return [request, request["Test_Data"], request["assess"], request["assess"][0]]


@pytest.mark.parametrize("kind", MAIN_KINDS)
def test_main_keeps_nothing(deploy, child_server, kind):
    request = world(deploy, child_server, kind)
    record = deploy.store.record
    outcome = deploy.run(request)
    assert (type(outcome) is dict) == (kind in ("success", "locks that raise", "training periods", "NaN reply")), (
        outcome
    )
    watched = request_parts(request) + [record, record["para"]["Model_info"], deploy.settings]
    # The store stand-in copies its record per call; let it hand out the
    # same one so that a reference main kept to it would show.
    deploy.store.get_model_by_ID = (
        (lambda model_id: record) if kind != "store raising" else deploy.store.get_model_by_ID
    )
    assert_nothing_kept(lambda: deploy.run(request), watched)


def aann_args(rows=30, columns=6, **changes):
    args = {
        "model": support.model_record(points=columns)["para"]["Model_info"],
        "LockVariable": [0],
        "Data_origin": np.arange(rows * columns, dtype=float).reshape(columns, rows).T,
        "number_sample": 5,
        "number_fault_variable": 1,
        "low_f": [-3.96] + [0.0] * (columns - 1),
        "high_f": [-3.96] + [0.0] * (columns - 1),
        "Test_type": "FAI",
        "Limit_value": 0.0,
        "time_data": np.array(["t%d" % i for i in range(rows)]).reshape(rows, 1),
        "spe_recon": False,
    }
    args.update(changes)
    return args


AANN_CASES = [
    pytest.param({}, {}, None, id="success"),
    pytest.param({}, {"expand": False}, None, id="drawn-rows"),
    pytest.param({"low_f": [0.0] * 3, "high_f": [0.0] * 3}, {}, IndexError, id="too-few-bounds"),
    pytest.param({"number_sample": 99}, {"expand": False}, ValueError, id="count-beyond-rows"),
    pytest.param({"number_sample": "x"}, {"expand": False}, TypeError, id="count-not-integer"),
    pytest.param({"time_data": np.zeros(30)}, {}, IndexError, id="one-dimensional-times"),
    pytest.param({"Data_origin": np.zeros((2, 2, 2))}, {}, ValueError, id="three-dimensions"),
    pytest.param({"model": {}}, {}, KeyError, id="model-without-keys"),
    pytest.param({}, {"expand": Hostile("expand")}, RuntimeError, id="truth-test-raising"),
    pytest.param({}, {"bogus": 1}, TypeError, id="unknown-keyword"),
    pytest.param({"low_f": [np.inf] + [0.0] * 5}, {}, OverflowError, id="infinite-range"),
]


@pytest.mark.parametrize("changes, extra, error", AANN_CASES)
def test_aann_keeps_nothing(qe, changes, extra, error):
    args = aann_args(**changes)
    args.update(extra)
    qe.AANN_SF_SBSRB = plan_routine(("derived",))
    positional = [args.pop(name) for name in ("model", "LockVariable", "Data_origin")]

    def call():
        try:
            qe.aann(*positional, **args)
        except Exception as exc:
            assert error is not None and isinstance(exc, error), exc
        else:
            assert error is None

    watched = positional + [args["time_data"], args["low_f"], args["high_f"]]
    assert_nothing_kept(call, watched)


@pytest.mark.parametrize(
    "limits, error",
    [
        (["-3", "10"], None),
        (["1.5"], None),
        ([], None),
        (["3", 3], AttributeError),
        (7, TypeError),
        ([b"12"], TypeError),
    ],
)
def test_isnumber_keeps_nothing(qe, limits, error):
    def call():
        try:
            qe.isnumber(limits)
        except Exception as exc:
            assert error is not None and isinstance(exc, error), exc

    assert_nothing_kept(call, [limits])


# --- threads ---------------------------------------------------------------------------

THREADS = 8
CALLS_PER_THREAD = 200


def thread_request(k):
    """Request k: its own fault amplitude, so that results differ per thread;
    fewer than 1000 rows, expand true and equal bounds make it independent of
    the random generators.  Odd k also fail, after the service call."""
    request = support.example_request()
    amplitude = "-%d.5" % (k + 1)
    request["assess"] = [
        {"number_fault_variable": 1, "low_f": b.replace("-3.96", amplitude), "high_f": b.replace("-3.96", amplitude)}
        for b in support.EXAMPLE_BOUNDS[:2]
    ]
    if k % 2:
        request["assess"].append({"number_fault_variable": 1, "low_f": "0,0,0,0,0,0", "high_f": "bad%d" % k})
    return request


def test_threads_get_the_results_of_lone_calls(deploy):
    deploy.qe.AANN_SF_SBSRB = plan_routine(("derived",))
    deploy.routine.calls = _NoRecord()
    requests = [thread_request(k) for k in range(THREADS)]
    lone = [deploy.run(r) for r in requests]
    assert len(set(json.dumps(o, sort_keys=True) for o in lone)) == THREADS
    assert [type(o) for o in lone] == [dict, list] * (THREADS // 2)

    mismatches, handled = [], []
    start = threading.Barrier(THREADS)

    def work(k):
        start.wait()
        for i in range(CALLS_PER_THREAD):
            out = deploy.run(requests[k])
            if out != lone[k]:
                mismatches.append((k, i, out))
            if sys.exc_info() != (None, None, None):
                handled.append((k, i, sys.exc_info()))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.daemon = True
        t.start()
    for t in threads:
        t.join(300)
    assert not any(t.is_alive() for t in threads), "threads did not finish"
    assert mismatches == []
    assert handled == []
    deploy.server.requests[:] = []
