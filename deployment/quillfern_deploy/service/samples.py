"""Raw plant samples in SQLite.

Table ``samples(tag TEXT, time TEXT, value REAL)`` with primary key
``(tag, time)``; ``time`` is the wall-clock text ``"YYYY-MM-DD HH:MM:SS"``
(so text order is time order).  The samples live in the same SQLite file
as the model store unless told otherwise.  All SQL is parameterised.
"""

import os
import sqlite3

import numpy as np

import brenmoor_util

SCHEMA = """
CREATE TABLE IF NOT EXISTS samples (
    tag   TEXT NOT NULL,
    time  TEXT NOT NULL,
    value REAL,
    PRIMARY KEY (tag, time)
) WITHOUT ROWID
"""


class SampleStoreMissing(Exception):
    """The sample database file or its table does not exist."""


def open_readonly(path):
    """Open ``path`` read-only; raise ``SampleStoreMissing`` if it is not there."""
    if not os.path.isfile(path):
        raise SampleStoreMissing("sample database %s does not exist" % path)
    quoted = path.replace("%", "%25").replace("?", "%3f").replace("#", "%23")
    conn = sqlite3.connect("file:%s?mode=ro" % quoted, uri=True)
    try:
        conn.execute("SELECT 1 FROM samples LIMIT 1").fetchall()
    except sqlite3.OperationalError:
        conn.close()
        raise SampleStoreMissing("sample database %s has no samples table" % path)
    return conn


def open_writable(path):
    """Open (and create when needed) ``path`` with the samples table."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        os.makedirs(folder)
    conn = sqlite3.connect(path)
    conn.execute(SCHEMA)
    return conn


def write_samples(conn, tag, times, values):
    """Insert or replace the samples of one tag.

    ``times``: texts ``"YYYY-MM-DD HH:MM:SS"``; ``values``: numbers (``None``
    or NaN are stored as NULL, a missing value).
    """
    rows = []
    for t, v in zip(times, values):
        v = None if v is None or v != v else float(v)
        rows.append((tag, t, v))
    with conn:
        conn.executemany("INSERT OR REPLACE INTO samples (tag, time, value) VALUES (?, ?, ?)", rows)
    return len(rows)


def known_tags(conn, tags):
    """Return the subset of ``tags`` that has at least one sample."""
    found = set()
    for tag in set(tags):
        if conn.execute("SELECT 1 FROM samples WHERE tag = ? LIMIT 1", (tag,)).fetchone():
            found.add(tag)
    return found


def count_samples(conn, tag=None):
    if tag is None:
        return conn.execute("SELECT COUNT(*) FROM samples").fetchone()[0]
    return conn.execute("SELECT COUNT(*) FROM samples WHERE tag = ?", (tag,)).fetchone()[0]


def read_series(conn, tag, start, end):
    """Samples of ``tag`` with ``start <= time <= end`` (``datetime`` bounds).

    Returns ``(seconds, values)``: int64 seconds (see ``brenmoor_util.to_seconds``)
    in time order and float values, NULL and non-finite values as NaN.
    """
    rows = conn.execute(
        "SELECT time, value FROM samples WHERE tag = ? AND time >= ? AND time <= ? ORDER BY time",
        (tag, brenmoor_util.format_time(start), brenmoor_util.format_time(end))).fetchall()
    # the stored texts are ISO-like, which numpy parses in bulk
    seconds = np.array([t for t, _ in rows], dtype="datetime64[s]").astype(np.int64)
    values = np.array([np.nan if v is None else v for _, v in rows], dtype=float)
    values[~np.isfinite(values)] = np.nan
    return seconds, values
