"""Test set-up: the module under test, its namespace restored after every
test, and the deployment pieces the tests bind into it.

The module is the installed one, or the build directory named by
QUILLFERN_BUILD_DIR.  The sibling modules it imports at start-up come from
the reference deployment, whose package says where they live.
"""

import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEPLOYMENT = os.path.join(ROOT, "deployment")
TESTS = os.path.dirname(os.path.abspath(__file__))

for path in (TESTS, DEPLOYMENT):
    if path not in sys.path:
        sys.path.insert(0, path)
from quillfern_deploy import siblings  # noqa: E402

siblings.use()
SIBLING_PATH = siblings.search_path()  # what a child interpreter needs for them
if os.environ.get("QUILLFERN_BUILD_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["QUILLFERN_BUILD_DIR"]))
os.environ.setdefault("MPLBACKEND", "Agg")
# every test process shares the machine with the others of its run: the
# package's own pools (a sweep's runs, a training's fits) take two cores each
os.environ.setdefault("QUILLFERN_CORES", "2")

import support  # noqa: E402


def pytest_configure(config):
    # scripts/test runs these on its first interpreter only; the other
    # interpreters and the sanitizer build run everything else.
    config.addinivalue_line(
        "markers",
        "one_interpreter: the behaviour under test does not depend on the interpreter or the "
        "module's build (a browser, model quality, the plain-Python transcription, the test scripts)",
    )


def module_search_path():
    """sys.path entries a child interpreter needs to find the module."""
    entries = []
    if os.environ.get("QUILLFERN_BUILD_DIR"):
        entries.append(os.path.abspath(os.environ["QUILLFERN_BUILD_DIR"]))
    return entries


@pytest.fixture(scope="session")
def qe_module():
    import quillfern_evaluate

    return quillfern_evaluate


@pytest.fixture
def qe(qe_module):
    """The module, with whatever a test rebinds in it put back afterwards."""
    saved = dict(vars(qe_module))
    yield qe_module
    namespace = vars(qe_module)
    if list(namespace.items()) != list(saved.items()):
        # Re-insert in the original order: a deleted and restored name must
        # not move to the end.
        namespace.clear()
        namespace.update(saved)


@pytest.fixture(scope="session")
def cleaning_server():
    server = support.CleaningServer()
    yield server
    server.close()


class Deployment:
    """The outside world of one test: settings pointing at the local server,
    a model store and a detection routine, bound into the module."""

    def __init__(self, qe, server):
        self.qe = qe
        self.server = server
        server.requests[:] = []
        server.set_reply(support.cleaning_reply())
        server.delay = 0.0
        self.store = support.Store(support.model_record())
        self.routine = support.Routine()
        self.settings = support.Settings(server.host)
        qe.PCA_Test = self.store
        qe.AANN_SF_SBSRB = self.routine
        qe.config = self.settings

    def run(self, request):
        return self.qe.main(request)


@pytest.fixture
def twin(deploy, monkeypatch):
    """transcription.py, the plain statements, bound to the same store,
    routine and settings as the module."""
    import transcription

    monkeypatch.setattr(transcription, "config", deploy.settings, raising=False)
    monkeypatch.setattr(transcription, "PCA_Test", deploy.store, raising=False)
    monkeypatch.setattr(transcription, "AANN_SF_SBSRB", deploy.routine, raising=False)
    return transcription


@pytest.fixture
def deploy(qe, cleaning_server):
    d = Deployment(qe, cleaning_server)
    yield d
    cleaning_server.delay = 0.0
