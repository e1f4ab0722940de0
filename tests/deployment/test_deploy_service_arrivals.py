"""How a worker of the production server takes a connection in
(``production.Arrivals``): over real TCP sockets on 127.0.0.1."""

import socket
import threading
import time

import pytest

from quillfern_deploy.service import production

REQUEST = b"GET /x HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.fixture
def connect():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    opened = [listener]

    def connect():
        client = socket.create_connection(listener.getsockname(), timeout=10)
        server, addr = listener.accept()
        opened.extend([client, server])
        return client, server, addr

    yield connect
    for sock in opened:
        sock.close()


def send_later(client, pieces, pause):
    def send():
        for piece in pieces:
            time.sleep(pause)
            client.sendall(piece)

    thread = threading.Thread(target=send)
    thread.start()
    return thread


@pytest.mark.parametrize(
    "before, later",
    [
        (REQUEST, []),  # whole when accepted
        (b"", [REQUEST[:9], REQUEST[9:]]),  # a moment after the accept, in two pieces
        (REQUEST[:5], [REQUEST[5:]]),
    ],
)
def test_request_arriving_within_the_wait_is_answered_at_once(connect, before, later):
    client, server, addr = connect()
    client.sendall(before)
    sender = send_later(client, later, 0.05)
    arrivals = production.Arrivals(deadline=30.0)
    arrivals.add(server, addr, grace=30.0)
    sender.join()
    whole = arrivals.take_whole()
    assert whole is not None and whole.sock is server and whole.data == REQUEST
    assert not arrivals.waiting and server.gettimeout() is None


def test_request_still_unfinished_after_the_wait_is_held_aside_until_whole(connect):
    client, server, addr = connect()
    client.sendall(REQUEST[:5])
    arrivals = production.Arrivals(deadline=30.0)
    arrivals.add(server, addr, grace=0.01)
    assert arrivals.take_whole() is None
    assert arrivals.socks() == [server]
    client.sendall(REQUEST[5:])
    while arrivals.waiting:  # what the worker's select does: read when readable
        arrivals.read(arrivals.socks())
    whole = arrivals.take_whole()
    assert whole.data == REQUEST and server.gettimeout() is None


def test_client_that_hangs_up_goes_to_the_parser_without_a_wait(connect):
    client, server, addr = connect()
    client.close()
    arrivals = production.Arrivals(deadline=30.0)
    arrivals.add(server, addr, grace=30.0)
    whole = arrivals.take_whole()
    assert whole is not None and whole.data == b""
