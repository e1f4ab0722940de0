"""A cleaning service beside the tests of every worker host (``batch --service-per-host``).

One service answering every worker of a large cluster is the first thing
to give out (each test asks it for a few thousand cleaned rows), so with
``--service-per-host`` each host serves its own tests: ``HostService`` is
a worker plugin that makes sure a cleaning service runs on its worker's
host, reading the shared store, bound to that host's loopback (the tests
on the host are its only clients), and ``task.run_test`` asks it for the
address (``on_this_host``) instead of using the client's.

One service a host, not one a worker: the workers of a host agree through
an exclusive ``flock`` on a lock file named after the store, the user and
the network namespace (what "this host's loopback" means), in
``QUILLFERN_SERVICE_DIR`` (default: the temporary folder).  A lock rather
than a fixed port because the kernel lets go of it when its holder dies,
however it dies, and because two batches on two stores, or two users, get
two services instead of one answering with the wrong samples.  The holder
starts the service on a free loopback port and writes its address beside
the lock; the other workers read it before each test.  The service lives
with the worker process holding the lock (the service's arbiter ends when
its parent's pipe closes); when that worker goes while others of the host
still run tests, the next of them to start a test gets the lock and starts
the service again, so a host keeps one as long as it has workers.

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
import socket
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
FAILED = "! "  # how the address file says that the service did not start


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
    return os.environ.get("QUILLFERN_SERVICE_DIR") or tempfile.gettempdir()


def key(store_path):
    """The name of the lock of ``store_path``'s service on this host for this user."""
    uid = os.getuid() if hasattr(os, "getuid") else 0
    text = "%s\n%s\n%d" % (store_path, _namespace(), uid)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:20]


def service_workers():
    """Service processes: one a core this host lets the worker use."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return os.cpu_count() or 1


class HostState(object):
    """One worker's share of its host's service: the lock, the address file,
    the service itself while this worker holds the lock."""

    def __init__(self, store_path, workers=None, folder=None):
        self.store_path = store_path
        self.workers = workers or service_workers()
        base = os.path.join(folder or service_dir(), "quillfern-service-" + key(store_path))
        self.lock_path, self.address_path = base + ".lock", base + ".address"
        self.fd = None
        self.running: typing.Any = None  # the service, while this worker holds the lock
        self.failure: typing.Optional[typing.Tuple[float, str]] = None  # when and why a start failed here
        self.used: typing.Counter[str] = collections.Counter()  # address -> tests pointed at it
        self.guard = threading.Lock()

    # -- the lock -----------------------------------------------------------

    def _take_lock(self):
        """Whether this worker holds the lock now (it may have held it already)."""
        if self.running is not None or self.failure is not None:
            return True
        if self.fd is None:
            try:
                self.fd = os.open(self.lock_path, os.O_RDWR | os.O_CREAT, 0o600)
            except OSError as exc:
                raise ServiceUnavailable("cannot open the lock %s: %s" % (self.lock_path, exc.strerror or exc))
        if fcntl is None:
            return True
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as exc:
            if exc.errno in (errno.EAGAIN, errno.EACCES, errno.EWOULDBLOCK):
                return False
            raise ServiceUnavailable("cannot lock %s: %s" % (self.lock_path, exc.strerror or exc))
        return True

    # -- holding it ---------------------------------------------------------

    def _alive(self):
        child = getattr(self.running.server, "child", None)
        return child is None or child.poll() is None

    def _start(self):
        from quillfern_deploy.service import app as service

        try:
            os.unlink(self.address_path)  # a dead holder's address leads nowhere
        except OSError:
            pass
        try:
            samples.open_readonly(self.store_path).close()
        except samples.SampleStoreLocked:
            pass  # a writer at work: the service waits for it like for any reader
        except samples.SampleStoreUnavailable as exc:
            raise ServiceUnavailable("the store is not readable on this host: %s" % exc)
        try:
            running = service.RunningService(self.store_path, service.DEFAULT_HOST, 0, self.workers).start()
        except (OSError, RuntimeError) as exc:
            raise ServiceUnavailable("the cleaning service did not start: %s" % exc)
        if not _answers(running.clean_ip, START_WAIT):
            running.stop()
            raise ServiceUnavailable("the cleaning service did not answer within %g s of its start" % START_WAIT)
        self.running = running
        self._write(running.clean_ip)
        return running.clean_ip

    def _write(self, text):
        temporary = "%s.%d" % (self.address_path, os.getpid())
        with open(temporary, "w") as handle:
            handle.write(text + "\n")
        os.replace(temporary, self.address_path)

    def _held_address(self):
        if self.running is not None and not self._alive():
            self.running.stop()
            self.running = None
        if self.running is not None:
            return self.running.clean_ip
        if self.failure is not None and time.monotonic() - self.failure[0] < RETRY_START:
            raise ServiceUnavailable(self.failure[1])
        try:
            address = self._start()
        except ServiceUnavailable as exc:
            self.failure = (time.monotonic(), str(exc))
            try:
                self._write(FAILED + self.failure[1])  # the host's other workers need not wait to learn it
            except OSError:
                pass
            raise
        self.failure = None
        return address

    # -- reading another worker's --------------------------------------------

    def _read_address(self):
        try:
            with open(self.address_path) as handle:
                text = handle.read().strip()
        except OSError:
            return None
        if text.startswith(FAILED):
            raise ServiceUnavailable(text[len(FAILED) :])
        return text or None

    def address(self, wait=START_WAIT):
        """The ``host:port`` of this host's service, started here if no other
        worker of the host runs it; ``ServiceUnavailable`` when there is none."""
        with self.guard:
            deadline = time.monotonic() + wait
            while True:
                if self._take_lock():
                    found = self._held_address()
                else:
                    found = self._read_address()
                if found is not None:
                    self.used[found] += 1
                    return found
                if time.monotonic() >= deadline:
                    raise ServiceUnavailable(
                        "another worker of this host holds %s but wrote no address in %g s" % (self.lock_path, wait)
                    )
                time.sleep(LOOK_EVERY)

    def describe(self):
        address, failure = None, self.failure[1] if self.failure is not None else None
        if self.running is not None:
            address = self.running.clean_ip
        elif failure is None:
            try:
                address = self._read_address()
            except ServiceUnavailable as exc:
                failure = str(exc)
        return {"owner": self.running is not None, "address": address, "failure": failure, "used": dict(self.used)}

    def close(self):
        with self.guard:
            running, self.running = self.running, None
            if running is not None:
                try:
                    os.unlink(self.address_path)
                except OSError:
                    pass
                running.stop()
            if self.fd is not None:
                os.close(self.fd)  # lets go of the lock
                self.fd = None


def _answers(clean_ip, wait):
    """Whether the service at ``clean_ip`` answers HTTP within ``wait`` seconds (any status)."""
    import requests

    try:
        requests.get("http://%s/" % clean_ip, timeout=(wait, wait)).close()
    except (requests.exceptions.RequestException, OSError):
        return False
    return True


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
        raise ServiceUnavailable("this worker has no %s plugin" % NAME)
    if plugin.state is None:
        raise ServiceUnavailable("this worker's %s plugin is not set up" % NAME)
    return dict(settings, clean_ip=plugin.state.address())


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


class Services(object):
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
