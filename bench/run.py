"""Benchmark of quillfern_evaluate.main on large model tests.

    python bench/run.py [--workloads S,L,W,M] [--repeat 5] [--transcription-repeat 3]
                        [--out bench/results.json]

Runs, in this process, against a real HTTP server on 127.0.0.1 (a child
process serving one pre-rendered cleaning reply), with a detection routine
that returns constant results so that the module's own cost is measured:

  S  6 points, 3,000 rows, 6 scenarios, number_sample 1,000, expand true
  L  20 points, 200,000 rows, 20 scenarios, number_sample 50,000, expand false
  W  20 points, 800,000 rows, 20 scenarios, number_sample 12,500, expand false
  M  20 points, 20,000 rows, 80 scenarios, number_sample 5,000, expand false

Per workload, in rounds that take turns, it times `main` against three
others and reports each ratio's min / median / max over the rounds:

  - the plain-Python transcription in tests/transcription.py;
  - the library floor: the same work done the best way well-kept libraries
    allow (see library_floor);
  - the physical floor: the body at socket speed, a one-pass parse, exactly
    the generator words the results need and the bytes moved at memory
    bandwidth (see PhysicalFloor).

It also reports the share of each phase of main (nothing of the module
rebound, see module_phases), the peak of traced memory
during one call (numpy's buffers included) against the reply size, and
whether module and transcription agree: same result and same generator
states under the same seeds.
"""

import argparse
import ctypes
import json
import multiprocessing
import os
import random
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc

import numpy as np
import orjson
import requests

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# the oracle, transcription.py, lives with the tests that check the module against it
sys.path[:0] = [os.path.join(ROOT, "tests"), os.path.join(ROOT, "deployment")]
from quillfern_deploy import siblings  # noqa: E402

siblings.use()
if os.environ.get("QUILLFERN_BUILD_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["QUILLFERN_BUILD_DIR"]))

import quillfern_evaluate as qe  # noqa: E402
import transcription  # noqa: E402

WORKLOADS = {
    # S runs in milliseconds: four times the rounds to steady its ratios.
    "S": {"points": 6, "rows": 3000, "scenarios": 6, "number_sample": 1000, "expand": True, "round_factor": 4},
    "L": {"points": 20, "rows": 200000, "scenarios": 20, "number_sample": 50000, "expand": False},
    "W": {"points": 20, "rows": 800000, "scenarios": 20, "number_sample": 12500, "expand": False},
    "M": {"points": 20, "rows": 20000, "scenarios": 80, "number_sample": 5000, "expand": False},
}
CLEANING_PATH = "/qorwebapi/qortime/GetCleaningData"


# --- the cleaning service: a child process serving one reply -----------------


def render_reply(points, rows):
    rng = np.random.RandomState(20201)
    base = 20.0 + 40.0 * rng.random_sample(points)
    clear = np.round(base[:, None] + rng.standard_normal((points, rows)), 3)
    start = 1598814190  # 2020-08-30 19:03:10 UTC
    stamps = [time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(start + 300 * i)) for i in range(rows)]
    return json.dumps(
        {
            "ClearData": clear.tolist(),
            "TimeData": stamps,
            "BeforeCleanSamNum": rows + rows // 10,
            "AfterCleanSamNum": rows,
        }
    ).encode()


def serve(points, rows, port_queue):
    from http.server import BaseHTTPRequestHandler, HTTPServer

    body = render_reply(points, rows)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = HTTPServer(("127.0.0.1", 0), Handler)
    port_queue.put((server.server_address[1], len(body)))
    server.serve_forever()


# --- the deployment the module runs in ------------------------------------


class Store:
    def __init__(self, points):
        self.record = {
            "pointInfo": [{"lock": False} for _ in range(points)],
            "trainTime": [{"st": "2020-08-01 00:00:00", "et": "2020-08-20 00:00:00"}],
            "para": {
                "Model_info": {
                    "v1": [[0.1] * 4] * points,
                    "v2": [[0.1] * points] * 4,
                    "w1": [0.0] * 4,
                    "w2": [0.0] * points,
                    "sigma": 1.0,
                    "mindata": [0.0] * points,
                    "maxdata": [1.0] * points,
                    "Train_X_mean": [0.0] * points,
                    "Train_X_std": [1.0] * points,
                }
            },
        }

    def get_model_by_ID(self, model_id):
        return self.record

    def get_model_by_id_and_version(self, model_id, version):
        return self.record


CONSTANT_RESULT = (0.0, 0.875, 0.0125, [0.5], [0.25], 0.9375, 0.0, 0.0)


def constant_routine(*args):
    return CONSTANT_RESULT


class Settings:
    def __init__(self, host):
        self._CLEAN_IP = host


def request_for(w):
    points = ",".join("TAG%02d" % i for i in range(w["points"]))
    assess = []
    for s in range(w["scenarios"]):
        bounds = ["0"] * w["points"]
        bounds[s % w["points"]] = "-%d.5" % (s + 1)
        low = ",".join(bounds)
        assess.append({"number_fault_variable": 1, "low_f": low, "high_f": low.replace(".5", ".75")})
    return {
        "Model_id": "bench",
        "version": "v-test",
        "Test_Data": {"points": points, "interval": 300000, "time": "2020-08-30 19:03:10,2022-01-01 00:00:00"},
        "dead": ",".join(["1"] * w["points"]),
        "limit": ",".join(["0"] * w["points"]),
        "uplow": ";".join(["null,null"] * w["points"]),
        "condition": "[TAG00]>0",
        "Test_Type": "FAI",
        "Limit_Value": 0.0,
        "number_sample": w["number_sample"],
        "expand": w["expand"],
        "assess": assess,
    }


def bind(target, points, host):
    target.config = Settings(host)
    target.PCA_Test = Store(points)
    target.AANN_SF_SBSRB = constant_routine


def seeded(fn, *args):
    random.seed(7)
    np.random.seed(7)
    t = time.perf_counter()
    out = fn(*args)
    elapsed = time.perf_counter() - t
    return out, elapsed, (random.getstate(), np.random.get_state())


# --- phases of the module, with nothing of it rebound ------------------------
#
# Wrapping `requests.get`, `aann` or the routine would turn the module's own
# paths off (its body read, its rates-only scenario results), so the phases
# are taken without touching them: the HTTP exchange is the time spent in
# requests.get and urllib3's read1 as main calls them (seen by a profile
# hook, in a run of its own, less what the hook itself costs), the scenarios are what a request with its
# assessment entries costs over the same request without any, and the
# decode is the rest of that empty request.


def http_seconds(req):
    import urllib3

    own = {requests.api.get.__code__, urllib3.response.HTTPResponse.read1.__code__}
    caller = seeded.__code__
    started, spent = {}, [0.0]

    def hook(frame, event, arg):
        if frame.f_code in own and frame.f_back is not None and frame.f_back.f_code is caller:
            if event == "call":
                started[id(frame)] = time.perf_counter()
            elif event == "return":
                spent[0] += time.perf_counter() - started.pop(id(frame))

    sys.setprofile(hook)
    try:
        _, elapsed, _ = seeded(qe.main, req)
    finally:
        sys.setprofile(None)
    return spent[0], elapsed


def module_phases(req, rounds=3):
    empty = dict(req, assess=[])
    full_s = min(seeded(qe.main, req)[1] for _ in range(rounds))
    empty_s = min(seeded(qe.main, empty)[1] for _ in range(rounds))
    # The hook's own cost falls almost all inside requests' code: what the
    # hooked run takes beyond the plain one is taken off.
    hooked = min(http_seconds(empty) for _ in range(rounds))
    http_s = max(hooked[0] - (hooked[1] - empty_s), 0.0)
    phases = {
        "HTTP": http_s,
        "decode and arrays": max(empty_s - http_s, 0.0),
        "scenarios (row choice, draws, row copy, results; routine constant)": max(full_s - empty_s, 0.0),
    }
    return {k: v / full_s for k, v in phases.items()}


def picks_of(w):
    """The rows each scenario takes: all of them for a short expanded test."""
    return w["rows"] if (w["expand"] and w["rows"] < 1000) else w["number_sample"]


def library_floor(w, url):
    """The same work done the best way well-kept libraries allow: the body
    read through requests without its chunk loop, a full parse with orjson
    into the sample matrix (column-major, as main's) and the stamp array,
    and per scenario random.sample of the row numbers, one broadcast
    np.random.uniform, a real gather from the column-major matrix, and the
    add."""
    n, p = picks_of(w), w["points"]
    low, high = np.zeros(p), np.ones(p)
    t = time.perf_counter()
    body = requests.get(url, stream=True).raw.read()
    reply = orjson.loads(body)
    data = np.array(reply["ClearData"], dtype=np.float64).T
    stamps = np.array(reply["TimeData"])[:, None]
    for _ in range(w["scenarios"]):
        if n == w["rows"]:
            picked = np.arange(n)
        else:
            picked = np.fromiter(random.sample(range(w["rows"]), n), np.int64, n)
        magnitudes = np.random.uniform(low, high, size=(n, p))
        data[picked, :] + magnitudes
        stamps[picked, 0]
    return time.perf_counter() - t


class PhysicalFloor:
    """The least the machine can do for the same results, each piece timed
    here: the body at socket speed (one GET on a raw socket into one
    buffer, made once like every other buffer here, so that no page of it
    faults in the timed calls), the numbers and stamps parsed in one pass
    (bench/floor_kernels.c), exactly the generator words the results need
    (the Mersenne-Twister words of the row choice, counted once beforehand,
    and two per drawn double, made a block at a time by
    bench/floor_kernels.c built for this machine),
    and the bytes moved at memory bandwidth (the gathered rows and the
    magnitudes read once, the sum written once)."""

    def __init__(self, w, host, body_size):
        self.w = w
        self.host, self.port = host.split(":")[0], int(host.split(":")[1])
        self.kernels = floor_kernels()
        # Room for every sample and the two counts, and for the stamps' and
        # keys' characters.
        self.numbers = np.empty(w["rows"] * w["points"] + 16)
        self.text = np.empty(w["rows"] * 32 + 4096, dtype=np.uint32)
        self.buffer = bytearray(body_size + 65536)
        n, p = picks_of(w), w["points"]
        self.sample_words = [0] * w["scenarios"] if n == w["rows"] else sample_words(w)
        self.a, self.b, self.c = np.ones((n, p)), np.ones((n, p)), np.empty((n, p))
        self.state = np.empty(625, dtype=np.uint32)
        self.state[:624] = np.random.RandomState(7).get_state()[1]
        self.state[624] = 624
        self.scratch = np.empty(2048, dtype=np.uint32)
        self.doubles = np.empty(n * p)

    def read_body(self):
        request = (
            "GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n" % (CLEANING_PATH, self.host, self.port)
        ).encode()
        buffer = self.buffer
        view = memoryview(buffer)
        with socket.create_connection((self.host, self.port)) as sock:
            sock.sendall(request)
            got = 0
            while True:
                k = sock.recv_into(view[got:])
                if not k:
                    break
                got += k
        return buffer, got

    def __call__(self):
        w = self.w
        n, p = picks_of(w), w["points"]
        t = time.perf_counter()
        self.parse()
        state, scratch = self.state.ctypes.data, self.scratch.ctypes.data
        for s in range(w["scenarios"]):
            self.kernels.mt_words(state, scratch, self.sample_words[s])
            self.kernels.mt_doubles(state, scratch, self.doubles.ctypes.data, n * p)
            np.add(self.a, self.b, out=self.c)
        return time.perf_counter() - t

    def parse(self):
        w = self.w
        buffer, got = self.read_body()
        head = buffer.index(b"\r\n\r\n", 0, 65536) + 4
        start = ctypes.addressof((ctypes.c_char * len(buffer)).from_buffer(buffer)) + head
        count = self.kernels.parse_reply(
            start, got - head, self.numbers.ctypes.data, self.numbers.size, self.text.ctypes.data, self.text.size
        )
        if count < w["rows"] * w["points"]:
            raise SystemExit("physical floor: the parse found %d numbers" % count)


class CorrectedFloor(PhysicalFloor):
    """The physical floor with the two pieces of real work it leaves out:
    the row choice itself (random.sample's own algorithm, pool or set
    branch, on exactly the generator words it uses, in C), and the real
    gather of the chosen rows from the parsed column-major matrix, then
    added to their magnitudes in memory order (bench/floor_kernels.c),
    instead of an add of two contiguous arrays."""

    def __init__(self, w, host, body_size):
        super().__init__(w, host, body_size)
        n, rows = picks_of(w), w["rows"]
        self.picks = np.arange(n, dtype=np.int64)
        self.pool = np.empty(rows, dtype=np.int64)
        self.seen = np.empty((rows + 63) // 64, dtype=np.uint64)
        self.place = np.empty(rows, dtype=np.uint32)
        self.use_pool = rows <= set_size(n)
        # The rows come from the random module's generator, the magnitudes
        # from numpy's: two generators, as in main.
        self.row_state = np.array(random.Random(7).getstate()[1], dtype=np.uint32)
        self.check_choice()
        self.check_gather()

    def choose(self, state):
        w = self.w
        if picks_of(w) == w["rows"]:
            return
        self.kernels.sample_rows(
            state,
            w["rows"],
            picks_of(w),
            int(self.use_pool),
            self.picks.ctypes.data,
            self.pool.ctypes.data,
            self.seen.ctypes.data,
        )

    def check_choice(self):
        """The kernel's rows and words are random.sample's, under the same seed."""
        w = self.w
        if picks_of(w) == w["rows"]:
            return
        state = self.row_state.copy()
        self.choose(state.ctypes.data)
        twin = random.Random(7)
        expected = twin.sample(range(w["rows"]), picks_of(w))
        after = np.array(twin.getstate()[1], dtype=np.uint32)
        if not (np.array_equal(self.picks, expected) and np.array_equal(state, after)):
            raise SystemExit("corrected floor: the row choice differs from random.sample")

    def check_gather(self):
        """The kernel's sums are the chosen rows of the matrix plus their magnitudes."""
        w = self.w
        n, p, rows = picks_of(w), w["points"], w["rows"]
        matrix = np.random.RandomState(3).random_sample((p, rows))
        magnitudes = np.random.RandomState(4).random_sample((n, p))
        picks = np.random.RandomState(5).permutation(rows)[:n].astype(np.int64)
        out = np.empty((n, p))
        self.kernels.gather_add_in_order(
            matrix.ctypes.data,
            rows,
            p,
            picks.ctypes.data,
            n,
            magnitudes.ctypes.data,
            out.ctypes.data,
            self.seen.ctypes.data,
            self.place.ctypes.data,
        )
        if not np.array_equal(out, matrix.T[picks] + magnitudes):
            raise SystemExit("corrected floor: the gathered rows differ from numpy's")

    def __call__(self):
        w = self.w
        n, p = picks_of(w), w["points"]
        t = time.perf_counter()
        self.parse()
        state, scratch = self.state.ctypes.data, self.scratch.ctypes.data
        for _ in range(w["scenarios"]):
            self.choose(self.row_state.ctypes.data)
            self.kernels.mt_doubles(state, scratch, self.doubles.ctypes.data, n * p)
            self.kernels.gather_add_in_order(
                self.numbers.ctypes.data,
                w["rows"],
                p,
                self.picks.ctypes.data,
                n,
                self.doubles.ctypes.data,
                self.c.ctypes.data,
                self.seen.ctypes.data,
                self.place.ctypes.data,
            )
        return time.perf_counter() - t


def set_size(k):
    """random.sample's bound between its pool and set branches."""
    import math

    return 21 + (4 ** math.ceil(math.log(k * 3, 4)) if k > 5 else 0)


def floor_kernels():
    """bench/floor_kernels.c, built once into a temporary directory, for
    this machine's own instruction set."""
    global _KERNELS
    if _KERNELS is None:
        out = os.path.join(tempfile.mkdtemp(prefix="quillfern-bench-"), "floor_kernels.so")
        subprocess.check_call(
            [
                os.environ.get("CC", "cc"),
                "-O3",
                "-march=native",
                "-shared",
                "-fPIC",
                "-o",
                out,
                os.path.join(HERE, "floor_kernels.c"),
            ]
        )
        lib = ctypes.CDLL(out)
        lib.parse_reply.restype = ctypes.c_longlong
        lib.parse_reply.argtypes = [
            ctypes.c_void_p,
            ctypes.c_size_t,
            ctypes.c_void_p,
            ctypes.c_size_t,
            ctypes.c_void_p,
            ctypes.c_size_t,
        ]
        lib.mt_words.restype = None
        lib.mt_words.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
        lib.mt_doubles.restype = None
        lib.mt_doubles.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
        lib.sample_rows.restype = None
        lib.sample_rows.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_int]
        lib.sample_rows.argtypes += [ctypes.c_void_p] * 3
        lib.gather_add_in_order.restype = None
        lib.gather_add_in_order.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p]
        lib.gather_add_in_order.argtypes += [ctypes.c_size_t] + [ctypes.c_void_p] * 4
        _KERNELS = lib
    return _KERNELS


_KERNELS = None


def sample_words(w):
    """Mersenne-Twister words each scenario's random.sample uses under the
    benchmark's seed, counted on a twin generator."""

    class Counting(random.Random):
        words = 0

        def getrandbits(self, k):
            self.words += (k + 31) // 32
            return super().getrandbits(k)

    twin = Counting(7)
    counts = []
    for _ in range(w["scenarios"]):
        twin.words = 0
        twin.sample(range(w["rows"]), w["number_sample"])
        counts.append(twin.words)
    return counts


def same_result(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same_result(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same_result(x, y) for x, y in zip(a, b))
    return a == b


def same_states(a, b):
    (ra, na), (rb, nb) = a, b
    return ra == rb and na[0] == nb[0] and np.array_equal(na[1], nb[1]) and na[2:] == nb[2:]


def spread(values):
    return {"min": min(values), "median": statistics.median(values), "max": max(values)}


def run_workload(name, repeat, transcription_repeat):
    w = WORKLOADS[name]
    repeat *= w.get("round_factor", 1)
    transcription_repeat *= w.get("round_factor", 1)
    queue = multiprocessing.Queue()
    server = multiprocessing.Process(target=serve, args=(w["points"], w["rows"], queue), daemon=True)
    server.start()
    port, reply_size = queue.get()
    host = "127.0.0.1:%d" % port
    url = "http://%s%s" % (host, CLEANING_PATH)
    req = request_for(w)
    try:
        bind(qe, w["points"], host)
        bind(transcription, w["points"], host)
        physical_floor = PhysicalFloor(w, host, reply_size)
        corrected_floor = CorrectedFloor(w, host, reply_size)
        qe.main(req)  # warm-up: connection pool, imports, caches
        library_floor(w, url)
        physical_floor()
        corrected_floor()

        # All sides take turns, so that a slow spell of the machine weighs
        # on both sides of each ratio alike; each ratio is taken per round.
        rounds = []
        for r in range(repeat):
            one = {"main": seeded(qe.main, req)}
            if not isinstance(one["main"][0], dict):
                raise SystemExit("main failed:\n" + one["main"][0][0]["msg"])
            one["library"] = library_floor(w, url)
            one["physical"] = physical_floor()
            one["corrected"] = corrected_floor()
            if r < transcription_repeat:
                one["transcription"] = seeded(transcription.main, req)
            rounds.append(one)

        peak = traced_peak(req)
        resident, kept = resident_peak(req)
        faults = {"main": page_faults(lambda: seeded(qe.main, req)), "corrected": page_faults(corrected_floor)}
        phases = module_phases(req)
    finally:
        server.terminate()

    main_s = [one["main"][1] for one in rounds]
    trans_rounds = [one for one in rounds if "transcription" in one]
    first = rounds[0]
    return {
        "workload": name,
        "shape": w,
        "reply_bytes": reply_size,
        "main_s": spread(main_s),
        "library_floor_s": spread([one["library"] for one in rounds]),
        "physical_floor_s": spread([one["physical"] for one in rounds]),
        "transcription_s": spread([one["transcription"][1] for one in trans_rounds]) if trans_rounds else None,
        "speedup_vs_transcription": spread([one["transcription"][1] / one["main"][1] for one in trans_rounds])
        if trans_rounds
        else None,
        "main_over_library_floor": spread([one["main"][1] / one["library"] for one in rounds]),
        "corrected_floor_s": spread([one["corrected"] for one in rounds]),
        "main_over_physical_floor": spread([one["main"][1] / one["physical"] for one in rounds]),
        "main_over_corrected_floor": spread([one["main"][1] / one["corrected"] for one in rounds]),
        "page_faults": faults,
        "peak_traced_bytes": peak,
        "peak_over_reply": peak / reply_size,
        "resident_peak_bytes": resident,
        "resident_peak_over_reply": resident / reply_size,
        "resident_after_over_reply": kept / reply_size,
        "phases": phases,
        "identical_to_transcription": None
        if not trans_rounds
        else (
            same_result(first["main"][0], first["transcription"][0])
            and same_states(first["main"][2], first["transcription"][2])
        ),
    }


def traced_peak(req):
    """The peak of traced memory during one call of main, numpy's buffers
    included, above what was traced before it."""
    tracemalloc.start()
    base, _ = tracemalloc.get_traced_memory()
    seeded(qe.main, req)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return peak - base


def resident_kib(field):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit("no %s in /proc/self/status" % field)


# The module keeps the pages of a large test's arrays for the next one and
# lets them go this long after its last use (module/pages.hpp).
KEPT_PAGES_SECONDS = 10.0


def resident_peak(req, settle=KEPT_PAGES_SECONDS + 0.5):
    """How far the process's resident memory rose above its size before one
    call of main (the kernel's high-water mark, reset just before), and how
    much of that rise is still resident when the call has returned: what
    the call costs in memory pages it touches, where the traced peak also
    counts room reserved and never written.  The call starts once the pages
    an earlier call left for the next have been let go (`settle` seconds),
    and freed memory that the allocator still holds is handed back first,
    so that the call cannot reuse pages an earlier one left resident."""
    time.sleep(settle)
    ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")
    before = resident_kib("VmRSS")
    seeded(qe.main, req)
    return 1024 * (resident_kib("VmHWM") - before), 1024 * (resident_kib("VmRSS") - before)


def page_faults(fn):
    """The minor page faults of the process during one call of fn."""
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    fn()
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before


SCALING = {"points": 20, "scenarios": 20, "expand": False}


def row_scaling(row_counts, repeat):
    """main and the corrected floor on one shape at several lengths (20
    points, 20 scenarios of a quarter of the rows each), in rounds that take
    turns: what each costs per body byte, its page faults and its memory peak.
    The cost per byte of a module that scales with its reply stays flat."""
    out = []
    for rows in row_counts:
        print("row scaling: %d rows ..." % rows, file=sys.stderr, flush=True)
        w = dict(SCALING, rows=rows, number_sample=rows // 4)
        queue = multiprocessing.Queue()
        server = multiprocessing.Process(target=serve, args=(w["points"], rows, queue), daemon=True)
        server.start()
        port, reply_size = queue.get()
        host = "127.0.0.1:%d" % port
        req = request_for(w)
        try:
            bind(qe, w["points"], host)
            floor = CorrectedFloor(w, host, reply_size)
            qe.main(req)
            floor()
            main_s, floor_s = [], []
            for _ in range(repeat):
                one, elapsed, _ = seeded(qe.main, req)
                if not isinstance(one, dict):
                    raise SystemExit("main failed:\n" + one[0]["msg"])
                main_s.append(elapsed)
                floor_s.append(floor())
            faults = {"main": page_faults(lambda req=req: seeded(qe.main, req)), "corrected": page_faults(floor)}
            peak = traced_peak(req)
            resident, kept = resident_peak(req)
        finally:
            server.terminate()
            del floor
        out.append(
            {
                "rows": rows,
                "reply_bytes": reply_size,
                "main_ns_per_byte": spread([1e9 * s / reply_size for s in main_s]),
                "corrected_floor_ns_per_byte": spread([1e9 * s / reply_size for s in floor_s]),
                "main_over_corrected_floor": spread([m / f for m, f in zip(main_s, floor_s)]),
                "page_faults": faults,
                "peak_over_reply": peak / reply_size,
                "resident_peak_over_reply": resident / reply_size,
                "resident_after_over_reply": kept / reply_size,
            }
        )
    return out


def scaling_table(scaling):
    reference = next((r for r in scaling if r["rows"] == 200000), scaling[0])
    lines = [
        "| rows | body MB | main ns/B | corrected floor ns/B | main / corrected floor | ns/B against %d rows "
        "| page faults main / floor | peak / body | resident peak / body | resident after / body |" % reference["rows"],
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in scaling:
        lines.append(
            "| %d | %.1f | %.2f | %.2f | %s | %.2f | %d / %d | %.2f | %.2f | %.2f |"
            % (
                r["rows"],
                r["reply_bytes"] / 1e6,
                r["main_ns_per_byte"]["median"],
                r["corrected_floor_ns_per_byte"]["median"],
                ratio_text(r["main_over_corrected_floor"]),
                r["main_ns_per_byte"]["median"] / reference["main_ns_per_byte"]["median"],
                r["page_faults"]["main"],
                r["page_faults"]["corrected"],
                r["peak_over_reply"],
                r["resident_peak_over_reply"],
                r["resident_after_over_reply"],
            )
        )
    return "\n".join(lines)


def ratio_text(r):
    return "%.2f / %.2f / %.2f" % (r["min"], r["median"], r["max"]) if r else "-"


def table(results):
    lines = [
        "| workload | body MB | main s | vs transcription (faster) | main / library floor "
        "| main / physical floor | main / corrected floor | page faults main / corrected floor "
        "| peak / body | resident peak / body | resident after / body | same as transcription |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in results:
        lines.append(
            "| %s | %.1f | %.3f | %s | %s | %s | %s | %d / %d | %.2f | %.2f | %.2f | %s |"
            % (
                r["workload"],
                r["reply_bytes"] / 1e6,
                r["main_s"]["median"],
                ratio_text(r["speedup_vs_transcription"]),
                ratio_text(r["main_over_library_floor"]),
                ratio_text(r["main_over_physical_floor"]),
                ratio_text(r["main_over_corrected_floor"]),
                r["page_faults"]["main"],
                r["page_faults"]["corrected"],
                r["peak_over_reply"],
                r["resident_peak_over_reply"],
                r["resident_after_over_reply"],
                {None: "-", True: "yes", False: "NO"}[r["identical_to_transcription"]],
            )
        )
    lines.append("")
    lines.append("| workload | transcription s | library floor s | physical floor s | corrected floor s |")
    lines.append("|---|---|---|---|---|")
    for r in results:
        lines.append(
            "| %s | %s | %.3f | %.3f | %.3f |"
            % (
                r["workload"],
                "%.2f" % r["transcription_s"]["median"] if r["transcription_s"] else "-",
                r["library_floor_s"]["median"],
                r["physical_floor_s"]["median"],
                r["corrected_floor_s"]["median"],
            )
        )
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workloads", default="S,L,W,M")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--transcription-repeat", type=int, default=3)
    parser.add_argument(
        "--scaling-rows", default="50000,200000,800000", help="row counts of the scaling table; empty for none"
    )
    parser.add_argument("--out", default=os.path.join(HERE, "results.json"))
    args = parser.parse_args()

    results = []
    for n in args.workloads.split(","):
        if n.strip():
            print("workload %s ..." % n.strip(), file=sys.stderr, flush=True)
            results.append(run_workload(n.strip(), args.repeat, args.transcription_repeat))
    scaling = row_scaling([int(r) for r in args.scaling_rows.split(",") if r.strip()], args.repeat)
    with open(args.out, "w") as fh:
        json.dump({"workloads": results, "row_scaling": scaling}, fh, indent=2)

    print("ratios: min / median / max over the rounds")
    if results:
        print(table(results))
        print()
    if scaling:
        print("row scaling: 20 points, 20 scenarios of a quarter of the rows; medians but the ratio")
        print(scaling_table(scaling))
        print()
    for r in results:
        print(
            "%s phases of main: %s"
            % (r["workload"], ", ".join("%s %.0f%%" % (k, 100 * v) for k, v in r["phases"].items()))
        )
    print("written to %s" % args.out)


if __name__ == "__main__":
    main()
