"""The workers of a host share one cleaning service (``batch.hosts.HostState``):
started by whichever holds the host's lock, started again by another when
that one lets go; one that cannot start tells every worker why.  Their
files are in a folder of this user's own, and a worker uses only a
service that proves it is this user's; the service answers only requests
that carry its secret."""

import fcntl
import json
import os
import secrets
import stat
import threading

import pytest

import other_user
from quillfern_deploy.batch import hosts
from quillfern_deploy.service import app as service, exchange
from deploy_fixtures import demo_db  # noqa: F401 (fixtures)


def fetch(clean_ip):
    """What the service at ``clean_ip`` answers to a query for nothing (any status: it is there)."""
    import requests

    return requests.get("http://%s%s" % (clean_ip, service.ENDPOINT), timeout=10).status_code


@pytest.fixture
def states(tmp_path):
    """HostStates of workers of one host, closed at the end; a lock of the same
    host's taken by two open files conflicts within one process too."""
    made = []

    def make(store_path, folder=None):
        state = hosts.HostState(store_path, workers=1, folder=str(folder or tmp_path))
        made.append(state)
        return state

    yield make
    for state in made:
        state.close()


def test_workers_of_a_host_share_one_service_and_take_it_over(states, demo_db, tmp_path):
    first, second = states(demo_db), states(demo_db)
    address = first.address()
    assert second.address() == address and first.running is not None and second.running is None
    fetch(address)  # a real service answers there
    # another store is another service, even on the same host
    other_store = tmp_path / "other.sqlite"
    other_store.write_bytes(open(demo_db, "rb").read())
    assert states(str(other_store)).address() != address

    first.close()  # the holder goes (its lock with it)
    taken = second.address()
    assert second.running is not None and taken != address
    assert states(demo_db).address() == taken
    assert second.used == {address: 1, taken: 1}


@pytest.mark.parametrize(
    "make_fault, reason",
    [
        (lambda tmp_path, store: (str(tmp_path / "missing.sqlite"), tmp_path), "store is not readable"),
        (lambda tmp_path, store: (store, tmp_path / "a-file"), "cannot make the service folder"),
    ],
    ids=["store-not-on-host", "lock-folder-not-writable"],
)
def test_a_service_that_cannot_start_says_why_to_every_worker(states, demo_db, tmp_path, make_fault, reason):
    (tmp_path / "a-file").write_text("")
    store_path, folder = make_fault(tmp_path, demo_db)
    first, second = states(store_path, folder), states(store_path, folder)
    for state in (first, second):
        # the second learns the reason from the first at once, without waiting for an address
        with pytest.raises(hosts.ServiceUnavailable, match=reason):
            state.address(wait=0)


def _owned_by_nobody(path):
    other_user.require()
    path.mkdir(mode=0o700)
    os.chown(str(path), other_user.NOBODY, other_user.NOBODY)


def _with_mode(mode):
    def make(path):
        path.mkdir()
        os.chmod(str(path), mode)

    return make


def _link_to_own_folder(path):
    target = path.parent / "elsewhere"
    target.mkdir(mode=0o700)
    path.symlink_to(target)


@pytest.mark.parametrize(
    "make_folder, fault",
    [
        (_owned_by_nobody, "belongs to uid 65534, not to this user"),
        (_with_mode(0o770), "is open to others (mode 0770, not 0700)"),
        (_with_mode(0o705), "is open to others (mode 0705, not 0700)"),
        (_with_mode(0o1777), "is open to others (mode 1777, not 0700)"),
        (_link_to_own_folder, "is a symbolic link"),
        (lambda path: path.write_text(""), "is not a folder"),
    ],
    ids=["another-users", "group-writable", "readable-by-others", "like-tmp", "symlink", "a-file"],
)
def test_a_service_folder_not_of_this_users_own_is_refused_in_one_line(states, demo_db, tmp_path, make_folder, fault):
    private = tmp_path / os.path.basename(hosts.private_folder(str(tmp_path)))
    make_folder(private)
    before = sorted(os.listdir(str(private.resolve()))) if private.resolve().is_dir() else None
    with pytest.raises(hosts.ServiceUnavailable) as refused:
        states(demo_db).address(wait=0)
    message = str(refused.value)
    assert message.startswith("the service folder %s %s" % (private, fault)) and "\n" not in message
    after = sorted(os.listdir(str(private.resolve()))) if private.resolve().is_dir() else None
    assert after == before  # nothing made in it, nor where a link leads


def test_a_made_service_folder_and_its_secret_are_this_users_only(states, demo_db, tmp_path):
    state = states(demo_db)
    found = state.locate()
    private = hosts.private_folder(str(tmp_path))
    assert stat.S_IMODE(os.lstat(private).st_mode) == 0o700
    for name in (state.lock_name, state.address_name, state.secret_name):
        info = os.lstat(os.path.join(private, name))
        assert stat.S_IMODE(info.st_mode) == 0o600 and info.st_uid == os.getuid()
    assert open(os.path.join(private, state.secret_name)).read() == found.secret


@pytest.fixture
def embedded(tmp_path):
    """A server of this process answering in threads (``workers=0``), behind a secret of its own."""
    started = []

    def start(store_path):
        secret = secrets.token_hex(16)
        secret_file = tmp_path / "embedded.secret"
        secret_file.write_text(secret)
        limits = exchange.Limits(secret_file=str(secret_file))
        server = service.CleaningServer(("127.0.0.1", 0), store_path, limits, workers=0)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        started.append((server, thread))
        return hosts.Found(server.clean_ip, secret)

    yield start
    for server, thread in started:
        server.shutdown()
        thread.join(30)
        server.server_close()


@pytest.mark.parametrize("server", ["processes", "threads"])
def test_the_service_answers_only_requests_with_its_secret(states, embedded, demo_db, server):
    import requests

    found = embedded(demo_db) if server == "threads" else states(demo_db).locate()
    url = "http://%s%s" % ("%s", service.ENDPOINT)
    for authority, status in [
        (found.clean_ip, 401),
        (hosts.module_address(found.clean_ip, "0" * 32), 401),
        ("%s:%s@%s" % (hosts.USER, found.secret[:-1], found.clean_ip), 401),
        (hosts.module_address(found.clean_ip, found.secret), 400),  # in: the query for nothing is malformed
    ]:
        reply = requests.get(url % authority, timeout=10)
        assert (authority, reply.status_code) == (authority, status)
        assert status != 401 or reply.json() == {"error": "this service answers only requests that carry its secret"}
    assert hosts.proves(found.clean_ip, found.secret, 10)
    assert not hosts.proves(found.clean_ip, found.secret[::-1], 10)


def _proc(pid, name):
    with open("/proc/%d/%s" % (pid, name), "rb") as handle:
        return handle.read().decode("utf-8", "replace").split("\0")


def test_the_secret_reaches_the_service_by_its_files_name_in_the_environment(states, demo_db, tmp_path):
    state = states(demo_db)
    found = state.locate()
    secret_file = os.path.join(hosts.private_folder(str(tmp_path)), state.secret_name)
    front = state.running.server.child.pid
    assert "QUILLFERN_SECRET_FILE=" + secret_file in _proc(front, "environ")
    assert not [word for word in _proc(front, "environ") if found.secret in word]
    with open("/proc/%d/task/%d/children" % (front, front)) as children:
        workers = [int(pid) for pid in children.read().split()]
    assert workers
    for pid in [front] + workers:
        line = " ".join(_proc(pid, "cmdline"))
        assert found.secret not in line and state.secret_name not in line, line


def test_a_server_that_took_the_port_gets_a_challenge_only_and_is_not_used(states, demo_db, tmp_path):
    """The holder died (its lock let go of and taken again by a worker that is
    still starting) and another user's server took the port its address names."""
    other_user.require()
    reader = states(demo_db)
    private = hosts.private_folder(str(tmp_path))
    folder = hosts.ServiceFolder(private)
    lock = folder.open(reader.lock_name, os.O_RDWR | os.O_CREAT)
    fcntl.flock(lock, fcntl.LOCK_EX)
    dead_secret = "a" * 32
    try:
        with other_user.Squatter() as squatter:
            folder.write(reader.address_name, "127.0.0.1:%d %s\n" % (squatter.port, dead_secret))
            with pytest.raises(hosts.ServiceUnavailable, match="gave no proof that it is this user's service"):
                reader.address(wait=0)
    finally:
        os.close(lock)
        folder.close()
    (got,) = squatter.got
    assert got["line"] == "GET / HTTP/1.1" and "X-Quillfern-Challenge" in got["headers"]
    assert "Authorization" not in got["headers"] and dead_secret not in json.dumps(got)
