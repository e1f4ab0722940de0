"""The results store of a batch: one SQLite table, one row a request.

Columns: ``id`` (primary key), ``status`` (``done``: a result record;
``failed``: ``main`` returned its failure record; ``error``: the test did
not end in ``main``'s answer, e.g. the worker running it died more often
than the scheduler allows), ``result`` (the record ``main`` returned, as
JSON), ``message`` (the failure message or the reason of an error),
``seconds`` (time taken by the test in the worker), ``worker``,
``finished`` (UTC, ISO 8601), ``retries`` (times the test was started
again on another worker because the one running it was lost; a test still
waiting in its chunk when the worker went is not counted), ``seed`` (the
seed its generators started from)
``request_sha256`` (of the request record, so a resumed batch can tell a
changed request from the one stored) and ``service_reply`` (what the cleaning
service said when the test's exchange with it went wrong: its own reason
for refusing the query, which the failure record cannot name, or how the
call broke).  A file written before ``service_reply`` existed gets the
column when a batch opens it, and reads as if it were empty.

Every row is committed as soon as it is added (write-ahead log, no fsync
per commit), so an interrupted batch keeps every test that finished.  ``done`` and ``failed`` are final: ``--resume``
skips them and runs ``error`` rows again.

A file that holds no result (``held``: ``EMPTY``, what a batch killed
before its first result leaves: no bytes, no tables, or the table without
rows) is taken as new by a batch, and as nothing stored by ``--resume``;
``empty_note`` is the line that says which.  A file holding anything else
is never written over.

``--results`` may name a PostgreSQL database instead (a URL, see ``db``):
the same table there, each row its own committed transaction.  Every
store is opened through ``db``; ``Error`` is what either store raises.

Beside the rows, table ``batch_run`` holds one row: the batch that writes
the file (``fleet``: a digest of its requests and seed, see
``fleet_digest``) and whether it ran to its end (``state``).  A batch run
again on the file of the same fleet that did not end (stopped by a signal,
a lost database, a scheduler gone, killed) carries on where it stopped
without ``--resume`` (``unfinished_fleet``).
"""

import errno
import hashlib
import json
import os
import sqlite3
import tempfile
import typing

from quillfern_deploy import db

Error, absolute, shown = db.Error, db.absolute, db.shown

FINAL_STATUSES = ("done", "failed")

COLUMNS = (
    "id",
    "status",
    "result",
    "message",
    "seconds",
    "worker",
    "finished",
    "retries",
    "seed",
    "request_sha256",
    "service_reply",
)

_SCHEMA = """
CREATE TABLE IF NOT EXISTS batch_results (
    id TEXT PRIMARY KEY,
    status TEXT NOT NULL CHECK (status IN ('done', 'failed', 'error')),
    result TEXT,
    message TEXT,
    seconds REAL,
    worker TEXT,
    finished TEXT NOT NULL,
    retries INTEGER NOT NULL DEFAULT 0,
    seed INTEGER,
    request_sha256 TEXT,
    service_reply TEXT
)
"""


_RUN_SCHEMA = """
CREATE TABLE IF NOT EXISTS batch_run (
    one INTEGER PRIMARY KEY CHECK (one = 1),
    fleet TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('running', 'finished'))
)
"""

RUNNING, FINISHED = "running", "finished"


def fleet_digest(digests: typing.Iterable[typing.Tuple[str, str]], seed: typing.Optional[int]) -> str:
    """The digest of a batch's ``(id, request digest)`` pairs, in any order, and its seed (None: unseeded)."""
    total = hashlib.sha256(("seed %s\n" % seed).encode("ascii"))
    for request_id, digest in sorted(digests):
        total.update(("%s %s\n" % (digest, request_id)).encode("utf-8"))
    return total.hexdigest()


class ResultStore:
    """A results file opened for a batch (created with its table on first use)."""

    def __init__(self, path: str) -> None:
        self.path = path
        if not db.is_url(path):
            folder = os.path.dirname(os.path.abspath(path))
            if not os.path.isdir(folder):
                os.makedirs(folder)
        self.conn = self._open()

    def _open(self) -> typing.Any:
        # a commit is on disk for any later reader and survives the batch's process dying;
        # only a power cut may take the last ones (no fsync per commit)
        self.conn = db.connect_writable(self.path, timeout=LOCK_TIMEOUT, synchronous="NORMAL")
        try:
            db.create(self.conn, _SCHEMA, _RUN_SCHEMA)
            self._add_service_reply()
        except BaseException:
            self.conn.close()
            raise
        return self.conn

    def reconnect(self) -> None:
        """Open the store again, after its connection was lost; raise ``Error`` while it cannot be."""
        try:
            self.conn.close()
        except Error:
            pass
        self._open()

    def _add_service_reply(self) -> None:
        with self.conn:
            if "service_reply" not in _columns(self.conn):
                self.conn.execute(db.dialect(self.conn).ddl("ALTER TABLE batch_results ADD COLUMN service_reply TEXT"))

    def close(self) -> None:
        self.conn.close()

    def mark(self, fleet: str, state: str) -> None:
        """Record that the batch of ``fleet`` (``fleet_digest``) writes here, ``RUNNING`` or ``FINISHED``."""
        with self.conn:
            self.conn.execute(
                db.dialect(self.conn).upsert("batch_run", ("one", "fleet", "state"), ("one",)), (1, fleet, state)
            )

    def __enter__(self) -> "ResultStore":
        return self

    def __exit__(self, *exc: typing.Any) -> None:
        self.close()

    def rows(self) -> typing.List[typing.Dict[str, typing.Any]]:
        """Every stored row as a dict, in id order."""
        return read_rows(self.conn)

    def put(self, outcome: typing.Any) -> None:
        """Store one outcome (``task.Outcome``), replacing an ``error`` row of the same id."""
        with self.conn:
            self.conn.execute("DELETE FROM batch_results WHERE id = ? AND status = 'error'", (outcome.id,))
            self.conn.execute(
                "INSERT INTO batch_results (%s) VALUES (%s)" % (", ".join(COLUMNS), ", ".join("?" * len(COLUMNS))),
                (
                    outcome.id,
                    outcome.status,
                    None if outcome.result is None else json.dumps(outcome.result),
                    outcome.message,
                    outcome.seconds,
                    outcome.worker,
                    outcome.finished,
                    outcome.retries,
                    outcome.seed,
                    outcome.request_sha256,
                    outcome.service,
                ),
            )

    def set_retries(self, retries: typing.Mapping[str, int]) -> None:
        """Record the retry counts ``{id: n}`` learnt when the batch ends."""
        with self.conn:
            self.conn.executemany(
                "UPDATE batch_results SET retries = ? WHERE id = ?", [(n, i) for i, n in retries.items()]
            )


PROBE_BYTES = 1 << 20  # a batch's first results, written and removed before the cluster starts
LOCK_TIMEOUT = 5.0  # seconds a results reader or writer waits for another's lock (sqlite3's own default)

# what a results file holds (``held``)
NONE = "none"  # no file, or a database without the table: a batch starts it
EMPTY = "empty"  # what a batch left before its first result: nothing, no tables, or the table without rows
RESULTS = "results"  # rows, or something that is not a batch's: not to be overwritten


def check_writable(path: str) -> None:
    """Raise ``OSError`` or ``sqlite3.Error`` unless a results file can be
    written at ``path``: a SQLite file of ``PROBE_BYTES`` is made and removed
    in the deepest folder of ``path`` that exists, so a read-only folder or a
    full disk shows before any test runs, and nothing is left behind.  A
    server's store is written to at once: its table is made when missing."""
    if db.is_url(path):
        db.connect_writable(path).close()
        ResultStore(path).close()
        return
    folder = os.path.dirname(os.path.abspath(path))
    while not os.path.exists(folder):
        folder = os.path.dirname(folder)
    if not os.path.isdir(folder):
        raise NotADirectoryError(errno.ENOTDIR, "%s is a file, not a folder" % folder)
    if os.path.exists(path) and not os.access(path, os.W_OK):
        raise PermissionError(errno.EACCES, "%s is read-only" % path)
    handle, probe = tempfile.mkstemp(prefix=".quillfern-probe-", suffix=".sqlite", dir=folder)
    os.close(handle)
    try:
        # the rollback journal: the probe's bytes go to the file itself
        conn = db.connect_writable(probe, timeout=LOCK_TIMEOUT, wal=False)
        try:
            conn.execute("CREATE TABLE probe (data BLOB)")
            conn.execute("INSERT INTO probe VALUES (?)", (b"\0" * PROBE_BYTES,))
            conn.commit()
        finally:
            conn.close()
    finally:
        for leftover in (probe, probe + "-journal"):
            if os.path.exists(leftover):
                os.remove(leftover)


def _read_only(path: str) -> typing.Any:
    return db.connect_readonly(path, timeout=LOCK_TIMEOUT)


def held(path: str) -> str:
    """What the results file (or database) ``path`` holds: ``NONE``, ``EMPTY``
    or ``RESULTS`` (see there).  Raises what its server raises."""
    if not db.is_url(path) and not os.path.exists(path):
        return NONE
    conn = None
    try:
        conn = _read_only(path)
        count = conn.execute("SELECT count(*) FROM batch_results").fetchone()[0]
        return RESULTS if count else EMPTY
    except db.Error as exc:
        if db.missing_table(exc) and conn is not None:
            if db.is_url(path):
                return NONE
            # an SQLite file without a single table: the batch that made it died first
            return EMPTY if not conn.execute("SELECT count(*) FROM sqlite_master").fetchone()[0] else RESULTS
        if db.is_url(path) or not isinstance(exc, sqlite3.DatabaseError):
            raise
        return RESULTS  # something else lives there: not ours to overwrite
    finally:
        if conn is not None:
            conn.close()


def has_results(path: str) -> bool:
    """Whether ``path`` is a results file (or database) holding at least one
    row, or a file that is not a batch's."""
    return held(path) == RESULTS


def empty_note(path: str, resume: bool) -> typing.Optional[str]:
    """The line that says what a batch does with a results file holding no
    result (``EMPTY``): resumed from nothing, or taken as new; None for any
    other."""
    if held(path) != EMPTY:
        return None
    if resume:
        return "%s holds no results yet (its batch ended before the first): resuming from none" % shown(path)
    return "%s holds no results (its batch ended before the first): taken as a new results file" % shown(path)


def lost(exc: BaseException) -> bool:
    """Whether ``exc`` says the store's server went away (restarted, the network gone), not
    that the store refused the row: a connection made again may store it."""
    return db.unavailable(exc) == db.UNREACHABLE


def unfinished_fleet(path: str) -> typing.Optional[str]:
    """The ``fleet_digest`` of the batch that writes ``path`` and has not run
    to its end; None when it did, or when no batch marked the file."""
    conn = _read_only(path)
    try:
        row = conn.execute("SELECT fleet, state FROM batch_run").fetchone()
    except db.Error as exc:
        if db.missing_table(exc):
            return None
        raise
    finally:
        conn.close()
    return row[0] if row is not None and row[1] == RUNNING else None


def _columns(conn: typing.Any) -> typing.List[str]:
    return db.columns(conn, "batch_results")


KEY_COLUMNS = ("id", "status", "seed", "request_sha256")  # what a resumed batch compares


def read_rows(
    conn: typing.Any, columns: typing.Sequence[str] = COLUMNS, where: str = "", most: typing.Optional[int] = None
) -> typing.List[typing.Dict[str, typing.Any]]:
    """The rows of the results table of ``conn`` (``where``: an SQL condition; at
    most ``most`` of them) as dicts of ``columns`` in id order ([] without the
    table)."""
    held = [c for c in columns if c in _columns(conn)]
    if not held:
        return []
    sql = "SELECT %s FROM batch_results%s ORDER BY id" % (", ".join(held), " WHERE " + where if where else "")
    cursor = conn.execute(sql + " LIMIT ?", (most,)) if most is not None else conn.execute(sql)
    return [dict(dict.fromkeys(columns), **dict(zip(held, row))) for row in cursor]


def load_rows(path: str, columns: typing.Sequence[str] = COLUMNS) -> typing.List[typing.Dict[str, typing.Any]]:
    """The rows of a results file (read-only), as dicts of ``columns`` in id order."""
    conn = _read_only(path)
    try:
        return read_rows(conn, columns)
    finally:
        conn.close()


def load_failures(path: str, most: int) -> typing.Tuple[typing.List[typing.Dict[str, typing.Any]], int]:
    """``(rows, count)``: the first ``most`` rows of a results file whose status is
    not ``done``, in id order, and how many such rows it holds."""
    conn = _read_only(path)
    try:
        rows = read_rows(conn, COLUMNS, "status <> 'done'", most)
        if len(rows) < most:
            return rows, len(rows)
        return rows, conn.execute("SELECT count(*) FROM batch_results WHERE status <> 'done'").fetchone()[0]
    finally:
        conn.close()
