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

# the samples of one tag in one span of time (see "the layout" below)
CHUNKS_SCHEMA = """
CREATE TABLE IF NOT EXISTS sample_chunks (
    tag     TEXT NOT NULL,
    chunk   INTEGER NOT NULL,
    n       INTEGER NOT NULL,
    first_s INTEGER NOT NULL,
    last_s  INTEGER NOT NULL,
    times   BLOB NOT NULL,
    vals    BLOB NOT NULL,
    PRIMARY KEY (tag, chunk)
)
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
            db.create(conn, SCHEMA, CHUNKS_SCHEMA, TAGS_SCHEMA, CHANGES_SCHEMA)
            with conn:
                conn.execute("INSERT INTO store_changes SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM store_changes)")
        except BaseException:
            conn.close()
            raise
        return conn
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        os.makedirs(folder)
    conn = db.connect_writable(path, page_size=PAGE_SIZE)
    conn.execute(SCHEMA)
    conn.execute(CHUNKS_SCHEMA)
    conn.execute(TAGS_SCHEMA)
    conn.commit()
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


# --- the layout -----------------------------------------------------------------
#
# A chunk holds the samples of one tag whose times fall in one span of
# CHUNK_SECONDS (``chunk``: the span's first second), as two little-endian
# arrays: int64 seconds, sorted and unique, and float64 values (NaN: a missing
# value).  A sample's chunk follows from its time alone, so that a write
# touches only the chunks of its times and a re-import rewrites them whole.
# Rows of the earlier one-row-a-sample table are read with the chunks; a
# write moves those of the spans it touches into them.

CHUNK_SECONDS = 7 * 86400
# of a file made for the samples: a chunk then spans a few pages, not dozens of
# overflow pages (writing 2 M samples takes half the time of 4 KiB pages)
PAGE_SIZE = 65536
_TIMES, _VALUES = np.dtype("<i8"), np.dtype("<f8")


def _tables(conn):
    """``(chunks, rows)``: whether the store has the chunk table, and whether
    its one-row-a-sample table holds any sample."""
    if db.is_server(conn):
        found = conn.execute(
            "SELECT to_regclass('sample_chunks') IS NOT NULL, to_regclass('samples') IS NOT NULL"
        ).fetchone()
        chunks, rows = bool(found[0]), bool(found[1])
    else:
        names = set(
            r[0]
            for r in conn.execute(
                "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('sample_chunks', 'samples')"
            )
        )
        chunks, rows = "sample_chunks" in names, "samples" in names
    if rows:
        rows = conn.execute("SELECT 1 FROM samples LIMIT 1").fetchone() is not None
    return chunks, rows


def _texts(seconds):
    """``"YYYY-MM-DD HH:MM:SS"`` of int64 seconds, a list of str."""
    texts = np.datetime_as_string(np.asarray(seconds, dtype=np.int64).astype("datetime64[s]"), unit="s")
    return [t.replace("T", " ", 1) for t in texts.tolist()]


def _text(second):
    return _texts([second])[0]


def _seconds_of(texts, tags=None):
    """int64 seconds of time texts; ``ValueError`` naming the first that is
    not a time (and its tag)."""
    if isinstance(texts, np.ndarray) and texts.dtype.kind in "iu":
        return texts.astype(np.int64, copy=False)
    try:
        stamps = np.asarray(texts, dtype="datetime64[s]")
        if not np.isnat(stamps).any():  # None and "NaT" parse as no time
            return stamps.astype(np.int64)
    except (TypeError, ValueError):
        pass
    for i, text in enumerate(texts):
        try:
            np.datetime64(text, "s")
            timestamps.parse_time(text)
        except (TypeError, ValueError):
            where = "" if tags is None else " of tag %r" % (tags[i],)
            raise ValueError("time%s %r is not a time like '2020-08-30 19:03:10'" % (where, text)) from None
    raise ValueError("the times are not times")


def _legacy_rows(conn, tag, lo=None, hi=None):
    """``(seconds, values)`` of the one-row-a-sample table's rows of ``tag``
    with ``lo <= time <= hi`` (seconds; None: unbounded)."""
    sql = "SELECT time, value FROM samples WHERE tag = ?"
    params = [tag]
    if lo is not None:
        sql += " AND time >= ?"
        params.append(_text(lo))
    if hi is not None:
        sql += " AND time <= ?"
        params.append(_text(hi))
    return _columns(conn.execute(sql + " ORDER BY time", params).fetchall(), finite=False)


def _chunk_rows(conn, tag, lo=None, hi=None):
    sql = "SELECT times, vals FROM sample_chunks WHERE tag = ?"
    params = [tag]  # type: List[Any]
    if lo is not None:
        sql += " AND chunk >= ?"
        params.append(int(lo) // CHUNK_SECONDS * CHUNK_SECONDS)
    if hi is not None:
        sql += " AND chunk <= ?"
        params.append(int(hi))
    return conn.execute(sql + " ORDER BY chunk", params).fetchall()


def _latest(seconds, values):
    """Sorted by time, each time once with the last of its values (in the
    order given: stable)."""
    if len(seconds) < 2 or bool(np.all(seconds[1:] > seconds[:-1])):
        return seconds, values
    order = np.argsort(seconds, kind="stable")
    seconds, values = seconds[order], values[order]
    keep = np.empty(len(seconds), dtype=bool)
    keep[-1] = True
    np.not_equal(seconds[1:], seconds[:-1], out=keep[:-1])
    return seconds[keep], values[keep]


def _read_tag(conn, tag, tables, lo=None, hi=None):
    """``(seconds, values)`` of ``tag`` in ``[lo, hi]`` (seconds; None:
    unbounded): the chunks' samples over the earlier table's rows."""
    chunks, rows = tables
    parts_t, parts_v = [], []
    if rows:
        t, v = _legacy_rows(conn, tag, lo, hi)
        parts_t.append(t)
        parts_v.append(v)
    if chunks:
        for times, vals in _chunk_rows(conn, tag, lo, hi):
            parts_t.append(np.frombuffer(times, dtype=_TIMES))
            parts_v.append(np.frombuffer(vals, dtype=_VALUES))
    if not parts_t:
        return np.zeros(0, dtype=np.int64), np.zeros(0, dtype=float)
    seconds = np.concatenate(parts_t).astype(np.int64, copy=False)
    values = np.concatenate(parts_v).astype(float, copy=False)
    if rows and chunks:
        seconds, values = _latest(seconds, values)
    if lo is not None or hi is not None:
        a = 0 if lo is None else int(np.searchsorted(seconds, lo, side="left"))
        b = len(seconds) if hi is None else int(np.searchsorted(seconds, hi, side="right"))
        seconds, values = seconds[a:b], values[a:b]
    return seconds, values


def _tags_with_samples(conn, tables):
    chunks, rows = tables
    found = set()  # type: Set[str]
    if chunks:
        found.update(r[0] for r in conn.execute("SELECT DISTINCT tag FROM sample_chunks"))
    if rows:
        found.update(r[0] for r in conn.execute("SELECT DISTINCT tag FROM samples"))
    return found


def all_tags(conn: Any) -> List[str]:
    """Every tag with at least one sample, sorted (by bytes, on either store)."""
    return sorted(_tags_with_samples(conn, _tables(conn)), key=lambda t: t.encode("utf-8"))


def tag_spans(conn: Any, tags: Iterable[str]) -> Dict[str, Tuple[str, str]]:
    """``{tag: (first, last)}``: the time texts of a tag's first and last
    samples (tags without samples are absent).  A few probes of the keys a
    tag, however many samples it has."""
    chunks, rows = _tables(conn)
    spans = {}
    for tag in tags:
        ends = []
        if chunks:
            head = conn.execute(
                "SELECT first_s FROM sample_chunks WHERE tag = ? ORDER BY chunk LIMIT 1", (tag,)
            ).fetchone()
            if head is not None:
                tail = conn.execute(
                    "SELECT last_s FROM sample_chunks WHERE tag = ? ORDER BY chunk DESC LIMIT 1", (tag,)
                ).fetchone()
                ends.append(_texts([head[0], tail[0]]))
        if rows:
            first, last = conn.execute("SELECT MIN(time), MAX(time) FROM samples WHERE tag = ?", (tag,)).fetchone()
            if first is not None:
                ends.append([first, last])
        if ends:
            spans[tag] = (min(e[0] for e in ends), max(e[1] for e in ends))
    return spans


def first_seconds(conn: Any, tag: str, most: int) -> np.ndarray:
    """The int64 seconds of the first ``most`` samples of ``tag``, in order."""
    chunks, rows = _tables(conn)
    if rows:
        return _read_tag(conn, tag, (chunks, rows))[0][:most]
    parts, count = [], 0
    if chunks:
        for (times,) in conn.execute("SELECT times FROM sample_chunks WHERE tag = ? ORDER BY chunk", (tag,)):
            parts.append(np.frombuffer(times, dtype=_TIMES))
            count += len(parts[-1])
            if count >= most:
                break
    if not parts:
        return np.zeros(0, dtype=np.int64)
    return np.concatenate(parts)[:most].astype(np.int64)


def first_after(conn: Any, tag: str, moment: Any) -> Optional[str]:
    """The time text of the first sample of ``tag`` after ``moment`` (a
    ``datetime``), None when there is none."""
    after = timestamps.to_seconds(moment) + 1
    chunks, rows = _tables(conn)
    found = []
    if chunks:
        # the chunk of ``after`` may end before it: the first chunk that holds a later sample
        head = conn.execute(
            "SELECT chunk FROM sample_chunks WHERE tag = ? AND chunk >= ? AND last_s >= ? ORDER BY chunk LIMIT 1",
            (tag, after // CHUNK_SECONDS * CHUNK_SECONDS, after),
        ).fetchone()
        if head is not None:
            seconds = _read_tag(conn, tag, (True, False), after, head[0] + CHUNK_SECONDS - 1)[0]
            if len(seconds):
                found.append(_text(seconds[0]))
    if rows:
        row = conn.execute(
            "SELECT MIN(time) FROM samples WHERE tag = ? AND time > ?", (tag, timestamps.format_time(moment))
        ).fetchone()
        if row[0] is not None:
            found.append(row[0])
    return min(found) if found else None


def all_samples(conn: Any) -> List[Tuple[str, str, Optional[float]]]:
    """Every sample as ``(tag, time text, value)`` (None: missing), ordered by
    tag and time: the store's contents, for comparing two stores."""
    tables = _tables(conn)
    out = []  # type: List[Tuple[str, str, Optional[float]]]
    for tag in all_tags(conn):
        seconds, values = _read_tag(conn, tag, tables)
        cells = values.astype(object)
        cells[np.isnan(values)] = None
        out.extend(zip([tag] * len(seconds), _texts(seconds), cells.tolist()))
    return out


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


def _tag_runs(tags):
    """``{tag: index array}`` of the samples of each tag, in input order."""
    count = len(tags)
    if not count:
        return {}
    column = np.empty(count, dtype=object)
    column[:] = tags
    starts = np.flatnonzero(column[1:] != column[:-1]) + 1
    bounds = [0] + starts.tolist() + [count]
    runs = collections.OrderedDict()  # type: Dict[str, list]
    for a, b in zip(bounds[:-1], bounds[1:]):
        runs.setdefault(column[a], []).append((a, b))
    out = collections.OrderedDict()  # type: Dict[str, Any]
    for tag, spans in runs.items():
        if len(spans) == 1:
            out[tag] = slice(spans[0][0], spans[0][1])
        else:
            out[tag] = np.concatenate([np.arange(a, b) for a, b in spans])
    return out


UPSERT_CHUNK = (
    "INSERT INTO sample_chunks (tag, chunk, n, first_s, last_s, times, vals) VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (tag, chunk) DO UPDATE SET n = excluded.n, first_s = excluded.first_s, "
    "last_s = excluded.last_s, times = excluded.times, vals = excluded.vals"
)


def _chunked(tag, seconds, values):
    """The chunk rows of one tag's sorted, unique samples."""
    keys = seconds // CHUNK_SECONDS * CHUNK_SECONDS
    cuts = np.flatnonzero(keys[1:] != keys[:-1]) + 1
    bounds = [0] + cuts.tolist() + [len(seconds)]
    times = seconds.astype(_TIMES, copy=False)
    vals = values.astype(_VALUES, copy=False)
    return [
        (tag, int(keys[a]), b - a, int(seconds[a]), int(seconds[b - 1]), times[a:b].tobytes(), vals[a:b].tobytes())
        for a, b in zip(bounds[:-1], bounds[1:])
    ]


def write_many(conn: Any, tags: Any, times: Any, values: Any, done: Optional[Callable[[int], Any]] = None) -> int:
    """Insert or replace, in one transaction, the samples given as three
    columns of equal length: tags, times (texts ``"YYYY-MM-DD HH:MM:SS"``,
    or int64 seconds of the same wall clock) and values (numbers; ``None``
    or NaN are stored as a missing value; anything else is a ``ValueError``
    naming tag and time).  A time given twice keeps its last value.

    The samples of a tag go into its chunks, merged with what those hold
    (the new value wins).  Samples ordered by tag and time go in fastest.
    ``done(n)`` hears of every ``n`` samples written.  Returns the number
    of samples.
    """
    numbers = _floats(tags, times, values)
    seconds = _seconds_of(times, tags)
    count = len(numbers)
    with conn:
        # the chunks are read and merged inside the writer's transaction: two
        # writers of one chunk take turns instead of losing each other's samples
        if db.is_server(conn):
            conn.execute("LOCK TABLE sample_chunks IN SHARE ROW EXCLUSIVE MODE")
        elif not conn.in_transaction:
            conn.execute("BEGIN IMMEDIATE")
        chunks, rows = _tables(conn)
        for tag, where in _tag_runs(tags).items():
            t, v = _latest(seconds[where], numbers[where])
            lo, hi = int(t[0]), int(t[-1])
            first = lo // CHUNK_SECONDS * CHUNK_SECONDS
            last = hi // CHUNK_SECONDS * CHUNK_SECONDS + CHUNK_SECONDS - 1
            stored = _read_tag(conn, tag, (chunks, rows), first, last)
            if len(stored[0]):
                t, v = _latest(np.concatenate([stored[0], t]), np.concatenate([stored[1], v]))
            if rows:
                conn.execute(
                    "DELETE FROM samples WHERE tag = ? AND time >= ? AND time <= ?", (tag, _text(first), _text(last))
                )
            conn.executemany(UPSERT_CHUNK, _chunked(tag, t, v))
            if done is not None:
                done(len(seconds[where]))
        _count_commit(conn)
    return count


def write_samples(conn: Any, tag: str, times: Sequence[str], values: Sequence[Any]) -> int:
    """Insert or replace the samples of one tag.

    ``times``: texts ``"YYYY-MM-DD HH:MM:SS"``; ``values``: numbers (``None``
    or NaN are stored as a missing value); anything else is a
    ``ValueError`` naming the tag and the time.
    """
    times = list(times)
    return write_many(conn, [tag] * len(times), times, list(values))


def _known_in(conn, table, wanted):
    if db.is_server(conn):
        rows = conn.execute(
            "SELECT w FROM unnest(CAST(? AS TEXT[])) AS w WHERE EXISTS (SELECT 1 FROM %s WHERE tag = w)" % table,
            (wanted,),
        ).fetchall()
        return set(r[0] for r in rows)
    try:
        rows = conn.execute(
            "SELECT w.value FROM json_each(?) AS w WHERE EXISTS (SELECT 1 FROM %s WHERE tag = w.value)" % table,
            (json.dumps(wanted),),
        ).fetchall()
        return set(r[0] for r in rows)
    except sqlite3.OperationalError as exc:
        if "json_each" not in str(exc):
            raise
    # an SQLite built without its JSON functions: one probe per distinct tag
    return set(
        tag for tag in wanted if conn.execute("SELECT 1 FROM %s WHERE tag = ? LIMIT 1" % table, (tag,)).fetchone()
    )


def known_tags(conn: Any, tags: Iterable[str]) -> Set[str]:
    """Return the subset of ``tags`` that has at least one sample."""
    wanted = sorted(set(tags))
    if not wanted:
        return set()
    # Each tag is one probe of a key; the tags travel as one array
    # parameter, so any number of them is one statement a table.
    chunks, rows = _tables(conn)
    found = _known_in(conn, "sample_chunks", wanted) if chunks else set()
    if rows:
        found |= _known_in(conn, "samples", [t for t in wanted if t not in found])
    return found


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


def _count(conn, tables, tag=None, most=None):
    chunks, rows = tables
    where, params = ("", ()) if tag is None else (" WHERE tag = ?", (tag,))
    total = 0
    if chunks:
        total += conn.execute("SELECT COALESCE(SUM(n), 0) FROM sample_chunks" + where, params).fetchone()[0]
    if rows:
        if most is None:
            total += conn.execute("SELECT COUNT(*) FROM samples" + where, params).fetchone()[0]
        else:
            # a tag's rows counted only as far as the caller needs
            total += conn.execute(
                "SELECT COUNT(*) FROM (SELECT 1 FROM samples%s LIMIT ?) AS head" % where, params + (most,)
            ).fetchone()[0]
    return int(total)


def count_samples(conn: Any, tag: Optional[str] = None) -> int:
    """The number of samples (of ``tag``), missing ones included."""
    return _count(conn, _tables(conn), tag)


def read_series(conn: Any, tag: str, start: Any, end: Any) -> Tuple[np.ndarray, np.ndarray]:
    """Samples of ``tag`` with ``start <= time <= end`` (``datetime`` bounds).

    Returns ``(seconds, values)``: int64 seconds (see ``timestamps.to_seconds``)
    in time order and float values, missing and non-finite values as NaN.
    """
    seconds, values = _read_tag(conn, tag, _tables(conn), timestamps.to_seconds(start), timestamps.to_seconds(end))
    return seconds, _finite(values)


def _finite(values):
    values = np.array(values, dtype=float)
    values[~np.isfinite(values)] = np.nan
    return values


def _columns(rows, finite=True):
    # the stored texts are ISO-like, which numpy parses in bulk
    seconds = np.array([t for t, _ in rows], dtype="datetime64[s]").astype(np.int64)
    values = np.array([np.nan if v is None else v for _, v in rows], dtype=float)
    if finite:
        values[~np.isfinite(values)] = np.nan
    return seconds, values


HELD_FILES = 32  # descriptors ``_head`` keeps open, the least recently read closed first
_held = collections.OrderedDict()  # type: collections.OrderedDict  # (path, device, inode) -> descriptor
_held_lock = threading.Lock()
_strays = []  # type: List[int]


def _head(path, size):
    """The first ``size`` bytes of ``path``; None when it does not exist.

    Read through a descriptor of the file kept open: closing any descriptor
    of a file drops every POSIX lock this process holds on it, SQLite's
    among them.  A kept connection's shared lock on the store, or its lock
    on the ``-shm``, lost that way would let a writer's last close
    checkpoint and remove the ``-wal`` and ``-shm`` under it."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    key = (path, st.st_dev, st.st_ino)
    with _held_lock:
        fd = _held.get(key)
        if fd is None:
            try:
                fd = os.open(path, os.O_RDONLY)
            except FileNotFoundError:
                return None
            held = os.fstat(fd)
            key = (path, held.st_dev, held.st_ino)  # the file opened, if another took the path meanwhile
            if key in _held:
                # the file already held, renamed in meanwhile: closing either
                # descriptor would drop the locks, so this one is left open
                _strays.append(fd)
                fd = _held[key]
            _held[key] = fd
            while len(_held) > HELD_FILES:
                os.close(_held.popitem(last=False)[1])
        _held.move_to_end(key)
        return os.pread(fd, size, 0)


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
    no commit).  Call it with a connection open (a reader that finds no log
    makes an empty one, which is no commit); the headers are read through
    descriptors kept open (``_head``), so that looking drops none of that
    connection's locks."""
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
    own to find it replaced by; without this, a worker forked after
    the rename (the service forks them one by one and replaces any that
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

    The copy keeps no connection of its own: it reads through the request's
    (a server's kept one, ``KeptStore``).  A reader left open keeps a writer
    from removing its ``-wal`` when it closes, and a store replaced by a
    rename would then be read through the old file's log.  At every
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
        tables = _tables(conn)
        if _count(conn, tables, tag, self.max_rows + 1) > self.max_rows:
            self.too_large.add(tag)
            return None
        seconds, values = _read_tag(conn, tag, tables)
        found = seconds, _finite(values)
        for column in found:
            column.setflags(write=False)  # shared by every later request
        self.tags[tag] = found
        self.size += len(seconds) * self.BYTES_PER_SAMPLE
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
        return _count(conn, _tables(conn), tag, most)

    def _next_tag(self, conn, after):
        # one probe of a key a table, however many samples the store holds
        chunks, rows = _tables(conn)
        found = []
        for table, present in (("sample_chunks", chunks), ("samples", rows)):
            if not present:
                continue
            if after is None:
                tag = conn.execute("SELECT MIN(tag) FROM %s" % table).fetchone()[0]
            else:
                tag = conn.execute("SELECT MIN(tag) FROM %s WHERE tag > ?" % table, (after,)).fetchone()[0]
            if tag is not None:
                found.append(tag)
        return min(found, key=lambda t: t.encode("utf-8")) if found else None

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


def keep_copy(
    path: str, budget: int, keep_going: Optional[Callable[[], bool]] = None, kept: "Optional[KeptStore]" = None
) -> bool:
    """Bring this process's copy of ``path`` up to date with the file and fill
    it (``SampleCopy.fill``): what a server does before it takes requests and
    while it waits for them, so that requests find the copy made.  It reads
    through ``kept``'s connection when given, else through one of its own.
    Cheap when nothing changed: three ``stat`` calls and three short reads (on
    a server: one query of the count).  Returns True when the copy is
    complete; False when the fill stopped or the store cannot be read now (a
    request will say why)."""
    if not budget:
        return True
    copy = sample_copy(path, budget)

    def fill(conn, read):
        # ``read`` has looked at the store (``SampleCopy.refresh``)
        return copy.complete, copy.fill(keep_going, conn)

    try:
        was_complete, done = read_store(path, budget, fill, kept)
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

SeriesReader = Callable[[str, Any, Any], Tuple[np.ndarray, np.ndarray]]
T = typing.TypeVar("T")


def open_reader(path: str, budget: int) -> Tuple[Any, SeriesReader]:
    """``(conn, read_series)`` of one request on a connection of its own
    (``guard_store``, ``open_readonly``, ``series_reader``; the caller closes
    it), opened again when a file was renamed over the store meanwhile;
    ``SampleStoreMoved`` when that happened at every attempt."""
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


class KeptStore:
    """The read-only connections a server keeps to the sample store ``path``:
    one a thread of this process (a forked worker has one thread; a
    threaded server one a thread of its pool), each a ``db.KeptReader`` kept
    from one request to the next instead of one opened for each.

    Every use looks at the store first, as a request on a connection of its
    own would (``SampleCopy.guard`` and ``refresh``): a file renamed over the
    store is opened anew and never answered from the one it replaced, and is
    refused (``SampleStoreReplaced``) while the old file's ``-wal`` with
    frames is still beside it.  A kept reader keeps a writer's last close
    from removing that ``-wal``; a safe replacement empties it first
    (``PRAGMA wal_checkpoint(TRUNCATE)``).  A server's connection found lost
    (the server restarted) is opened again and the use tried once more.
    ``opened()`` counts the connections made."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.local = threading.local()
        self.readers = []  # type: List[db.KeptReader]
        self.lock = threading.Lock()

    def reader(self) -> db.KeptReader:
        """This thread's kept reader (made on its first use)."""
        reader = getattr(self.local, "reader", None)
        if reader is None:
            reader = self.local.reader = db.KeptReader(self.path, SampleCopy.PROBE)
            with self.lock:
                self.readers.append(reader)
        return reader

    def _connection(self, reader: db.KeptReader, budget: int) -> Any:
        guard_store(self.path, budget)  # a file replaced over its old log is refused before any open
        opened = reader.opened
        try:
            conn = reader.connection()
            if reader.opened != opened:
                log.info(
                    "sample database %s: connection %d of process %d opened",
                    db.shown(self.path),
                    reader.opened,
                    os.getpid(),
                )
            return conn
        except FileNotFoundError:
            raise SampleStoreMissing("sample database %s does not exist" % self.path) from None
        except db.StoreReplaced as exc:
            raise SampleStoreReplaced(str(exc)) from exc
        except db.Error as exc:
            raise _refused(self.path, exc) from exc

    def read(self, budget: int, use: Callable[[Any, SeriesReader], T]) -> T:
        """``use(conn, read_series)`` as for ``open_reader``'s pair, on this
        thread's kept connection, which stays open.  Raises
        ``SampleStoreUnavailable`` when the store cannot be opened now, and what
        ``use`` raises."""
        reader = self.reader()
        for attempt in range(OPEN_ATTEMPTS):
            conn = self._connection(reader, budget)
            last = attempt == OPEN_ATTEMPTS - 1
            try:
                # the file the connection holds, looked at before the request reads
                return use(conn, series_reader(conn, self.path, budget, reader.identity))
            except SampleStoreMoved:
                if last:
                    raise
            except db.Error as exc:
                if last or not reader.lost(exc):
                    raise
                log.info("sample database %s: connection lost, opened again", db.shown(self.path))
            except Exception:
                raise
            except BaseException:
                # stopped mid-statement (a deadline's signal): the connection may
                # be left inside a reply the server is still sending
                reader.close()
                raise
        raise AssertionError("unreachable")

    def opened(self) -> int:
        with self.lock:
            return sum(reader.opened for reader in self.readers)

    def close(self) -> None:
        """Close every kept connection (a later use opens one again)."""
        with self.lock:
            readers = list(self.readers)
        for reader in readers:
            reader.close()


def read_store(path: str, budget: int, use: Callable[[Any, SeriesReader], T], kept: Optional[KeptStore] = None) -> T:
    """``use(conn, read_series)`` of one request: on ``kept``'s connection when
    given (``KeptStore.read``), else on one opened for it and closed after."""
    if kept is not None:
        return kept.read(budget, use)
    conn, read = open_reader(path, budget)
    try:
        return use(conn, read)
    finally:
        conn.close()
