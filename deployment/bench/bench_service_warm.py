"""Time the cleaning service's first requests after a start and after a write (not a test).

    PYTHONPATH=deployment python deployment/bench/bench_service_warm.py [--store PATH]
                                        [--workers 4] [--requests 8] [--settle 3] [--rounds 3]
                                        [--server postgresql://...] [--no-copy]

Seeds the demo plant in a temporary store (or reads ``--store``; with
``--server``, a database on a PostgreSQL server, seeded when it lacks the
demo; ``--no-copy`` turns the warm copy off, every request reading the
store), starts the
service as ``RunningService`` does (its front and worker processes) and
sends the example request (six tags, two periods, dead-zone cleaning, the
load condition) with the real ``requests`` over 127.0.0.1:

* start: the service is started, left alone ``--settle`` seconds, then sent
  ``--requests`` requests one after the other, then as many at once as it
  has workers;
* write: one sample of a requested tag is changed in the store (a real
  commit), the service is left alone ``--settle`` seconds, then the same
  requests; the bench checks that the replies hold the new value.

The floor is the same request served by a worker that has served it
before, in the same run: a one-worker service, after one request, the
median of ``--requests`` more (and for the burst the slowest of
``workers`` requests at once to the warmed service of ``workers``
processes, after every one of them has served it).  Each figure is the
median over ``--rounds`` fresh services.
"""

import os

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = "1"

import argparse  # noqa: E402
import json  # noqa: E402
import shutil  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
from urllib.parse import quote  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import requests  # noqa: E402

from quillfern_deploy import demo_data  # noqa: E402
from quillfern_deploy.cleaning import samples  # noqa: E402
from quillfern_deploy.service import app as service  # noqa: E402
from quillfern_deploy.service import exchange  # noqa: E402


def example_target():
    items = [{"ItemName": t, "ClearDeadZone": "true"} for t in demo_data.TAGS]
    periods = [
        {"StartingTime": st, "TerminalTime": et} for st, et in (p.split(",") for p in demo_data.TEST_TIME.split(";"))
    ]
    pairs = [
        ("ItemsInfo", str(items)),
        ("SamplingTimePeriods", str(periods)),
        ("Constraint", "1====1 and ([%s]>20)" % demo_data.LOAD_TAG),
        ("SamplingPeriod", "300000"),
        ("DCount", "6"),
    ]
    return service.ENDPOINT + "?" + "&".join("%s=%s" % (k, quote(v, safe="")) for k, v in pairs)


def ask(url):
    """(seconds, reply JSON) of one request on a fresh connection."""
    started = time.perf_counter()
    reply = requests.get(url, timeout=60)
    took = time.perf_counter() - started
    assert reply.status_code == 200, reply.text
    return took, reply.json()


def burst(url, n):
    """Seconds of the slowest of ``n`` requests sent at once."""
    times = [None] * n
    gate = threading.Barrier(n)

    def one(i):
        gate.wait()
        times[i] = ask(url)[0]

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return max(times)


def sequence(url, n):
    """Seconds of ``n`` requests one after the other, and the last reply."""
    times = []
    for _ in range(n):
        took, reply = ask(url)
        times.append(took)
    return times, reply


def change_one_sample(path, step):
    """Commit a new value of the sample the second grid row of the first item holds."""
    second_row = "2020-08-30 19:08:10"
    conn = samples.open_writable(path)
    try:
        when, value = conn.execute(
            "SELECT time, value FROM samples WHERE tag = ? AND time <= ? ORDER BY time DESC LIMIT 1",
            (demo_data.TAGS[0], second_row),
        ).fetchone()
        samples.write_samples(conn, demo_data.TAGS[0], [when], [value + step])
    finally:
        conn.close()


def from_store(path, target):
    """The reply worked out in this process, every sample read from the store."""
    reply = exchange.respond(path, "GET", target, False, exchange.Limits(sample_copy_bytes=0))
    return json.loads(exchange.encode(reply.payload).decode("utf-8"))


def one_round(path, target, workers, n, settle, step, limits):
    with service.RunningService(path, workers=workers, limits=limits) as svc:
        url = "http://%s%s" % (svc.clean_ip, target)
        time.sleep(settle)
        start_seq, _ = sequence(url, n)
        start_burst = burst(url, workers)
        before = from_store(path, target)
        change_one_sample(path, step)
        after = from_store(path, target)
        time.sleep(settle)
        write_seq, reply = sequence(url, n)
        write_burst = burst(url, workers)
        # every worker has served the request since the write: the warm burst
        for _ in range(3):
            burst(url, workers)
        floor_burst = burst(url, workers)
    fresh = reply == after and after != before
    return {
        "start first": start_seq[0],
        "start 2..N (slowest)": max(start_seq[1:]),
        "start 2..N (median)": statistics.median(start_seq[1:]),
        "start burst (slowest)": start_burst,
        "write first": write_seq[0],
        "write 2..N (slowest)": max(write_seq[1:]),
        "write 2..N (median)": statistics.median(write_seq[1:]),
        "write burst (slowest)": write_burst,
        "floor burst": floor_burst,
    }, fresh


def floor(path, target, n, limits):
    with service.RunningService(path, workers=1, limits=limits) as svc:
        url = "http://%s%s" % (svc.clean_ip, target)
        ask(url)
        return statistics.median(sequence(url, n)[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--store")
    parser.add_argument("--workers", type=int, default=service.DEFAULT_WORKERS)
    parser.add_argument("--requests", type=int, default=8)
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--server", help="postgresql:// URL of a database to serve from")
    parser.add_argument("--no-copy", action="store_true", help="no warm copy: every request reads the store")
    args = parser.parse_args()
    limits = exchange.Limits(sample_copy_bytes=0) if args.no_copy else None
    folder = tempfile.mkdtemp()
    try:
        path = os.path.join(folder, "store.sqlite")
        if args.server:
            path = args.server
            if not demo_data.has_demo_data(path):
                demo_data.seed_database(path)
        elif args.store:
            shutil.copyfile(args.store, path)
        else:
            demo_data.seed_database(path)
        target = example_target()
        rounds = []
        fresh = True
        floors = []
        for r in range(args.rounds):
            floors.append(floor(path, target, args.requests, limits))
            figures, ok = one_round(path, target, args.workers, args.requests, args.settle, 0.25 * (r + 1), limits)
            rounds.append(figures)
            fresh = fresh and ok
    finally:
        shutil.rmtree(folder)
    base = statistics.median(floors)
    print(
        "| %d workers, %d requests, %g s settle, median of %d | time | / floor |"
        % (args.workers, args.requests, args.settle, args.rounds)
    )
    print("|---|---|---|")
    print("| floor: warm worker, one at a time | %.1f ms | 1.00 |" % (1000 * base))
    burst_floor = statistics.median(r["floor burst"] for r in rounds)
    for name in rounds[0]:
        if name == "floor burst":
            continue
        value = statistics.median(r[name] for r in rounds)
        against = burst_floor if "burst" in name else base
        print("| %s | %.1f ms | %.2f |" % (name, 1000 * value, value / against))
    print("| floor burst: %d at once, warm workers | %.1f ms | 1.00 |" % (args.workers, 1000 * burst_floor))
    print("replies after the write hold the new value: %s" % ("yes" if fresh else "NO"))


if __name__ == "__main__":
    main()
