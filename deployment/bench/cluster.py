"""A cluster of several hosts on this machine: network namespaces on a bridge (not a test).

    sudo PYTHONPATH=deployment python deployment/bench/cluster.py [--hosts 1,2,3] [--cpus 10,11,12]
        [--count 90] [--store PATH | --store postgresql://...] [--no-kill] [--dry-run]

Makes one network namespace for the Dask scheduler, one for the batch's
client, one for each worker "host" and, for a URL store, one for the
database server, each joined by a veth pair to a bridge of its own
(addresses of 10.231.0.0/24, inside the namespaces only: the machine's own
interfaces and routes are left alone, the bridge has no address).  Each
host runs one ``dask worker`` pinned to its own core with ``taskset``, and
the batch runs with ``--service-per-host``, so each host cleans for its
own tests on its own loopback.  For each host count it runs the demo fleet
and reports tests per second and the efficiency against linear growth
from one host (the floor: N times the one-host rate of the same run);
then, on the most hosts, it kills every process of one host mid-batch and
checks the results file: every request ``done``, none stored twice.

Everything it made (processes, namespaces, veth pairs, the bridge) is
removed at the end, also on Ctrl-C, SIGTERM or an error.  ``--dry-run``
prints the commands of the set-up and the teardown instead of running them.

Needs root (``ip netns``) and ``iproute2``.
"""

import argparse
import contextlib
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEPLOYMENT = os.path.dirname(HERE)
sys.path.insert(0, DEPLOYMENT)

SUBNET = "10.231.0"
PREFIX = "qfb"  # names of everything made here: namespaces qfb-*, links qfb*
SCHEDULER_PORT = 8786
POSTGRES = "/usr/lib/postgresql/15/bin/postgres"
UP_WAIT = 90.0  # seconds for the workers to join
STOP_WAIT = 30.0  # seconds for the database server to stop before it is killed


class Layout:
    """Names and addresses of the namespaces, and the commands that make and remove them."""

    def __init__(self, hosts, prefix=PREFIX, database=False):
        self.prefix = prefix
        self.bridge = prefix + "br0"
        self.spaces = [("sched", 1), ("client", 2)] + [("host%d" % i, 10 + i) for i in range(1, hosts + 1)]
        if database:
            self.spaces.append(("db", 20))

    def namespace(self, role):
        return "%s-%s" % (self.prefix, role)

    def address(self, role):
        return "%s.%d" % (SUBNET, dict(self.spaces)[role])

    def setup_commands(self):
        commands = [["ip", "link", "add", self.bridge, "type", "bridge"], ["ip", "link", "set", self.bridge, "up"]]
        for n, (role, last) in enumerate(self.spaces):
            ns = self.namespace(role)
            outer, inner = "%sv%dh" % (self.prefix, n), "%sv%dn" % (self.prefix, n)
            commands += [
                ["ip", "netns", "add", ns],
                ["ip", "link", "add", outer, "type", "veth", "peer", "name", inner],
                ["ip", "link", "set", inner, "netns", ns],
                ["ip", "link", "set", outer, "master", self.bridge],
                ["ip", "link", "set", outer, "up"],
                ["ip", "-n", ns, "addr", "add", "%s.%d/24" % (SUBNET, last), "dev", inner],
                ["ip", "-n", ns, "link", "set", inner, "up"],
                ["ip", "-n", ns, "link", "set", "lo", "up"],  # the host's own cleaning service listens there
            ]
        return commands

    def teardown_commands(self):
        # a namespace takes its end of each veth pair with it, and the pair's other end
        return [["ip", "netns", "del", self.namespace(role)] for role, _ in self.spaces] + [
            ["ip", "link", "del", self.bridge]
        ]

    def exec_prefix(self, role, cpus):
        return ["ip", "netns", "exec", self.namespace(role), "taskset", "-c", cpus]


def existing(layout):
    """What of ``layout`` is there already (a run that was killed before its teardown)."""
    spaces = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE, universal_newlines=True).stdout.split()
    found = [ns for ns in (layout.namespace(role) for role, _ in layout.spaces) if ns in spaces]
    if (
        subprocess.run(
            ["ip", "link", "show", layout.bridge], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
        ).returncode
        == 0
    ):
        found.append(layout.bridge)
    return found


def pids_in(namespace):
    out = subprocess.run(
        ["ip", "netns", "pids", namespace], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, universal_newlines=True
    ).stdout
    return [int(p) for p in out.split()]


def kill_namespace(namespace, sig=signal.SIGKILL):
    """Every process of ``namespace``: a host that dies whole."""
    killed = 0
    for pid in pids_in(namespace):
        try:
            os.kill(pid, sig)
            killed += 1
        except ProcessLookupError:
            pass
    return killed


class Machine:
    """The namespaces and what runs in them; ``close`` removes all of it."""

    def __init__(self, layout, dry_run=False, say=print):
        self.layout = layout
        self.dry_run = dry_run
        self.say = say
        self.made = False
        self.procs = []
        self.kept = []  # what lives across runs: the database server

    def run(self, command):
        if self.dry_run:
            self.say(" ".join(command))
            return
        subprocess.run(command, check=True)

    def __enter__(self):
        if not self.dry_run:
            there = existing(self.layout)
            if there:
                raise SystemExit(
                    "already there: %s (a run killed before its teardown?); remove them or pass --prefix"
                    % ", ".join(there)
                )
        self.made = True
        try:
            for command in self.layout.setup_commands():
                self.run(command)
        except BaseException:
            self.close()
            raise
        return self

    def start(self, role, cpus, command, env, log):
        full = self.layout.exec_prefix(role, cpus) + command
        if self.dry_run:
            self.say(" ".join(full))
            return None
        proc = subprocess.Popen(full, env=env, stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(proc)
        if role == "db":
            self.kept.append(proc)
        return proc

    def stop_role(self, role):
        if self.dry_run:
            self.say("kill -9 $(ip netns pids %s)" % self.layout.namespace(role))
            return 0
        killed = kill_namespace(self.layout.namespace(role))
        for proc in self.procs:
            if proc.poll() is None:
                try:
                    proc.wait(0.5)
                except subprocess.TimeoutExpired:
                    pass
        return killed

    def stop_all(self, keep=("db",)):
        """Every process of the run; the database server (``keep``) serves the next run too."""
        for role, _ in self.layout.spaces:
            if role not in keep:
                self.stop_role(role)
        for proc in list(self.procs):
            if proc in self.kept:
                continue
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
            self.procs.remove(proc)

    def stop_database(self):
        """The server stops on its own first (a fast shutdown), killed only if it will not."""
        if self.dry_run:
            self.say("kill -INT $(ip netns pids %s)" % self.layout.namespace("db"))
        else:
            kill_namespace(self.layout.namespace("db"), signal.SIGINT)
            for proc in self.kept:
                try:
                    proc.wait(STOP_WAIT)
                except subprocess.TimeoutExpired:
                    pass
        self.kept = []

    def close(self):
        if not self.made:
            return
        self.made = False
        if any(role == "db" for role, _ in self.layout.spaces):
            self.stop_database()
        self.stop_all(keep=())
        for command in self.layout.teardown_commands():
            if self.dry_run:
                self.say(" ".join(command))
            else:
                subprocess.run(command, stderr=subprocess.DEVNULL)

    def __exit__(self, *exc):
        self.close()


def database_command(url, data_dir, address):
    """The PostgreSQL server of a URL store, in the database namespace."""
    return ["runuser", "-u", "postgres", "--", POSTGRES, "-D", data_dir, "-c", "listen_addresses=%s" % address]


def make_database(folder, say=print):
    """A new PostgreSQL data folder for ``--database``: the server's own user owns it,
    and it lets in every address of the bridge's test range without a password
    (the range exists only inside this run's namespaces)."""
    data = os.path.join(folder, "pg")
    os.chmod(folder, 0o755)  # the server runs as postgres and must reach its folder
    os.makedirs(data)
    shutil.chown(data, "postgres")
    initdb = os.path.join(os.path.dirname(POSTGRES), "initdb")
    quiet = {"stdout": subprocess.DEVNULL}
    subprocess.run(
        ["runuser", "-u", "postgres", "--", initdb, "-D", data, "-A", "trust", "-U", "postgres"], check=True, **quiet
    )
    with open(os.path.join(data, "pg_hba.conf"), "a") as handle:
        handle.write("host all all %s.0/24 trust\n" % SUBNET)
    with open(os.path.join(data, "postgresql.conf"), "a") as handle:
        handle.write("unix_socket_directories = '%s'\nmax_connections = 300\n" % data)
    say("a PostgreSQL data folder in %s" % data)
    return data


def database_url(layout):
    return "postgresql://postgres@%s:5432/quillfern" % layout.address("db")


def prepare_database(machine, url, cpus):
    """Waits for the run's server, makes its database and seeds and trains the demo
    model there, from the client's namespace, over the bridge."""
    env, py = environment(), sys.executable
    ready = (
        "import sys, time, psycopg\n"
        "url = sys.argv[1].rsplit('/', 1)[0] + '/postgres'\n"
        "for _ in range(300):\n"
        "    try:\n"
        "        conn = psycopg.connect(url, autocommit=True)\n"
        "        break\n"
        "    except psycopg.OperationalError:\n"
        "        time.sleep(0.1)\n"
        "else:\n"
        "    sys.exit('the database server did not answer')\n"
        "conn.execute('DROP DATABASE IF EXISTS quillfern')\n"
        "conn.execute('CREATE DATABASE quillfern')\n"
    )
    prefix = machine.layout.exec_prefix("client", cpus)
    if machine.dry_run:
        machine.say(" ".join(prefix + [py, "-c", "<wait for the server, CREATE DATABASE quillfern>", url]))
        machine.say(" ".join(prefix + [py, "-m", "quillfern_deploy", "seed|train", "--store", url]))
        return
    subprocess.run(prefix + [py, "-c", ready, url], env=env, check=True)
    for step in (["seed"], ["train", "--no-progress"]):
        subprocess.run(
            prefix + [py, "-m", "quillfern_deploy"] + step + ["--store", url],
            env=env,
            check=True,
            stdout=subprocess.DEVNULL,
        )


WORKER_CONFIG = """distributed:
  nanny:
    pre-spawn-environ:
      MALLOC_TRIM_THRESHOLD_: null
"""


def environment(folder=None):
    env = dict(os.environ)
    if folder:
        env["QUILLFERN_SERVICE_DIR"] = folder  # the hosts' service locks, removed with the run's folder
        # the workers set up as the README tells a user to: without Dask's trim threshold
        config = os.path.join(folder, "dask")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "quillfern.yaml"), "w") as handle:
            handle.write(WORKER_CONFIG)
        env["DASK_CONFIG"] = config
    env["PYTHONPATH"] = os.pathsep.join([DEPLOYMENT] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    env["MPLBACKEND"] = "Agg"
    env["DASK_DISTRIBUTED__SCHEDULER__WORKER_SATURATION"] = "1.0"
    return env


def prepare_store(path):
    sys.path.insert(0, HERE)
    import bench_batch

    bench_batch.prepare_store(path)


def stored(results):
    """Rows of the results file so far (it may not exist yet)."""
    try:
        with contextlib.closing(sqlite3.connect("file:%s?mode=ro" % results, uri=True, timeout=1)) as conn:
            return conn.execute("SELECT COUNT(*) FROM batch_results").fetchone()[0]
    except sqlite3.Error:
        return 0


def field(out, label):
    match = re.search(r"^%s\s+([0-9.]+)" % re.escape(label), out, re.M)
    return float(match.group(1)) if match else None


def one_run(machine, args, hosts, folder, fleet_path, kill_at=None):
    """One batch on ``hosts`` worker hosts; the fields of its summary, and of the kill."""
    layout, env, py = machine.layout, environment(folder), sys.executable
    logs = os.path.join(folder, "logs-%d%s" % (hosts, "-kill" if kill_at else ""))
    os.makedirs(logs, exist_ok=True)
    scheduler = "tcp://%s:%d" % (layout.address("sched"), SCHEDULER_PORT)
    # the scheduler and the client on every core in every run: with one host they
    # leave its core alone, with three they take from all: no bias for growth
    shared = args.client_cpus or ",".join(args.cpus)
    log = open(os.path.join(logs, "scheduler.log"), "wb")
    machine.start(
        "sched",
        shared,
        [py, "-m", "distributed.cli.dask_scheduler", "--host", layout.address("sched"), "--port", str(SCHEDULER_PORT)]
        + ["--no-dashboard"],
        env,
        log,
    )
    for i in range(1, hosts + 1):
        role = "host%d" % i
        machine.start(
            role,
            args.cpus[i - 1],
            [py, "-m", "distributed.cli.dask_worker", scheduler, "--host", layout.address(role), "--name", role]
            + ["--nworkers", "1", "--nthreads", "1", "--resources", "quillfern-test=1", "--no-dashboard"],
            env,
            open(os.path.join(logs, role + ".log"), "wb"),
        )
    if machine.dry_run:
        machine.say(
            "... wait for %d workers, then: batch %s --scheduler %s --service-per-host" % (hosts, fleet_path, scheduler)
        )
        machine.stop_all()
        return {}
    wait = (
        "import sys; from distributed import Client; c = Client(%r, timeout=%g); c.wait_for_workers(%d, timeout=%g)"
        % (scheduler, UP_WAIT, hosts, UP_WAIT)
    )
    subprocess.run(layout.exec_prefix("client", shared) + [py, "-c", wait], env=env, check=True)
    results = os.path.join(folder, "batch-%d%s.sqlite" % (hosts, "-kill" if kill_at else ""))
    command = layout.exec_prefix("client", shared) + [py, "-m", "quillfern_deploy", "batch", fleet_path]
    command += ["--scheduler", scheduler, "--store", args.store, "--results", results, "--service-per-host"]
    command += ["--no-progress", "--seed", "0"]
    client = subprocess.Popen(
        command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True
    )
    killed = None
    if kill_at is not None:
        victim = "host%d" % hosts
        while client.poll() is None and stored(results) < kill_at:
            time.sleep(0.05)
        killed = {"host": victim, "stored_before": stored(results), "processes": machine.stop_role(victim)}
    out, _ = client.communicate()
    with open(os.path.join(logs, "batch.log"), "w") as handle:
        handle.write(out)
    machine.stop_all()
    with contextlib.closing(sqlite3.connect(results)) as conn:
        rows = conn.execute("SELECT id, status FROM batch_results").fetchall()
    ids = [row[0] for row in rows]
    found = {
        "hosts": hosts,
        "exit": client.returncode,
        "tests_per_second": field(out, "tests per second"),
        "wall_seconds": field(out, "wall time"),
        "rescheduled": field(out, "rescheduled after a lost worker"),
        "stored": len(rows),
        "done": sum(1 for row in rows if row[1] == "done"),
        "twice": len(ids) - len(set(ids)),
        "per_worker": dict(re.findall(r"^worker (\S+)\s+(\d+) tests", out, re.M)),
        "service_lines": [line for line in out.splitlines() if line.startswith(("host ", "a cleaning", "no cleaning"))],
    }
    if killed:
        found["killed"] = killed
    return found


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--hosts", default="1,2,3", help="host counts to measure (at most the number of --cpus)")
    parser.add_argument("--cpus", default="10,11,12", help="one core a host, comma-separated")
    parser.add_argument("--client-cpus", help="cores of the scheduler and the client (default: the hosts' cores)")
    parser.add_argument("--count", type=int, default=90, help="requests of the demo fleet a run")
    parser.add_argument(
        "--store", help="SQLite store every host can read at that path, or a URL (default: a new demo store)"
    )
    parser.add_argument("--pg-data", help="data folder of the PostgreSQL server of a URL store")
    parser.add_argument(
        "--database",
        action="store_true",
        help="the store on a PostgreSQL server of the run's own, in a namespace of its own (a new data folder)",
    )
    parser.add_argument("--prefix", default=PREFIX, help="names of the namespaces and links made here")
    parser.add_argument("--no-kill", action="store_true", help="leave out the run that kills a host")
    parser.add_argument("--keep", help="folder for the logs and results (default: a temporary one, removed)")
    parser.add_argument("--out", help="JSON file for the figures")
    parser.add_argument("--dry-run", action="store_true", help="print the commands instead of running them")
    args = parser.parse_args(argv)
    args.cpus = args.cpus.split(",")
    counts = [int(n) for n in args.hosts.split(",")]
    if max(counts) > len(args.cpus):
        parser.error("%d hosts need %d --cpus, got %d" % (max(counts), max(counts), len(args.cpus)))
    if args.database and args.store:
        parser.error("--database makes its own store; leave out --store")
    url = args.database or (args.store and "://" in args.store)
    if not args.dry_run and os.geteuid() != 0:
        parser.error("network namespaces need root")
    if url and not args.pg_data and not args.database:
        parser.error("a URL store needs --pg-data, the data folder of its PostgreSQL server")
    folder = args.keep or tempfile.mkdtemp(prefix="qf-cluster-")
    os.makedirs(folder, exist_ok=True)
    layout = Layout(max(counts), args.prefix, database=bool(url))
    if args.database:
        args.store = database_url(layout)
        args.pg_data = os.path.join(folder, "pg") if args.dry_run else make_database(folder)

    def stop(signum, frame):
        raise SystemExit("stopped by signal %d" % signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)  # also where the shell started it with SIGINT ignored
    figures = []
    try:
        if not args.store:
            args.store = os.path.join(folder, "demo.sqlite")
            if not args.dry_run:
                prepare_store(args.store)
        args.store = args.store if url else os.path.abspath(args.store)
        fleet_path = os.path.join(folder, "fleet.jsonl")
        if not args.dry_run:
            from quillfern_deploy.batch import fleet

            fleet.write_fleet(fleet_path, args.count)
        with Machine(layout, args.dry_run) as machine:
            if url:
                # the store's server in a namespace of its own: the workers reach it on the bridge
                machine.start(
                    "db",
                    args.cpus[-1],
                    database_command(args.store, args.pg_data, layout.address("db")),
                    environment(),
                    open(os.path.join(folder, "database.log"), "wb"),
                )
                if args.database:
                    prepare_database(machine, args.store, args.client_cpus or ",".join(args.cpus))
            for hosts in counts:
                figures.append(one_run(machine, args, hosts, folder, fleet_path))
                print(json.dumps(figures[-1]), flush=True)
            if not args.no_kill:
                figures.append(one_run(machine, args, max(counts), folder, fleet_path, kill_at=args.count // 3))
                print(json.dumps(figures[-1]), flush=True)
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)
    if args.dry_run:
        return 0
    print_table(figures)
    if args.out:
        with open(args.out, "w") as handle:
            json.dump(figures, handle, indent=1)
    return 0


def print_table(figures):
    runs = [f for f in figures if "killed" not in f]
    one = next((f["tests_per_second"] for f in runs if f["hosts"] == 1), None)
    print("| hosts | tests/s | linear from 1 host | efficiency | wall | stored / done / twice |")
    print("|---|---|---|---|---|---|")
    for f in runs:
        linear = one * f["hosts"] if one else None
        print(
            "| %d | %.2f | %s | %s | %.1f s | %d / %d / %d |"
            % (
                f["hosts"],
                f["tests_per_second"],
                "%.2f" % linear if linear else "-",
                "%.2f" % (f["tests_per_second"] / linear) if linear else "-",
                f["wall_seconds"],
                f["stored"],
                f["done"],
                f["twice"],
            )
        )
    for f in figures:
        if "killed" in f:
            k = f["killed"]
            print(
                "killed %s (%d processes) with %d stored: %d stored, %d done, %d twice, %d rescheduled, %.2f tests/s"
                % (
                    k["host"],
                    k["processes"],
                    k["stored_before"],
                    f["stored"],
                    f["done"],
                    f["twice"],
                    f["rescheduled"] or 0,
                    f["tests_per_second"] or 0,
                )
            )


if __name__ == "__main__":
    sys.exit(main())
