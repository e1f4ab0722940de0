"""How the front reads a request head before it hands it on
(``production.read_head``): over real TCP sockets on 127.0.0.1."""

import asyncio
import socket
import threading
import time

import pytest

from quillfern_deploy.service import production

REQUEST = b"GET /x HTTP/1.1\r\nHost: x\r\n\r\n"
LINES = [b"GET /x HTTP/1.1\r\n", b"Host: x\r\n"]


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
        return client, server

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


def read_head(server, limit=production.exchange.HEAD_BYTES):
    async def read():
        reader, writer = await asyncio.open_connection(sock=server, limit=limit + 2)
        try:
            return await asyncio.wait_for(production.read_head(reader, limit), 30)
        finally:
            writer.transport.pause_reading()

    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(read())
    finally:
        loop.close()


@pytest.mark.parametrize(
    "before, later, lines",
    [
        (REQUEST, [], LINES),  # whole when accepted
        (b"", [REQUEST[:9], REQUEST[9:]], LINES),  # a moment after the accept, in two pieces
        (REQUEST[:5], [REQUEST[5:]], LINES),
        (b"GET /x HTTP/1.1\nHost: x\n", [b"\n"], [b"GET /x HTTP/1.1\n", b"Host: x\n"]),  # bare LF
    ],
)
def test_head_is_handed_on_once_its_empty_line_came(connect, before, later, lines):
    client, server = connect()
    client.sendall(before)
    sender = send_later(client, later, 0.05)
    assert read_head(server) == lines
    sender.join()


@pytest.mark.parametrize("sent", [REQUEST[:5], b""])
def test_client_that_hangs_up_ends_the_read_without_a_wait(connect, sent):
    client, server = connect()
    client.sendall(sent)
    client.close()
    with pytest.raises(asyncio.IncompleteReadError) as raised:
        read_head(server)
    assert raised.value.partial == sent


@pytest.mark.parametrize(
    "sent, in_request_line",
    [
        (b"GET /" + b"x" * 300, True),  # no line end within the limit
        (b"GET / HTTP/1.1\r\n" + b"X: y\r\n" * 60, False),
    ],
)
def test_head_over_the_limit_is_refused_saying_where(connect, sent, in_request_line):
    client, server = connect()
    client.sendall(sent)
    with pytest.raises(production.HeadTooLarge) as raised:
        read_head(server, limit=256)
    assert raised.value.in_request_line == in_request_line
