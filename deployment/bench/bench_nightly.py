"""The overnight fleet, whole, on a PostgreSQL server (not a test).

    PYTHONPATH=deployment:BUILD python deployment/bench/bench_nightly.py [--count 100000] [--workers 8]
        [--restart-at 0.1] [--term-at 0.5]

Starts a throwaway PostgreSQL server (Debian's programs, as the tests'
fixture does: scripts/ensure-postgres), seeds the demo store into one of
its databases, writes a fleet of ``--count`` cheap requests (the demo
fleet's kinds over six-hour periods, one scenario each: as bench_batch's
large fleets; the demo's model trained by ``train``) and runs the ``batch`` command on it as a scheduler would,
the store and the results on the server:

1. when ``--restart-at`` of the fleet is stored, ``pg_ctl restart -m fast``
   (the batch must wait for the server and go on);
2. when ``--term-at`` is stored, SIGTERM to the command (exit 143 with the
   summary and the ``--resume`` line);
3. the identical command again, as a scheduler's retry (it must carry on
   where it stopped and end with exit 0).

Then checks that every request has exactly one result, and prints each
run's exit status, wall time and the command's peak resident memory (its
own process: the embedded scheduler is in it; the workers are its
children).  Exit status 1 when a check fails.
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEPLOYMENT = os.path.dirname(HERE)
ROOT = os.path.dirname(DEPLOYMENT)
sys.path[:0] = [DEPLOYMENT, HERE, os.path.join(ROOT, "tests", "deployment"), os.path.join(ROOT, "tests")]
from quillfern_deploy import siblings  # noqa: E402

siblings.use()

from bench_batch import write_cheap_fleet  # noqa: E402
from deploy_fixtures import PostgresServer  # noqa: E402


def stored(url):
    import psycopg

    try:
        with psycopg.connect(url, connect_timeout=2) as conn:
            return conn.execute("SELECT count(*) FROM batch_results").fetchone()[0]
    except psycopg.Error:
        return None  # not made yet, or the server is restarting


def peak_rss_mb(pid):
    """The high-water mark of a live process's resident memory (VmHWM), MB."""
    try:
        with open("/proc/%d/status" % pid) as handle:
            for line in handle:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def run_batch(command, env, results, count, events, log):
    """Run ``command``; ``events`` [(share stored, action)] fire once each as
    the stored count passes them.  Returns (exit status, wall s, peak MB)."""
    started = time.time()
    with open(log, "a") as out:
        child = subprocess.Popen(command, env=env, stdout=out, stderr=subprocess.STDOUT)
    peak = 0.0
    pending = sorted(events)
    while child.poll() is None:
        rss = peak_rss_mb(child.pid)
        peak = max(peak, rss or 0.0)
        if pending:
            done = stored(results) or 0
            while pending and done >= pending[0][0] * count:
                share, action = pending.pop(0)
                print("  %d stored (%.0f %%): %s" % (done, 100 * share, action.__doc__), flush=True)
                action(child)
        time.sleep(0.5)
    return child.returncode, time.time() - started, peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=100000)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--restart-at", type=float, default=0.1)
    parser.add_argument("--term-at", type=float, default=0.5)
    args = parser.parse_args()
    tmp = tempfile.mkdtemp(prefix="bench-nightly-")
    server = PostgresServer()
    try:
        store, results = server.database(), server.database()
        env = dict(os.environ, MPLBACKEND="Agg")
        base = [sys.executable, "-m", "quillfern_deploy"]
        for step in (["seed"], ["train"]):  # the demo's samples and its model, 1274
            subprocess.run(base + step + ["--store", store], env=env, check=True, stdout=subprocess.DEVNULL)
        fleet_path = os.path.join(tmp, "fleet.jsonl")
        write_cheap_fleet(fleet_path, args.count)
        command = base + ["batch", fleet_path, "--store", store, "--results", results, "--serve"]
        command += ["--workers", str(args.workers), "--no-progress"]
        log = os.path.join(tmp, "batch.log")

        def restart(child):
            """pg_ctl restart -m fast"""
            log = os.path.join(server.folder, "log")  # not our stdout: the server would hold it open
            server._run("pg_ctl", "-D", server.data, "-l", log, "-m", "fast", "-w", "restart")

        def terminate(child):
            """SIGTERM to the batch"""
            child.send_signal(signal.SIGTERM)

        print("a fleet of %d requests on %d workers, store and results on PostgreSQL" % (args.count, args.workers))
        first = run_batch(
            command, env, results, args.count, [(args.restart_at, restart), (args.term_at, terminate)], log
        )
        after_first = stored(results)
        second = run_batch(command, env, results, args.count, [], log)
        import psycopg

        with psycopg.connect(results) as conn:
            total, distinct = conn.execute("SELECT count(*), count(DISTINCT id) FROM batch_results").fetchone()
            states = dict(conn.execute("SELECT status, count(*) FROM batch_results GROUP BY status").fetchall())
            messages = [m for (m,) in conn.execute("SELECT message FROM batch_results WHERE status <> 'done'")]
        from quillfern_deploy.batch import task

        outage = sum(1 for m in messages if m and task.store_lost([{"msg": m}]))
        with open(log) as handle:
            text = handle.read()
        print("| run | exit status | wall | command's peak RSS | stored after it |")
        print("|---|---|---|---|---|")
        print(
            "| first (restart, then SIGTERM) | %d | %.0f s | %.0f MB | %d |"
            % (first[0], first[1], first[2], after_first)
        )
        print("| the identical command again | %d | %.0f s | %.0f MB | %d |" % (second[0], second[1], second[2], total))
        print("results: %d rows, %d requests, by status %s" % (total, distinct, states))
        checks = {
            "first run ended by SIGTERM with exit 143": first[0] == 143,
            "it named --resume": "--resume" in text,
            "the retry ended with exit 0": second[0] == 0,
            "every request stored once": total == distinct == args.count,
            "no test stored as failed for the server's restart": outage == 0,
            "the command under 400 MB": max(first[2], second[2]) < 400,
        }
        for name, ok in checks.items():
            print("%s: %s" % (name, "yes" if ok else "NO"))
        print("log: %s" % log)
        return 0 if all(checks.values()) else 1
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
