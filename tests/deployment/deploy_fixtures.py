"""Fixtures of the deployment tests: SQLite files in tmp folders, a real
PostgreSQL server on 127.0.0.1, the real cleaning service on 127.0.0.1, and
small trained models.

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
import socket
import subprocess
import sys
import tempfile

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


POSTGRES_BIN = os.environ.get("QUILLFERN_POSTGRES_BIN", "/usr/lib/postgresql/15/bin")
PASSWORD_ROLE, PASSWORD = "quillfern_pw", "right-one"  # the one role of the server that needs a password
SANITIZER_SETTINGS = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
SERVER_COMMAND_WAIT = 120  # seconds for initdb or pg_ctl: a hung one fails the tests that need it


class PostgresServer:
    """A throwaway PostgreSQL server: its data folder in a temporary folder,
    listening on 127.0.0.1 only, ``fsync`` off.  ``database()`` makes a
    fresh database (a copy of ``template``) and returns its URL."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="quillfern-pg-")
        self.data = os.path.join(self.folder, "data")
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.made = 0
        self._run("initdb", "-D", self.data, "-A", "trust", "-U", "postgres", "-E", "UTF8")
        with open(os.path.join(self.data, "pg_hba.conf")) as handle:
            rules = handle.read()
        with open(os.path.join(self.data, "pg_hba.conf"), "w") as handle:
            handle.write("host all %s 127.0.0.1/32 scram-sha-256\n%s" % (PASSWORD_ROLE, rules))
        options = "-c listen_addresses=127.0.0.1 -p %d -c unix_socket_directories=%s -c fsync=off" % (
            self.port,
            self.folder,
        )
        self._run("pg_ctl", "-D", self.data, "-l", os.path.join(self.folder, "log"), "-w", "-o", options, "start")
        self.sql("CREATE ROLE %s LOGIN SUPERUSER PASSWORD '%s'" % (PASSWORD_ROLE, PASSWORD))

    def _run(self, program, *args):
        command = [os.path.join(POSTGRES_BIN, program)] + list(args)
        if os.geteuid() == 0:  # the server refuses to run as root
            shutil.chown(self.folder, "postgres")
            command = ["runuser", "-u", "postgres", "--"] + command
        # the server is not ours to sanitize: under the sanitizer run's preload it hangs
        env = {k: v for k, v in os.environ.items() if k not in SANITIZER_SETTINGS}
        done = subprocess.run(
            command,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            universal_newlines=True,
            env=env,
            timeout=SERVER_COMMAND_WAIT,
        )
        if done.returncode:
            raise RuntimeError("%s failed: %s" % (program, done.stdout))

    def url(self, database="postgres", user="postgres"):
        return "postgresql://%s@127.0.0.1:%d/%s" % (user, self.port, database)

    def sql(self, statement, database="postgres"):
        import psycopg

        with psycopg.connect(self.url(database), autocommit=True) as conn:
            conn.execute(statement)

    def database(self, template=None):
        self.made += 1
        name = "t%d_%d" % (os.getpid(), self.made)
        self.sql("CREATE DATABASE %s TEMPLATE %s" % (name, template or "template0"))
        return self.url(name)

    def stop(self):
        try:
            self._run("pg_ctl", "-D", self.data, "-m", "immediate", "stop")
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture(scope="session")
def postgres():
    """This worker's PostgreSQL server, for the whole session.  Without the
    server's programs the tests that need it fail and say why, unless
    QUILLFERN_POSTGRES=0 leaves them out."""
    if os.environ.get("QUILLFERN_POSTGRES") == "0":
        pytest.skip("QUILLFERN_POSTGRES=0: the tests of a store on a PostgreSQL server are left out")
    if not os.path.exists(os.path.join(POSTGRES_BIN, "initdb")):
        pytest.fail(
            "no PostgreSQL server programs in %s: install Debian's postgresql (scripts/ensure-postgres) "
            "or set QUILLFERN_POSTGRES=0" % POSTGRES_BIN,
            pytrace=False,
        )
    server = PostgresServer()
    yield server
    server.stop()


BACKENDS = ["sqlite", "postgresql"]


@pytest.fixture(params=BACKENDS)
def any_store(request, tmp_path, monkeypatch):
    """A fresh store of each kind, set as config.STORE_PATH: a file not yet
    there, or an empty database on the server."""
    if request.param == "sqlite":
        target = str(tmp_path / "store.sqlite")
    else:
        target = request.getfixturevalue("postgres").database()
    monkeypatch.setattr(config, "STORE_PATH", target)
    return target


@pytest.fixture(scope="session")
def demo_pg(demo_db, demo_model, postgres):
    """A database on the server holding what demo_db holds (the same
    samples, tag descriptions and models), as a template to copy."""
    from quillfern_deploy import db
    from quillfern_deploy.cleaning import samples

    template = "demo_%d" % os.getpid()
    postgres.sql("CREATE DATABASE %s TEMPLATE template0" % template)
    url = postgres.url(template)
    source = samples.open_readonly(demo_db)
    target = samples.open_writable(url)
    try:
        rows = samples.all_samples(source)
        tags, times, values = zip(*rows)
        samples.write_many(target, list(tags), list(times), [np.nan if v is None else v for v in values])
        samples.write_tag_info(target, samples.read_tag_info(source))
    finally:
        source.close()
        target.close()
    for model_id, version, _ in PCA_Test.list_models(path=demo_db):
        PCA_Test.save_model(
            model_id, version, PCA_Test.get_model_by_id_and_version(model_id, version, path=demo_db), path=url
        )
    assert db.is_url(url)
    return template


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


def train_demo_model(store):
    """Train the demo AANN on the demo samples of ``store`` and store it there; its record."""
    periods = list(demo_data.TRAIN_PERIODS)
    spec = trainer.TrainingSpec(
        "1274", store, list(demo_data.TAGS), periods, "[QX7_40MAG20CE102]>20", models_path=store
    )
    return trainer.ModelTrainer(trainer.TrainingSettings(hidden=2)).train_and_store(spec)[0]


@pytest.fixture(scope="session")
def demo_model(demo_db, tmp_path_factory):
    """The demo AANN trained on the demo training period and stored in
    demo_db; trained once for the whole run, and the record stored as the
    trainer stores it in every other worker's copy."""
    with made_once(tmp_path_factory, "demo-model") as (folder, to_make):
        if to_make:
            record = train_demo_model(demo_db)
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
