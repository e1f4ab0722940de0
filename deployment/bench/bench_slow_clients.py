"""A normal client beside many slow ones (not a test).

    PYTHONPATH=deployment python deployment/bench/bench_slow_clients.py [--slow 1000] [--workers 3]
                                        [--seconds 20] [--dribble]

Seeds the demo plant in a temporary store, starts the service as
``RunningService`` does, opens ``--slow`` connections that send half the
example request line and then wait (with ``--dribble``: that send the
request a byte every 10 s), on loopback, and times a normal client sending
the example request one after another for ``--seconds``.  The floor is the
same client on the same service just before, with no slow connections.
The target: every answer, p95 under 1 s.
"""

import argparse
import os
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import requests  # noqa: E402

from quillfern_deploy import demo_data  # noqa: E402
from quillfern_deploy.service import app as service  # noqa: E402
from quillfern_deploy.service import exchange  # noqa: E402


def normal_client(url, seconds):
    times, answered, asked = [], 0, 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        asked += 1
        started = time.perf_counter()
        try:
            reply = requests.get(url, timeout=60)
            answered += reply.status_code == 200
        except requests.RequestException:
            pass
        times.append(time.perf_counter() - started)
    return times, answered, asked


def row(name, result):
    times, answered, asked = result
    q = statistics.quantiles(times, n=20)
    return "| %s | %d of %d | %.1f ms | %.1f ms | %.1f ms |" % (
        name,
        answered,
        asked,
        1000 * statistics.median(times),
        1000 * q[18],
        1000 * max(times),
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--slow", type=int, default=1000)
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--dribble", action="store_true", help="a byte every 10 s, not half a line and a wait")
    args = parser.parse_args()
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "store.sqlite")
    demo_data.seed_database(path)
    periods = [p.split(",") for p in demo_data.TEST_TIME.split(";")]
    pairs = [
        ("ItemsInfo", str([{"ItemName": t, "ClearDeadZone": "true"} for t in demo_data.TAGS])),
        ("SamplingTimePeriods", str([{"StartingTime": a, "TerminalTime": b} for a, b in periods])),
        ("Constraint", "1====1 and ([QX7_40MAG20CE102]>20)"),
        ("SamplingPeriod", "300000"),
        ("DCount", "6"),
    ]
    target = exchange.ENDPOINT + "?" + "&".join("%s=%s" % (k, quote(v, safe="")) for k, v in pairs)
    try:
        with service.RunningService(path, workers=args.workers) as svc:
            url = "http://%s%s" % (svc.clean_ip, target)
            normal_client(url, 2.0)  # workers up, copies made
            floor = normal_client(url, args.seconds)
            line = ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target).encode()
            socks = [socket.create_connection(svc.server_address[:2], timeout=10) for _ in range(args.slow)]
            if not args.dribble:
                for s in socks:
                    s.sendall(line[: len(line.split(b"\r\n")[0]) // 2])
            stop = threading.Event()

            def dribble():
                sent = 0
                while args.dribble and not stop.wait(10.0):
                    for s in socks:
                        try:
                            s.sendall(line[sent : sent + 1])
                        except OSError:
                            pass
                    sent += 1

            thread = threading.Thread(target=dribble)
            thread.start()
            time.sleep(1.0)
            slow = normal_client(url, args.seconds)
            stop.set()
            thread.join()
            for s in socks:
                s.close()
    finally:
        shutil.rmtree(folder)
    print("| normal client, %d workers | answered | p50 | p95 | max |" % args.workers)
    print("|---|---|---|---|---|")
    print(row("alone (floor)", floor))
    print(row("beside %d %s" % (args.slow, "dribbling connections" if args.dribble else "idle half-requests"), slow))


if __name__ == "__main__":
    main()
