"""Opening the SQLite store file: writers in WAL mode, readers read-only.

Writers (seeding the samples, saving a model) put the file in write-ahead
logging mode.  A writer that dies mid-transaction then leaves uncommitted
frames in the ``-wal`` file, which readers simply ignore: a read-only
connection keeps seeing the last committed state and needs no write access
to get there.  A file still in the old rollback-journal mode with a hot
journal left by a crashed writer cannot be read read-only at all; the first
reader rolls the journal back through one read-write connection (what any
SQLite writer would do on opening it) and switches the file to WAL.

``unavailable(exc)`` turns SQLite's errors into the reasons a reader can
report: the file is locked by a writer, or it is not a readable database.
"""

import sqlite3

READ_TIMEOUT = 2.0  # seconds a reader waits for a writer's lock
WRITE_TIMEOUT = 30.0

LOCKED = "locked"
CORRUPT = "corrupt"
HOT_JOURNAL = "hot journal"


def uri(path, mode):
    """``file:`` URI of ``path``, with the characters that end a URI path encoded."""
    quoted = path.replace("%", "%25").replace("?", "%3f").replace("#", "%23")
    return "file:%s?mode=%s" % (quoted, mode)


def connect_writable(path, timeout=WRITE_TIMEOUT):
    """A read-write connection in WAL mode (the mode is stored in the file)."""
    conn = sqlite3.connect(path, timeout=timeout)
    try:
        conn.execute("PRAGMA journal_mode=WAL").fetchone()
    except sqlite3.Error:
        conn.close()
        raise
    return conn


def connect_readonly(path, probe, timeout=READ_TIMEOUT, **options):
    """A read-only connection to ``path`` on which ``probe`` (SQL) has run;
    ``options`` go to ``sqlite3.connect``.

    A hot journal left by a crashed writer is rolled back first.  Errors
    are SQLite's own; see ``unavailable``.
    """
    for attempt in (1, 2):
        conn = sqlite3.connect(uri(path, "ro"), uri=True, timeout=timeout, **options)
        try:
            conn.execute(probe).fetchall()
            return conn
        except sqlite3.Error as exc:
            conn.close()
            if attempt == 1 and unavailable(exc) == HOT_JOURNAL:
                _roll_back(path, timeout)
                continue
            raise


def _roll_back(path, timeout):
    conn = sqlite3.connect(path, timeout=timeout)
    try:
        conn.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()
        conn.execute("PRAGMA journal_mode=WAL").fetchone()
    finally:
        conn.close()


def unavailable(exc):
    """Why ``exc`` (an ``sqlite3.Error``) keeps a reader out, or None when it is
    another fault (a missing table, a bad query)."""
    text = str(exc).lower()
    if "locked" in text or "busy" in text:
        return LOCKED
    if "readonly database" in text or "read-only database" in text:
        return HOT_JOURNAL
    if isinstance(exc, sqlite3.DatabaseError) and (
        "not a database" in text
        or "malformed" in text
        or "corrupt" in text
        or "disk i/o" in text
        or "unsupported file format" in text
    ):
        return CORRUPT
    return None
