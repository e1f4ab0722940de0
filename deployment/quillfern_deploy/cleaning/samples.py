"""Raw plant samples in SQLite.

Table ``samples(tag TEXT, time TEXT, value REAL)`` with primary key
``(tag, time)``; ``time`` is the wall-clock text ``"YYYY-MM-DD HH:MM:SS"``
(so text order is time order).  Table ``tags(tag, unit, description, hold)``
holds what an import's tags file says of a tag; ``hold`` is 1 for a tag
that keeps its value between updates (an analyzer), 0 for one that does
not, NULL for not said.  A store written before that table is read as one
without tag descriptions.  The samples live in the same SQLite file as the
model store unless told otherwise.  All SQL is parameterised.

The store may be a PostgreSQL database instead (a URL, see ``db``): the same
tables, ``value`` a ``DOUBLE PRECISION``.  There every writer also counts its
commits in ``store_changes`` (one row, in the writer's own transaction),
which is how a reader's copy knows it is stale without reading the samples:
the file's state that tells it so of SQLite has no counterpart on a server.
"""

import collections
import json
import logging
import mmap
import os
import sqlite3
import struct
import threading
import typing
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Set, Tuple

import numpy as np

from quillfern_deploy import db, timestamps

log = logging.getLogger("quillfern_deploy.cleaning")

# why a reader is kept out (``db.unavailable``), for the service's replies
LOCKED, CORRUPT, UNREACHABLE, unavailable = db.LOCKED, db.CORRUPT, db.UNREACHABLE, db.unavailable
# the errors of either store, and a store as a message may name it (no password)
Error, shown, first_line = db.Error, db.shown, db.first_line

SCHEMA = """
CREATE TABLE IF NOT EXISTS samples (
    tag   TEXT NOT NULL,
    time  TEXT NOT NULL,
    value REAL,
    PRIMARY KEY (tag, time)
) WITHOUT ROWID
"""

TAGS_SCHEMA = """
CREATE TABLE IF NOT EXISTS tags (
    tag         TEXT PRIMARY KEY,
    unit        TEXT,
    description TEXT,
    hold        INTEGER
)
"""

CHANGES_SCHEMA = """
CREATE TABLE IF NOT EXISTS store_changes (
    commits BIGINT NOT NULL
)
"""


class TagInfo(typing.NamedTuple):
    """What a tags file says of one tag; None where it says nothing."""

    unit: Optional[str]
    description: Optional[str]
    hold: Optional[bool]


NO_TAG_INFO = TagInfo(None, None, None)


class SampleStoreUnavailable(Exception):
    """The sample database cannot be read now; ``reason`` says why and
    ``str()`` is the text a caller may show."""

    reason = "missing"


class SampleStoreMissing(SampleStoreUnavailable):
    """The sample database file or its table does not exist."""


class SampleStoreLocked(SampleStoreUnavailable):
    """A writer holds the database longer than a reader waits."""

    reason = db.LOCKED


class SampleStoreCorrupt(SampleStoreUnavailable):
    """The file is not a readable SQLite database."""

    reason = db.CORRUPT


class SampleStoreUnreachable(SampleStoreUnavailable):
    """The PostgreSQL server of the store refuses or does not answer."""

    reason = db.UNREACHABLE


def _refused(path, exc):
    """The ``SampleStoreUnavailable`` that ``exc`` (met opening ``path``) means."""
    shown = db.shown(path)
    reason = db.unavailable(exc)
    if reason == db.LOCKED:
        return SampleStoreLocked("sample database %s is locked by a writer" % shown)
    if reason == db.UNREACHABLE:
        return SampleStoreUnreachable("sample database %s cannot be reached: %s" % (shown, db.first_line(exc)))
    if reason is not None:
        return SampleStoreCorrupt("sample database %s is not readable: %s" % (shown, exc))
    return SampleStoreMissing("sample database %s has no samples table" % shown)


def open_readonly(path: str) -> Any:
    """Open ``path`` read-only.

    Raises ``SampleStoreMissing`` if the file or its table is not there,
    ``SampleStoreLocked`` while a writer keeps it locked,
    ``SampleStoreCorrupt`` when it is not a readable database and
    ``SampleStoreUnreachable`` when its server refuses or does not answer.
    """
    if not db.is_url(path) and not os.path.isfile(path):
        raise SampleStoreMissing("sample database %s does not exist" % path)
    try:
        return db.connect_readonly(path, "SELECT 1 FROM samples LIMIT 1")
    except db.Error as exc:
        raise _refused(path, exc) from exc


def open_writable(path: str) -> Any:
    """Open (and create when needed) ``path`` with the samples table, in WAL
    mode; on a server, the tables are made when missing."""
    if db.is_url(path):
        conn = db.connect_writable(path)
        try:
            db.create(conn, SCHEMA, TAGS_SCHEMA, CHANGES_SCHEMA)
            with conn:
                conn.execute("INSERT INTO store_changes SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM store_changes)")
        except BaseException:
            conn.close()
            raise
        return conn
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        os.makedirs(folder)
    conn = db.connect_writable(path)
    conn.execute(SCHEMA)
    conn.execute(TAGS_SCHEMA)
    return conn


def _count_commit(conn):
    # in the writer's transaction: a reader that sees the new count sees the new rows
    if db.is_server(conn):
        conn.execute("UPDATE store_changes SET commits = commits + 1")


def changes(conn: Any) -> Optional[int]:
    """The server's count of sample commits (None for an SQLite store or a
    server store no writer has counted in)."""
    if not db.is_server(conn):
        return None
    try:
        row = conn.execute("SELECT commits FROM store_changes").fetchone()
    except db.Error as exc:
        if db.missing_table(exc):
            return None
        raise
    return None if row is None else row[0]


def write_tag_info(conn: Any, infos: Dict[str, TagInfo]) -> int:
    """Store ``{tag: TagInfo}``; a field given as None keeps what is stored.
    Returns the number of tags."""
    rows = [(tag, i.unit, i.description, None if i.hold is None else int(bool(i.hold))) for tag, i in infos.items()]
    with conn:
        conn.executemany(
            "INSERT INTO tags (tag, unit, description, hold) VALUES (?, ?, ?, ?) "
            "ON CONFLICT (tag) DO UPDATE SET unit = COALESCE(excluded.unit, tags.unit), "
            "description = COALESCE(excluded.description, tags.description), "
            "hold = COALESCE(excluded.hold, tags.hold)",
            rows,
        )
        _count_commit(conn)
    return len(rows)


def read_tag_info(conn: Any, tags: Optional[Iterable[str]] = None) -> Dict[str, TagInfo]:
    """``{tag: TagInfo}`` of the described tags among ``tags`` (default: all);
    a tag nobody described is absent, and so is everything in a store
    without the table."""
    try:
        rows = conn.execute("SELECT tag, unit, description, hold FROM tags ORDER BY tag").fetchall()
    except db.Error as exc:
        if db.missing_table(exc):
            return {}
        raise
    wanted = None if tags is None else set(tags)
    return dict(
        (tag, TagInfo(unit, description, None if hold is None else bool(hold)))
        for tag, unit, description, hold in rows
        if wanted is None or tag in wanted
    )


def all_tags(conn: Any) -> List[str]:
    """Every tag with at least one sample, sorted."""
    return [row[0] for row in conn.execute("SELECT DISTINCT tag FROM samples ORDER BY tag")]


def tag_spans(conn: Any, tags: Iterable[str]) -> Dict[str, Tuple[str, str]]:
    """``{tag: (first, last)}``: the time texts of a tag's first and last
    samples (tags without samples are absent).  Two probes of the primary
    key a tag, however many samples it has."""
    spans = {}
    for tag in tags:
        first, last = conn.execute("SELECT MIN(time), MAX(time) FROM samples WHERE tag = ?", (tag,)).fetchone()
        if first is not None:
            spans[tag] = (first, last)
    return spans


INSERT = "INSERT OR REPLACE INTO samples (tag, time, value) VALUES (?, ?, ?)"
BATCH_ROWS = 333  # 999 parameters a statement, the most SQLite before 3.32 takes
SLICE_ROWS = 300 * BATCH_ROWS  # rows turned into Python objects at a time
_INSERT_BATCH = INSERT + ", (?, ?, ?)" * (BATCH_ROWS - 1)


def _floats(tags, times, values):
    try:
        return np.asarray(values, dtype=float)
    except (TypeError, ValueError):
        pass
    for i, v in enumerate(values):
        try:
            float(np.nan if v is None else v)
        except (TypeError, ValueError):
            raise ValueError("sample of tag %r at %s: %r is not a number" % (tags[i], times[i], v)) from None
    raise ValueError("the values are not numbers")


def write_many(conn: Any, tags: Any, times: Any, values: Any, done: Optional[Callable[[int], Any]] = None) -> int:
    """Insert or replace, in one transaction, the samples given as three
    columns of equal length: tag texts, time texts ``"YYYY-MM-DD HH:MM:SS"``
    and values (numbers; ``None`` or NaN are stored as NULL, a missing
    value; anything else is a ``ValueError`` naming tag and time).

    A statement carries ``BATCH_ROWS`` rows: SQLite's work per row is then
    about half of what one row a statement costs.  Rows ordered by tag and
    time (the table's key) go in fastest.  ``done(n)`` hears of every ``n``
    rows written.  Returns the number of rows.
    """
    numbers = _floats(tags, times, values)
    count = len(numbers)
    if db.is_server(conn):
        return _write_to_server(conn, tags, times, numbers, done)
    with conn:
        for start in range(0, count, SLICE_ROWS):
            stop = min(count, start + SLICE_ROWS)
            part = numbers[start:stop]
            rows = np.empty((stop - start, 3), dtype=object)
            rows[:, 0] = tags[start:stop]
            rows[:, 1] = times[start:stop]
            rows[:, 2] = part.tolist()
            rows[np.isnan(part), 2] = None
            whole = (stop - start) // BATCH_ROWS * BATCH_ROWS
            conn.executemany(_INSERT_BATCH, rows[:whole].reshape(-1, 3 * BATCH_ROWS).tolist())
            conn.executemany(INSERT, rows[whole:].tolist())
            if done is not None:
                done(stop - start)
    return count


def _write_to_server(conn, tags, times, numbers, done):
    # COPY into a scratch table, then one upsert: a key twice in the input
    # keeps its last value, as SQLite's INSERT OR REPLACE does row by row
    count = len(numbers)
    with conn:
        conn.execute(
            "CREATE TEMPORARY TABLE incoming (n BIGINT, tag TEXT, time TEXT, value DOUBLE PRECISION) ON COMMIT DROP"
        )
        for start in range(0, count, SLICE_ROWS):
            stop = min(count, start + SLICE_ROWS)
            part = numbers[start:stop]
            values = part.astype(object)
            values[np.isnan(part)] = None
            conn.copy_rows(
                "incoming",
                ("n", "tag", "time", "value"),
                zip(range(start, stop), tags[start:stop], times[start:stop], values.tolist()),
            )
            if done is not None:
                done(stop - start)
        conn.execute(
            "INSERT INTO samples (tag, time, value) "
            "SELECT DISTINCT ON (tag, time) tag, time, value FROM incoming ORDER BY tag, time, n DESC "
            "ON CONFLICT (tag, time) DO UPDATE SET value = excluded.value"
        )
        _count_commit(conn)
    return count


def write_samples(conn: Any, tag: str, times: Sequence[str], values: Sequence[Any]) -> int:
    """Insert or replace the samples of one tag.

    ``times``: texts ``"YYYY-MM-DD HH:MM:SS"``; ``values``: numbers (``None``
    or NaN are stored as NULL, a missing value); anything else is a
    ``ValueError`` naming the tag and the time.
    """
    times = list(times)
    return write_many(conn, [tag] * len(times), times, list(values))


def known_tags(conn: Any, tags: Iterable[str]) -> Set[str]:
    """Return the subset of ``tags`` that has at least one sample (one query)."""
    wanted = sorted(set(tags))
    if not wanted:
        return set()
    # Each tag is one probe of the primary key; the tags travel as one JSON
    # array parameter, so any number of them is one statement.
    if db.is_server(conn):
        rows = conn.execute(
            "SELECT w FROM unnest(CAST(? AS TEXT[])) AS w WHERE EXISTS (SELECT 1 FROM samples WHERE tag = w)", (wanted,)
        ).fetchall()
        return set(r[0] for r in rows)
    try:
        rows = conn.execute(
            "SELECT w.value FROM json_each(?) AS w WHERE EXISTS (SELECT 1 FROM samples WHERE tag = w.value)",
            (json.dumps(wanted),),
        ).fetchall()
        return set(r[0] for r in rows)
    except sqlite3.OperationalError as exc:
        if "json_each" not in str(exc):
            raise
    # an SQLite built without its JSON functions: one probe per distinct tag
    return set(tag for tag in wanted if conn.execute("SELECT 1 FROM samples WHERE tag = ? LIMIT 1", (tag,)).fetchone())


def unknown_tags(conn: Any, tags: Iterable[str]) -> List[str]:
    """The tags of ``tags`` without any sample, in their order, each once."""
    known = known_tags(conn, tags)
    seen = set()
    missing = []
    for tag in tags:
        if tag not in known and tag not in seen:
            seen.add(tag)
            missing.append(tag)
    return missing


def count_samples(conn: Any, tag: Optional[str] = None) -> int:
    if tag is None:
        return conn.execute("SELECT COUNT(*) FROM samples").fetchone()[0]
    return conn.execute("SELECT COUNT(*) FROM samples WHERE tag = ?", (tag,)).fetchone()[0]


def read_series(conn: Any, tag: str, start: Any, end: Any) -> Tuple[np.ndarray, np.ndarray]:
    """Samples of ``tag`` with ``start <= time <= end`` (``datetime`` bounds).

    Returns ``(seconds, values)``: int64 seconds (see ``timestamps.to_seconds``)
    in time order and float values, NULL and non-finite values as NaN.
    """
    rows = conn.execute(
        "SELECT time, value FROM samples WHERE tag = ? AND time >= ? AND time <= ? ORDER BY time",
        (tag, timestamps.format_time(start), timestamps.format_time(end)),
    ).fetchall()
    return _columns(rows)


def _columns(rows):
    # the stored texts are ISO-like, which numpy parses in bulk
    seconds = np.array([t for t, _ in rows], dtype="datetime64[s]").astype(np.int64)
    values = np.array([np.nan if v is None else v for _, v in rows], dtype=float)
    values[~np.isfinite(values)] = np.nan
    return seconds, values


def _head(path, size):
    """The first ``size`` bytes of ``path``; None when it does not exist."""
    try:
        with open(path, "rb") as handle:
            return handle.read(size)
    except FileNotFoundError:
        return None


def _file_key(path):
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


class StoreFiles(typing.NamedTuple):
    """What the files of a store say of it (see ``store_state``)."""

    identity: Tuple[int, int]
    ctime_ns: int
    log: Optional[Tuple[int, ...]]
    state: Tuple[Any, ...]


def store_state(path: str) -> StoreFiles:
    """``StoreFiles`` of the store file ``path``, from the files alone.

    ``identity``: device and inode of the file; ``ctime_ns`` its status
    change time (a rename sets it).  ``log``: device, inode, size and time
    of its ``-wal``, None when there is none.  ``state`` changes with every
    commit: the file's size, time and header (the change counter of a store
    out of WAL mode), the log's header, and the last commit as the WAL
    index (``-shm``) records it (its last frame, page count, frame checksum
    and salts; not the index's change counter and checksum, which a reader
    rebuilding the index after the last connection closed writes anew with
    no commit).  Read with no connection
    open, so that keeping track costs no lock that would keep a writer's log
    on disk; but call it with a connection open (a reader that finds no log
    makes an empty one, which is no commit)."""
    st = os.stat(path)
    identity = (st.st_dev, st.st_ino)
    log = _file_key(path + "-wal")
    log_head = _head(path + "-wal", 32) if log is not None else None
    index = _head(path + "-shm", 40)
    state = (identity, st.st_size, st.st_mtime_ns, _head(path, 100), log, log_head, index and index[16:40])
    return StoreFiles(identity, st.st_ctime_ns, log, state)


_IDENTITY = struct.Struct("=QQ")  # device, inode; zeros for none
_shared = {}  # type: dict


def share_store(path: str) -> None:
    """Note the identity of the store file ``path`` where this process and the
    processes it forks from now on read it, and where each of them notes the
    identity it accepts later (``SampleCopy.refresh``): what a server does when
    it starts, before it forks a worker or takes a request.

    A process that has not looked at the store yet has no identity of its
    own to find it replaced by; without this, a gunicorn worker forked after
    the rename (the arbiter starts them one by one and replaces any that
    dies), or a threaded server's first request, would open the new file
    with the old ``-wal`` and ``-shm`` beside it.  While another process
    still holds that ``-shm`` open, SQLite trusts its index and reads the old
    file's frames from the old log in place of the new file's pages: a 200
    with the old data and no error."""
    if db.is_url(path):
        return  # no files to be replaced on a server
    key = os.path.abspath(path)
    if key in _shared:
        return
    # anonymous and shared: the same memory in every process forked after
    shared = mmap.mmap(-1, _IDENTITY.size)
    try:
        st = os.stat(path)
        _IDENTITY.pack_into(shared, 0, st.st_dev, st.st_ino)
    except FileNotFoundError:
        pass
    _shared[key] = shared


class SampleStoreReplaced(SampleStoreCorrupt):
    """The file was replaced while the log of the one it replaced is still
    beside it: SQLite would read the new file through the old log."""

    reason = "replaced"


class SampleStoreMoved(SampleStoreUnavailable):
    """Another file was renamed over the store while a connection opened it,
    again and again."""

    reason = "moved"


class SampleCopy:
    """A read-only in-memory copy of whole tags of one sample database.

    ``fill`` copies every tag the budget holds (one query a tag, into two
    arrays), so that a server can build the copy before it takes requests
    and again after a write, while it has nothing else to do; a tag still
    missing is copied the first time a request reads it.  Reads are two
    binary searches and a slice, whatever the number of requests, threads
    or periods.  At most ``budget`` bytes are kept (least recently read
    tags go first); a tag larger than half of it is read from SQLite at
    every request instead.

    The copy keeps no connection between uses: a reader left open keeps a
    writer from removing its ``-wal`` when it closes, and a store replaced
    by a rename would then be read through the old file's log.  At every
    request ``refresh`` compares the files (``store_state``) with what the
    copy was made from and starts afresh on any difference.  When the file
    was replaced (another inode) and the ``-wal`` beside it is still the one
    that belonged to the file before, the store is refused
    (``SampleStoreReplaced``) until that log is gone.  "Before" is what this
    process last accepted, else what the processes of its server last
    accepted (``share_store``).
    """

    BYTES_PER_SAMPLE = 16
    PROBE = "SELECT 1 FROM samples LIMIT 1"

    def __init__(self, path, budget):
        self.path = path
        self.budget = budget
        self.max_rows = budget // (2 * self.BYTES_PER_SAMPLE)
        self.lock = threading.Lock()
        self.pid = os.getpid()
        self.identity = None
        self.on_server = db.is_url(path)
        self.shared_key = path if self.on_server else os.path.abspath(path)
        self.log = None
        self.state = None
        self.tags = collections.OrderedDict()  # tag -> (seconds, values), last read at the end
        self.too_large = set()
        self.size = 0
        self.complete = False  # ``fill`` went through every tag since the copy last started afresh
        self.generation = 0  # counts the fresh starts, so that a fill notices one in its midst
        self.recent = []  # the tags copied before the last fresh start, most recently read first
        self.copied_on_request = 0  # tags a request had to wait for

    def refresh(self, opened=None, conn=None):
        """Check the files against the copy; called once per request, with the
        request's connection open but before it reads anything (its reads then
        see this state or a later one, and a later one shows at the next
        request).

        ``opened``: the identity ``guard`` saw just before the connection
        opened.  A file renamed over the store after that look but before this
        one leaves the connection on the file that was there before, whose
        data must not go into a copy taken for the new one (every later
        request would be answered from it): ``SampleStoreMoved``, and the
        caller opens again.

        On a server there are no files: the state is the writers' count of
        commits, read through ``conn`` (the request's connection)."""
        if self.on_server:
            count = changes(conn)
            with self.lock:
                # a store no writer counts in is never taken as unchanged
                if count is None or count != self.state:
                    self._forget()
                    self.state = count
            return
        with self.lock:
            files = store_state(self.path)
            self._refuse_replaced(files)
            if opened is not None and files.identity != opened:
                raise SampleStoreMoved("sample database %s was renamed over while it was opened" % self.path)
            self.identity = files.identity
            shared = _shared.get(self.shared_key)
            if shared is not None and _IDENTITY.unpack_from(shared, 0) != files.identity:
                _IDENTITY.pack_into(shared, 0, *files.identity)
            self.log = None if files.log is None else files.log[:2]
            if files.state != self.state:
                self._forget()
                self.state = files.state

    def guard(self):
        """Refuse a replaced file before any connection opens it (see
        ``refresh``): a reader that meets the old log with a file it does not
        belong to is told to recover it, and recovery -- a writer's
        connection, see ``db.connect_readonly`` -- would write the old file's
        pages into the new one.  Returns the file's identity, for ``refresh``
        (None on a server)."""
        if self.on_server:
            return None
        with self.lock:
            files = store_state(self.path)
            self._refuse_replaced(files)
            return files.identity

    def _shared_identity(self):
        shared = _shared.get(self.shared_key)
        if shared is None:
            return None
        identity = _IDENTITY.unpack_from(shared, 0)
        return identity if identity[1] else None

    def _refuse_replaced(self, files):
        before = self.identity if self.identity is not None else self._shared_identity()
        if before is not None and files.identity != before and self._old_log(files):
            raise SampleStoreReplaced(
                "sample database %s was replaced but the -wal of the file it replaced is still beside it" % self.path
            )

    def _old_log(self, files):
        # A log that holds frames and was last written before the new file
        # came cannot be the new file's own: one written to the new file is
        # younger than its arrival.  It need not be the log this copy saw
        # beside the old file: a writer that commits and the rename that
        # follows it can both fall between two looks at the files, and that
        # log is the old file's all the same.  (A log moved in beside the new
        # file by hand is refused too; the safe way to replace a store
        # carries no log along.)
        log = files.log
        return log is not None and log[2] > 0 and log[3] <= files.ctime_ns

    def _connect(self):
        return db.connect_readonly(self.path, self.PROBE)

    def _forget(self):
        if self.tags:
            self.recent = list(reversed(self.tags))
        self.tags.clear()
        self.too_large.clear()
        self.size = 0
        self.complete = False
        self.generation += 1

    def _copy(self, conn, tag):
        """Read ``tag`` into the copy (under ``self.lock``); None when too large."""
        rows = conn.execute(
            "SELECT time, value FROM samples WHERE tag = ? ORDER BY time LIMIT ?", (tag, self.max_rows + 1)
        ).fetchall()
        if len(rows) > self.max_rows:
            self.too_large.add(tag)
            return None
        found = _columns(rows)
        for column in found:
            column.setflags(write=False)  # shared by every later request
        self.tags[tag] = found
        self.size += len(rows) * self.BYTES_PER_SAMPLE
        while self.size > self.budget and len(self.tags) > 1:
            _, (seconds, _) = self.tags.popitem(last=False)
            self.size -= seconds.shape[0] * self.BYTES_PER_SAMPLE
        return found

    def series(self, tag, conn=None):
        """``(seconds, values)`` of all samples of ``tag``, or None when it is too
        large; a tag not copied yet is read through ``conn`` (a request's own;
        default: one opened for it)."""
        if conn is None:
            conn = self._connect()
            try:
                return self.series(tag, conn)
            finally:
                conn.close()
        with self.lock:
            found = self.tags.get(tag)
            if found is not None:
                self.tags.move_to_end(tag)
                return found
            if tag in self.too_large:
                return None
            found = self._copy(conn, tag)
            if found is not None:
                self.copied_on_request += 1
                log.info(
                    "sample copy of %s: tag %s copied for a request in process %d",
                    db.shown(self.path),
                    tag,
                    os.getpid(),
                )
            return found

    def _rows_up_to(self, conn, tag, most):
        return conn.execute(
            "SELECT COUNT(*) FROM (SELECT 1 FROM samples WHERE tag = ? LIMIT ?) AS head", (tag, most)
        ).fetchone()[0]

    def _next_tag(self, conn, after):
        # one probe of the primary key a tag, however many samples the store holds
        if after is None:
            return conn.execute("SELECT MIN(tag) FROM samples").fetchone()[0]
        return conn.execute("SELECT MIN(tag) FROM samples WHERE tag > ?", (after,)).fetchone()[0]

    def fill(self, keep_going=None, conn=None):
        """Copy the tags the copy lacks, as long as the budget holds them: the
        tags it held before its last fresh start first (most recently read
        first), then the others in text order, up to the first that does not
        fit.  Call ``refresh`` first.  It reads through ``conn``, else through a
        connection of its own for as long as it runs.

        ``keep_going()`` is asked before each tag; when it says no, or when a
        request's ``refresh`` started the copy afresh meanwhile, the fill
        stops and a later one goes on.  The lock is taken a tag at a time, so
        that requests of other threads get their turns.  Returns True when
        every tag has been seen since the last fresh start.
        """
        with self.lock:
            if self.complete or (self.state is None and not self.on_server):
                return self.complete
            generation = self.generation
            recent = list(self.recent)
        if conn is not None:
            return self._fill(conn, keep_going, generation, recent)
        # this fill's own connection, closed when it ends (see the class text)
        conn = self._connect()
        try:
            return self._fill(conn, keep_going, generation, recent)
        finally:
            conn.close()

    def _fill(self, conn, keep_going, generation, recent):
        after = None
        while True:
            if keep_going is not None and not keep_going():
                return False
            with self.lock:
                if self.generation != generation:
                    return False
                if recent:
                    tag = recent.pop(0)
                else:
                    tag = after = self._next_tag(conn, after)
                    if tag is None:
                        self.complete = True
                        return True
                if tag in self.tags or tag in self.too_large:
                    continue
                rows = self._rows_up_to(conn, tag, self.max_rows + 1)
                if rows > self.max_rows:
                    self.too_large.add(tag)
                elif self.size + rows * self.BYTES_PER_SAMPLE > self.budget:
                    if not recent:
                        self.complete = True  # full: the rest is copied when asked for
                        return True
                elif rows and self._copy(conn, tag) is not None:
                    # nobody asked for it yet: first to go when a request needs room
                    self.tags.move_to_end(tag, last=False)


_copies = {}  # type: dict
_copies_lock = threading.Lock()


def sample_copy(path: str, budget: int) -> "SampleCopy":
    """This process's ``SampleCopy`` of ``path`` with ``budget`` (a fork gets its own)."""
    key = (os.getpid(), db.absolute(path), budget)
    with _copies_lock:
        copy = _copies.get(key)
        if copy is None:
            for old in [k for k in _copies if k[0] != key[0]]:
                del _copies[old]  # inherited through fork: not ours to use
            copy = _copies[key] = SampleCopy(path, budget)
    return copy


def keep_copy(path: str, budget: int, keep_going: Optional[Callable[[], bool]] = None) -> bool:
    """Bring this process's copy of ``path`` up to date with the file and fill
    it (``SampleCopy.fill``): what a server does before it takes requests and
    while it waits for them, so that requests find the copy made.  Cheap when
    nothing changed: three ``stat`` calls and three short reads (on a server: a
    connection and one query of the count).  Returns True when the copy is
    complete; False when the fill stopped or the store cannot be read now (a
    request will say why)."""
    if not budget:
        return True
    copy = sample_copy(path, budget)
    try:
        opened = copy.guard()
        conn = copy._connect()
        try:
            copy.refresh(opened, conn)
            was_complete = copy.complete
            done = copy.fill(keep_going, conn)
        finally:
            conn.close()
    except (OSError, SampleStoreUnavailable) + db.Error as exc:
        log.debug("sample copy of %s not made now: %s", db.shown(path), exc)
        return False
    if done and not was_complete:
        log.info(
            "sample copy of %s ready in process %d: %d tags, %d bytes",
            db.shown(path),
            os.getpid(),
            len(copy.tags),
            copy.size,
        )
    return done


def guard_store(path: str, budget: int) -> Optional[Tuple[int, int]]:
    """Raise ``SampleStoreReplaced`` for a store that must not be opened now;
    what a request calls before it opens its connection.  Returns the
    identity of the file, for ``series_reader``; None when there is none."""
    try:
        return sample_copy(path, budget).guard()
    except FileNotFoundError:
        return None  # the open says so in its own words


def series_reader(
    conn: Any, path: str, budget: int, opened: Optional[Tuple[int, int]] = None
) -> Callable[[str, Any, Any], Tuple[np.ndarray, np.ndarray]]:
    """``read_series(tag, start, end)`` for one request: from this process's
    copy of ``path`` (checked against the file first), or through ``conn``
    when ``budget`` is 0 or the tag is too large for the copy.  Call it
    before the request reads anything else: it raises
    ``SampleStoreReplaced`` for a file that must not be read now, and
    ``SampleStoreMoved`` when the file is no longer ``opened`` (what
    ``guard_store`` returned before ``conn`` opened)."""
    copy = sample_copy(path, budget)
    copy.refresh(opened, conn)  # even without a budget: it refuses a replaced file read through the old log

    def read(tag, start, end):
        whole = copy.series(tag, conn) if budget else None
        if whole is None:
            return read_series(conn, tag, start, end)
        seconds, values = whole
        lo = np.searchsorted(seconds, timestamps.to_seconds(start), side="left")
        hi = np.searchsorted(seconds, timestamps.to_seconds(end), side="right")
        return seconds[lo:hi], values[lo:hi]

    return read


OPEN_ATTEMPTS = 3


def open_reader(path: str, budget: int) -> Tuple[Any, Callable[[str, Any, Any], Tuple[np.ndarray, np.ndarray]]]:
    """``(conn, read_series)`` of one request (``guard_store``, ``open_readonly``,
    ``series_reader``), opened again when a file was renamed over the store
    meanwhile; ``SampleStoreMoved`` when that happened at every attempt."""
    for attempt in range(OPEN_ATTEMPTS):
        opened = guard_store(path, budget)
        conn = open_readonly(path)
        try:
            return conn, series_reader(conn, path, budget, opened)
        except SampleStoreMoved:
            conn.close()
            if attempt == OPEN_ATTEMPTS - 1:
                raise
        except BaseException:
            conn.close()
            raise
    raise AssertionError("unreachable")
