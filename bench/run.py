"""Benchmark of quillfern_evaluate.main on large model tests.

    python bench/run.py [--workloads S,L] [--repeat 5] [--out bench/results.json]

Runs, in this process, against a real HTTP server on 127.0.0.1 (a child
process serving one pre-rendered cleaning reply), with a detection routine
that returns constant results so that the module's own cost is measured:

  S  6 points, 3,000 rows, 6 scenarios, number_sample 1,000, expand true
  L  20 points, 200,000 rows, 20 scenarios, number_sample 50,000, expand false

For each workload it reports the median wall time of `main`, the share of
each phase, the peak of traced memory during one call (numpy's buffers
included) against the reply size, and two ratios measured side by side:
against the plain-Python transcription in bench/transcription.py, and
against the floor (the unavoidable work: the GET of the reply body and, per
scenario, random.sample of the row numbers, one broadcast
np.random.uniform and the row copy).  It also checks that module and
transcription agree: same result and same generator states under the same
seeds.
"""

import argparse
import json
import multiprocessing
import os
import random
import statistics
import sys
import time
import tracemalloc

import numpy as np
import requests

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [HERE, os.path.join(ROOT, "deployment")]
if os.environ.get("QUILLFERN_BUILD_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["QUILLFERN_BUILD_DIR"]))

import quillfern_evaluate as qe  # noqa: E402
import transcription  # noqa: E402

WORKLOADS = {
    "S": {"points": 6, "rows": 3000, "scenarios": 6, "number_sample": 1000, "expand": True},
    "L": {"points": 20, "rows": 200000, "scenarios": 20, "number_sample": 50000, "expand": False},
}
CLEANING_PATH = "/qorwebapi/qortime/GetCleaningData"


# --- the cleaning service: a child process serving one reply -----------------

def render_reply(points, rows):
    rng = np.random.RandomState(20201)
    base = 20.0 + 40.0 * rng.random_sample(points)
    clear = np.round(base[:, None] + rng.standard_normal((points, rows)), 3)
    start = 1598814190  # 2020-08-30 19:03:10 UTC
    stamps = [time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(start + 300 * i)) for i in range(rows)]
    return json.dumps({
        "ClearData": clear.tolist(), "TimeData": stamps,
        "BeforeCleanSamNum": rows + rows // 10, "AfterCleanSamNum": rows,
    }).encode()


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

class Store(object):
    def __init__(self, points):
        self.record = {
            "pointInfo": [{"lock": False} for _ in range(points)],
            "trainTime": [{"st": "2020-08-01 00:00:00", "et": "2020-08-20 00:00:00"}],
            "para": {"Model_info": {
                "v1": [[0.1] * 4] * points, "v2": [[0.1] * points] * 4, "w1": [0.0] * 4,
                "w2": [0.0] * points, "sigma": 1.0, "mindata": [0.0] * points, "maxdata": [1.0] * points,
                "Train_X_mean": [0.0] * points, "Train_X_std": [1.0] * points,
            }},
        }

    def get_model_by_ID(self, model_id):
        return self.record

    def get_model_by_id_and_version(self, model_id, version):
        return self.record


CONSTANT_RESULT = (0.0, 0.875, 0.0125, [0.5], [0.25], 0.9375, 0.0, 0.0)


def constant_routine(*args):
    return CONSTANT_RESULT


class Settings(object):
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
        "Model_id": "bench", "version": "v-test",
        "Test_Data": {"points": points, "interval": 300000,
                      "time": "2020-08-30 19:03:10,2022-01-01 00:00:00"},
        "dead": ",".join(["1"] * w["points"]), "limit": ",".join(["0"] * w["points"]),
        "uplow": ";".join(["null,null"] * w["points"]), "condition": "[TAG00]>0",
        "Test_Type": "FAI", "Limit_Value": 0.0, "number_sample": w["number_sample"], "expand": w["expand"],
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


# --- phases of the module, from transparent wrappers -------------------------

class Timed(object):
    def __init__(self):
        self.totals = {}

    def wrap(self, name, fn):
        def timed(*args, **kwargs):
            t = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.totals[name] = self.totals.get(name, 0.0) + time.perf_counter() - t
        return timed


class Proxy(object):
    def __init__(self, target, **overrides):
        self.__dict__.update(overrides)
        self._target = target

    def __getattr__(self, name):
        return getattr(self._target, name)


def module_phases(req, points, host):
    timed = Timed()
    # Wrapping `np` would turn the module's fast paths off, so rounding is
    # counted with the draws.
    saved = {n: getattr(qe, n) for n in ("requests", "aann", "AANN_SF_SBSRB", "random")}
    try:
        bind(qe, points, host)
        qe.requests = Proxy(requests, get=timed.wrap("HTTP", requests.get))
        qe.aann = timed.wrap("scenarios", saved["aann"])
        qe.AANN_SF_SBSRB = timed.wrap("routine", constant_routine)
        qe.random = Proxy(random, sample=timed.wrap("row choice", random.sample))
        _, total, _ = seeded(qe.main, req)
    finally:
        for n, v in saved.items():
            setattr(qe, n, v)
    t = timed.totals
    phases = {
        "HTTP": t.get("HTTP", 0.0),
        "decode and arrays": total - t.get("HTTP", 0.0) - t.get("scenarios", 0.0),
        "row choice": t.get("row choice", 0.0),
        "draws, row copy and rounding": t.get("scenarios", 0.0) - t.get("routine", 0.0)
        - t.get("row choice", 0.0),
        "routine": t.get("routine", 0.0),
    }
    return {k: v / total for k, v in phases.items()}


def floor_time(w, url):
    rows = list(range(w["rows"]))
    data = np.zeros((w["rows"], w["points"]))
    low = np.zeros(w["points"])
    high = np.ones(w["points"])
    n = w["rows"] if (w["expand"] and w["rows"] < 1000) else w["number_sample"]
    t = time.perf_counter()
    requests.get(url).content
    for _ in range(w["scenarios"]):
        picked = np.array(random.sample(rows, n))
        np.random.uniform(low[:w["points"]], high[:w["points"]], size=(n, w["points"]))
        data[picked, :]
    return time.perf_counter() - t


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


def run_workload(name, repeat, transcription_repeat):
    w = WORKLOADS[name]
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
        qe.main(req)  # warm-up: connection pool, imports, caches

        # main and the floor take turns, so that a slow spell of the machine
        # weighs on both sides of their ratio alike.
        module_runs, floors = [], []
        for _ in range(repeat):
            module_runs.append(seeded(qe.main, req))
            floors.append(floor_time(w, url))
        for out, _, _ in module_runs:
            if not isinstance(out, dict):
                raise SystemExit("main failed:\n" + out[0]["msg"])
        trans_runs = [seeded(transcription.main, req) for _ in range(transcription_repeat)]

        tracemalloc.start()
        base, _ = tracemalloc.get_traced_memory()
        seeded(qe.main, req)
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()

        phases = module_phases(req, w["points"], host)
    finally:
        server.terminate()

    module_median = statistics.median(r[1] for r in module_runs)
    trans_median = statistics.median(r[1] for r in trans_runs) if trans_runs else float("nan")
    floor_median = statistics.median(floors)
    return {
        "workload": name, "shape": w, "reply_bytes": reply_size,
        "main_s": module_median, "transcription_s": trans_median, "floor_s": floor_median,
        "speedup_vs_transcription": trans_median / module_median,
        "ratio_to_floor": module_median / floor_median,
        "peak_traced_bytes": peak - base, "peak_over_reply": (peak - base) / reply_size,
        "phases": phases,
        "identical_to_transcription": None if not trans_runs else (
            same_result(module_runs[0][0], trans_runs[0][0]) and same_states(module_runs[0][2], trans_runs[0][2])),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workloads", default="S,L")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--transcription-repeat", type=int, default=1)
    parser.add_argument("--out", default=os.path.join(HERE, "results.json"))
    args = parser.parse_args()

    results = [run_workload(n.strip(), args.repeat, args.transcription_repeat)
               for n in args.workloads.split(",") if n.strip()]
    with open(args.out, "w") as fh:
        json.dump(results, fh, indent=2)

    print("%-3s %10s %10s %10s %9s %9s %9s %9s" % (
        "", "main s", "transcr s", "floor s", "speedup", "vs floor", "peak/rep", "same"))
    for r in results:
        print("%-3s %10.3f %10.3f %10.3f %9.1f %9.2f %9.2f %9s" % (
            r["workload"], r["main_s"], r["transcription_s"], r["floor_s"], r["speedup_vs_transcription"],
            r["ratio_to_floor"], r["peak_over_reply"], r["identical_to_transcription"]))
    for r in results:
        print("%s phases: %s" % (r["workload"], ", ".join(
            "%s %.0f%%" % (k, 100 * v) for k, v in r["phases"].items())))
    print("written to %s" % args.out)


if __name__ == "__main__":
    main()
