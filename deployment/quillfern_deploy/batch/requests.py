"""The requests of a batch: a JSON Lines file or a folder of ``*.json`` files.

JSON Lines: one request record (a JSON object) a line, each with an ``"id"``
of its own (a string or an integer); blank lines are skipped.  A folder: one
request record a file; its ``"id"`` is the record's own or, when it has
none, the file name without ``.json``.  Everything is read and checked
before anything runs: a line or file that is not a JSON object, a missing
or unusable id, a record nested more than ``MAX_DEPTH`` levels and a
repeated id are ``UserError``s naming the line or file.

A request keeps its record as compact JSON text and parses it when asked
(``BatchRequest.info``): a batch of 100,000 requests holds some 60 MB of
text rather than ten times that in dictionaries, and a chunk of them
travels to its worker as that text.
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


def _add(requests, seen, request_id, info, where, short):
    if request_id in seen:
        raise UserError('%s: id "%s" is already used by %s' % (where, request_id, seen[request_id]))
    seen[request_id] = short
    requests.append(BatchRequest.of(request_id, info))


def _read_lines(path):
    requests: typing.List[BatchRequest] = []
    seen: typing.Dict[str, str] = {}
    try:
        handle = open(path, encoding="utf-8")
    except OSError as exc:
        raise UserError("cannot read requests %s: %s" % (path, exc.strerror or exc)) from exc
    with handle:
        try:
            for number, line in enumerate(handle, 1):
                if not line.strip():
                    continue
                where = "%s line %d" % (path, number)
                info = _parse_object(line, where)
                if "id" not in info:
                    raise UserError('%s: the request has no "id"' % where)
                _add(requests, seen, _request_id(info["id"], where), info, where, "line %d" % number)
        except UnicodeDecodeError as exc:
            raise UserError("%s: not UTF-8 text (%s)" % (path, exc.reason)) from exc
    return requests


def _read_folder(path):
    names = sorted(n for n in os.listdir(path) if n.endswith(".json"))
    if not names:
        raise UserError("no *.json request files in %s" % path)
    requests: typing.List[BatchRequest] = []
    seen: typing.Dict[str, str] = {}
    for name in names:
        where = os.path.join(path, name)
        try:
            with open(where, encoding="utf-8") as handle:
                text = handle.read()
        except (OSError, UnicodeDecodeError) as exc:
            raise UserError("cannot read request %s: %s" % (where, exc)) from exc
        info = _parse_object(text, where)
        request_id = _request_id(info["id"], where) if "id" in info else name[: -len(".json")]
        _add(requests, seen, request_id, info, where, name)
    return requests


def load_requests(path: str) -> typing.List[BatchRequest]:
    """All requests of ``path`` in file order, as ``BatchRequest``s; raise ``UserError`` on bad input."""
    if os.path.isdir(path):
        requests = _read_folder(path)
    elif os.path.exists(path):
        requests = _read_lines(path)
    else:
        raise UserError("requests %s: no such file or folder" % path)
    if not requests:
        raise UserError("requests %s: no request in it" % path)
    return requests
