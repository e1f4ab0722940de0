"""scripts/test's verdicts and summary, run for real on a scratch tree whose
setup-env, build-wheel, install-check and ensure-chromium are stand-ins: a missing interpreter is
SKIPPED (a failure under QUILLFERN_REQUIRE_ALL=1), a broken environment is
FAILED, and the summary counts each interpreter's tests and lists every skip
reason once.  The interpreters that are "present" all run this Python's
pytest on a tiny suite in the scratch tree."""

import os
import shutil
import stat
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.one_interpreter

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SETUP_ENV = """#!/usr/bin/env bash
# setup-env stand-in: STUB_SETUP_RC_<X_Y> is the exit status for a version
var=STUB_SETUP_RC_${1/./_}
rc=${!var:-0}
[ "$rc" -eq 0 ] && echo "%s"
[ "$rc" -eq 3 ] && echo "INTERPRETER MISSING: Python $1 is not installed here; its run is SKIPPED" >&2
exit "$rc"
"""

BUILD_WHEEL = """#!/usr/bin/env bash
echo "$(dirname "$0")/../build/quillfern_evaluate-0.1.0-py3-none-any.whl"
"""

INSTALL_CHECK = """#!/usr/bin/env bash
exit "${STUB_INSTALL_RC:-0}"
"""

SUITE = """
import os
import sys

import pytest


@pytest.mark.parametrize("n", [1, 2, 3])
def test_passes(n):
    assert n


def test_fails_when_asked():
    assert os.environ.get("STUB_FAIL") != "1"


@pytest.mark.skipif(True, reason="needs a plant historian")
def test_historian():
    pass


def test_old_numpy():
    pytest.skip("numpy 1.19 crashes here")
"""


def _script(path, text):
    with open(path, "w") as handle:
        handle.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


@pytest.fixture
def tree(tmp_path):
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    for name in ("test", "test-report"):
        shutil.copy(os.path.join(ROOT, "scripts", name), str(scripts / name))
    _script(str(scripts / "setup-env"), SETUP_ENV % sys.executable)
    _script(str(scripts / "build-wheel"), BUILD_WHEEL)
    _script(str(scripts / "install-check"), INSTALL_CHECK)
    _script(str(scripts / "ensure-chromium"), "#!/bin/sh\nexit 0\n")
    (tmp_path / "build").mkdir()
    (tmp_path / "tests").mkdir()
    (tmp_path / "tests" / "test_tiny.py").write_text(textwrap.dedent(SUITE))
    return tmp_path


def run_tests(tree, pythons, **env):
    environ = {k: v for k, v in os.environ.items() if not k.startswith(("QUILLFERN_", "STUB_", "PYTEST_"))}
    environ.update(
        QUILLFERN_PYTHONS=pythons,
        QUILLFERN_SANITIZE_STAGE="0",
        QUILLFERN_FUZZ_SECONDS="0",
        QUILLFERN_TEST_WORKERS="0",
        QUILLFERN_LINT="0",
    )
    environ.update(env)
    proc = subprocess.run(
        [str(tree / "scripts" / "test")],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=environ,
        universal_newlines=True,
    )
    summary = proc.stdout[proc.stdout.index("Summary:") :].splitlines()
    return proc.returncode, [line.strip() for line in summary[1:]]


COUNTS = "4 passed, 0 failed, 2 skipped"
REASONS = [
    "Skipped tests, each reason once:",
    "needs a plant historian  [Python 3.12: 1, Python 3.13: 1]",
    "numpy 1.19 crashes here  [Python 3.12: 1, Python 3.13: 1]",
]


@pytest.mark.parametrize(
    "env, status, lines",
    [
        # all present, all pass
        ({}, 0, ["Python 3.12: install from a clean venv: passed", "Python 3.12: " + COUNTS]),
        # a missing interpreter is skipped, and the run still passes
        (
            {"STUB_SETUP_RC_3_6": "3"},
            0,
            ["Python 3.6: SKIPPED, interpreter missing on this machine", "Python 3.12: " + COUNTS],
        ),
        # ... unless every interpreter is required
        (
            {"STUB_SETUP_RC_3_6": "3", "QUILLFERN_REQUIRE_ALL": "1"},
            1,
            [
                "Python 3.6: SKIPPED, interpreter missing on this machine; FAILED as "
                "QUILLFERN_REQUIRE_ALL=1 requires every interpreter"
            ],
        ),
        # an environment that cannot be set up is a failure, never a skip
        ({"STUB_SETUP_RC_3_6": "1"}, 1, ["Python 3.6: FAILED to set up its environment (setup-env exit 1)"]),
        ({"STUB_SETUP_RC_3_6": "4"}, 1, ["Python 3.6: FAILED to set up its environment (setup-env exit 4)"]),
        # a failing install check or test fails the run, and the counts still show
        ({"STUB_INSTALL_RC": "1"}, 1, ["Python 3.12: install from a clean venv: FAILED"]),
        ({"STUB_FAIL": "1"}, 1, ["Python 3.12: FAILED (pytest exit 1): 3 passed, 1 failed, 2 skipped"]),
    ],
)
def test_verdicts_and_counts(tree, env, status, lines):
    code, summary = run_tests(tree, "3.6 3.12 3.13", **env)
    assert code == status, summary
    for line in lines:
        assert line in summary, summary
    assert "Python 3.6: passed" not in " ".join(summary)


def test_lanes_on_xdist_workers_count_the_same(tree):
    code, summary = run_tests(tree, "3.12 3.13", QUILLFERN_TEST_WORKERS="2")
    assert code == 0, summary
    assert "Python 3.12: " + COUNTS in summary and "Python 3.13: " + COUNTS in summary


def test_skip_reasons_once_and_total_last(tree):
    code, summary = run_tests(tree, "3.6 3.12 3.13", STUB_SETUP_RC_3_6="3")
    assert code == 0
    start = summary.index(REASONS[0])
    assert summary[start : start + 3] == REASONS
    assert summary[-1] == "Total: 8 passed, 0 failed, 4 skipped"


def test_nothing_present_has_no_counts(tree):
    code, summary = run_tests(tree, "3.6", STUB_SETUP_RC_3_6="3", QUILLFERN_REQUIRE_ALL="1")
    assert code == 1
    assert not any(line.startswith("Total:") for line in summary)


# What pytest 7.0 (the 3.6 environment) writes for a file skipped while it
# was collected, beside what newer ones write.
COLLECTION_SKIPS = """<?xml version="1.0" encoding="utf-8"?>
<testsuites><testsuite name="pytest" errors="0" failures="0" skipped="2" tests="2">
<testcase classname="" name="deployment.test_deploy_batch" time="0.000">
<skipped message="collection skipped">('/t/deployment/test_deploy_batch.py', 19, 'Skipped: needs Dask')</skipped>
</testcase>
<testcase classname="" name="deployment.test_other" time="0.000">
<skipped type="pytest.skip" message="needs Dask">/t/deployment/test_other.py:19: needs Dask</skipped>
</testcase></testsuite></testsuites>
"""


def test_reason_of_a_file_skipped_while_collected_is_its_own(tmp_path):
    report = tmp_path / "old.xml"
    report.write_text(COLLECTION_SKIPS)
    out = subprocess.run(
        [sys.executable, os.path.join(ROOT, "scripts", "test-report"), "reasons", "Python 3.6=%s" % report],
        stdout=subprocess.PIPE,
        universal_newlines=True,
        check=True,
    )
    assert out.stdout.splitlines()[1:] == ["  needs Dask  [Python 3.6: 2]"]
