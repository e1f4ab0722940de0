"""Fixtures of the deployment tests: SQLite files in tmp folders, the real
cleaning service on 127.0.0.1, and small trained models.

Test modules import the fixtures they use from here (this folder has no
conftest.py of its own, so that the suite's top-level conftest stays the
only module of that name).
"""

import contextlib
import fcntl
import importlib
import json
import os
import shutil
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DEPLOYMENT = os.path.join(ROOT, "deployment")
if DEPLOYMENT not in sys.path:
    sys.path.insert(0, DEPLOYMENT)

import config  # noqa: E402
import PCA_Test  # noqa: E402
from deploy_helpers import plant  # noqa: E402
from quillfern_deploy import demo_data  # noqa: E402
from quillfern_deploy.models import trainer  # noqa: E402
from quillfern_deploy.service import app as service  # noqa: E402


@pytest.fixture
def store(tmp_path, monkeypatch):
    """A fresh (not yet existing) store file, set as config.STORE_PATH."""
    path = str(tmp_path / "store.sqlite")
    monkeypatch.setattr(config, "STORE_PATH", path)
    return path


@pytest.fixture
def serve():
    """Start a cleaning service on a free loopback port for a database file."""
    running = []

    def start(db_path):
        svc = service.RunningService(db_path).start()
        running.append(svc)
        return svc

    yield start
    for svc in running:
        svc.stop()


@contextlib.contextmanager
def made_once(tmp_path_factory, name):
    """A folder for what every worker of one pytest-xdist run would make
    alike, and whether it still has to be made; held under a lock, so that
    one worker makes it while the others wait.  Without xdist the folder is
    this session's own (the parent of its temporary folder is shared by
    every session, where a stale copy could be found)."""
    base = tmp_path_factory.getbasetemp()
    folder = (base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base) / ("shared-" + name)
    folder.mkdir(exist_ok=True)
    with open(str(folder / "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        done = folder / "done"
        yield folder, not done.exists()
        done.touch()


@pytest.fixture(scope="session")
def demo_db(tmp_path_factory):
    """The full demo plant data (seeded generator) in a session-wide file of
    this worker's own, copied from the one seeded for the whole run."""
    path = str(tmp_path_factory.mktemp("demo") / "demo.sqlite")
    with made_once(tmp_path_factory, "demo-samples") as (folder, to_make):
        seeded = str(folder / "demo.sqlite")
        if to_make:
            demo_data.seed_database(seeded)
        for suffix in ("", "-wal"):  # nothing writes it any more: the two files are the store
            if os.path.exists(seeded + suffix):
                shutil.copyfile(seeded + suffix, path + suffix)
    return path


@pytest.fixture(scope="session")
def demo_model(demo_db, tmp_path_factory):
    """The demo AANN trained on the demo training period and stored in
    demo_db; trained once for the whole run, and the record stored as the
    trainer stores it in every other worker's copy."""
    with made_once(tmp_path_factory, "demo-model") as (folder, to_make):
        if to_make:
            record, _ = trainer.train_and_store(
                "1274",
                demo_db,
                list(demo_data.TAGS),
                list(demo_data.TRAIN_PERIODS),
                "[QX7_40MAG20CE102]>20",
                hidden=2,
                store_path=demo_db,
            )
            with open(str(folder / "record.json"), "w") as handle:
                json.dump(record, handle)
            return record
        with open(str(folder / "record.json")) as handle:
            record = json.load(handle)
    for version in ("v1", PCA_Test.TEST_VERSION):
        PCA_Test.save_model("1274", version, record, path=demo_db)
    return record


@pytest.fixture(scope="session")
def small_model():
    """A two-neuron AANN fitted on ``plant`` data, with fresh test samples."""
    rng = np.random.RandomState(7)
    info = trainer.fit_aann(plant(3000, rng), hidden=2, seed=0)
    return info, plant(1500, rng)


def load_transcription():
    """The plain-Python transcription of the module, its siblings bound."""
    module = importlib.import_module("transcription")
    module.load_siblings()
    return module


@pytest.fixture(params=[pytest.param("transcription", marks=pytest.mark.one_interpreter), "quillfern_evaluate"])
def evaluator(request):
    """The transcription, then the compiled module when it can be imported."""
    if request.param == "transcription":
        return load_transcription()
    return pytest.importorskip("quillfern_evaluate")


@pytest.fixture
def plant_service(demo_db, demo_model, serve, monkeypatch):
    """The demo store with its model, served on 127.0.0.1 and set in ``config``."""
    svc = serve(demo_db)
    monkeypatch.setattr(config, "STORE_PATH", demo_db)
    monkeypatch.setattr(config, "_CLEAN_IP", svc.clean_ip)
    return svc
