"""Helpers shared by the deployment tests (sample files, synthetic plant data)."""

import os
import socket
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DEPLOYMENT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "deployment")
if DEPLOYMENT not in sys.path:
    sys.path.insert(0, DEPLOYMENT)

from quillfern_deploy.cleaning import samples  # noqa: E402

# What the installed quillfern-deploy script runs (pip writes the same call).
CONSOLE_COMMAND = [sys.executable, "-c", "import sys; from quillfern_deploy.launch import main; sys.exit(main())"]


def module_pythonpath():
    """PYTHONPATH for a child interpreter that must import quillfern_evaluate."""
    import pytest

    module = pytest.importorskip("quillfern_evaluate")
    entries = [DEPLOYMENT, os.path.dirname(os.path.abspath(module.__file__))]
    return os.pathsep.join(entries)


def run_cli(args, cwd, pythonpath, env=None, command=None):
    """The command line in a child process, with no QUILLFERN_ setting but ``env``;
    returns (exit status, stdout, stderr)."""
    environ = {k: v for k, v in os.environ.items() if not k.startswith("QUILLFERN_")}
    environ["PYTHONPATH"] = pythonpath
    environ.update(env or {})
    proc = subprocess.Popen(
        (command or [sys.executable, "-m", "quillfern_deploy"]) + list(args),
        cwd=cwd,
        env=environ,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    out, err = proc.communicate()
    return proc.returncode, out.decode(), err.decode()


def run_cli_here(args, cwd, monkeypatch, capsys):
    """The command line through its entry function in this process, from
    ``cwd``, with the settings it changes put back afterwards; returns
    (exit status, stdout, stderr)."""
    import config
    from quillfern_deploy import launch

    monkeypatch.chdir(cwd)
    for name in ("STORE_PATH", "_CLEAN_IP"):
        monkeypatch.setattr(config, name, getattr(config, name))
    capsys.readouterr()
    try:
        code = launch.main(list(args))
    except SystemExit as exc:  # argparse's own refusals
        code = exc.code
    out, err = capsys.readouterr()
    return code, out, err


def raw_exchange(server, request, timeout):
    """Bytes written as they stand to a running server, and all it sends back
    until it closes the connection: for requests a client would not write."""
    with socket.create_connection(server.server_address[:2], timeout=timeout) as sock:
        sock.sendall(request)
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data
            data += chunk


def write_db(path, series):
    """``series``: {tag: [(time_text, value), ...]} written to the samples table."""
    conn = samples.open_writable(path)
    try:
        for tag, rows in series.items():
            samples.write_samples(conn, tag, [t for t, _ in rows], [v for _, v in rows])
    finally:
        conn.close()
    return path


def plant(n, rng, noise=0.01):
    """Samples of four sensors driven by one hidden variable (values near 0..3)."""
    t = rng.uniform(0.0, 1.0, n)
    x = np.column_stack([t, t**2 + 0.2, 1.5 * t + 0.5, np.sin(2.0 * t) + 1.0])
    return x + rng.normal(0.0, noise, x.shape)


def at_once(n, ask):
    """``[ask(0), ..., ask(n - 1)]``, the calls made in ``n`` threads released
    together (so that every worker of a server gets some of them)."""
    import threading

    replies = [None] * n
    gate = threading.Barrier(n)

    def run(i):
        gate.wait()
        replies[i] = ask(i)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return replies


def evaluate_and_print(module, info, **options):
    """A model test as ``run`` does it: the task, then its rendered text on stdout; returns the exit status."""
    from quillfern_deploy import tasks
    from quillfern_deploy.commands.evaluate import shown

    outcome = shown(tasks.evaluate(module, info, tasks.EvaluateOptions(**options)))
    print(outcome.text)
    return outcome.code


def children_of(pid):
    """Live processes whose parent is ``pid``, from ``/proc``."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as stat:
                    state, parent = stat.read().rsplit(")", 1)[1].split()[:2]
            except (OSError, ValueError):
                continue
            if int(parent) == pid and state != "Z":
                found.append(int(name))
    return found
