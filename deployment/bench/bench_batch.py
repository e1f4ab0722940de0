"""Throughput of the batch runner on the embedded Dask cluster (not a test).

    PYTHONPATH=deployment:BUILD python deployment/bench/bench_batch.py [--count 400] [--workers 1,2,4,all]
        [--small] [--rounds 1] [--serial-run 12] [--fleets 10000,50000,100000] [--fleet-workers 8] [--store PATH]
        [--out deployment/bench/batch_results.json]

One run measures, on the same machine and the same requests (the demo
fleet: model 1274, workload-S-sized tests of about 1,600 to 3,500 cleaned
rows, 6 to 8 scenarios of 1,000 samples):

* with ``--small``, the scaling below runs on the cheap requests of the
  large fleets instead (about 100 cleaned rows, 10 to 25 ms a test by the
  machine's load): there a batch's own cost a test weighs most;
* serially in this process: ``seed_generators`` + ``main`` per request, one
  after the other -- the fastest honest way one core does the work (floor);
* the ``run`` command, one process per request, as a user scripts it today
  (on the first ``--serial-run`` requests; its rate is tests per second of
  those);
* ``batch`` on embedded clusters of 1, 2, 4 and all cores' worker
  processes: cluster start-up (until every worker has imported the module),
  wall time of the tests (submission included), tests per second and
  scaling efficiency against the serial floor (rate at N / (N x serial
  rate));
* with ``--fleets``, large fleets of cheap requests (the demo fleet's
  requests over six-hour test periods with one scenario, about 90 cleaned
  rows) on
  ``--fleet-workers`` embedded workers, each batch in a process of its own:
  its peak RSS (the client, with the embedded scheduler in the same
  process), the largest RSS a worker process reached, tests per second, wall time, and the overhead a test beyond
  its own time in the worker (wall x workers / tests - mean test time),
  and the new store connections a test: every ``sqlite3.connect`` and
  ``psycopg.connect`` of the batch's processes (its workers, the command)
  and of the cleaning service while the batch runs (the service's also
  apart), counted by a ``sitecustomize`` on their path, by the module that
  opened them;
* with ``--rounds N``, the serial rate and the batches N times over, each
  batch's efficiency against its own round's serial rate, and each
  figure's median (a shared machine's load moves from minute to minute);
* the cleaning service alone under 1, 2, 4, 8 and all-cores concurrent
  clients sending the fleet's queries (requests per second), since every
  test calls it once.

The cleaning service runs as its own process (``serve``), as it does in a
deployment.  The demo store is made in a temporary folder unless ``--store``
names one that holds the demo data and model.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEPLOYMENT = os.path.dirname(HERE)
sys.path.insert(0, DEPLOYMENT)
from quillfern_deploy import siblings  # noqa: E402

siblings.use()
os.environ.setdefault("MPLBACKEND", "Agg")

import config  # noqa: E402
from quillfern_deploy import cli, demo_data, tasks  # noqa: E402
from quillfern_deploy.batch import fanout, fleet, store as batch_store  # noqa: E402
from quillfern_deploy.evaluation import runner, seeding  # noqa: E402


def free_port():
    import socket

    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def prepare_store(path):
    if not demo_data.has_demo_data(path):
        cli.main(["seed", "--store", path])
    import PCA_Test

    config.STORE_PATH = path
    try:
        PCA_Test.get_model_by_ID(tasks.DEMO_MODEL_ID)
    except LookupError:
        cli.main(["train", "--store", path])


def start_service(store, env):
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, "-m", "quillfern_deploy", "serve", "--store", store, "--port", str(port)],
        env=dict(env, QUILLFERN_BENCH_ROLE="service"),
        stdout=subprocess.DEVNULL,
    )
    import requests

    deadline = time.time() + 60
    while time.time() < deadline:
        try:
            requests.get("http://127.0.0.1:%d/" % port, timeout=1)
            return proc, "127.0.0.1:%d" % port
        except requests.ConnectionError:
            time.sleep(0.1)
    proc.kill()
    raise RuntimeError("the cleaning service did not come up")


def serial_in_process(fleet_path, module):
    requests = [json.loads(line) for line in open(fleet_path)]
    rows = []
    start = time.perf_counter()
    for info in requests:
        seeding.seed_generators(0, info["id"])
        result = runner.run_request(module, info, progress=False)
        rows.append(result.get("AfterCleanSamNum") if isinstance(result, dict) else None)
    return time.perf_counter() - start, rows


def serial_run_command(fleet_path, count, env, tmp):
    requests = [json.loads(line) for line in open(fleet_path)][:count]
    start = time.perf_counter()
    for n, info in enumerate(requests):
        path = os.path.join(tmp, "request%d.json" % n)
        with open(path, "w") as handle:
            json.dump(info, handle)
        subprocess.run(
            [sys.executable, "-m", "quillfern_deploy", "run", path, "--out", "", "--no-progress"],
            env=env,
            check=True,
            stdout=subprocess.DEVNULL,
        )
    return time.perf_counter() - start


def note(text):
    sys.stderr.write("bench: %s\n" % text)
    sys.stderr.flush()


def write_cheap_fleet(path, count):
    """``count`` requests of the demo fleet's kinds over six-hour test periods with one
    scenario each: small data, quick tests (about a fifth of a demo fleet test)."""
    import datetime

    kinds = fleet.make_fleet(len(fleet.SCENARIO_SETS) * 2 * 37)
    first = datetime.datetime(2020, 8, 29)
    with open(path, "w") as handle:
        for n in range(count):
            info = dict(kinds[n % len(kinds)], id="cheap-%06d" % n)
            start = first + datetime.timedelta(hours=6 * (n % 40))
            period = "%s,%s" % (start, start + datetime.timedelta(hours=6))
            info["Test_Data"] = dict(info["Test_Data"], time=period)
            info["assess"] = info["assess"][:1]
            handle.write(json.dumps(info) + "\n")


# Put on the path of the service and of each batch's processes: every new store connection
# appends "PID MODULE" to the file QUILLFERN_BENCH_CONNECTS names, MODULE the package's
# module that asked for it, after "service:" in the cleaning service's processes
# (QUILLFERN_BENCH_ROLE).
CONNECT_COUNTER = """
import os
import sys

_log = os.environ.get("QUILLFERN_BENCH_CONNECTS")
_role = os.environ.get("QUILLFERN_BENCH_ROLE")


def _counted(connect):
    def counting(*args, **kwargs):
        frame = sys._getframe(1)
        while frame is not None and (
            "quillfern_deploy" not in frame.f_code.co_filename or frame.f_code.co_filename.endswith("db.py")
        ):
            frame = frame.f_back
        where = frame.f_code.co_filename.split("quillfern_deploy")[-1].strip("/") if frame else "?"
        if _role:
            where = _role + ":" + where
        with open(_log, "a") as handle:
            handle.write("%d %s\\n" % (os.getpid(), where))
        return connect(*args, **kwargs)

    return counting


if _log:
    import sqlite3

    sqlite3.connect = _counted(sqlite3.connect)
    try:
        import psycopg
    except ImportError:
        pass
    else:
        psycopg.connect = _counted(psycopg.connect)
        psycopg.Connection.connect = classmethod(_counted(psycopg.Connection.connect.__func__))
"""


def count_connects(env, tmp):
    """Set ``env`` up to count new store connections (``CONNECT_COUNTER``); the log's path."""
    folder = os.path.join(tmp, "counting")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "sitecustomize.py"), "w") as handle:
        handle.write(CONNECT_COUNTER)
    env["PYTHONPATH"] = os.pathsep.join([folder, env["PYTHONPATH"]])
    env["QUILLFERN_BENCH_CONNECTS"] = log = os.path.join(tmp, "connects.log")
    open(log, "w").close()
    return log


def connects_since(log, start):
    """``(lines in the log, {module: connections})`` of what came after its first ``start`` lines."""
    with open(log) as handle:
        lines = handle.read().splitlines()
    counts = {}
    for line in lines[start:]:
        where = line.split(" ", 1)[1]
        counts[where] = counts.get(where, 0) + 1
    return len(lines), counts


def fleet_child(fleet_path, results, workers):
    """One large batch in this process; prints its figures as JSON."""
    import resource

    import sqlite3

    started = time.perf_counter()
    summary = fanout.run_batch(
        fanout.BatchOptions(fleet_path, results, workers=workers, progress=False), say=lambda text: None
    )
    total = time.perf_counter() - started
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0  # before anything reads the results
    conn = sqlite3.connect(results)
    count, mean_task = conn.execute("SELECT count(*), avg(seconds) FROM batch_results").fetchone()
    conn.close()
    assert summary.done == count and not summary.failed and not summary.errors, summary
    figures = {
        "tests": count,
        "workers": workers,
        "peak_rss_mb": peak,
        "wall_s": summary.wall_seconds,
        "command_s": total,
        "startup_s": summary.startup_seconds,
        "tps": summary.done / summary.wall_seconds,
        "mean_task_s": mean_task,
        "overhead_ms": 1000 * (summary.wall_seconds * workers / count - mean_task),
    }
    print(json.dumps(figures))


def watch_workers(child, every=1.0):
    """The largest RSS (MB) any worker process of the batch in ``child`` reached, looked at
    every ``every`` seconds until ``child`` ends: the embedded workers are the child's
    processes (their nannies run in the child itself)."""
    import psutil

    peak = 0.0
    parent = psutil.Process(child.pid)
    while child.poll() is None:
        try:
            for process in parent.children(recursive=True):
                peak = max(peak, process.memory_info().rss / 1048576.0)
        except psutil.Error:
            pass
        time.sleep(every)
    return peak


def fleet_run(count, workers, env, tmp):
    note("a fleet of %d cheap requests on %d workers" % (count, workers))
    path = os.path.join(tmp, "cheap-%d.jsonl" % count)
    write_cheap_fleet(path, count)
    results = os.path.join(tmp, "cheap-%d.sqlite" % count)
    log = env["QUILLFERN_BENCH_CONNECTS"]
    start, _ = connects_since(log, 0)
    child = subprocess.Popen(
        [sys.executable, __file__, "--child", path, results, str(workers)], env=env, stdout=subprocess.PIPE
    )
    worker_peak = watch_workers(child)
    out, _ = child.communicate()
    if child.returncode:
        raise RuntimeError("the batch of %d requests failed (exit status %d)" % (count, child.returncode))
    figures = json.loads(out.decode().strip().splitlines()[-1])
    figures["worker_peak_rss_mb"] = worker_peak
    _, by_module = connects_since(log, start)
    figures["connects"] = by_module
    figures["connects_per_test"] = sum(by_module.values()) / float(figures["tests"])
    service = sum(n for where, n in by_module.items() if where.startswith("service:"))
    figures["service_connects_per_test"] = service / float(figures["tests"])
    return figures


def batch_run(fleet_path, workers, tmp):
    note("batch on %d workers" % workers)
    results = os.path.join(tmp, "batch-%d.sqlite" % workers)
    for stale in (results, results + "-wal", results + "-shm"):  # the last round's
        if os.path.exists(stale):
            os.remove(stale)
    import resource

    before = resource.getrusage(resource.RUSAGE_SELF)
    summary = fanout.run_batch(
        fanout.BatchOptions(fleet_path, results, workers=workers, progress=False), say=lambda text: None
    )
    after = resource.getrusage(resource.RUSAGE_SELF)
    rows = batch_store.load_rows(results)
    assert summary.done == len(rows) and not summary.failed and not summary.errors, summary
    mean_task = sum(r["seconds"] for r in rows) / len(rows)
    # the command's processor time (with the embedded scheduler's), start-up and teardown included
    command_cpu = (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) / len(rows)
    return summary, mean_task, command_cpu


def scaling_round(fleet_path, module, counts, tmp):
    """The serial rate, then a batch on each of ``counts`` workers, one right after the other:
    on a shared machine each batch is compared with the serial rate of its own round."""
    wall, rows = serial_in_process(fleet_path, module)
    serial_tps = len(rows) / wall
    batches = []
    for n in counts:
        summary, mean_task, command_cpu = batch_run(fleet_path, n, tmp)
        tps = summary.done / summary.wall_seconds
        batches.append(
            {
                "workers": n,
                "startup_s": summary.startup_seconds,
                "wall_s": summary.wall_seconds,
                "tps": tps,
                "mean_task_s": mean_task,
                "command_cpu_ms": 1000 * command_cpu,
                "efficiency": tps / (n * serial_tps),
            }
        )
    return {
        "serial_in_process_tps": serial_tps,
        "cleaned_rows": [min(rows), sum(rows) / len(rows), max(rows)],
        "batch": batches,
    }


def median_round(rounds):
    """Each figure's median over the rounds (the round itself when there is one)."""
    import statistics

    batches = []
    for n, first in enumerate(rounds[0]["batch"]):
        of_n = [r["batch"][n] for r in rounds]
        batches.append(dict(first, **{k: statistics.median(b[k] for b in of_n) for k in first if k != "workers"}))
    return {
        "serial_in_process_tps": statistics.median(r["serial_in_process_tps"] for r in rounds),
        "cleaned_rows": rounds[0]["cleaned_rows"],
        "batch": batches,
    }


def service_load(clean_ip, fleet_path, clients, limit):
    """Requests per second of the cleaning service with ``clients`` concurrent callers."""
    import requests
    from concurrent.futures import ThreadPoolExecutor

    infos = [json.loads(line) for line in open(fleet_path)][:limit]

    def call(info):
        items = [{"ItemName": t, "ClearDeadZone": "true"} for t in info["Test_Data"]["points"].split(",")]
        periods = [
            {"StartingTime": p.split(",")[0], "TerminalTime": p.split(",")[1]}
            for p in info["Test_Data"]["time"].split(";")
        ]
        params = {
            "ItemsInfo": str(items),
            "SamplingTimePeriods": str(periods),
            "Constraint": "1==1 and (%s)" % info["condition"],
            "SamplingPeriod": info["Test_Data"]["interval"],
            "DCount": 6,
        }
        reply = requests.get("http://%s/qorwebapi/qortime/GetCleaningData" % clean_ip, params=params, timeout=120)
        reply.raise_for_status()

    start = time.perf_counter()
    with ThreadPoolExecutor(clients) as pool:
        list(pool.map(call, infos))
    return len(infos) / (time.perf_counter() - start)


def main():
    cores = os.cpu_count() or 1
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=400)
    parser.add_argument("--workers", default="1,2,4,all")
    parser.add_argument("--small", action="store_true", help="scale on cheap requests instead of the demo fleet")
    parser.add_argument("--rounds", type=int, default=1, help="serial and batches again, medians reported")
    parser.add_argument("--serial-run", type=int, default=12)
    parser.add_argument("--fleets", default="")
    parser.add_argument("--fleet-workers", type=int, default=8)
    parser.add_argument("--store")
    parser.add_argument("--out", default=os.path.join(HERE, "batch_results.json"))
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return fleet_child(args.child[0], args.child[1], int(args.child[2]))
    counts = sorted({cores if w == "all" else int(w) for w in args.workers.split(",")})

    tmp = tempfile.mkdtemp(prefix="bench-batch-")
    store = args.store or os.path.join(tmp, "store.sqlite")
    prepare_store(store)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), QUILLFERN_STORE=store)
    count_connects(env, tmp)
    service, clean_ip = start_service(store, env)
    env["QUILLFERN_CLEAN_IP"] = clean_ip
    config.STORE_PATH, config._CLEAN_IP = store, clean_ip
    fleet_path = os.path.join(tmp, "fleet.jsonl")
    if args.small:
        write_cheap_fleet(fleet_path, args.count)
    else:
        fleet.write_fleet(fleet_path, args.count)
    figures = {"cores": cores, "tests": args.count, "small": args.small}
    try:
        module = runner_module()
        note("serial in this process")
        serial_in_process(fleet_path, module)  # warm-up: the service's and this process's caches
        if args.serial_run:
            note("run command per request")
            figures["serial_run_command_tps"] = args.serial_run / serial_run_command(
                fleet_path, args.serial_run, env, tmp
            )
        rounds = []
        for n in range(args.rounds):
            note("round %d of %d" % (n + 1, args.rounds))
            rounds.append(scaling_round(fleet_path, module, counts, tmp))
        figures["rounds"] = rounds
        figures.update(median_round(rounds))
        figures["fleets"] = [
            fleet_run(int(count), args.fleet_workers, env, tmp) for count in args.fleets.split(",") if count
        ]
        note("cleaning service alone")
        figures["service_rps"] = {
            str(c): service_load(clean_ip, fleet_path, c, min(args.count, 60)) for c in sorted({1, 2, 4, 8, cores})
        }
    finally:
        service.terminate()
        service.wait()

    print(
        "%d tests, %d cores, cleaned rows min/mean/max %d/%.0f/%d"
        % (args.count, cores, figures["cleaned_rows"][0], figures["cleaned_rows"][1], figures["cleaned_rows"][2])
    )
    print("serial in one process: %.1f tests/s" % figures["serial_in_process_tps"])
    if len(figures["rounds"]) > 1:
        print("medians of %d rounds; efficiency by round:" % len(figures["rounds"]))
        for b in figures["batch"]:
            of_n = [
                r["batch"][n]["efficiency"]
                for r in figures["rounds"]
                for n in range(len(r["batch"]))
                if r["batch"][n]["workers"] == b["workers"]
            ]
            print("  %d workers: %s" % (b["workers"], " ".join("%.2f" % e for e in of_n)))
    if "serial_run_command_tps" in figures:
        print("run command per request: %.2f tests/s" % figures["serial_run_command_tps"])
    print(
        "%-8s %-10s %-8s %-8s %-11s %-10s %-10s"
        % ("workers", "start-up", "wall", "tests/s", "efficiency", "test (s)", "command CPU a test (ms)")
    )
    for b in figures["batch"]:
        print(
            "%-8d %-10s %-8s %-8.1f %-11s %-10.4f %-10.2f"
            % (
                b["workers"],
                "%.2f s" % b["startup_s"],
                "%.1f s" % b["wall_s"],
                b["tps"],
                "%.2f" % b["efficiency"] if b["efficiency"] is not None else "-",
                b["mean_task_s"],
                b["command_cpu_ms"],
            )
        )
    if figures["fleets"]:
        print("cheap requests on %d workers:" % args.fleet_workers)
        print(
            "%-8s %-9s %-11s %-8s %-8s %-8s %-9s %-14s %-14s %-12s"
            % (
                "tests",
                "peak RSS",
                "worker RSS",
                "start",
                "wall",
                "tests/s",
                "test (ms)",
                "overhead (ms)",
                "connects/test",
                "of the service",
            )
        )
        for f in figures["fleets"]:
            print(
                "%-8d %-9s %-11s %-8s %-8s %-8.1f %-9.2f %-14.2f %-14.5f %-12.5f"
                % (
                    f["tests"],
                    "%.0f MB" % f["peak_rss_mb"],
                    "%.0f MB" % f["worker_peak_rss_mb"],
                    "%.1f s" % f["startup_s"],
                    "%.1f s" % f["wall_s"],
                    f["tps"],
                    1000 * f["mean_task_s"],
                    f["overhead_ms"],
                    f["connects_per_test"],
                    f["service_connects_per_test"],
                )
            )
            print("  new connections by module: %s" % ", ".join("%s %d" % kv for kv in sorted(f["connects"].items())))
    print(
        "cleaning service alone, requests/s by concurrent clients: %s"
        % ", ".join("%s: %.1f" % kv for kv in figures["service_rps"].items())
    )
    with open(args.out, "w") as handle:
        json.dump(figures, handle, indent=2)
        handle.write("\n")


def runner_module():
    import quillfern_evaluate

    return quillfern_evaluate


if __name__ == "__main__":
    main()
