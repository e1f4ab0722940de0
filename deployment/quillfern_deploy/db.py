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

A store named by a URL (``postgresql://user@host:port/dbname``) holds the
same tables on a PostgreSQL server, reached through psycopg 3; every
function here takes a file path or such a URL.  A writer's unit of work is
one server transaction, so a writer killed mid-way leaves the last committed
state there too; readers read in autocommit, each statement seeing the last
commit.  ``shown`` is the URL without its password, for every message.
"""

import os
import sqlite3

from quillfern_deploy.errors import UserError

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
    """A read-write connection in WAL mode (the mode is stored in the file),
    or one to the server of a URL."""
    if is_url(path):
        return _server(path, autocommit=False)
    conn = sqlite3.connect(path, timeout=timeout)
    try:
        conn.execute("PRAGMA journal_mode=WAL").fetchone()
    except sqlite3.Error:
        conn.close()
        raise
    return conn


def connect_readonly(path, probe=None, timeout=READ_TIMEOUT, **options):
    """A read-only connection to ``path`` on which ``probe`` (SQL; default:
    one that reads the file's schema, or asks the server for nothing) has
    run; ``options`` go to ``sqlite3.connect``.

    A hot journal left by a crashed writer is rolled back first.  Errors
    are SQLite's own (psycopg's for a URL); see ``unavailable``.
    """
    if is_url(path):
        conn = _server(path, autocommit=True)
        try:
            conn.execute(probe or "SELECT 1").fetchall()
        except BaseException:
            conn.close()
            raise
        return conn
    for attempt in (1, 2):
        conn = sqlite3.connect(uri(path, "ro"), uri=True, timeout=timeout, **options)
        try:
            conn.execute(probe or "SELECT COUNT(*) FROM sqlite_master").fetchall()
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
    """Why ``exc`` (an ``sqlite3.Error`` or a ``psycopg.Error``) keeps a reader
    out, or None when it is another fault (a missing table, a bad query)."""
    if psycopg is not None and isinstance(exc, psycopg.Error):
        return _server_unavailable(exc)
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


# --- a store on a PostgreSQL server -------------------------------------------
#
# The same tables live on a server when the store is named by a URL.  The SQL
# callers keep one text of every query: ``ServerConnection`` takes SQLite's
# ``?`` placeholders and its ``with conn:`` transactions, and the few places
# where the two dialects differ ask ``is_server(conn)``.

URL_SCHEMES = ("postgresql://", "postgres://")
UNREACHABLE = "unreachable"
CONNECT_TIMEOUT = 10  # seconds; libpq's own default is to wait for ever

# DDL written for SQLite, in the server's words (column types and table options),
# and the byte order of SQLite's text (the C collation), whatever the database's locale: a
# listing, a batch's rows and the tags a fill walks come in the same order from both stores
_SERVER_DDL = (
    (" WITHOUT ROWID", ""),
    (" REAL", " DOUBLE PRECISION"),
    (" BLOB", " BYTEA"),
    (" INTEGER", " BIGINT"),  # SQLite's integers have 64 bits
    (" TEXT", ' TEXT COLLATE "C"'),
)

try:  # the driver is needed for a URL only
    import psycopg
except ImportError:  # every venv of ours has it; an install without it refuses a URL
    psycopg = None  # type: ignore[assignment]

Error = (sqlite3.Error,) if psycopg is None else (sqlite3.Error, psycopg.Error)


def is_url(target):
    """Whether ``target`` names a PostgreSQL database rather than an SQLite file."""
    return isinstance(target, str) and target.lower().startswith(URL_SCHEMES)


def shown(target):
    """``target`` as errors and logs may show it: a URL without its password."""
    if not is_url(target):
        return target
    scheme, rest = target.split("://", 1)
    authority, sep, tail = rest.partition("/")
    if "@" in authority:
        user, host = authority.rsplit("@", 1)
        authority = user.split(":", 1)[0] + "@" + host
    path, mark, query = tail.partition("?")
    if mark:  # libpq takes a password among the parameters too
        kept = [p for p in query.split("&") if p.split("=", 1)[0].lower() != "password"]
        query = "&".join(kept)
        mark = mark if kept else ""
    return "%s://%s%s%s%s%s" % (scheme, authority, sep, path, mark, query)


def absolute(target):
    """A file path made absolute; a URL as it is."""
    return target if is_url(target) else os.path.abspath(target)


def _server(url, autocommit):
    if psycopg is None:
        raise UserError(
            "the store %s is on a PostgreSQL server, which needs psycopg: pip install 'psycopg[binary]'" % shown(url)
        )
    # a URL's own connect_timeout (or PGCONNECT_TIMEOUT) wins over ours
    if "connect_timeout=" in url or "PGCONNECT_TIMEOUT" in os.environ:
        return ServerConnection(psycopg.connect(url, autocommit=autocommit))
    return ServerConnection(psycopg.connect(url, autocommit=autocommit, connect_timeout=CONNECT_TIMEOUT))


def is_server(conn):
    return isinstance(conn, ServerConnection)


def check_reachable(url, what="--store"):
    """Raise ``UserError`` (one line, no password) unless ``url`` can be connected to."""
    try:
        _server(url, autocommit=True).close()
    except Error as exc:
        raise UserError("%s %s cannot be reached: %s" % (what, shown(url), first_line(exc)))


def first_line(exc):
    lines = [line.strip() for line in str(exc).splitlines() if line.strip()]
    return lines[0] if lines else type(exc).__name__


class ServerConnection(object):
    """A psycopg connection spoken to as to an ``sqlite3`` one: ``?``
    placeholders, ``execute``/``executemany`` on the connection, and ``with
    conn:`` as one transaction (committed, or rolled back on an exception)
    that leaves the connection open."""

    _texts = {}  # type: dict

    def __init__(self, conn):
        self.conn = conn

    @classmethod
    def _text(cls, sql):
        text = cls._texts.get(sql)
        if text is None:
            # the SQL is the package's own: a ``?`` is always a placeholder
            text = cls._texts[sql] = sql.replace("%", "%%").replace("?", "%s")
        return text

    def execute(self, sql, params=()):
        return self.conn.execute(self._text(sql), params)

    def executemany(self, sql, rows):
        cursor = self.conn.cursor()
        cursor.executemany(self._text(sql), rows)
        return cursor

    def copy_rows(self, table, columns, rows):
        """Stream ``rows`` into ``table`` (COPY: the server's fastest way in)."""
        with self.conn.cursor() as cursor:
            with cursor.copy("COPY %s (%s) FROM STDIN" % (table, ", ".join(columns))) as copy:
                for row in rows:
                    copy.write_row(row)

    def create(self, *schemas):
        with self:
            for schema in schemas:
                for old, new in _SERVER_DDL:
                    schema = schema.replace(old, new)
                self.execute(schema)

    def columns(self, table):
        return [
            row[0]
            for row in self.execute(
                "SELECT column_name FROM information_schema.columns "
                "WHERE table_schema = current_schema() AND table_name = ? ORDER BY ordinal_position",
                (table,),
            )
        ]

    def commit(self):
        self.conn.commit()

    def rollback(self):
        self.conn.rollback()

    def close(self):
        self.conn.close()

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if self.conn.autocommit:
            return
        if kind is None:
            self.conn.commit()
        else:
            self.conn.rollback()


def create(conn, *schemas):
    """Make the tables of ``schemas`` (SQLite's DDL) on either store, committed."""
    if is_server(conn):
        conn.create(*schemas)
        return
    for schema in schemas:
        conn.execute(schema)
    conn.commit()


def columns(conn, table):
    """The columns of ``table``, in their order; [] when it does not exist."""
    if is_server(conn):
        return conn.columns(table)
    return [row[1] for row in conn.execute("PRAGMA table_info(%s)" % table)]


def missing_table(exc):
    """Whether ``exc`` says a table is not there (the store is empty or older)."""
    if psycopg is not None and isinstance(exc, psycopg.errors.UndefinedTable):
        return True
    return isinstance(exc, sqlite3.OperationalError) and "no such table" in str(exc)


def _server_unavailable(exc):
    errors = psycopg.errors
    if isinstance(exc, (errors.LockNotAvailable, errors.DeadlockDetected)):
        return LOCKED
    if isinstance(exc, (errors.DataCorrupted, errors.IndexCorrupted)):
        return CORRUPT
    if isinstance(exc, psycopg.OperationalError):
        return UNREACHABLE
    return None
