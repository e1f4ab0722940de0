"""The one place that opens a store: an SQLite file or a PostgreSQL database.

Writers (seeding the samples, saving a model) put the file in write-ahead
logging mode.  A writer that dies mid-transaction then leaves uncommitted
frames in the ``-wal`` file, which readers simply ignore: a read-only
connection keeps seeing the last committed state and needs no write access
to get there.  A file still in the old rollback-journal mode with a hot
journal left by a crashed writer cannot be read read-only at all; the first
reader rolls the journal back through one read-write connection (what any
SQLite writer would do on opening it) and switches the file to WAL.

A store named by a URL (``postgresql://user@host:port/dbname``) holds the
same tables on a PostgreSQL server, reached through psycopg 3; every
function here takes a file path or such a URL.  A writer's unit of work is
one server transaction, so a writer killed mid-way leaves the last committed
state there too; readers read in autocommit, each statement seeing the last
commit.  ``shown`` is the URL without its password, for every message.

The package writes its SQL once, in SQLite's words (``?`` placeholders,
SQLite's type names); a ``Dialect`` per backend (``SQLITE``,
``POSTGRESQL``, ``dialect(target)``) turns it into what its driver takes
and sorts the driver's exceptions by their type and result code: see
docs/internals.md, "The stores' SQL dialects".
"""

import os
import re
import sqlite3
import threading
import typing

from quillfern_deploy.errors import UserError

READ_TIMEOUT = 2.0  # seconds a reader waits for a writer's lock
WRITE_TIMEOUT = 30.0

# why a reader is kept out (``unavailable``)
LOCKED = "locked"
CORRUPT = "corrupt"
HOT_JOURNAL = "hot journal"
UNREACHABLE = "unreachable"

URL_SCHEMES = ("postgresql://", "postgres://")
CONNECT_TIMEOUT = 10  # seconds; libpq's own default is to wait for ever

try:  # the driver is needed for a URL only
    import psycopg
except ImportError:  # every venv of ours has it; an install without it refuses a URL
    psycopg = None  # type: ignore[assignment]

Error = (sqlite3.Error,) if psycopg is None else (sqlite3.Error, psycopg.Error)  # type: tuple

# The package's SQL, cut into what a rewrite must leave alone (string
# literals, quoted names, comments) and the marks it may rewrite.
_SQL_TOKENS = re.compile(
    r"""(?P<literal>'(?:[^']|'')*'|"(?:[^"]|"")*"|--[^\n]*|/\*.*?\*/)"""
    r"""|(?P<mark>\?|%)"""
    r"""|(?P<word>\b[A-Z]+(?:\s+ROWID)?\b)""",
    re.S,
)


class Dialect:
    """How one backend differs from the SQL the package writes.

    ``query(sql)``: the text its driver takes for a statement written with
    ``?`` placeholders.  ``ddl(schema)``: a ``CREATE TABLE`` written with
    SQLite's type names, in the backend's.  ``upsert(...)``: an insert that
    replaces the row of the same key.  ``unavailable``, ``missing_table`` and
    ``duplicate`` sort the driver's exceptions (``errors``) by their type and
    result code, never by their text, where the driver says more than that.
    """

    name = ""
    errors = ()  # type: tuple
    types = {}  # type: typing.Dict[str, str]

    def query(self, sql: str) -> str:
        return sql

    def ddl(self, schema: str) -> str:
        types = self.types
        if not types:
            return schema

        def word(match: "re.Match[str]") -> str:
            text = match.group(0)
            return types.get(text, text) if match.group("word") else text

        return _SQL_TOKENS.sub(word, schema)

    def upsert(
        self,
        table: str,
        columns: typing.Sequence[str],
        key: typing.Sequence[str],
        update: typing.Optional[typing.Mapping[str, str]] = None,
    ) -> str:
        """``INSERT`` of ``columns`` into ``table`` that updates the row of the
        same ``key`` instead: each other column to its new value, or to the
        expression ``update`` gives it (``excluded.c`` is the new value)."""
        update = update or {}
        sets = ", ".join(
            "%s = %s" % (c, update.get(c, "excluded." + c)) for c in columns if c not in key or c in update
        )
        return "INSERT INTO %s (%s) VALUES (%s) ON CONFLICT (%s) DO UPDATE SET %s" % (
            table,
            ", ".join(columns),
            ", ".join("?" * len(columns)),
            ", ".join(key),
            sets,
        )

    def owns(self, exc: BaseException) -> bool:
        return bool(self.errors) and isinstance(exc, self.errors)

    def unavailable(self, exc: BaseException) -> typing.Optional[str]:
        return None

    def missing_table(self, exc: BaseException) -> bool:
        return False

    def duplicate(self, exc: BaseException) -> bool:
        return False

    def lost(self, conn: typing.Any, exc: BaseException) -> bool:
        """Whether ``exc``, met on ``conn``, says that connection is gone for
        good (its server restarted or ended it): a new one may do."""
        return False

    def columns(self, conn: typing.Any, table: str) -> typing.List[str]:
        raise NotImplementedError

    def create(self, conn: typing.Any, *schemas: str) -> None:
        """Make the tables of ``schemas`` (SQLite's DDL), committed."""
        with conn:
            for schema in schemas:
                conn.execute(self.ddl(schema))

    def __repr__(self) -> str:
        return "<Dialect %s>" % self.name


# SQLite's primary result codes (the low byte of an extended one)
SQLITE_ERROR, SQLITE_BUSY, SQLITE_LOCKED, SQLITE_READONLY, SQLITE_IOERR = 1, 5, 6, 8, 10
SQLITE_CORRUPT, SQLITE_NOTADB = 11, 26

# The text SQLite gives each of those codes (``sqlite3_errstr``), for the
# interpreters before 3.11, whose exceptions do not carry the code: the part
# of a message before its first colon.
_SQLITE_CODE_OF_TEXT = {
    "database is locked": SQLITE_BUSY,
    "database table is locked": SQLITE_LOCKED,
    "database schema is locked": SQLITE_LOCKED,
    "attempt to write a readonly database": SQLITE_READONLY,
    "disk I/O error": SQLITE_IOERR,
    "database disk image is malformed": SQLITE_CORRUPT,
    "file is not a database": SQLITE_NOTADB,
}

_SQLITE_REASONS = {
    SQLITE_BUSY: LOCKED,
    SQLITE_LOCKED: LOCKED,
    SQLITE_READONLY: HOT_JOURNAL,  # a read-only connection that meets a hot journal
    SQLITE_IOERR: CORRUPT,
    SQLITE_CORRUPT: CORRUPT,
    SQLITE_NOTADB: CORRUPT,
}


def sqlite_code(exc: BaseException) -> typing.Optional[int]:
    """The primary SQLite result code of ``exc``, None when none is known."""
    code = getattr(exc, "sqlite_errorcode", None)
    if code is None:
        code = _SQLITE_CODE_OF_TEXT.get(str(exc).split(":", 1)[0])
    return None if code is None else code & 0xFF


class _Sqlite(Dialect):
    name = "sqlite"
    errors = (sqlite3.Error,)

    def unavailable(self, exc: BaseException) -> typing.Optional[str]:
        reason = _SQLITE_REASONS.get(sqlite_code(exc) or 0)
        if reason is not None:
            return reason
        # the classes of what SQLite calls a corrupt, foreign or too new file
        if type(exc) is sqlite3.DatabaseError:
            return CORRUPT
        if isinstance(exc, sqlite3.OperationalError) and sqlite_code(exc) in (None, SQLITE_ERROR):
            # a file of a later format is SQLite's generic error; its words are all there is
            if str(exc).startswith("unsupported file format"):
                return CORRUPT
        return None

    def missing_table(self, exc: BaseException) -> bool:
        # a statement's every fault is the generic SQLITE_ERROR: the missing
        # table is said only by the message, whose start SQLite fixes
        return isinstance(exc, sqlite3.OperationalError) and str(exc).startswith("no such table")

    def duplicate(self, exc: BaseException) -> bool:
        return isinstance(exc, sqlite3.IntegrityError)

    def columns(self, conn: typing.Any, table: str) -> typing.List[str]:
        return [row[1] for row in conn.execute("PRAGMA table_info(%s)" % table)]

    def create(self, conn: typing.Any, *schemas: str) -> None:
        for schema in schemas:
            conn.execute(self.ddl(schema))
        conn.commit()


class _Postgres(Dialect):
    name = "postgresql"
    errors = () if psycopg is None else (psycopg.Error,)
    # SQLite's integers have 64 bits; its text sorts by bytes (the C
    # collation), whatever the database's locale, so that a listing, a
    # batch's rows and the tags a fill walks come in the same order from
    # both stores; SQLite's rowid table option has no counterpart
    types = {
        "REAL": "DOUBLE PRECISION",
        "BLOB": "BYTEA",
        "INTEGER": "BIGINT",
        "TEXT": 'TEXT COLLATE "C"',
        "WITHOUT ROWID": "",
    }

    def query(self, sql: str) -> str:
        text = self._texts.get(sql)
        if text is None:
            # psycopg's placeholder is ``%s``, so a literal ``%`` is doubled,
            # in a string too; a ``?`` in a string, name or comment stays
            text = self._texts[sql] = _SQL_TOKENS.sub(self._mark, sql)
        return text

    _texts = {}  # type: typing.Dict[str, str]

    @staticmethod
    def _mark(match: "re.Match[str]") -> str:
        text = match.group(0)
        if match.group("literal"):
            return text.replace("%", "%%")
        if match.group("mark"):
            return "%s" if text == "?" else "%%"
        return text

    def unavailable(self, exc: BaseException) -> typing.Optional[str]:
        errors = psycopg.errors
        if isinstance(exc, (errors.LockNotAvailable, errors.DeadlockDetected)):
            return LOCKED
        if isinstance(exc, (errors.DataCorrupted, errors.IndexCorrupted)):
            return CORRUPT
        if isinstance(exc, psycopg.OperationalError):
            return UNREACHABLE
        return None

    def missing_table(self, exc: BaseException) -> bool:
        return isinstance(exc, psycopg.errors.UndefinedTable)

    def duplicate(self, exc: BaseException) -> bool:
        return isinstance(exc, psycopg.errors.UniqueViolation)

    def lost(self, conn: typing.Any, exc: BaseException) -> bool:
        # a statement cancelled or a lock refused leaves the session usable:
        # only a connection psycopg found broken (or closed) is lost
        raw = getattr(conn, "conn", conn)
        return isinstance(exc, psycopg.OperationalError) and bool(raw.broken or raw.closed)

    def columns(self, conn: typing.Any, table: str) -> typing.List[str]:
        return [
            row[0]
            for row in conn.execute(
                "SELECT column_name FROM information_schema.columns "
                "WHERE table_schema = current_schema() AND table_name = ? ORDER BY ordinal_position",
                (table,),
            )
        ]


SQLITE = _Sqlite()  # type: Dialect
POSTGRESQL = _Postgres()  # type: Dialect


def dialect(target: typing.Any) -> Dialect:
    """The dialect of ``target``: a store (file path or URL), a connection
    from this module, or an exception one of them raised."""
    if isinstance(target, ServerConnection) or is_url(target):
        return POSTGRESQL
    if isinstance(target, BaseException) and POSTGRESQL.owns(target):
        return POSTGRESQL
    return SQLITE


def unavailable(exc: BaseException) -> typing.Optional[str]:
    """Why ``exc`` (an ``sqlite3.Error`` or a ``psycopg.Error``) keeps a reader
    out (``LOCKED``, ``CORRUPT``, ``HOT_JOURNAL``, ``UNREACHABLE``), or None
    when it is another fault (a missing table, a bad query)."""
    of = dialect(exc)
    return of.unavailable(exc) if of.owns(exc) else None


def missing_table(exc: BaseException) -> bool:
    """Whether ``exc`` says a table is not there (the store is empty or older)."""
    of = dialect(exc)
    return of.owns(exc) and of.missing_table(exc)


def duplicate(exc: BaseException) -> bool:
    """Whether ``exc`` is an insert refused for a key already stored."""
    of = dialect(exc)
    return of.owns(exc) and of.duplicate(exc)


def create(conn: typing.Any, *schemas: str) -> None:
    """Make the tables of ``schemas`` (SQLite's DDL) on either store, committed."""
    dialect(conn).create(conn, *schemas)


def columns(conn: typing.Any, table: str) -> typing.List[str]:
    """The columns of ``table``, in their order; [] when it does not exist."""
    return dialect(conn).columns(conn, table)


def is_server(conn: typing.Any) -> bool:
    return isinstance(conn, ServerConnection)


# --- opening a store ------------------------------------------------------------


def uri(path: str, mode: str) -> str:
    """``file:`` URI of ``path``, with the characters that end a URI path encoded."""
    quoted = path.replace("%", "%25").replace("?", "%3f").replace("#", "%23")
    return "file:%s?mode=%s" % (quoted, mode)


def connect_writable(
    target: str,
    timeout: float = WRITE_TIMEOUT,
    wal: bool = True,
    synchronous: typing.Optional[str] = None,
    page_size: typing.Optional[int] = None,
) -> typing.Any:
    """A read-write connection, or one to the server of a URL (in a
    transaction until committed).

    A file is put in WAL mode (the mode is stored in the file) unless ``wal``
    is false; ``synchronous`` is SQLite's setting of that name for this
    connection (``"NORMAL"``: a commit survives the process dying, not
    always a power cut).  ``page_size`` (bytes) is that of a file made by
    this connection; an existing file keeps its own.  A server's commits
    and pages are its own business."""
    if is_url(target):
        return _server(target, autocommit=False)
    conn = sqlite3.connect(target, timeout=timeout)
    try:
        if page_size is not None:  # before anything writes the file's header
            conn.execute("PRAGMA page_size=%d" % int(page_size))
        if wal:
            conn.execute("PRAGMA journal_mode=WAL").fetchone()
        if synchronous is not None:
            conn.execute("PRAGMA synchronous=%s" % synchronous)
    except sqlite3.Error:
        conn.close()
        raise
    return conn


def connect_readonly(
    target: str, probe: typing.Optional[str] = None, timeout: float = READ_TIMEOUT, **options: typing.Any
) -> typing.Any:
    """A read-only connection to ``target`` on which ``probe`` (SQL; default:
    one that reads the file's schema, or asks the server for nothing) has
    run; ``options`` go to ``sqlite3.connect``.

    A hot journal left by a crashed writer is rolled back first.  Errors
    are SQLite's own (psycopg's for a URL); see ``unavailable``.
    """
    if is_url(target):
        conn = _server(target, autocommit=True)
        try:
            conn.execute(probe or "SELECT 1").fetchall()
        except BaseException:
            conn.close()
            raise
        return conn
    try:
        return _open_readonly(target, probe, timeout, options)
    except sqlite3.Error as exc:
        if unavailable(exc) != HOT_JOURNAL:
            raise
    _roll_back(target, timeout)
    return _open_readonly(target, probe, timeout, options)


def _open_readonly(path: str, probe: typing.Optional[str], timeout: float, options: typing.Any) -> typing.Any:
    conn = sqlite3.connect(uri(path, "ro"), uri=True, timeout=timeout, **options)
    try:
        conn.execute(probe or "SELECT COUNT(*) FROM sqlite_master").fetchall()
    except BaseException:
        conn.close()
        raise
    return conn


def _roll_back(path: str, timeout: float) -> None:
    conn = sqlite3.connect(path, timeout=timeout)
    try:
        conn.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()
        conn.execute("PRAGMA journal_mode=WAL").fetchone()
    finally:
        conn.close()


def is_url(target: typing.Any) -> bool:
    """Whether ``target`` names a PostgreSQL database rather than an SQLite file."""
    return isinstance(target, str) and target.lower().startswith(URL_SCHEMES)


def shown(target: str) -> str:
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


def absolute(target: str) -> str:
    """A file path made absolute; a URL as it is."""
    return target if is_url(target) else os.path.abspath(target)


def _server(url: str, autocommit: bool) -> "ServerConnection":
    if psycopg is None:
        raise UserError(
            "the store %s is on a PostgreSQL server, which needs psycopg: pip install 'psycopg[binary]'" % shown(url)
        )
    # a URL's own connect_timeout (or PGCONNECT_TIMEOUT) wins over ours
    if "connect_timeout=" in url or "PGCONNECT_TIMEOUT" in os.environ:
        return ServerConnection(psycopg.connect(url, autocommit=autocommit))
    return ServerConnection(psycopg.connect(url, autocommit=autocommit, connect_timeout=CONNECT_TIMEOUT))


def check_reachable(url: str, what: str = "--store") -> None:
    """Raise ``UserError`` (one line, no password) unless ``url`` can be connected to."""
    try:
        _server(url, autocommit=True).close()
    except Error as exc:
        raise UserError("%s %s cannot be reached: %s" % (what, shown(url), first_line(exc))) from exc


def first_line(exc: BaseException) -> str:
    lines = [line.strip() for line in str(exc).splitlines() if line.strip()]
    return lines[0] if lines else type(exc).__name__


class ServerConnection:
    """A psycopg connection spoken to as to an ``sqlite3`` one: the
    package's SQL (``POSTGRESQL.query``), ``execute``/``executemany`` on the
    connection, and ``with conn:`` as one transaction (committed, or rolled
    back on an exception) that leaves the connection open."""

    dialect = POSTGRESQL

    def __init__(self, conn: typing.Any) -> None:
        self.conn = conn

    def execute(self, sql: str, params: typing.Any = ()) -> typing.Any:
        return self.conn.execute(self.dialect.query(sql), params)

    def executemany(self, sql: str, rows: typing.Iterable[typing.Any]) -> typing.Any:
        cursor = self.conn.cursor()
        cursor.executemany(self.dialect.query(sql), rows)
        return cursor

    def copy_rows(self, table: str, columns: typing.Sequence[str], rows: typing.Iterable[typing.Any]) -> None:
        """Stream ``rows`` into ``table`` (COPY: the server's fastest way in)."""
        with self.conn.cursor() as cursor:
            with cursor.copy("COPY %s (%s) FROM STDIN" % (table, ", ".join(columns))) as copy:
                for row in rows:
                    copy.write_row(row)

    def create(self, *schemas: str) -> None:
        self.dialect.create(self, *schemas)

    def columns(self, table: str) -> typing.List[str]:
        return self.dialect.columns(self, table)

    def commit(self) -> None:
        self.conn.commit()

    def rollback(self) -> None:
        self.conn.rollback()

    def close(self) -> None:
        self.conn.close()

    def __enter__(self) -> "ServerConnection":
        return self

    def __exit__(self, kind: typing.Any, value: typing.Any, trace: typing.Any) -> None:
        if self.conn.autocommit:
            return
        if kind is None:
            self.conn.commit()
        else:
            self.conn.rollback()


# --- a reader kept across uses ----------------------------------------------------


def file_identity(path: str) -> typing.Tuple[int, int]:
    """``(device, inode)`` of the file at ``path``: another one after a rename over it."""
    st = os.stat(path)
    return st.st_dev, st.st_ino


class StoreReplaced(sqlite3.DatabaseError):
    """The file was replaced while the ``-wal`` of the one it replaced is still beside it:
    SQLite would read the new file through the old file's log."""


def _old_log(path: str) -> bool:
    # a log written before the file it lies beside arrived is the replaced file's
    try:
        log, st = os.stat(path + "-wal"), os.stat(path)
    except OSError:
        return False
    return log.st_size > 0 and log.st_mtime_ns <= st.st_ctime_ns


OPEN_ATTEMPTS = 3  # opens of a file renamed over while it was opened


class KeptReader:
    """One read-only connection to ``target``, kept by this process across uses
    (``read``) instead of opened for each.

    Before each use of a kept file's connection the path is looked at: when it
    names another file now (a store renamed over it, removed, made again) the
    connection is closed and one opened on the file there, so a reader never
    answers from a store that was replaced; a replacement that came with the
    old file's ``-wal`` beside it raises ``StoreReplaced``.  A server's
    connection found lost (the server restarted) is opened again and the use
    tried once more.  A process forked with a kept connection leaves it to
    its parent and opens its own.  ``opened`` counts the connections made."""

    def __init__(self, target: str, probe: typing.Optional[str] = None, timeout: float = READ_TIMEOUT) -> None:
        self.target = target
        self.probe = probe
        self.timeout = timeout
        self.on_server = is_url(target)
        self.conn: typing.Any = None
        self.identity: typing.Optional[typing.Tuple[int, int]] = None
        self.pid = 0
        self.opened = 0
        self.lock = threading.Lock()

    def _open(self) -> typing.Any:
        if self.on_server:
            self.conn = connect_readonly(self.target, self.probe, self.timeout)
            self.opened += 1
            return self.conn
        replaced = self.identity is not None
        for _ in range(OPEN_ATTEMPTS):
            before = file_identity(self.target)
            if replaced and before != self.identity and _old_log(self.target):
                raise StoreReplaced(
                    "store %s was replaced while the -wal of the file it replaced is still beside it" % self.target
                )
            conn = connect_readonly(self.target, self.probe, self.timeout, check_same_thread=False)
            self.opened += 1
            if (
                file_identity(self.target) == before
            ):  # else renamed over while it opened: which file it holds is unknown
                self.conn, self.identity = conn, before
                return conn
            conn.close()
        raise StoreReplaced("store %s was renamed over at every one of %d opens" % (self.target, OPEN_ATTEMPTS))

    def _current(self) -> typing.Any:
        pid = os.getpid()
        if self.pid != pid:
            self.conn, self.pid = None, pid  # a parent's connection is not this process's to use or close
        if self.conn is not None and not self.on_server:
            try:
                now = file_identity(self.target)
            except OSError:
                self.close()  # the file is gone: nothing of it is read any more
                raise
            if now != self.identity:
                self.close()
        return self.conn if self.conn is not None else self._open()

    def connection(self) -> typing.Any:
        """The kept connection, opened (or opened again) as needed: the
        connection of ``read`` for a caller that tries its uses itself.
        Raises ``FileNotFoundError`` for a file that is gone, ``StoreReplaced``,
        and what opening raises."""
        with self.lock:
            return self._current()

    def lost(self, exc: BaseException) -> bool:
        """Whether ``exc``, met using the kept connection, says that connection
        is lost (``Dialect.lost``); then it is closed, and the next use opens one."""
        with self.lock:
            conn = self.conn
            if conn is None or not dialect(conn).owns(exc) or not dialect(conn).lost(conn, exc):
                return False
            self.close()
            return True

    def read(self, use: typing.Callable[[typing.Any], typing.Any]) -> typing.Any:
        """``use(conn)`` on the kept connection (opened, or opened again, as needed).
        Raises ``FileNotFoundError`` for a file that is gone, and what ``use`` raises."""
        with self.lock:
            conn = self._current()
            try:
                return use(conn)
            except Error as exc:
                if not dialect(conn).lost(conn, exc):
                    raise
            self.close()
            return use(self._open())

    def close(self) -> None:
        """Close the kept connection (a later ``read`` opens one again)."""
        conn, self.conn = self.conn, None
        if conn is not None and self.pid == os.getpid():
            try:
                conn.close()
            except Error:
                pass
