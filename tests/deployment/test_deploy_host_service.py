"""The workers of a host share one cleaning service (``batch.hosts.HostState``):
started by whichever holds the host's lock, started again by another when
that one lets go; one that cannot start tells every worker why."""

import pytest

from quillfern_deploy.batch import hosts
from quillfern_deploy.service import app as service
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
