"""Shared pieces of the module's tests: a real cleaning-service stand-in on
127.0.0.1, a model store and a detection routine written for the tests, and
the example request of the plant engineers' documentation.

Runs on every supported interpreter, 3.6 included.
"""

import base64
import contextlib
import copy
import json
import os
import socket
import subprocess
import sys
import threading
import time

from http.server import BaseHTTPRequestHandler, HTTPServer
from socketserver import ThreadingMixIn
from urllib.parse import parse_qsl, urlsplit

import numpy as np

CLEANING_PATH = "/qorwebapi/qortime/GetCleaningData"

EXAMPLE_POINTS = (
    "QX7_40MAG20CT362,QX7_40MAG20AN002GT,QX7_40MAG20CE102,QX7_40MAG20CT312,QX7_40MAG20CT322,QX7_40MAG20CT332"
)
EXAMPLE_BOUNDS = [
    "-3.96,0,0,0,0,0",
    "0,-6.00,0,0,0,0",
    "0,0,-21.12,0,0,0",
    "0,0,0,-8.38,0,0",
    "0,0,0,0,-8.43,0",
    "0,0,0,0,0,-8.31",
]
EXAMPLE_TIME = "2020-08-30 19:03:10,2020-09-04 12:02:16;2020-09-05 22:00:33,2020-09-08 15:35:07"


def example_request():
    """The documented example request, keys in their documented order."""
    return {
        "expand": True,
        "Test_Data": {"time": EXAMPLE_TIME, "points": EXAMPLE_POINTS, "interval": 300000},
        "dead": "1,1,1,1,1,1",
        "limit": "0,0,0,0,0,0",
        "Model_id": "1274",
        "Model_alg": "AANN",
        "number_sample": 1000,
        "assess": [{"number_fault_variable": 1, "low_f": b, "high_f": b} for b in EXAMPLE_BOUNDS],
        "condition": "[QX7_40MAG20CE102]>20",
        "Test_Type": "FAI",
        "Limit_Value": 0.0,
        "uplow": "null,null;null,null;null,null;null,null;null,null;null,null",
        "number": 0,
        "version": "v-test",
    }


def model_record(points=6, locks=None, train_time=None):
    """A model record with a small network of `points` inputs."""
    locks = [False] * points if locks is None else locks
    if train_time is None:
        train_time = [{"st": "2020-08-01 00:00:00", "et": "2020-08-20 00:00:00"}]
    return {
        "pointInfo": [{"lock": lock, "name": "P%d" % i} for i, lock in enumerate(locks)],
        "trainTime": train_time,
        "para": {
            "Model_info": {
                "v1": [[0.1] * 3 for _ in range(points)],
                "v2": [[0.2] * points for _ in range(3)],
                "w1": [0.0] * 3,
                "w2": [0.0] * points,
                "sigma": 0.5,
                "mindata": [0.0] * points,
                "maxdata": [100.0] * points,
                "Train_X_mean": [50.0] * points,
                "Train_X_std": [10.0] * points,
            }
        },
    }


def cleaning_reply(points=6, rows=30, start=20.0):
    """A reply of `rows` samples of `points` points, time stamps as texts."""
    clear = [[start + p + 0.5 * r for r in range(rows)] for p in range(points)]
    stamps = ["2020-08-30 19:%02d:%02d" % (r // 60, r % 60) for r in range(rows)]
    return {"ClearData": clear, "TimeData": stamps, "BeforeCleanSamNum": rows + 7, "AfterCleanSamNum": rows}


def small_model(columns):
    """The model information of a network of two hidden units over `columns`
    points, as aann reads it (`v2` an array, the rest lists)."""
    return {
        "v1": [[0.1] * 2 for _ in range(columns)],
        "v2": np.full((2, columns), 0.2),
        "w1": [0.0, 0.0],
        "w2": [0.0] * columns,
        "sigma": 0.5,
        "mindata": [0.0] * columns,
        "maxdata": [100.0] * columns,
        "Train_X_mean": [50.0] * columns,
        "Train_X_std": [10.0] * columns,
    }


class Rates:
    """Stand-in for the module's aann, so that any number of points runs:
    records the arguments of every call, answers with fixed rates; `seen`
    is called with the arguments first, for what a test wants to note."""

    def __init__(self, seen=None):
        self.calls = []
        self.seen = seen

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.seen is not None:
            self.seen(*args)
        return {"far": 0.0, "fdr": 1.0, "Reconstruction_precision": 1.0}


class Store:
    """Model store stand-in: hands out one record and remembers the calls."""

    def __init__(self, record):
        self.record = record
        self.calls = []

    def get_model_by_ID(self, model_id):
        self.calls.append(("get_model_by_ID", model_id))
        return copy.deepcopy(self.record)

    def get_model_by_id_and_version(self, model_id, version):
        self.calls.append(("get_model_by_id_and_version", model_id, version))
        return copy.deepcopy(self.record)


class Routine:
    """Detection routine stand-in: fixed rates, remembers its arguments."""

    def __init__(self, rates=(0.9, 0.05, [0.9], [0.05], 0.8)):
        self.rates = rates
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        fault_sample = args[0]
        fdr, far, fdr_variable, far_variable, precision = self.rates
        return (
            fault_sample * 0,
            fdr,
            far,
            fdr_variable,
            far_variable,
            precision,
            [0.0] * len(fault_sample),
            fault_sample,
        )


class Settings:
    def __init__(self, host, timeout=5):
        self._CLEAN_IP = host
        if timeout is not None:
            self._CLEAN_TIMEOUT = timeout


class _ThreadingServer(ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that gave up (a time-limit test) closes the socket
        # before the delayed reply is written; that is expected here.
        pass


class CleaningServer:
    """A real HTTP server on 127.0.0.1 answering every GET with the reply set
    by the test, and recording what it was asked (path and decoded query)."""

    def __init__(self):
        self.reply = json.dumps(cleaning_reply()).encode()
        self.status = 200
        self.content_type = "application/json"
        self.delay = 0.0
        self.requests = []
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                split = urlsplit(self.path)
                owner.requests.append(
                    {
                        "path": split.path,
                        "raw_query": split.query,
                        "query": parse_qsl(split.query, keep_blank_values=True),
                    }
                )
                if owner.delay:
                    time.sleep(owner.delay)
                body = owner.reply
                self.send_response(owner.status)
                self.send_header("Content-Type", owner.content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = _ThreadingServer(("127.0.0.1", 0), Handler)
        self.host = "127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05})
        self.thread.daemon = True
        self.thread.start()

    def set_reply(self, reply, status=200, content_type="application/json"):
        self.reply = reply if isinstance(reply, bytes) else json.dumps(reply).encode()
        self.status = status
        self.content_type = content_type

    def last_query(self):
        return dict(self.requests[-1]["query"])

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


_CHILD_SERVER = r"""
import base64, json, sys
sys.path.insert(0, sys.argv[1])
import support
server = support.CleaningServer()
print(server.host, flush=True)
for line in sys.stdin:
    command = json.loads(line)
    server.set_reply(base64.b64decode(command["body"]), status=command["status"],
                     content_type=command["content_type"])
    server.requests[:] = []
    print("ok", flush=True)
server.close()
"""


class ChildCleaningServer:
    """The CleaningServer run in a child process and set over its standard
    input: its threads' allocations would otherwise blur what the measuring
    process counts of its own (blocks, resident memory)."""

    def __init__(self):
        here = os.path.dirname(os.path.abspath(__file__))
        self.process = subprocess.Popen(
            [sys.executable, "-c", _CHILD_SERVER, here],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            universal_newlines=True,
        )
        self.host = self.process.stdout.readline().strip()
        assert self.host.startswith("127.0.0.1:"), self.host
        self.current = None

    def set_reply(self, reply, status=200, content_type="application/json"):
        body = reply if isinstance(reply, bytes) else json.dumps(reply).encode()
        if self.current == (body, status, content_type):
            return
        self.process.stdin.write(
            json.dumps({"body": base64.b64encode(body).decode(), "status": status, "content_type": content_type}) + "\n"
        )
        self.process.stdin.flush()
        assert self.process.stdout.readline().strip() == "ok"
        self.current = (body, status, content_type)

    def close(self):
        self.process.stdin.close()
        self.process.wait(60)


@contextlib.contextmanager
def bound(owner, **names):
    """Bind names on a module for the duration, then put back what was there."""
    missing = object()
    saved = dict((name, getattr(owner, name, missing)) for name in names)
    for name, value in names.items():
        setattr(owner, name, value)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is missing:
                delattr(owner, name)
            else:
                setattr(owner, name, value)


def assert_same_array(a, b, layout=False):
    """Same type, dtype, shape and bytes (the sign of a zero and the padding
    of texts count); with `layout`, the same strides and order too."""
    assert type(a) is np.ndarray and type(b) is np.ndarray, (type(a), type(b))
    assert (a.dtype, a.shape) == (b.dtype, b.shape)
    if a.dtype == object:
        assert repr(a.tolist()) == repr(b.tolist())
    else:
        assert a.tobytes() == b.tobytes(), (a, b)
    if layout:
        assert a.strides == b.strides
        assert a.flags["F_CONTIGUOUS"] == b.flags["F_CONTIGUOUS"]
        assert a.flags["C_CONTIGUOUS"] == b.flags["C_CONTIGUOUS"]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# --- reading failures ------------------------------------------------------

HEADER = "Traceback (most recent call last):"


def entry(line, name="main"):
    """The traceback line of the module's entry for `name` at `line`."""
    return '  File "quillfern_evaluate", line %d, in quillfern_evaluate.%s' % (line, name)


def failure_lines(out):
    """The lines of the traceback text of a failure record, its form checked."""
    assert type(out) is list and len(out) == 1, out
    [record] = out
    assert type(record) is dict and list(record) == ["CleanOrNot", "msg"], record
    assert record["CleanOrNot"] is False
    assert record["msg"].endswith("\n")
    return record["msg"].splitlines()


def module_entries(tb):
    """(name, line, name of the code below it) for each traceback entry that
    the module added, in order."""
    frames = []
    while tb is not None:
        frames.append((tb.tb_frame.f_code.co_filename, tb.tb_frame.f_code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return [
        (name, line, frames[i + 1][1] if i + 1 < len(frames) else None)
        for i, (filename, name, line) in enumerate(frames)
        if filename == "quillfern_evaluate"
    ]


def aann_lines(exc):
    """The lines of the module's "quillfern_evaluate.aann" entries of `exc`."""
    tb, lines = exc.__traceback__, []
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "quillfern_evaluate" and code.co_name == "quillfern_evaluate.aann":
            lines.append(tb.tb_lineno)
        tb = tb.tb_next
    return lines


def transcription_aann_lines(exc):
    """The module lines the transcription's aann marks (``# NN``) on the
    statements that `exc` passed through."""
    import linecache
    import re
    import transcription

    tb, lines = exc.__traceback__, []
    while tb is not None:
        if tb.tb_frame.f_code is transcription.aann.__code__:
            text = linecache.getline(transcription.__file__, tb.tb_lineno)
            lines.append(int(re.search(r"#\s*(\d+)", text).group(1)))
        tb = tb.tb_next
    return lines
