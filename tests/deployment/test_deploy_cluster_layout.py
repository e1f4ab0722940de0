"""The commands of the namespace benchmark (deployment/bench/cluster.py): they
make only names of their own, give addresses inside the namespaces only, and
the teardown removes all they made."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deployment", "bench"))
import cluster  # noqa: E402

IFNAMSIZ = 15  # longest interface name Linux takes


@pytest.mark.parametrize("hosts, database", [(1, False), (3, False), (3, True)])
def test_setup_touches_only_its_own_and_teardown_removes_it(hosts, database):
    layout = cluster.Layout(hosts, "qfx", database)
    setup, teardown = layout.setup_commands(), layout.teardown_commands()
    spaces = [c[3] for c in setup if c[:3] == ["ip", "netns", "add"]]
    assert len(spaces) == hosts + 2 + database and all(ns.startswith("qfx-") for ns in spaces)
    links = {c[3] for c in setup if c[:3] == ["ip", "link", "add"]} | {c[-1] for c in setup if "peer" in c}
    touched = {c[3] for c in setup if c[:3] == ["ip", "link", "set"]}
    assert touched <= links and all(name.startswith("qfx") and len(name) <= IFNAMSIZ for name in links)
    for command in setup:
        if "addr" in command:  # an address only ever inside a namespace of its own, on the test range
            assert command[:3] == ["ip", "-n", command[2]] and command[2] in spaces
            assert command[5].startswith(cluster.SUBNET + ".") and command[5].endswith("/24")
    assert len({c[5] for c in setup if "addr" in c}) == len(spaces)
    removed = {c[3] for c in teardown if c[:3] == ["ip", "netns", "del"]}
    assert removed == set(spaces) and ["ip", "link", "del", layout.bridge] in teardown
    assert teardown[-1] == ["ip", "link", "del", layout.bridge]  # after the veth pairs went with their namespaces


def test_dry_run_prints_setup_runs_and_teardown(capsys):
    assert cluster.main(["--dry-run", "--hosts", "1,2", "--cpus", "10,11", "--store", "/srv/s.sqlite"]) == 0
    out = capsys.readouterr().out
    lines = out.splitlines()
    assert lines[0] == "ip link add qfbbr0 type bridge" and lines[-1] == "ip link del qfbbr0"
    assert out.count("dask_worker") == 1 + 2 + 2  # a run on 1 host, one on 2, the kill run on 2
    assert "ip netns exec qfb-host2 taskset -c 11 " in out and "kill -9 $(ip netns pids qfb-host2)" in out
