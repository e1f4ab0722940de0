"""The requests of a batch: a JSON Lines file or a folder of ``*.json`` files.

JSON Lines: one request record (a JSON object) a line, each with an ``"id"``
of its own (a string or an integer); blank lines are skipped.  A folder: one
request record a file; its ``"id"`` is the record's own or, when it has
none, the file name without ``.json``.  Everything is read and checked
before anything runs: a line or file that is not a JSON object, a missing
or unusable id, a record nested more than ``MAX_DEPTH`` levels and a
repeated id are ``UserError``s naming the line or file.

A request keeps its record as compact JSON text and parses it when asked
(``BatchRequest.info``), and a chunk of them travels to its worker as that
text.  A batch holds even less (``read_requests``): each request's id,
digest and place in the input (``RequestRef``: the byte offset of its line,
or its file), its record read again from there as its chunk is sent
(``Requests.load``), so that what a batch holds of its requests does not
grow with their size.
"""

import collections
import hashlib
import json
import os
import typing

from quillfern_deploy.errors import UserError


class BatchRequest(collections.namedtuple("BatchRequest", "id text digest")):
    """One request of a batch: its id (text), the record as JSON text, and the SHA-256 of the record."""

    __slots__ = ()

    @property
    def info(self):
        """The record, keys in their order in the file."""
        return json.loads(self.text, object_pairs_hook=collections.OrderedDict)

    @classmethod
    def of(cls, request_id, info):
        return cls(request_id, json.dumps(info, separators=(",", ":")), _digest(info))


def _digest(info):
    text = json.dumps(info, sort_keys=True, separators=(",", ":"))
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


MAX_DEPTH = 64  # far beyond any request record; deep enough records fail later, in pickling or main


def _depth(value, level=1):
    if level > MAX_DEPTH:
        raise RecursionError
    if isinstance(value, dict):
        value = value.values()
    elif not isinstance(value, list):
        return
    for item in value:
        _depth(item, level + 1)


def _request_id(value, where):
    if isinstance(value, bool) or not isinstance(value, (str, int)):
        raise UserError('%s: "id" must be a string or an integer, got %s' % (where, json.dumps(value)))
    text = str(value)
    if not text.strip():
        raise UserError('%s: "id" is empty' % where)
    return text


def _parse_object(text, where):
    try:
        info = json.loads(text, object_pairs_hook=collections.OrderedDict)
        _depth(info)
    except ValueError as exc:
        raise UserError("%s: not valid JSON (%s)" % (where, exc)) from exc
    except RecursionError:
        raise UserError(
            "%s: nested too deeply (a request record nests at most %d levels)" % (where, MAX_DEPTH)
        ) from None
    if not isinstance(info, dict):
        raise UserError(
            "%s: not a request record (a JSON object), got %s"
            % (where, type(info).__name__ if info is not None else "null")
        )
    return info


class RequestRef(typing.NamedTuple):
    """Where a checked request is: its id, its record's digest, and the byte offset of its
    line (a JSON Lines file) or its file's path (a folder)."""

    id: str
    digest: str
    place: typing.Union[int, str]


def _add(requests, seen, request_id, info, where, short, place):
    if request_id in seen:
        raise UserError('%s: id "%s" is already used by %s' % (where, request_id, seen[request_id]))
    seen[request_id] = short
    requests.append(RequestRef(request_id, _digest(info), place))


def _lines(path):
    """``(byte offset, line number, text)`` of each line of ``path``."""
    try:
        handle = open(path, "rb")
    except OSError as exc:
        raise UserError("cannot read requests %s: %s" % (path, exc.strerror or exc)) from exc
    with handle:
        offset = 0
        for number, raw in enumerate(handle, 1):
            try:
                yield offset, number, raw.decode("utf-8")
            except UnicodeDecodeError as exc:
                raise UserError("%s: not UTF-8 text (%s)" % (path, exc.reason)) from exc
            offset += len(raw)


def _read_lines(path):
    requests: typing.List[RequestRef] = []
    seen: typing.Dict[str, str] = {}
    for offset, number, line in _lines(path):
        if not line.strip():
            continue
        where = "%s line %d" % (path, number)
        info = _parse_object(line, where)
        if "id" not in info:
            raise UserError('%s: the request has no "id"' % where)
        _add(requests, seen, _request_id(info["id"], where), info, where, "line %d" % number, offset)
    return requests


def _file_text(where):
    try:
        with open(where, encoding="utf-8") as handle:
            return handle.read()
    except (OSError, UnicodeDecodeError) as exc:
        raise UserError("cannot read request %s: %s" % (where, exc)) from exc


def _read_folder(path):
    names = sorted(n for n in os.listdir(path) if n.endswith(".json"))
    if not names:
        raise UserError("no *.json request files in %s" % path)
    requests: typing.List[RequestRef] = []
    seen: typing.Dict[str, str] = {}
    for name in names:
        where = os.path.join(path, name)
        info = _parse_object(_file_text(where), where)
        request_id = _request_id(info["id"], where) if "id" in info else name[: -len(".json")]
        _add(requests, seen, request_id, info, where, name, where)
    return requests


class Requests:
    """The checked requests of ``path`` (``refs``, in file order), whose records
    are read again when asked for (``load``)."""

    def __init__(self, path: str, refs: typing.List[RequestRef]) -> None:
        self.path = path
        self.refs = refs

    def load(self, refs: typing.Sequence[RequestRef]) -> typing.List[BatchRequest]:
        """The ``BatchRequest`` of each of ``refs``; ``UserError`` when the input changed
        since it was checked (a request gone, or another record in its place)."""
        if not refs:
            return []
        if isinstance(refs[0].place, str):
            texts = [_file_text(str(ref.place)) for ref in refs]
        else:
            texts = []
            with open(self.path, "rb") as handle:
                for ref in refs:
                    handle.seek(int(ref.place))
                    texts.append(handle.readline().decode("utf-8", "replace"))
        loaded = []
        for ref, text in zip(refs, texts):
            try:
                request = BatchRequest.of(ref.id, _parse_object(text, ref.id))
            except UserError:
                request = None
            if request is None or request.digest != ref.digest:
                raise UserError(
                    'requests %s changed while the batch ran: request "%s" is not the one checked' % (self.path, ref.id)
                )
            loaded.append(request)
        return loaded


def read_requests(path: str) -> Requests:
    """The requests of ``path``, every one checked; raise ``UserError`` on bad input."""
    if os.path.isdir(path):
        refs = _read_folder(path)
    elif os.path.exists(path):
        refs = _read_lines(path)
    else:
        raise UserError("requests %s: no such file or folder" % path)
    if not refs:
        raise UserError("requests %s: no request in it" % path)
    return Requests(path, refs)


def load_requests(path: str) -> typing.List[BatchRequest]:
    """All requests of ``path`` in file order, as ``BatchRequest``s; raise ``UserError`` on bad input."""
    requests = read_requests(path)
    return requests.load(requests.refs)
