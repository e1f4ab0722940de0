"""The calling contract of scripts/setup-env that needs no real install:
usage errors, the loud skip for a missing interpreter, and which pyenv
directory is chosen.  Every case runs a copy of the script in a scratch tree
with a made-up PYENV_ROOT and a PATH that offers no python, so nothing in the
working tree's .venv is touched."""

import os
import shutil
import stat
import subprocess

import pytest

pytestmark = pytest.mark.one_interpreter

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPTS = ("setup-env", "find-python", "build")
TOOLS = ("bash", "env", "dirname", "sort", "cut", "sha256sum", "cat", "mkdir", "rm", "flock")
MISSING = "INTERPRETER MISSING: Python {} is not installed here; its run is SKIPPED"


def _fake_python(path, body):
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as fh:
        fh.write("#!/bin/sh\n" + body)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


@pytest.fixture
def tree(tmp_path):
    """A scratch checkout: the scripts, the pin files, a bin folder with the
    shell tools only, and an empty pyenv root."""
    os.makedirs(str(tmp_path / "scripts"))
    for script in SCRIPTS:
        shutil.copy(os.path.join(ROOT, "scripts", script), str(tmp_path / "scripts" / script))
    shutil.copytree(os.path.join(ROOT, "requirements"), str(tmp_path / "requirements"))
    bindir = tmp_path / "bin"
    bindir.mkdir()
    for tool in TOOLS:
        found = shutil.which(tool)
        if found:
            os.symlink(found, str(bindir / tool))
    (tmp_path / "pyenv" / "versions").mkdir(parents=True)
    return tmp_path


def _run(tree, *args):
    env = {"PATH": str(tree / "bin"), "HOME": str(tree), "PYENV_ROOT": str(tree / "pyenv")}
    return subprocess.run(
        [str(tree / "scripts" / "setup-env")] + list(args),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
        universal_newlines=True,
    )


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["3.7"],
        ["3.10"],
        ["py311"],
        ["3.11.7"],
        ["3"],
        ["3.11", "3.12"],
    ],
)
def test_usage_errors_exit_2_with_empty_stdout(tree, args):
    proc = _run(tree, *args)
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert "usage:" in proc.stderr
    assert not (tree / ".venv").exists()


@pytest.mark.parametrize("version", ["3.6", "3.11", "3.12", "3.13"])
@pytest.mark.parametrize(
    "layout",
    [
        # nothing installed at all
        {},
        # a free-threaded build and a development tree are not the interpreter
        {"{v}.0t": "echo {v}", "{v}-dev": "echo {v}"},
        # a patch directory whose python does not run, or is another version
        {"{v}.4": "exit 1", "{v}.5": "echo 2.7"},
    ],
)
def test_missing_interpreter_exits_3_loudly(tree, version, layout):
    for name, body in layout.items():
        _fake_python(
            str(tree / "pyenv" / "versions" / name.format(v=version) / "bin" / "python"), body.format(v=version) + "\n"
        )
    proc = _run(tree, version)
    assert proc.returncode == 3
    assert proc.stdout == ""
    assert MISSING.format(version) in proc.stderr
    assert not (tree / ".venv").exists()


@pytest.mark.parametrize(
    "version, patches, chosen",
    [
        ("3.6", ["3.6.9", "3.6.15", "3.6.8"], "3.6.15"),
        ("3.13", ["3.13.10", "3.13.9", "3.13.0"], "3.13.10"),
        ("3.12", ["3.12.1"], "3.12.1"),
    ],
)
def test_highest_patch_release_is_used(tree, version, patches, chosen):
    # Each stand-in answers the version probe but cannot create a venv, so
    # the run stops with exit 1 after naming the interpreter it picked.
    for patch in patches:
        _fake_python(
            str(tree / "pyenv" / "versions" / patch / "bin" / "python"),
            'case "$*" in *"-m venv"*) exit 1 ;; esac\necho %s\n' % version,
        )
    proc = _run(tree, version)
    assert proc.returncode == 1
    assert proc.stdout == ""
    picked = str(tree / "pyenv" / "versions" / chosen / "bin" / "python")
    assert "from %s " % picked in proc.stderr
    assert "creating the virtual environment failed" in proc.stderr


@pytest.mark.parametrize("version", ["3.6", "3.13"])
def test_build_looks_for_a_version_as_setup_env_does(tree, version):
    env = {"PATH": str(tree / "bin"), "HOME": str(tree), "PYENV_ROOT": str(tree / "pyenv")}
    proc = subprocess.run(
        [str(tree / "scripts" / "build"), version],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
        universal_newlines=True,
    )
    assert proc.returncode == 3
    assert proc.stdout == ""
    assert MISSING.format(version) in proc.stderr
    assert not (tree / "build").exists()
