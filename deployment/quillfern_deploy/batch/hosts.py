"""A cleaning service beside the tests of every worker host (``batch --service-per-host``).

One service answering every worker of a large cluster is the first thing
to give out (each test asks it for a few thousand cleaned rows), so with
``--service-per-host`` each host serves its own tests: ``HostService`` is
a worker plugin that makes sure a cleaning service runs on its worker's
host, reading the shared store, bound to that host's loopback (the tests
on the host are its only clients), and ``task.run_test`` asks it for the
address (``on_this_host``) instead of using the client's.

One service a host, not one a worker: the workers of a host agree through
an exclusive ``flock`` on a lock file named after the store and the
network namespace (what "this host's loopback" means).  A lock rather
than a fixed port because the kernel lets go of it when its holder dies,
however it dies, and because two batches on two stores get two services
instead of one answering with the wrong samples.  The holder starts the
service on a free loopback port and writes its address beside the lock;
the other workers read it before each test.  The service lives with the
worker process holding the lock (the service's arbiter ends when its
parent's pipe closes); when that worker goes while others of the host
still run tests, the next of them to start a test gets the lock and starts
the service again, so a host keeps one as long as it has workers.

Another user of the host can neither feed the tests nor read their
queries: the files live in a folder of this user's own
(``ServiceFolder``: ``quillfern-services-UID`` in ``QUILLFERN_SERVICE_DIR``,
else ``$XDG_RUNTIME_DIR``, else the temporary folder; made 0700, refused
unless it is a real folder of this user's with no access for others), and
each start of the service has a secret of its own there that the service
asks of every request (the module sends it as ``user:secret@host:port``,
``module_address``).  A worker that reads an address asks the service
there to prove it knows the secret (an HMAC of a fresh challenge) before
it sends it anything else, so a server that took the port of a dead one
gets neither the secret nor a query.

A host whose service cannot start (the store is not at that path there,
the lock folder is not writable) is one line in the batch's output
(``Services.start``); its tests end as transient errors
(``ServiceUnavailable``) and are tried again like any broken exchange with
the service, on whichever worker Dask picks.
"""

import collections
import errno
import hashlib
import os
import secrets
import socket
import stat
import tempfile
import threading
import time
import typing

try:
    import fcntl
except ImportError:  # not POSIX: no shared lock, one service a worker
    fcntl = None  # type: ignore[assignment]

from quillfern_deploy import settings as deploy_settings
from quillfern_deploy.cleaning import samples

NAME = "quillfern-host-service"
START_WAIT = 30.0  # seconds a worker waits for the service the lock's holder is starting
RETRY_START = 10.0  # seconds before a service that failed to start is tried again
LOOK_EVERY = 0.05  # seconds between looks at the address file while it starts
PROOF_WAIT = 10.0  # seconds a worker waits for the proof of the service it read the address of
FAILED = "! "  # how the address file says that the service did not start
USER = "quillfern"  # the user name in the module's address; the service asks for the password only


class ServiceUnavailable(Exception):
    """This host has no cleaning service for its tests; the reason is the message."""


def _namespace():
    """What tells this host's loopback from another's: the network namespace where
    there is one (several "hosts" can share a machine), and the host name."""
    try:
        info = os.stat("/proc/self/ns/net")
        space = "%d:%d" % (info.st_dev, info.st_ino)
    except OSError:
        space = ""
    return "%s/%s" % (socket.gethostname(), space)


def service_dir():
    """Where the folder of this user's services is made."""
    return os.environ.get("QUILLFERN_SERVICE_DIR") or os.environ.get("XDG_RUNTIME_DIR") or tempfile.gettempdir()


def _uid():
    return os.getuid() if hasattr(os, "getuid") else 0


def private_folder(base=None):
    """This user's folder of services in ``base`` (default ``service_dir()``)."""
    return os.path.join(base or service_dir(), "quillfern-services-%d" % _uid())


def folder_fault(info):
    """Why a folder whose ``lstat`` is ``info`` is not this user's own, or None."""
    if stat.S_ISLNK(info.st_mode):
        return "is a symbolic link"
    if not stat.S_ISDIR(info.st_mode):
        return "is not a folder"
    if hasattr(os, "getuid") and info.st_uid != os.getuid():
        return "belongs to uid %d, not to this user (uid %d)" % (info.st_uid, os.getuid())
    if hasattr(os, "getuid") and info.st_mode & 0o077:
        return "is open to others (mode %04o, not 0700)" % stat.S_IMODE(info.st_mode)
    return None


_DIR_FD = os.open in os.supports_dir_fd and os.replace in os.supports_dir_fd
_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)


class ServiceFolder:
    """This user's folder of services, made if missing, checked and held open:
    its files are opened through the open folder (``dir_fd``), so a folder
    put at its path later is never used."""

    def __init__(self, path):
        """Raises ``ServiceUnavailable``, in one line, unless ``path`` is this user's own."""
        self.path = path
        try:
            os.mkdir(path, 0o700)
        except FileExistsError:
            pass
        except OSError as exc:
            raise ServiceUnavailable("cannot make the service folder %s: %s" % (path, exc.strerror or exc)) from exc
        try:
            fault = folder_fault(os.lstat(path))
        except OSError as exc:
            fault = "cannot be read: %s" % (exc.strerror or exc)
        self.fd = None
        if fault is None and _DIR_FD:
            try:
                self.fd = os.open(path, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | _NOFOLLOW)
            except OSError as exc:
                fault = "cannot be opened: %s" % (exc.strerror or exc)
            else:
                fault = folder_fault(os.fstat(self.fd))  # the one opened, whatever took the path meanwhile
        if fault is not None:
            self.close()
            raise ServiceUnavailable(
                "the service folder %s %s; remove it or set QUILLFERN_SERVICE_DIR to a folder of your own"
                % (path, fault)
            )

    def _at(self, name):
        return (name, {"dir_fd": self.fd}) if self.fd is not None else (os.path.join(self.path, name), {})

    def open(self, name, flags):
        """A descriptor of the file ``name`` in the folder (created 0600 with ``os.O_CREAT``)."""
        where, at = self._at(name)
        return os.open(where, flags | _NOFOLLOW, 0o600, **at)

    def read(self, name):
        """The text of ``name``, or None when there is none."""
        try:
            fd = self.open(name, os.O_RDONLY)
        except OSError:
            return None
        with os.fdopen(fd) as handle:
            return handle.read()

    def write(self, name, text):
        """Replace ``name`` with a file of ``text`` at once (readers see the old or the new)."""
        temporary = "%s.%d.%d" % (name, os.getpid(), threading.get_ident())
        self.unlink(temporary)  # a crashed writer's of the same number
        with os.fdopen(self.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL), "w") as handle:
            handle.write(text)
        source, at = self._at(temporary)
        target, _ = self._at(name)
        if at:
            os.replace(source, target, src_dir_fd=self.fd, dst_dir_fd=self.fd)
        else:
            os.replace(source, target)

    def unlink(self, name):
        where, at = self._at(name)
        try:
            os.unlink(where, **at)
        except OSError:
            pass

    def file(self, name):
        """The path of ``name`` for a child process (its content is checked by the proof)."""
        return os.path.join(self.path, name)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def key(store_path):
    """The name of the lock of ``store_path``'s service on this host for this user."""
    text = "%s\n%s\n%d" % (store_path, _namespace(), _uid())
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:20]


def module_address(clean_ip, secret):
    """``config._CLEAN_IP`` for a service asking for ``secret``: the URL's authority with it in."""
    return "%s:%s@%s" % (USER, secret, clean_ip)


def proves(clean_ip, secret, wait):
    """Whether the service at ``clean_ip`` answers a fresh challenge with the proof
    of ``secret`` within ``wait`` seconds; nothing else (and not the secret) is sent."""
    import requests

    from quillfern_deploy.service import exchange

    challenge = secrets.token_hex(16)
    session = requests.Session()
    session.trust_env = False  # no credentials from ~/.netrc, no proxy: the challenge only, to clean_ip only
    try:
        response = session.get(
            "http://%s/" % clean_ip, headers={exchange.CHALLENGE_HEADER: challenge}, timeout=(wait, wait)
        )
        response.close()
    except (requests.exceptions.RequestException, OSError):
        return False
    finally:
        session.close()
    proof = response.headers.get(exchange.PROOF_HEADER) or ""
    return secrets.compare_digest(proof, exchange.prove(secret, challenge))


def service_workers():
    """Service processes: one a core this host lets the worker use."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return os.cpu_count() or 1


class Found(typing.NamedTuple):
    """A service of this host: where it listens and the secret it asks for."""

    clean_ip: str
    secret: str


class HostState:
    """One worker's share of its host's service: the folder, the lock, the
    address file, the service itself while this worker holds the lock."""

    def __init__(self, store_path, workers=None, folder=None):
        self.store_path = store_path
        self.workers = workers or service_workers()
        self.folder_path = private_folder(folder)
        name = "quillfern-service-" + key(store_path)
        self.lock_name, self.address_name, self.secret_name = name + ".lock", name + ".address", name + ".secret"
        self.lock_path = os.path.join(self.folder_path, self.lock_name)
        self.folder: typing.Optional[ServiceFolder] = None
        self.fd = None
        self.running: typing.Any = None  # the service, while this worker holds the lock
        self.found: typing.Optional[Found] = None  # the running one's address and secret
        self.failure: typing.Optional[typing.Tuple[float, str]] = None  # when and why a start failed here
        self.used: typing.Counter[str] = collections.Counter()  # address -> tests pointed at it
        self.guard = threading.Lock()

    # -- the lock -----------------------------------------------------------

    def _take_lock(self):
        """Whether this worker holds the lock now (it may have held it already)."""
        if self.running is not None or self.failure is not None:
            return True
        if self.folder is None:
            self.folder = ServiceFolder(self.folder_path)
        if self.fd is None:
            try:
                self.fd = self.folder.open(self.lock_name, os.O_RDWR | os.O_CREAT)
            except OSError as exc:
                raise ServiceUnavailable("cannot open the lock %s: %s" % (self.lock_path, exc.strerror or exc)) from exc
        if fcntl is None:
            return True
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as exc:
            if exc.errno in (errno.EAGAIN, errno.EACCES, errno.EWOULDBLOCK):
                return False
            raise ServiceUnavailable("cannot lock %s: %s" % (self.lock_path, exc.strerror or exc)) from exc
        return True

    # -- holding it ---------------------------------------------------------

    def _alive(self):
        child = getattr(self.running.server, "child", None)
        return child is None or child.poll() is None

    def _withdraw(self):
        """Stop the service, its address taken down before its port is let go of."""
        assert self.folder is not None
        self.folder.unlink(self.address_name)
        running, self.running, self.found = self.running, None, None
        if running is not None:
            running.stop()
        self.folder.unlink(self.secret_name)

    def _start(self):
        from quillfern_deploy.service import app as service, exchange

        assert self.folder is not None
        self._withdraw()  # a dead holder's address leads nowhere
        try:
            samples.open_readonly(self.store_path).close()
        except samples.SampleStoreLocked:
            pass  # a writer at work: the service waits for it like for any reader
        except samples.SampleStoreUnavailable as exc:
            raise ServiceUnavailable("the store is not readable on this host: %s" % exc) from exc
        secret = secrets.token_hex(16)  # one a start: a secret that got out dies with its service
        try:
            self.folder.write(self.secret_name, secret)
            limits = exchange.Limits(secret_file=self.folder.file(self.secret_name))
            running = service.RunningService(self.store_path, service.DEFAULT_HOST, 0, self.workers, limits).start()
        except (OSError, RuntimeError, ValueError) as exc:
            raise ServiceUnavailable("the cleaning service did not start: %s" % exc) from exc
        # also what tells that the service read the secret written here, not a file put at the path
        if not proves(running.clean_ip, secret, START_WAIT):
            running.stop()
            raise ServiceUnavailable(
                "the cleaning service gave no proof of its secret within %g s of its start" % START_WAIT
            )
        self.running, self.found = running, Found(running.clean_ip, secret)
        self._write("%s %s" % self.found)
        return self.found

    def _write(self, text):
        assert self.folder is not None
        self.folder.write(self.address_name, text + "\n")

    def _held_address(self):
        if self.running is not None and not self._alive():
            self._withdraw()
        if self.found is not None:
            return self.found
        if self.failure is not None and time.monotonic() - self.failure[0] < RETRY_START:
            raise ServiceUnavailable(self.failure[1])
        try:
            found = self._start()
        except ServiceUnavailable as exc:
            self.failure = (time.monotonic(), str(exc))
            try:
                self._write(FAILED + self.failure[1])  # the host's other workers need not wait to learn it
            except OSError:
                pass
            raise
        self.failure = None
        return found

    # -- reading another worker's --------------------------------------------

    def _read_address(self):
        """What the holder wrote: a ``Found``, or None while there is nothing."""
        assert self.folder is not None
        text = (self.folder.read(self.address_name) or "").strip()
        if text.startswith(FAILED):
            raise ServiceUnavailable(text[len(FAILED) :])
        clean_ip, _, secret = text.partition(" ")
        return Found(clean_ip, secret) if clean_ip and secret else None

    def _proven(self, found):
        if not proves(found.clean_ip, found.secret, PROOF_WAIT):
            raise ServiceUnavailable(
                "the server at %s, the address in %s, gave no proof that it is this user's service; not used"
                % (found.clean_ip, os.path.join(self.folder_path, self.address_name))
            )
        return found

    def locate(self, wait=START_WAIT):
        """This host's service: started here if no other worker of the host
        runs it, else the other's once it proved itself (before every test:
        a port let go of may be taken by anyone); ``ServiceUnavailable`` when
        there is none."""
        with self.guard:
            deadline = time.monotonic() + wait
            while True:
                if self._take_lock():
                    found = self._held_address()
                else:
                    found = self._read_address()
                    if found is not None:
                        found = self._proven(found)
                if found is not None:
                    self.used[found.clean_ip] += 1
                    return found
                if time.monotonic() >= deadline:
                    raise ServiceUnavailable(
                        "another worker of this host holds %s but wrote no address in %g s" % (self.lock_path, wait)
                    )
                time.sleep(LOOK_EVERY)

    def address(self, wait=START_WAIT):
        """The ``host:port`` of this host's service (see ``locate``)."""
        return self.locate(wait).clean_ip

    def describe(self):
        address, failure = None, self.failure[1] if self.failure is not None else None
        if self.found is not None:
            address = self.found.clean_ip
        elif failure is None and self.folder is not None:
            try:
                found = self._read_address()
            except ServiceUnavailable as exc:
                failure = str(exc)
            else:
                address = found.clean_ip if found is not None else None
        return {"owner": self.running is not None, "address": address, "failure": failure, "used": dict(self.used)}

    def close(self):
        with self.guard:
            if self.running is not None:
                self._withdraw()
            if self.fd is not None:
                os.close(self.fd)  # lets go of the lock
                self.fd = None
            if self.folder is not None:
                self.folder.close()
                self.folder = None


try:
    from distributed.diagnostics.plugin import WorkerPlugin
except ImportError:  # no Dask here (Python 3.6)
    WorkerPlugin = object  # type: ignore[misc, assignment]


class HostService(WorkerPlugin):
    """Makes sure its worker's host runs a cleaning service on ``store_path``
    (None: the worker's own ``QUILLFERN_STORE``)."""

    name = NAME

    def __init__(self, store_path=None, workers=None):
        self.store_path = store_path
        self.workers = workers
        self.state = None
        self.setup_failure = None

    async def setup(self, worker):
        import asyncio

        self.state = HostState(self.store_path or os.path.abspath(deploy_settings.STORE_PATH), self.workers)
        # a start takes a second or more, a wait for another worker's up to START_WAIT:
        # not on the worker's event loop, which answers the scheduler's heartbeats
        try:
            await asyncio.get_running_loop().run_in_executor(None, self.state.address)
        except ServiceUnavailable as exc:
            self.setup_failure = str(exc)
        else:
            self.setup_failure = None
        self.state.used.clear()  # counts tests only

    async def teardown(self, worker):
        import asyncio

        if self.state is not None:
            await asyncio.get_running_loop().run_in_executor(None, self.state.close)


def on_this_host(settings):
    """``settings`` with the address of this host's service, when the batch runs one a host."""
    if not settings.get("service_per_host"):
        return settings
    try:
        from distributed import get_worker

        plugin: typing.Any = get_worker().plugins[NAME]
    except (ImportError, ValueError, KeyError):
        raise ServiceUnavailable("this worker has no %s plugin" % NAME) from None
    if plugin.state is None:
        raise ServiceUnavailable("this worker's %s plugin is not set up" % NAME)
    return dict(settings, clean_ip=module_address(*plugin.state.locate()))


def _describe(dask_worker):
    plugin = dask_worker.plugins.get(NAME)
    if plugin is None or plugin.state is None:
        return {"owner": False, "address": None, "failure": "not set up", "used": {}}
    found = plugin.state.describe()
    if plugin.setup_failure and not found["address"]:
        found["failure"] = found["failure"] or plugin.setup_failure
    return found


def _host_of(worker_address):
    rest = worker_address.split("://", 1)[-1]
    return rest.rsplit(":", 1)[0]


class Services:
    """The client's side: registers the plugin, says what each host got, and at
    the end how many tests each host's service served, then takes it down."""

    def __init__(self, client, store_path):
        self.client = client
        self.store_path = store_path

    def _by_host(self):
        try:
            found = self.client.run(_describe)
        except Exception:
            return {}
        hosts: typing.Dict[str, list] = collections.OrderedDict()
        for worker in sorted(found):
            hosts.setdefault(_host_of(worker), []).append(found[worker])
        return hosts

    def start(self, say):
        self.client.register_plugin(HostService(self.store_path))
        hosts = self._by_host()
        good = []
        for host, states in hosts.items():
            addresses = sorted({s["address"] for s in states if s["address"] and not s["failure"]})
            failures = [s["failure"] for s in states if s["failure"]]
            if failures:
                say(
                    "no cleaning service on host %s: %s; its tests fail and are tried again"
                    % (host, failures[0].rstrip("."))
                )
            elif addresses:
                good.append("%s (%d workers, %s)" % (host, len(states), ", ".join(addresses)))
        if good:
            say("a cleaning service on each worker host: %s" % "; ".join(good))
        return self

    def stop(self, say):
        """Say what each host's service served; stop the services."""
        hosts = self._by_host()
        for host, states in hosts.items():
            used: typing.Counter[str] = collections.Counter()
            for state in states:
                used.update(state["used"])
            if used:
                say(
                    "host %s: %s"
                    % (
                        host,
                        ", ".join(
                            "%d tests from %d workers at %s"
                            % (n, sum(1 for s in states if address in s["used"]), address)
                            for address, n in sorted(used.items())
                        ),
                    )
                )
        try:
            self.client.unregister_worker_plugin(NAME)
        except Exception:
            pass  # a cluster going away takes the services with it
