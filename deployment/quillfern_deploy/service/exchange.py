"""One request of the cleaning service and its answer, whatever server runs it.

``parse_head`` reads a whole request head (its lines as received) into a
``Request`` or refuses it with a ``Reply``; ``respond`` takes a request
(method, request target, whether a body came along) and returns a
``Reply``: the status, the JSON payload and any extra headers;
``reply_bytes`` makes the HTTP reply of it.  Wherever the work runs (a
worker process or a thread of the server), the answers are these.

``Limits`` holds the settable bounds of one exchange: the largest reply (in
values, rows x items, and in bytes of its body), the deadline of a
connection and the number of connections the server keeps open at once,
and who may ask: with a ``secret_file`` only a request that carries its
secret as the password of HTTP basic authentication (``answer``), which the
``requests`` client sends for a ``user:secret@host:port`` URL.  A request
with a ``CHALLENGE_HEADER`` gets the secret's HMAC of it in ``PROOF_HEADER``,
with or without the secret, so that a client can tell the service is the
one it started before it sends anything worth reading.
"""

import base64
import binascii
import collections
import hashlib
import hmac
import http.client
import io
import json
import logging
import os
import re
import typing
from http import HTTPStatus
from urllib.parse import urlsplit

from quillfern_deploy.cleaning import rules as cleaning
from quillfern_deploy.cleaning import samples

ENDPOINT = "/qorwebapi/qortime/GetCleaningData"
MAX_REQUEST_TARGET = 32768
# the request line and the headers together; a GET has no more to send
HEAD_BYTES = MAX_REQUEST_TARGET + 16384
ALLOWED_METHODS = ("GET", "HEAD")
SERVER_NAME = "quillfern-clean/1"
CHALLENGE_HEADER = "X-Quillfern-Challenge"
PROOF_HEADER = "X-Quillfern-Proof"
SECRET_FILE_VARIABLE = "QUILLFERN_SECRET_FILE"

# A number in a JSON list takes at most 24 characters (repr of a double,
# sign and exponent included) plus ", "; a time text 21 plus ", ".
CELL_BYTES = 26
ROW_BYTES = 25
REPLY_OVERHEAD = 300  # the counts and the keys around the lists
# a tag's entries in "HeldTags", "RemovedByTag" and "RestingTags" beside its
# name, thrice: five counts of at most 7 digits, a spacing and a duration of
# at most 24 characters each under their keys
TAG_BYTES = 230

log = logging.getLogger("quillfern_deploy.service")

Reply = collections.namedtuple("Reply", "status payload headers")


class Request(typing.NamedTuple):
    """A request head the server accepts; what ``respond`` needs of it."""

    method: str
    target: str
    has_body: bool
    authorization: typing.Optional[str]  # the Authorization header
    challenge: typing.Optional[str]  # the CHALLENGE_HEADER


_VERSION = re.compile(r"HTTP/([0-9]{1,3})\.([0-9]{1,3})\Z")
_CONTROL = re.compile(r"[\x00-\x20\x7f]")
_NUMBER = re.compile(r"[-+]?[0-9]+\Z")

STORE_TEXTS = {
    "missing": "sample database is not available",
    samples.LOCKED: "sample database is locked by a writer; try again shortly",
    samples.CORRUPT: "sample database is damaged: not a readable SQLite file",
    samples.SampleStoreReplaced.reason: "sample database was replaced while the -wal of the file it replaced is "
    "still beside it; it is not read until that -wal and its -shm are removed",
    samples.SampleStoreMoved.reason: "sample database is being replaced; try again shortly",
    samples.UNREACHABLE: "sample database server cannot be reached; try again shortly",
}


def _setting(value, name, default, kind=int, zero=False):
    """``value`` when given, else the environment variable ``name``, else ``default``."""
    if value is None:
        text = os.environ.get(name)
        if not text:
            return default
        try:
            value = kind(text)
        except ValueError:
            raise ValueError("%s must be a number, got %r" % (name, text)) from None
    if not (value > 0 or zero and value == 0):
        raise ValueError("%s must be positive, got %r" % (name, value))
    return value


class Limits:
    """Bounds of the service; each may be given, else read from the
    environment (``QUILLFERN_MAX_REPLY_CELLS``, ``QUILLFERN_MAX_REPLY_BYTES``,
    ``QUILLFERN_REQUEST_DEADLINE``, ``QUILLFERN_MAX_CONNECTIONS``,
    ``QUILLFERN_SAMPLE_COPY_BYTES``, ``QUILLFERN_SECRET_FILE``), else the default.

    ``sample_copy_bytes`` is the memory per server process for its copy of
    the samples (``samples.SampleCopy``); 0 reads every request from SQLite.
    ``secret_file`` names a file whose text every request must carry
    (``answer``); without it anyone may ask.
    """

    MAX_REPLY_CELLS = 2000000
    MAX_REPLY_BYTES = 64 * 1024 * 1024
    DEADLINE = 30.0  # seconds from accepting a connection to the end of its reply
    # open connections; more wait in the listen backlog.  An idle one costs
    # a socket and the bytes it sent, so a thousand slow clients are room
    MAX_CONNECTIONS = 4096
    SAMPLE_COPY_BYTES = 256 * 1024 * 1024

    def __init__(
        self,
        max_reply_cells=None,
        max_reply_bytes=None,
        deadline=None,
        max_connections=None,
        sample_copy_bytes=None,
        secret_file=None,
    ):
        self.max_reply_cells = _setting(max_reply_cells, "QUILLFERN_MAX_REPLY_CELLS", self.MAX_REPLY_CELLS)
        self.max_reply_bytes = _setting(max_reply_bytes, "QUILLFERN_MAX_REPLY_BYTES", self.MAX_REPLY_BYTES)
        self.deadline = _setting(deadline, "QUILLFERN_REQUEST_DEADLINE", self.DEADLINE, float)
        self.max_connections = _setting(max_connections, "QUILLFERN_MAX_CONNECTIONS", self.MAX_CONNECTIONS)
        self.sample_copy_bytes = _setting(
            sample_copy_bytes, "QUILLFERN_SAMPLE_COPY_BYTES", self.SAMPLE_COPY_BYTES, zero=True
        )
        if secret_file is None:
            secret_file = os.environ.get(SECRET_FILE_VARIABLE) or None
        self.secret_file = secret_file  # type: typing.Optional[str]
        self.secret = None  # type: typing.Optional[str]
        if secret_file is not None:
            with open(secret_file) as handle:
                self.secret = handle.read().strip()
            if not self.secret:
                raise ValueError("the secret file %s is empty" % secret_file)

    def environment(self) -> typing.Dict[str, str]:
        """Environment variables that give the same limits to a child process
        (the secret by its file's name, empty for none)."""
        return {
            SECRET_FILE_VARIABLE: self.secret_file or "",
            "QUILLFERN_MAX_REPLY_CELLS": str(self.max_reply_cells),
            "QUILLFERN_MAX_REPLY_BYTES": str(self.max_reply_bytes),
            "QUILLFERN_REQUEST_DEADLINE": repr(float(self.deadline)),
            "QUILLFERN_MAX_CONNECTIONS": str(self.max_connections),
            "QUILLFERN_SAMPLE_COPY_BYTES": str(self.sample_copy_bytes),
        }


def error(status, text, headers=()):
    return Reply(status, {"error": text}, list(headers))


def encode(payload):
    return json.dumps(payload, allow_nan=False).encode("utf-8")


def reason(status: int) -> str:
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return "Error"


def reply_bytes(reply: Reply, head_only: bool = False) -> bytes:
    """The whole HTTP/1.1 reply with its JSON body (none for ``head_only``),
    the connection to be closed after it."""
    body = encode(reply.payload)
    lines = [
        "HTTP/1.1 %d %s" % (reply.status, reason(reply.status)),
        "Server: " + SERVER_NAME,
        "Content-Type: application/json",
        "Content-Length: %d" % len(body),
        "Connection: close",
    ]
    lines.extend("%s: %s" % pair for pair in reply.headers)
    head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    return head if head_only else head + body


def parse_head(lines: typing.List[bytes]) -> "typing.Union[Request, Reply]":
    """The ``Request`` of a request head, or the error ``Reply`` refusing it.

    ``lines``: the request line and the header lines as received, each with
    its line end (CRLF or a bare LF, both taken), without the empty line
    that ends the head."""
    text = lines[0].rstrip(b"\r\n").decode("latin-1")
    words = text.split()
    if len(words) == 2:
        return error(400, "bad request line: no HTTP version")
    if len(words) != 3:
        return error(400, "bad request line %r" % text[:100])
    method, target, version = words
    match = _VERSION.match(version)
    if match is None:
        return error(400, "bad request version %r" % version[:40])
    if int(match.group(1)) >= 2:
        return error(505, "%s is not supported; use HTTP/1.1" % version)
    if int(match.group(1)) != 1:
        return error(400, "bad request version %r" % version)
    if _CONTROL.search(target):
        return error(400, "bad request line: a control character in the request target")
    try:
        headers = http.client.parse_headers(io.BytesIO(b"".join(lines[1:]) + b"\r\n"))
    except http.client.HTTPException:
        return error(431, "request headers too large")
    lengths = [value.strip() for value in headers.get_all("Content-Length") or []]
    # a number with a sign is no length, nor are two different ones; any
    # other value but 0 says a body follows (refused by ``respond``)
    if any(_NUMBER.match(value) and not value.isdigit() for value in lengths) or len(set(lengths)) > 1:
        return error(400, "bad Content-Length header: %s" % ", ".join(lengths)[:80])
    has_body = any(value.lstrip("0") for value in lengths) or bool(headers.get("Transfer-Encoding"))
    return Request(method, target, has_body, headers.get("Authorization"), headers.get(CHALLENGE_HEADER))


def prove(secret: str, challenge: str) -> str:
    """The proof of ``secret`` a service gives for ``challenge``."""
    return hmac.new(secret.encode("utf-8"), challenge.encode("utf-8"), hashlib.sha256).hexdigest()


def _carries(authorization: typing.Optional[str], secret: str) -> bool:
    scheme, _, encoded = (authorization or "").partition(" ")
    if scheme.lower() != "basic":
        return False
    try:
        password = base64.b64decode(encoded.strip(), validate=True).decode("utf-8").partition(":")[2]
    except (binascii.Error, UnicodeDecodeError):
        return False
    return hmac.compare_digest(password.encode("utf-8"), secret.encode("utf-8"))


def respond_to(
    db_path: str, request: Request, limits: "Limits", kept: typing.Optional[samples.KeptStore] = None
) -> Reply:
    """``respond``, behind ``limits.secret`` when there is one: a request
    without it gets a 401; one with a challenge gets its proof either way."""
    if limits.secret is None:
        return respond(db_path, request.method, request.target, request.has_body, limits, kept)
    proof = [(PROOF_HEADER, prove(limits.secret, request.challenge))] if request.challenge else []
    if not _carries(request.authorization, limits.secret):
        return error(401, "this service answers only requests that carry its secret", proof)
    reply = respond(db_path, request.method, request.target, request.has_body, limits, kept)
    return reply._replace(headers=list(reply.headers) + proof)


def answer(db_path: str, request: Request, limits: "Limits", kept: typing.Optional[samples.KeptStore] = None) -> bytes:
    """The HTTP reply to ``request``: ``respond_to``'s, or a 500 when it failed."""
    try:
        reply = respond_to(db_path, request, limits, kept)
    except Exception:
        log.exception("cleaning request failed: %s", request.target[:200])
        reply = error(500, "internal error")
    return reply_bytes(reply, request.method == "HEAD")


def reply_size(request):
    """(values, bytes at most) of the reply to ``request``, known before any work."""
    rows = sum(cleaning.grid_size(start, end, request.period_ms) for start, end in request.periods)
    cells = rows * len(request.items)
    tags = sum(3 * len(json.dumps(tag)) + TAG_BYTES for tag in cleaning.request_tags(request))
    return cells, cells * CELL_BYTES + rows * ROW_BYTES + tags + REPLY_OVERHEAD


def check_size(request, limits):
    """A 413 ``Reply`` when the reply to ``request`` would pass a limit, else None."""
    cells, size = reply_size(request)
    if cells > limits.max_reply_cells:
        return error(
            413,
            "the reply would hold %d values (rows x items), more than the limit "
            "max_reply_cells = %d" % (cells, limits.max_reply_cells),
        )
    if size > limits.max_reply_bytes:
        return error(
            413,
            "the reply could take %d bytes, more than the limit max_reply_bytes = %d" % (size, limits.max_reply_bytes),
        )
    return None


def respond(
    db_path: str,
    method: str,
    target: str,
    has_body: bool,
    limits: "Limits",
    kept: typing.Optional[samples.KeptStore] = None,
) -> Reply:
    """The ``Reply`` to one request (see the module text), read through
    ``kept``'s connection to the store when given, else one of its own."""
    if method not in ALLOWED_METHODS:
        return error(
            405, "method %s is not allowed; use GET or HEAD" % method[:40], [("Allow", ", ".join(ALLOWED_METHODS))]
        )
    if len(target) > MAX_REQUEST_TARGET:
        return error(414, "request target longer than %d characters" % MAX_REQUEST_TARGET)
    if has_body:
        return error(413, "a GET request takes no body")
    parts = urlsplit(target)
    if parts.path != ENDPOINT:
        return error(404, "no such endpoint: use %s" % ENDPOINT)
    try:
        request = cleaning.parse_request(parts.query)
    except cleaning.QueryError as exc:
        return error(400, str(exc))
    too_big = check_size(request, limits)
    if too_big is not None:
        return too_big
    try:
        # refused before the open (see SampleCopy.guard) and checked again once open
        return samples.read_store(
            db_path, limits.sample_copy_bytes, lambda conn, read_series: _cleaned(request, conn, read_series), kept
        )
    except samples.SampleStoreUnavailable as exc:
        log.error("%s", exc)
        return error(503, STORE_TEXTS[exc.reason])
    except cleaning.SettingsError as exc:
        # the service's own settings, changed since it started: its fault, named
        log.error("%s", exc)
        return error(500, str(exc))
    except samples.Error as exc:
        reason = samples.unavailable(exc)
        if reason in STORE_TEXTS:
            log.error("sample database %s: %s", samples.shown(db_path), exc)
            return error(503, STORE_TEXTS[reason])
        raise


def _cleaned(request, conn, read_series):
    tags = cleaning.request_tags(request)
    unknown = samples.unknown_tags(conn, tags)
    if unknown:
        return error(404, "unknown tag: %s" % ", ".join(unknown))
    return Reply(200, cleaning.clean(request, read_series, tag_info=samples.read_tag_info(conn, tags)), [])
