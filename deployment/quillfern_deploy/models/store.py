"""Model store of the deployment: trained AANN model records in a SQLite file.

``quillfern_evaluate`` calls two lookups (through the sibling module
``PCA_Test``, which re-exports them):

* ``get_model_by_ID(model_id)`` -- the record stored under version ``"v-test"``;
* ``get_model_by_id_and_version(model_id, version)`` -- the record under ``version``.

Both return a fresh ``dict`` decoded from JSON::

    {"pointInfo": [{"name": "QX7_...", "lock": 0}, ...],      # one per model point
     "trainTime": [{"st": "2020-08-01 00:00:00", "et": "..."}, ...],
     "para": {"Model_info": {"v1": ..., "w1": ..., "v2": ..., "w2": ...,
                             "sigma": ..., "mindata": [...], "maxdata": [...],
                             "Train_X_mean": [...], "Train_X_std": [...]}}}

A model that is not stored (or a store file that does not exist yet) raises
``LookupError`` naming the id, the version and the file.  Model ids are kept
as text: an integer id is looked up by its decimal text.

Without a ``path`` the file is ``settings.STORE_PATH`` (``config.STORE_PATH``
to the module), read at every call so that a changed setting takes effect
at once; lookups open it read-only and never create
it.  ``save_model`` (used by the trainer) creates the file and the table on
demand and writes in WAL mode, so that a writer killed mid-transaction
leaves the lookups reading the last saved state.  All SQL is parameterised.
A process that does many lookups (a batch worker) keeps one connection a
store for them instead of one a lookup (``keep_connections``), opened again
when another file was renamed over the store.

The store may be a PostgreSQL database named by a URL (see ``db``): the same
table there, the lookups reading it as they read the file, and errors
naming the URL without its password.

Importing this module has no side effect.
"""

import collections
import datetime
import json
import os
import threading

from quillfern_deploy import db, settings
from quillfern_deploy.models.record import ModelRecord

TEST_VERSION = "v-test"
Error = db.Error  # what either store raises

_SCHEMA = """
CREATE TABLE IF NOT EXISTS models (
    model_id TEXT NOT NULL,
    version  TEXT NOT NULL,
    record   TEXT NOT NULL,
    saved_at TEXT NOT NULL,
    PRIMARY KEY (model_id, version)
)
"""

_COLUMNS = ("model_id", "version", "record", "saved_at")
_KEY = ("model_id", "version")

_REQUIRED_KEYS = ("pointInfo", "trainTime", "para")
MODEL_INFO_KEYS = ("v1", "v2", "w1", "w2", "sigma", "mindata", "maxdata", "Train_X_mean", "Train_X_std")


def store_path(path=None):
    """The store file: ``path`` when given, else the current ``settings.STORE_PATH``."""
    return path if path is not None else settings.STORE_PATH


def _connect_readonly(path):
    return db.connect_readonly(path)


def _exists(file):
    return db.is_url(file) or os.path.isfile(file)


KEPT_STORES = 4  # stores whose readers a process keeps at once; the least recently read is closed
_kept = collections.OrderedDict()  # type: collections.OrderedDict  # absolute store -> db.KeptReader
_keeping = False
_kept_lock = threading.Lock()


def keep_connections(keep: bool = True) -> None:
    """Keep one read-only connection a store in this process for the lookups
    (``db.KeptReader``: opened again on a file renamed over the store, or a
    lost server connection) instead of one a lookup; ``False`` closes them.
    What a process doing many lookups (a batch worker) sets; the others open
    and close one a lookup, holding nothing open between them."""
    global _keeping
    _keeping = keep
    if not keep:
        close_kept()


def close_kept() -> None:
    """Close the kept connections (the next lookup opens its own again)."""
    with _kept_lock:
        while _kept:
            _kept.popitem(last=False)[1].close()


def kept_reader(file: str) -> "db.KeptReader":
    """This process's kept reader of the store ``file`` (made on first use)."""
    key = db.absolute(file)
    with _kept_lock:
        reader = _kept.get(key)
        if reader is None:
            reader = _kept[key] = db.KeptReader(key)
            while len(_kept) > KEPT_STORES:
                _kept.popitem(last=False)[1].close()
        _kept.move_to_end(key)
        return reader


def _read(file, sql, params=()):
    """The rows of ``sql`` in the store ``file``; None when it has no table yet."""
    try:
        if _keeping:
            return kept_reader(file).read(lambda conn: conn.execute(sql, params).fetchall())
        conn = _connect_readonly(file)
        try:
            return conn.execute(sql, params).fetchall()
        finally:
            conn.close()
    except FileNotFoundError:
        return None  # removed since it was looked for: as if it held no table
    except db.Error as exc:
        if db.missing_table(exc):
            return None
        raise


def _key(value, what):
    if isinstance(value, bool) or not isinstance(value, (str, int)):
        raise TypeError("%s must be text or an integer, got %r" % (what, value))
    return str(value)


def get_model_by_id_and_version(model_id, version, path=None):
    """Return the model record stored under ``(model_id, version)``.

    Raises ``LookupError`` when it is not stored, ``TypeError`` for an id or
    version that is neither text nor an integer, and ``ValueError`` when the
    stored text is not a model record.
    """
    mid = _key(model_id, "model id")
    ver = _key(version, "version")
    file = store_path(path)
    if not _exists(file):
        raise LookupError("model %r version %r not found: store %s does not exist" % (mid, ver, file))
    rows = _read(file, "SELECT record FROM models WHERE model_id = ? AND version = ?", (mid, ver))
    if not rows:
        raise LookupError("model %r version %r not found in store %s" % (mid, ver, db.shown(file)))
    record = json.loads(rows[0][0])
    _check_record(record)
    return record


def get_model_by_ID(model_id, path=None):
    """Return the model record stored under ``model_id`` and version ``"v-test"``."""
    return get_model_by_id_and_version(model_id, TEST_VERSION, path=path)


def load(model_id, version=TEST_VERSION, path=None):
    """The record the module reads for ``(model_id, version)``, as a
    ``record.ModelRecord``: the package's one reading of it.  Raises as the
    lookups do."""
    if version == TEST_VERSION:
        return ModelRecord(get_model_by_ID(model_id, path=path))
    return ModelRecord(get_model_by_id_and_version(model_id, version, path=path))


def _check_record(record):
    if not isinstance(record, dict):
        raise ValueError("a model record must be a mapping, got %s" % type(record).__name__)
    missing = [k for k in _REQUIRED_KEYS if k not in record]
    if missing:
        raise ValueError("model record lacks %s" % ", ".join(missing))
    para = record["para"]
    if not isinstance(para, dict) or not isinstance(para.get("Model_info"), dict):
        raise ValueError("model record lacks para.Model_info")
    missing = [k for k in MODEL_INFO_KEYS if k not in para["Model_info"]]
    if missing:
        raise ValueError("model record's Model_info lacks %s" % ", ".join(missing))
    if not isinstance(record["pointInfo"], list) or not isinstance(record["trainTime"], list):
        raise ValueError("model record's pointInfo and trainTime must be lists")


def save_model(model_id, version, record, path=None):
    """Store ``record`` under ``(model_id, version)``, replacing an older one.

    The record is checked for the keys the evaluation reads and must be JSON
    serialisable (plain lists and numbers; convert arrays with ``tolist``).
    Creates the store file, its folder and its table when missing.
    """
    mid = _key(model_id, "model id")
    ver = _key(version, "version")
    _check_record(record)
    text = json.dumps(record, allow_nan=False)
    file = store_path(path)
    folder = None if db.is_url(file) else os.path.dirname(os.path.abspath(file))
    if folder is not None and not os.path.isdir(folder):
        os.makedirs(folder)
    conn = db.connect_writable(file)
    try:
        db.create(conn, _SCHEMA)
        with conn:
            # a record saved again replaces the one of its id and version
            conn.execute(
                db.dialect(conn).upsert("models", _COLUMNS, _KEY),
                (mid, ver, text, datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")),
            )
    finally:
        conn.close()


def list_models(path=None):
    """Return ``[(model_id, version, saved_at), ...]`` of the store, or ``[]`` when it has none."""
    file = store_path(path)
    if not _exists(file):
        return []
    return [
        tuple(r) for r in _read(file, "SELECT model_id, version, saved_at FROM models ORDER BY model_id, version") or []
    ]
