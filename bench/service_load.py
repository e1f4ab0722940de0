"""Load benchmark of the cleaning service.

    python bench/service_load.py [--store PATH] [--connections 1,2,4,8,16,64]
                                 [--duration 8] [--workers N] [--server production|threaded]
                                 [--out bench/service_load.json]

Starts the service the way ``quillfern_deploy.service.app.RunningService``
does and drives it from a separate load process, Debian's ``wrk``
(``apt-get install wrk``), at each number of open connections, with the
request ``quillfern_evaluate.main`` sends for the example model test (six
tags, two periods, five-minute grid, dead-zone cleaning on every tag, the
load condition).  For each level it reports throughput, p50 and p99 latency
and errors (socket errors plus non-200 replies).

The floor is the same request's work done in this process without HTTP and
without a server (``exchange.respond``: parse, bound, tag check, reads,
cleaning; and the JSON body): the least a single connection can cost,
measured in the same run, once with the in-memory copy of the samples and
once with every read from SQLite.  Before the levels, 64 connections run
for two seconds so that every server process has copied the tags it reads.  The targets:
throughput at 8 connections >= 4x that at 1 on a machine with 8 or more cores
(scaled to the cores present), p99 at 64 connections under 5x the p99 at 1,
no errors.
"""

import argparse
import inspect
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from urllib.parse import quote

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "deployment"))

import requests  # noqa: E402

from quillfern_deploy import demo_data  # noqa: E402
from quillfern_deploy.evaluation import runner  # noqa: E402
from quillfern_deploy.service import app as service  # noqa: E402
from quillfern_deploy.service import exchange  # noqa: E402


def example_query():
    """The query string quillfern_evaluate sends for the example request."""
    info = runner.example_request()
    data = info["Test_Data"]
    tags = data["points"].split(",")
    dead = info["dead"].split(",")
    items = [{"ItemName": t, "ClearDeadZone": "true" if d == "1" else "false"} for t, d in zip(tags, dead)]
    periods = []
    for piece in data["time"].split(";"):
        st, et = piece.split(",")
        periods.append({"StartingTime": st, "TerminalTime": et})
    constraint = "1====1 and (%s)" % info["condition"].replace("=", "==")
    pairs = [
        ("ItemsInfo", str(items)),
        ("SamplingTimePeriods", str(periods)),
        ("Constraint", constraint),
        ("SamplingPeriod", str(data["interval"])),
        ("DCount", "6"),
    ]
    return "&".join("%s=%s" % (k, quote(v, safe="")) for k, v in pairs)


def floor_seconds(db_path, query, limits, repeat=30):
    """Median time of the request's own work in this process, without HTTP:
    ``exchange.respond`` (parse, bound, tag check, reads, cleaning) and the JSON body."""
    target = service.ENDPOINT + "?" + query
    times = []
    for _ in range(repeat + 1):
        t0 = time.perf_counter()
        reply = exchange.respond(db_path, "GET", target, False, limits)
        exchange.encode(reply.payload)
        times.append(time.perf_counter() - t0)
    assert reply.status == 200
    return statistics.median(times[1:]), reply.payload["AfterCleanSamNum"]


def many_tags_query(max_length=8192):
    """The example query whose constraint names as many distinct unknown tags
    as fit into the longest constraint the service takes."""
    parts = dict(p.split("=", 1) for p in example_query().split("&"))
    pieces, length, i = [], 0, 0
    while True:
        piece = "[u%d]>1" % i
        if length + len(piece) + 2 > max_length:
            break
        pieces.append(piece)
        length += len(piece) + 2
        i += 1
    parts["Constraint"] = quote("or".join(pieces), safe="")
    return "&".join("%s=%s" % kv for kv in parts.items()), len(pieces)


def tag_check_seconds(db_path):
    """(tags, seconds of the 404 for a constraint full of unknown tags, seconds of
    the check as it was: one query per tag, repeated for every tag)."""
    query, count = many_tags_query()
    t0 = time.perf_counter()
    reply = exchange.respond(db_path, "GET", service.ENDPOINT + "?" + query, False, exchange.Limits())
    now = time.perf_counter() - t0
    assert reply.status == 404
    from quillfern_deploy.cleaning import rules as cleaning, samples

    tags = cleaning.request_tags(cleaning.parse_request(query))
    conn = samples.open_readonly(db_path)
    try:

        def known(subset):
            return set(
                t for t in set(subset) if conn.execute("SELECT 1 FROM samples WHERE tag = ? LIMIT 1", (t,)).fetchone()
            )

        t0 = time.perf_counter()
        unknown = [t for t in tags if t not in known(tags)]
        old = time.perf_counter() - t0
    finally:
        conn.close()
    assert len(unknown) == count
    return count, now, old


_UNITS = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}


def _seconds(text):
    m = re.match(r"([0-9.]+)(us|ms|s|m)$", text)
    return float(m.group(1)) * _UNITS[m.group(2)]


def run_wrk(url, connections, duration):
    threads = max(1, min(connections, 4))
    out = subprocess.run(
        ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % duration, "--latency", "--timeout", "60s", url],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        universal_newlines=True,
        check=True,
    ).stdout
    result = {"connections": connections, "raw": out}
    m = re.search(r"Requests/sec:\s+([0-9.]+)", out)
    result["throughput"] = float(m.group(1)) if m else 0.0
    m = re.search(r"(\d+) requests in", out)
    result["requests"] = int(m.group(1)) if m else 0
    for pct in ("50", "99"):
        m = re.search(r"^\s+%s%%\s+(\S+)" % pct, out, re.M)
        result["p" + pct] = _seconds(m.group(1)) if m else None
    errors = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(g) for g in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    result["errors"] = errors
    return result


def _rss_kb(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def _children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


def large_query():
    """The example tags at a one-second grid over 3.5 days: about 1.8 M values."""
    query = example_query()
    periods = str([{"StartingTime": "2020-08-30 00:00:00", "TerminalTime": "2020-09-02 11:59:59"}])
    parts = dict(p.split("=", 1) for p in query.split("&"))
    parts["SamplingTimePeriods"] = quote(periods, safe="")
    parts["SamplingPeriod"] = "1000"
    # held values repeat 60 times on a one-second grid: no dead-zone cleaning
    parts["ItemsInfo"] = parts["ItemsInfo"].replace(quote("'true'", safe=""), quote("'false'", safe=""))
    return "&".join("%s=%s" % kv for kv in parts.items())


def memory_after_large_reply(db_path):
    """Resident memory (kB) of the one server process: after small replies, its
    peak during a large one, and after small ones again."""
    svc = start_service(db_path, 1)
    try:
        small = svc.base_url + "?" + example_query()
        for _ in range(5):
            requests.get(small, timeout=60).raise_for_status()
        time.sleep(0.5)
        workers = _children(svc.server.child.pid) if getattr(svc.server, "child", None) else []
        if not workers:
            return None
        pid = workers[0]
        baseline = _rss_kb(pid)
        reply = requests.get(svc.base_url + "?" + large_query(), timeout=300)
        reply.raise_for_status()
        cells = sum(len(c) for c in reply.json()["ClearData"])
        peak = _rss_kb(pid, "VmHWM")
        for _ in range(5):
            requests.get(small, timeout=60).raise_for_status()
        time.sleep(0.5)
        return {
            "baseline_kb": baseline,
            "peak_kb": peak,
            "after_kb": _rss_kb(pid),
            "large_reply_values": cells,
            "large_reply_bytes": len(reply.content),
        }
    finally:
        svc.stop()


class ThreadedService:
    """The threaded server of the service in a thread of this process."""

    def __init__(self, db_path):
        self.server = service.CleaningServer((service.DEFAULT_HOST, 0), db_path)
        self.base_url = "http://%s%s" % (self.server.clean_ip, service.ENDPOINT)
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.2})
        self.thread.daemon = True

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


def start_service(db_path, workers, server="production"):
    if server == "threaded":
        return ThreadedService(db_path).start()
    kwargs = {}
    if workers and "workers" in inspect.signature(service.RunningService).parameters:
        kwargs["workers"] = workers
    return service.RunningService(db_path, **kwargs).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--store", help="SQLite file with the demo samples (default: seeded in a temp folder)")
    parser.add_argument("--connections", default="1,2,4,8,16,64")
    parser.add_argument("--duration", type=int, default=8, help="seconds per level")
    parser.add_argument(
        "--workers", type=int, default=os.cpu_count(), help="server processes (default: the cores present)"
    )
    parser.add_argument("--label", default="", help="name of this run in the output")
    parser.add_argument("--no-memory", action="store_true", help="leave out the large-reply memory check")
    parser.add_argument(
        "--server",
        choices=("production", "threaded"),
        default="production",
        help="gunicorn's worker processes (default) or the threaded server in this process",
    )
    parser.add_argument("--out", default=os.path.join(HERE, "service_load.json"))
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("service_load: wrk is not installed (apt-get install wrk)")

    tmp = None
    db_path = args.store
    if not db_path:
        tmp = tempfile.mkdtemp(prefix="quillfern-load-")
        db_path = os.path.join(tmp, "demo.sqlite")
        demo_data.seed_database(db_path)
    try:
        summary = measure(args, db_path)
    finally:
        # the memory step and the tag check read the store after the levels
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)
    results = {}
    if os.path.exists(args.out):
        with open(args.out) as f:
            results = json.load(f)
    results[args.label or "run"] = summary
    with open(args.out, "w") as f:
        json.dump(results, f, indent=1, sort_keys=True)


def measure(args, db_path):
    """Run the levels, the memory step and the tag check on ``db_path``; print
    them and return the summary."""
    query = example_query()
    floor, rows = floor_seconds(db_path, query, exchange.Limits())
    sql_only, _ = floor_seconds(db_path, query, exchange.Limits(sample_copy_bytes=0))

    svc = start_service(db_path, args.workers, args.server)
    try:
        url = svc.base_url + "?" + query
        reply = requests.get(url, timeout=60)
        reply.raise_for_status()
        assert reply.json()["AfterCleanSamNum"] == rows
        run_wrk(url, 64, 2)  # every worker process has read the tags once
        levels = []
        for c in [int(x) for x in args.connections.split(",")]:
            run_wrk(url, c, 1)  # warm-up
            levels.append(run_wrk(url, c, args.duration))
            lv = levels[-1]
            sys.stderr.write(
                "%3d connections: %8.1f req/s  p50 %8.1f ms  p99 %8.1f ms  errors %d\n"
                % (c, lv["throughput"], 1e3 * (lv["p50"] or 0), 1e3 * (lv["p99"] or 0), lv["errors"])
            )
    finally:
        svc.stop()

    memory = None
    if args.server == "production" and not args.no_memory:
        memory = memory_after_large_reply(db_path)
    tag_check = tag_check_seconds(db_path)
    cores = os.cpu_count()
    by_c = dict((lv["connections"], lv) for lv in levels)
    if args.server == "threaded":
        args.workers = 1
    summary = {
        "label": args.label,
        "server": args.server,
        "cores": cores,
        "workers": args.workers,
        "rows": rows,
        "floor_ms": 1e3 * floor,
        "sql_reads_ms": 1e3 * sql_only,
        "levels": levels,
    }
    print(
        "\nservice load (%s): %d cores, %d server processes, %d rows a reply"
        % (args.label or "run", cores, args.workers or 0, rows)
    )
    print(
        "floor (the same work in this process, no HTTP): %.1f ms; with every read from SQLite: %.1f ms"
        % (1e3 * floor, 1e3 * sql_only)
    )
    print("| connections | throughput | p50 / p99 | errors |")
    print("|---|---|---|---|")
    for lv in levels:
        print(
            "| %d | %.1f req/s | %.1f ms / %.1f ms | %d |"
            % (lv["connections"], lv["throughput"], 1e3 * (lv["p50"] or 0), 1e3 * (lv["p99"] or 0), lv["errors"])
        )
    if 1 in by_c and 8 in by_c and by_c[1]["throughput"]:
        need = 4.0 * min(8, cores) / 8.0
        ratio = by_c[8]["throughput"] / by_c[1]["throughput"]
        summary["scaling_8"] = ratio
        print("throughput 8 / 1 connections: %.2fx (target >= %.1fx)" % (ratio, need))
    if 1 in by_c and 64 in by_c and by_c[1]["p99"]:
        ratio = by_c[64]["p99"] / by_c[1]["p99"]
        summary["p99_64_over_1"] = ratio
        print(
            "p99 64 / 1 connections: %.2fx (target < 5x); 64 requests on %d cores queue for at "
            "least %.1fx the 1-connection p50" % (ratio, cores, 64.0 / cores)
        )
    print("errors: %d (target 0)" % sum(lv["errors"] for lv in levels))
    summary["tag_check"] = {"tags": tag_check[0], "seconds": tag_check[1], "one_query_per_tag_seconds": tag_check[2]}
    print(
        "tag check of %d unknown tags in one constraint: %.3f s (one query per tag for every tag: %.1f s)" % tag_check
    )
    if memory:
        summary["memory"] = memory
        print(
            "server process memory: %.1f MB before a %d-value reply (%.1f MB body), peak %.1f MB, "
            "%.1f MB after"
            % (
                memory["baseline_kb"] / 1024.0,
                memory["large_reply_values"],
                memory["large_reply_bytes"] / 1048576.0,
                memory["peak_kb"] / 1024.0,
                memory["after_kb"] / 1024.0,
            )
        )
    for lv in levels:
        del lv["raw"]
    return summary


if __name__ == "__main__":
    main()
