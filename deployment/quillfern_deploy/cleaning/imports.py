"""A plant historian's export read into samples: the import side of the cleaning library.

``import_files`` writes exports into the sample store (the ``import``
command), ``read_tags_file`` reads the units and descriptions of tags, and
``read_frame(path, format, time_column, timezone, progress)`` reads one
file into an ``ImportedFrame(frame, missing, duplicates)``:

* ``frame``: a DataFrame with a naive ``DatetimeIndex`` named ``time`` (the
  plant's wall clock, whole seconds, sorted, unique) and one float64
  column per tag in the order the file first names them; NaN is a missing
  sample (in a long file also a time at which a tag has no row);
* ``missing``: ``{tag: Counter(text -> count)}`` for every tag, of the
  cells that held no finite number: their texts as written (stripped of
  blanks, one longer than ``LONGEST_TEXT`` characters cut to that with
  ``…`` last), an empty cell as ``"(empty)"``, a row of a long file with a
  bad status as that status text; ``inf``, ``-inf`` and a number too large
  for a float are missing samples like ``NaN``;
* ``duplicates``: how many (time, tag) pairs the file repeats; the last one
  in the file (of a tag named by two columns, the right-hand one) is kept,
  and only the kept one is counted in ``missing``.

Files: ``.csv`` or ``.csv.gz`` (UTF-8, a byte-order mark allowed; ``,``,
``;`` or a tab between fields, whichever the header row holds most of) and
``.parquet`` (needs pyarrow).  ``wide``: one time column and one column per
tag.  ``long``: a time, a tag and a value column and optionally a status
column, found by name whatever the case (time, timestamp, datetime or
date; tag, name or item; value or val; status or quality); other columns
are not read (``ReadSettings`` names the tag, value and status columns
where their names differ, and a label column to read as a tag of its
name).  Numbers are written with a decimal point or comma and optionally a
mark between thousands (",", ".", " " or "'"), told from the first
``DETECT_LINES`` data lines or given (``ReadSettings``); a tag none of
whose cells is a number, though they are numbers in another such format, is
a ``UserError`` saying how to read them.  A status other than empty, good, ok, valid or 192 (OPC's
good quality) makes the row a missing sample.  Column and tag names are
taken without surrounding blanks.  Rows without any cell (blank lines) are
passed over; a row is reported by its line in the file, the header being
row 1 (in a Parquet file the first row of data is row 1).

Times, settled by the first time of the file and the same for all of it:

* ISO texts: ``2020-08-30 19:03:10``, with ``T``, without seconds, with a
  fraction of a second, or a date alone;
* ``30.08.2020 19:03:10``, ``30.08.2020 19:03``, ``30.08.2020`` (day first);
  ``2020/08/30 19:03:10``, ``2020/08/30 19:03``, ``2020/08/30``;
* any other text pandas reads (``Aug 30 2020 7:03 PM``; ``08/30/2020`` is
  month first, pandas' reading);
* epoch seconds, when the first time is a number: they are UTC;
* any of the texts followed by a UTC offset (``Z``, ``UTC``, ``+02:00``,
  ``+0200``, ``-05``); a Parquet timestamp column, with or without a zone.

Times are stored to the second (a fraction is dropped).  The store holds
wall-clock times without a zone; ``timezone`` (an IANA name such as
``Europe/Berlin``) is the zone of that wall clock: a time with an offset,
and an epoch second, is converted into it, and a naive time is taken as
already in it.  A file with such times and no ``timezone`` is an error
that says to give one (``UTC`` keeps them as they are).

A malformed file is a ``UserError`` of one line that names the file, the
row and the column: a time that does not parse, a missing time, tag or
value column, a row with more fields than the header, an empty file, a
tag name that is empty or holds ``[``, ``]`` or a line break (the
cleaning service's constraints name a tag as ``[TAG]``) or a comma (the
model test's point lists are comma-separated), a NUL character
in the header or in a tag name.  A cell a message quotes is cut to
``LONGEST_TEXT`` characters.  Files are read in chunks (a plain ``.csv`` of
up to ``WHOLE_FILE_BYTES`` is parsed in one call, on threads where pandas
does that, and then taken chunk by chunk); with ``progress`` a progress bar
on stderr follows the bytes (rows for Parquet) read.

A CSV file is parsed the quick way, pandas typing its columns block by
block, and read the careful way, every chunk's columns typed whole, where
the quick one could lose a cell's text; both give the same samples, texts
and errors (docs/speed.md, "The sample store by tag and week").
"""

import collections
import csv
import datetime
import gzip
import io
import itertools
import operator
import os
import re
import sys
import typing
import warnings
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from quillfern_deploy.cleaning import samples
from quillfern_deploy import progress as progress_mod
from quillfern_deploy.errors import UserError


class ImportedFrame(typing.NamedTuple):
    """One file as ``read_frame`` reads it; see the module's docstring."""

    frame: pd.DataFrame
    missing: Dict[str, "collections.Counter[str]"]
    duplicates: int


FORMATS = ("wide", "long")
EMPTY = "(empty)"
GOOD_STATUS = frozenset(["", "good", "ok", "valid", "192"])
TIME_NAMES = frozenset(["time", "timestamp", "datetime", "date"])
TAG_NAMES = frozenset(["tag", "tagname", "name", "item"])
VALUE_NAMES = frozenset(["value", "val"])
STATUS_NAMES = frozenset(["status", "quality"])
CHUNK_CELLS = 2000000  # cells a chunk holds, whatever the number of columns
# a plain .csv up to this size is parsed in one call and then cut into the chunks
WHOLE_FILE_BYTES = 64 * 2**20
# the texts of missing cells and those quoted in messages are kept to this many
# characters: one 50 MB cell is then no 50 MB in the summary nor in the table of texts
LONGEST_TEXT = 60

_PANDAS2 = int(pd.__version__.split(".")[0]) >= 2
_NUMBER = re.compile(r"^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$")
_ISO = re.compile(r"^\d{4}-\d{1,2}-\d{1,2}")
# an offset only after a clock time, so that a date's "-01" is not one
_OFFSET = r"^(.*\d:\d\d(?::\d\d(?:[.,]\d+)?)?)\s*(Z|UTC|GMT|[+-]\d\d(?::?\d\d)?)$"
# the end of every cell _OFFSET matches: where no line of the cells joined ends so, none has one
_ANY_OFFSET = re.compile(r"(?:Z|UTC|GMT|[+-]\d\d(?::?\d\d)?)$", re.IGNORECASE | re.MULTILINE)
_CLOCK_FORMATS = (
    "%d.%m.%Y %H:%M:%S",
    "%d.%m.%Y %H:%M:%S.%f",
    "%d.%m.%Y %H:%M",
    "%d.%m.%Y",
    "%Y/%m/%d %H:%M:%S",
    "%Y/%m/%d %H:%M",
    "%Y/%m/%d",
)
_ISO_MODE, _PANDAS_MODE, _EPOCH_MODE = "ISO", "pandas", "epoch"
_UNNAMEABLE = re.compile(r"[\[\]\r\n]")
DECIMALS = (".", ",")
THOUSANDS = (",", ".", " ", "'")
# the C parser's quick mode types a column block by block; its numbers are taken as read
# unless a cell's text could be lost (see _block_numbers), and only the texts read again
_QUICK_PARSE = True
DETECT_LINES = 500  # data lines the number format is told from
_POINT_NUMBER = re.compile(r"^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$")
_WHOLE = re.compile(r"^[+-]?\d+(?:[eE][+-]?\d+)?$")  # no mark at all: says nothing of the decimal one
_ONE_GROUP = re.compile(r"^[+-]?\d{1,3}([.,])\d{3}$")  # 1.234 or 1,234: a fraction, or a thousand
_COMMA_THOUSANDS = re.compile(r"^[+-]?\d{1,3}(?:,\d{3})+(?:\.\d+)?$")
_COMMA_DECIMAL = re.compile(r"^[+-]?(?:\d{1,3}(?:\.\d{3})+|\d*),\d+(?:[eE][+-]?\d+)?$")
_SPACE_THOUSANDS = re.compile(r"^[+-]?\d{1,3}(?:([ \u00a0\u202f'])\d{3})+(?:([.,])\d+)?$")
# the marks that only a decimal comma or a mark between thousands is written with
_MARKS = re.compile("[, '\u00a0\u202f]")
# a text that is a number in some regional format, though not in the one the file is read in
_FOREIGN_NUMBER = re.compile(r"^[+-]?\d[\d.,' \u00a0\u202f]*(?:[eE][+-]?\d+)?$|^[+-]?[.,]\d+$")


def file_kind(path: str) -> str:
    """The file's kind by its name: "csv", "csv.gz" or "parquet"."""
    name = path.lower()
    if name.endswith(".csv.gz"):
        return "csv.gz"
    if name.endswith(".csv"):
        return "csv"
    if name.endswith((".parquet", ".pq")):
        return "parquet"
    raise UserError("%s: cannot tell the file's format from its name; name it .csv, .csv.gz or .parquet" % path)


def _pyarrow_parquet(path):
    try:
        import pyarrow.parquet as pq
    except ImportError:
        raise UserError(
            "%s: reading Parquet needs pyarrow, which this Python (%d.%d) does not have; "
            "write the file as .csv instead" % ((path,) + sys.version_info[:2])
        ) from None
    return pq


def check_zone(zone: Optional[str]) -> Optional[str]:
    """``zone`` as given, or a ``UserError`` when pandas knows no such time zone."""
    if zone is None:
        return None
    try:
        pd.Timestamp("2000-01-01").tz_localize(zone)
    except Exception:
        raise UserError("unknown time zone %r: give an IANA name such as Europe/Berlin, or UTC" % (zone,)) from None
    return zone


def cut(text: str, most: int = LONGEST_TEXT) -> str:
    """``text`` itself, or its first ``most - 1`` characters and ``…``."""
    return text if len(text) <= most else text[: most - 1] + "\u2026"


def _quoted(text):
    return repr(cut(text))


def _fail(path, row, column, text):
    where = "row %d" % row if column is None else "row %d, column %s" % (row, column)
    raise UserError("%s: %s: %s" % (path, where, text))


def _norm(name):
    return re.sub(r"[\s_\-/]", "", name.lower())


class Layout(typing.NamedTuple):
    """Where one file's columns are: ``names`` as the header gives them,
    ``time``/``tag``/``value``/``status`` positions (None where absent), ``tags``
    the (position, name) of a wide file's tag columns."""

    path: str
    kind: str  # "csv", "csv.gz" or "parquet"
    names: List[str]
    delimiter: Optional[str]  # None in a Parquet file
    format: str
    time: int
    tag: Optional[int]
    value: Optional[int]
    status: Optional[int]
    tags: Optional[List[Tuple[int, str]]]
    label: Optional[int] = None  # a long file's label column, read as one more tag
    decimal: str = "."
    thousands: Optional[str] = None


class ReadSettings(typing.NamedTuple):
    """How a file's numbers and a long file's columns are written, where the
    header and the data do not tell: ``decimal`` "." or "," and ``thousands``
    (",", ".", " ", "'" or "" for none; None: told from the data); the names of
    a long file's tag, value and status columns (None: found by their names);
    ``label_column``, a long file's column read as a tag of that name (for a
    replay's labels)."""

    decimal: Optional[str] = None
    thousands: Optional[str] = None
    tag_column: Optional[str] = None
    value_column: Optional[str] = None
    status_column: Optional[str] = None
    label_column: Optional[str] = None


DEFAULT_READ = ReadSettings()


def check_read_settings(settings: ReadSettings) -> ReadSettings:
    """``settings`` as given, or a ``UserError`` for a decimal or thousands mark the reader does not know."""
    if settings.decimal is not None and settings.decimal not in DECIMALS:
        raise UserError("--decimal takes '.' or ',', got %r" % (settings.decimal,))
    if settings.thousands is not None:
        if settings.thousands not in THOUSANDS + ("",):
            raise UserError("--thousands takes ',', '.', ' ', \"'\" or '' (none), got %r" % (settings.thousands,))
        if settings.thousands == (settings.decimal or "."):
            raise UserError("--thousands %r is the decimal mark too" % (settings.thousands,))
    return settings


def _votes(cells):
    """What each number text says of the marks it is written with (see ``number_format``)."""
    votes = collections.Counter()  # type: collections.Counter[str]
    for cell in cells:
        text = cell.strip()
        if not text or _WHOLE.match(text):
            continue
        group = _ONE_GROUP.match(text)
        spaced = _SPACE_THOUSANDS.match(text)
        if group:
            votes["one-group" + group.group(1)] += 1
        elif _POINT_NUMBER.match(text):
            votes["."] += 1
        elif _COMMA_THOUSANDS.match(text):
            votes["."] += 1
            votes["thousands,"] += 1
        elif _COMMA_DECIMAL.match(text):
            votes[","] += 1
            if "." in text:
                votes["thousands."] += 1
        elif spaced:
            votes[spaced.group(2) or "."] += 1
            votes["thousands" + spaced.group(1)] += 1
    return votes


def _with_marks(cells):
    """Which of ``cells`` hold a comma, a blank or an apostrophe."""
    marked = np.zeros(len(cells), dtype=bool)
    joined = "\x00".join(cells)
    if _MARKS.search(joined):
        ends = np.cumsum(np.fromiter(map(len, cells), dtype=np.int64, count=len(cells)) + 1)
        hits = np.fromiter((m.start() for m in _MARKS.finditer(joined)), dtype=np.int64)
        marked[np.searchsorted(ends, hits, side="right")] = True
    return marked


def number_format(
    cells: Sequence[str], decimal: Optional[str] = None, thousands: Optional[str] = None
) -> Tuple[str, Optional[str]]:
    """``(decimal, thousands)`` of number texts ``cells``: a given mark is kept,
    one not given is told from the cells (the marks most of them are written
    with; "1,234" alone is a decimal comma, "1.234" alone a decimal point;
    a whole number such as "50" counts for neither); thousands None for none."""
    cells = list(cells)
    marked = _with_marks(cells)
    votes = _votes([cells[i] for i in np.flatnonzero(marked).tolist()])
    if decimal in (None, ".") and set(votes) <= {".", "one-group."}:
        # only a text with a comma, a blank or an apostrophe votes for anything but a
        # decimal point and no thousands mark: those of the others cannot change that
        return ".", thousands or None
    votes.update(_votes([cells[i] for i in np.flatnonzero(~marked).tolist()]))
    if decimal is None:
        commas = votes[","] + (votes["one-group,"] if not votes["."] else 0)
        decimal = "," if commas > votes["."] + votes["one-group."] * (not votes[","]) else "."
    if thousands is None:
        other = "." if decimal == "," else ","
        seen = [t for t in THOUSANDS if t != decimal and votes["thousands" + t]]
        if votes["one-group" + other] and (other != "," or not votes[","]):
            seen.append(other)
        thousands = seen[0] if seen else ""
    return decimal, thousands or None


def _column(layout, position):
    name = layout.names[position]
    return _quoted(name) if name else str(position + 1)


def _delimiter(line):
    counts = [(line.count(d), -i, d) for i, d in enumerate((",", ";", "\t"))]
    best = max(counts)
    return best[2] if best[0] else ","


def _open_text(path, kind):
    raw = open(path, "rb")
    binary = gzip.GzipFile(fileobj=raw, mode="rb") if kind == "csv.gz" else raw
    return raw, io.TextIOWrapper(binary, encoding="utf-8-sig", newline="")


def _read_error(path, exc):
    if isinstance(exc, UnicodeDecodeError):
        return UserError("%s: not UTF-8 text (%s)" % (path, exc.reason))
    return UserError("%s: cannot read it: %s" % (path, exc))


def _csv_names(path, kind):
    raw, text = _open_text(path, kind)
    try:
        line = text.readline()
        if not line.strip():
            if not line or not text.read(65536).strip():
                raise UserError("%s: the file is empty" % path)
            _fail(path, 1, None, "the first row is blank; it must name the columns")
    except (UnicodeDecodeError, OSError, EOFError) as exc:
        raise _read_error(path, exc) from exc
    finally:
        text.close()
        raw.close()
    if "\x00" in line:
        # Python's csv module before 3.11 cannot read it at all; a column name never holds one
        _fail(path, 1, None, "the header holds a NUL character: is it a text file?")
    delimiter = _delimiter(line)
    try:
        fields = next(csv.reader([line.rstrip("\r\n")], delimiter=delimiter))
    except csv.Error as exc:  # a field beyond the module's limit (128 KiB)
        _fail(path, 1, None, "cannot read the column names: %s" % exc)
    return [f.strip() for f in fields], delimiter


def _parquet_names(path):
    pq = _pyarrow_parquet(path)
    try:
        return list(pq.ParquetFile(path).schema_arrow.names)
    except Exception as exc:
        raise UserError("%s: not a readable Parquet file (%s)" % (path, exc)) from exc


def _find(names, wanted):
    for i, name in enumerate(names):
        if _norm(name) in wanted:
            return i
    return None


def _named(path, names, given):
    """The position of the column ``given`` names: the same name, else the same whatever the case."""
    for match in (lambda n: n == given.strip(), lambda n: n.lower() == given.strip().lower()):
        for i, name in enumerate(names):
            if match(name):
                return i
    _fail(path, 1, None, "no column %r (the columns: %s)" % (given, _listed(names)))


def _time_position(path, names, time_column, fallback):
    if time_column is not None:
        return _named(path, names, time_column)
    found = _find(names, TIME_NAMES)
    return fallback if found is None else found


def _sample_cells(path, kind, delimiter, positions):
    """The texts of the cells at ``positions`` in the first ``DETECT_LINES`` data lines."""
    raw, text = _open_text(path, kind)
    cells = []  # type: List[str]
    try:
        reader = csv.reader(text, delimiter=delimiter)
        next(reader, None)
        take = operator.itemgetter(*positions) if len(positions) > 1 else None
        reach = max(positions) + 1 if positions else 0
        for fields in itertools.islice(reader, DETECT_LINES):
            if take is not None and len(fields) >= reach:
                cells.extend(take(fields))
            else:
                cells.extend(fields[p] for p in positions if p < len(fields))
    except (csv.Error, UnicodeDecodeError, OSError, EOFError):
        pass  # the chunks say what is wrong, with the row
    finally:
        text.close()
        raw.close()
    return cells


def _with_numbers(layout, settings):
    """``layout`` with the decimal and thousands marks its numbers are written with."""
    if layout.kind == "parquet":  # typed columns; texts among them are read as settings says
        return layout._replace(decimal=settings.decimal or ".", thousands=settings.thousands or None)
    if settings.decimal is not None and settings.thousands is not None:
        return layout._replace(decimal=settings.decimal, thousands=settings.thousands or None)
    positions = [p for p, _ in layout.tags] if layout.format == "wide" else [layout.value]
    cells = _sample_cells(layout.path, layout.kind, layout.delimiter, positions)
    decimal, thousands = number_format(cells, settings.decimal, settings.thousands)
    if thousands == layout.delimiter:
        thousands = None  # a separator between fields cannot be one inside a number
    return layout._replace(decimal=decimal, thousands=thousands)


def _listed(names, most=8):
    shown = ", ".join(repr(n) for n in names[:most])
    return shown + (", ... (%d in all)" % len(names) if len(names) > most else "")


def _check_tag(path, row, column, name):
    if not name:
        _fail(path, row, column, "a tag without a name")
    if "\x00" in name:
        _fail(path, row, column, "tag %s holds a NUL character" % _quoted(name))
    if "," in name:
        _fail(
            path,
            row,
            column,
            "tag %s holds a comma, which the model test's point lists (comma-separated) cannot carry; "
            "rename it in the file" % _quoted(name),
        )
    if _UNNAMEABLE.search(name):
        _fail(
            path,
            row,
            column,
            "tag %s holds '[', ']' or a line break, which a cleaning constraint ([TAG]) cannot name" % _quoted(name),
        )


def file_layout(
    path: str, format: str = "wide", time_column: Optional[str] = None, settings: ReadSettings = DEFAULT_READ
) -> Layout:
    """The ``Layout`` of ``path`` from its header, or a ``UserError`` saying
    which column is missing or misnamed; reads the header, and the first
    ``DETECT_LINES`` lines for the number format ``settings`` leaves open."""
    check_read_settings(settings)
    if format not in FORMATS:
        raise UserError("unknown format %r: use one of %s" % (format, ", ".join(FORMATS)))
    kind = file_kind(path)
    delimiter = None
    if kind == "parquet":
        names = _parquet_names(path)
        if not names:
            raise UserError("%s: the file is empty" % path)
    else:
        names, delimiter = _csv_names(path, kind)
    names = [str(n).strip() for n in names]
    for i, name in enumerate(names):
        if "\x00" in name:
            _fail(path, 1, str(i + 1), "the column name %s holds a NUL character" % _quoted(name))
    if format == "wide":
        time = _time_position(path, names, time_column, 0)
        tags = [(i, n) for i, n in enumerate(names) if i != time]
        if not tags:
            _fail(path, 1, None, "no tag columns besides the time column %r" % names[time])
        for i, name in tags:
            _check_tag(path, 1, str(i + 1), name)
        return _with_numbers(Layout(path, kind, names, delimiter, format, time, None, None, None, tags), settings)
    time = _time_position(path, names, time_column, None)
    found = {}
    for role, wanted, what, given in (
        ("time", None, "time, timestamp, datetime or date", time_column),
        ("tag", TAG_NAMES, "tag, name or item", settings.tag_column),
        ("value", VALUE_NAMES, "value or val", settings.value_column),
        ("status", STATUS_NAMES, "status or quality", settings.status_column),
    ):
        if role == "time":
            position = time
        elif given is not None:
            position = _named(path, names, given)
        else:
            position = _find(names, wanted)
        if position is None and role != "status":
            # the time column is the one a wide file has too, so its option is the one to point at
            hint = "; --time-column names it" if role == "time" else ""
            _fail(path, 1, None, "no %s column (one named %s) among %s%s" % (role, what, _listed(names), hint))
        found[role] = position
    roles = [p for p in found.values() if p is not None]
    if len(set(roles)) < len(roles):
        _fail(path, 1, None, "one column cannot be two of the time, tag, value and status columns")
    label = None
    if settings.label_column is not None and settings.label_column in names:
        label = names.index(settings.label_column)
        if label in roles:
            _fail(path, 1, None, "the label column %r is also its time, tag, value or status column" % names[label])
    layout = Layout(
        path, kind, names, delimiter, format, found["time"], found["tag"], found["value"], found["status"], None, label
    )
    return _with_numbers(layout, settings)


class _Texts:
    """The texts of the cells without a number, each a small code: 0 is a
    number, 1 an empty cell."""

    def __init__(self):
        self.texts = [None, EMPTY]
        self.codes = {EMPTY: 1}

    def code(self, text):
        text = cut(text.strip()) if text else ""
        text = text or EMPTY
        found = self.codes.get(text)
        if found is None:
            found = self.codes[text] = len(self.texts)
            self.texts.append(text)
        return found


def _as_point_numbers(series, decimal, thousands):
    """Number texts of another regional format written with a decimal point and no separators."""
    if decimal == "." and not thousands:
        return series
    try:
        texts = series.str
    except AttributeError:  # not texts: numbers pyarrow typed, or a mix
        return series
    if thousands:
        series = texts.replace(thousands, "", regex=False)
    if decimal != ".":
        series = series.str.replace(decimal, ".", regex=False)
    return series


def _numbers(series, texts, decimal=".", thousands=None):
    """(float values, text codes) of one column of a chunk; a cell without a
    finite number is NaN with the code of its text.  The texts are read with
    the ``decimal`` and ``thousands`` marks; the code keeps the text as written."""
    if pd.api.types.is_numeric_dtype(series):
        # the parser read the column as numbers: NaN is an empty cell, and
        # the text of an infinite one (inf, 1e309) is gone
        values = np.array(series.to_numpy(dtype=float, na_value=np.nan))
        codes = np.isnan(values).astype(np.int32)
        for infinity in (np.inf, -np.inf):
            at = values == infinity
            if at.any():
                codes[at] = texts.code(str(infinity))
                values[at] = np.nan
        return values, codes
    numbers = _as_point_numbers(series, decimal, thousands)
    values = np.array(pd.to_numeric(numbers, errors="coerce").to_numpy(dtype=float, na_value=np.nan))
    return _coded(series, values, texts)


def _coded(series, values, texts):
    """``(values, codes)`` of a column of texts read as ``values``: a cell
    without a finite number is NaN with the code of its text."""
    codes = np.zeros(len(values), dtype=np.int32)
    bad = ~np.isfinite(values)
    if bad.any():
        found, uniques = pd.factorize(series[bad])
        table = np.array([texts.code(str(u)) for u in uniques] + [1], dtype=np.int32)
        codes[bad] = table[found]  # -1, an empty cell, is the table's last entry
        values[bad] = np.nan
    return values, codes


class _NeedsWholeChunks(Exception):
    """The parser's typing block by block lost what a cell held; the file is read again
    with each chunk's columns typed whole."""


_EXACT_INTEGERS = 2.0**53  # beyond it an integer the parser read as one may round unlike its text read as a float
_PLAIN_NUMBERS = (float, int, np.floating, np.integer)


def _block_numbers(series, texts, decimal=".", thousands=None):
    """``_numbers`` of a column the parser typed block by block (its quick
    mode): blocks of numbers are taken as it read them, the texts beside them
    as ``_numbers`` reads texts.  Raises ``_NeedsWholeChunks`` where that
    could differ from reading the chunk's column whole: an infinity or a
    true/false among texts (its text is gone), an integer beyond 2**53."""
    if pd.api.types.is_numeric_dtype(series):
        values = series.to_numpy(dtype=float, na_value=np.nan)
        if ((np.abs(values) >= _EXACT_INTEGERS) & np.isfinite(values)).any():
            raise _NeedsWholeChunks()
        return _numbers(series, texts, decimal, thousands)
    if pd.api.types.infer_dtype(series, skipna=True) in ("string", "empty"):
        values = _arrow_numbers(series) if decimal == "." and not thousands else None
        if values is None:
            return _numbers(series, texts, decimal, thousands)
        return _coded(series, values, texts)
    cells = series.to_numpy(dtype=object)
    if decimal == "." and not thousands:
        return _coded(series, _mixed_numbers(series, cells), texts)
    written = np.fromiter((type(c) is str for c in cells), dtype=bool, count=len(cells))
    read = cells[~written]
    if not all(isinstance(c, _PLAIN_NUMBERS) and not isinstance(c, (bool, np.bool_)) for c in read):
        raise _NeedsWholeChunks()
    numbers = read.astype(float)
    if np.isinf(numbers).any() or (np.abs(numbers) >= _EXACT_INTEGERS).any():
        raise _NeedsWholeChunks()
    values = np.empty(len(cells))
    codes = np.empty(len(cells), dtype=np.int32)
    values[~written] = numbers
    codes[~written] = np.isnan(numbers)  # NaN is an empty cell
    values[written], codes[written] = _numbers(pd.Series(cells[written], dtype=object), texts, decimal, thousands)
    return values, codes


def _mixed_numbers(series, cells):
    """The float values of a column of parsed numbers and texts written with
    a decimal point and no thousands mark, as ``pd.to_numeric`` reads the
    texts; ``_NeedsWholeChunks`` for a parsed infinity or true/false, or any
    value beyond 2**53 (see ``_block_numbers``)."""
    try:
        values = np.array(pd.to_numeric(series, errors="coerce").to_numpy(dtype=float, na_value=np.nan))
    except (TypeError, ValueError) as exc:
        raise _NeedsWholeChunks() from exc
    magnitude = np.abs(values)
    if ((magnitude >= _EXACT_INTEGERS) & np.isfinite(values)).any():
        raise _NeedsWholeChunks()
    # only these can be a parsed cell whose text is gone; a text is read as the careful way reads it
    for i in np.flatnonzero(np.isinf(values) | (values == 0) | (values == 1)).tolist():
        cell = cells[i]
        if not isinstance(cell, str) and (isinstance(cell, (bool, np.bool_)) or np.isinf(values[i])):
            raise _NeedsWholeChunks()
    return values


# a decimal of at most 15 digits and no exponent: every parser rounds it alike
_SHORT_DECIMAL = r"^-?\d+(?:\.\d+)?$"


def _arrow_numbers(series):
    """The float values of a column of pyarrow texts, as ``pd.to_numeric``
    reads them, its short decimals converted by pyarrow; None for other texts."""
    try:
        import pyarrow as pa
        import pyarrow.compute as pc
    except ImportError:
        return None
    if not isinstance(series.dtype, pd.StringDtype) or getattr(series.dtype, "storage", None) != "pyarrow":
        return None
    cells = pa.chunked_array(pa.array(series.array))
    short = pc.and_(pc.less_equal(pc.utf8_length(cells), 15), pc.match_substring_regex(cells, _SHORT_DECIMAL))
    short = short.fill_null(False).to_numpy(zero_copy_only=False)
    values = np.full(len(series), np.nan)
    values[short] = pc.cast(cells.filter(pa.array(short)), pa.float64()).to_numpy()
    rest = ~short & series.notna().to_numpy()
    if rest.any():
        values[rest] = pd.to_numeric(series[rest], errors="coerce").to_numpy(dtype=float, na_value=np.nan)
    return values


class _Times:
    """One file's time cells as whole seconds of the store's wall clock.  The
    way the times are written is settled by the file's first time."""

    def __init__(self, path, column, zone):
        self.path = path
        self.column = column
        self.zone = zone
        self.mode = None

    def fail(self, row, text):
        _fail(self.path, row, self.column, text)

    def need_zone(self, row, what):
        if self.zone is None:
            self.fail(
                row,
                "%s; give --timezone with the zone of the plant's wall clock (e.g. Europe/Berlin, "
                "or UTC to store them as they are)" % what,
            )

    def to_zone(self, utc_seconds):
        moments = pd.to_datetime(utc_seconds, unit="s", utc=True)
        return _seconds(pd.DatetimeIndex(moments).tz_convert(self.zone).tz_localize(None))

    def seconds(self, values, rows):
        """``(seconds, empty)`` of ``values`` (a Series), ``rows`` their row
        numbers; ``empty`` marks the cells without a time."""
        if pd.api.types.is_datetime64_any_dtype(values):
            return self._moments(pd.DatetimeIndex(values), rows)
        if pd.api.types.is_numeric_dtype(values) and not pd.api.types.is_bool_dtype(values):
            numbers = values.to_numpy(dtype=float, na_value=np.nan)
            return self._epoch(numbers, np.isnan(numbers), rows)
        texts = values.astype(object).where(values.notna(), "").map(str).str.strip()
        empty = (texts == "").to_numpy()
        if self.mode is None and not empty.all():
            self._settle(texts[~empty].iloc[0], rows[np.argmax(~empty)])
        if self.mode is None:
            return np.zeros(len(texts), dtype=np.int64), empty
        if self.mode == _EPOCH_MODE:
            numbers = pd.to_numeric(texts, errors="coerce").to_numpy(dtype=float, na_value=np.nan)
            bad = np.isnan(numbers) & ~empty
            if bad.any():
                i = np.argmax(bad)
                self.fail(rows[i], "%s is not a number of epoch seconds like the first time" % _quoted(texts.iloc[i]))
            return self._epoch(numbers, empty, rows)
        if _ANY_OFFSET.search("\n".join(texts.str[-6:].tolist())):  # an offset is 6 characters at most
            parts = texts.str.extract(_OFFSET, flags=re.IGNORECASE)
            offset = parts[1].notna().to_numpy()
            walls = texts.where(~offset, parts[0])
        else:  # one search of them all, not one a cell
            parts, offset, walls = None, np.zeros(len(texts), dtype=bool), texts
        if offset.any():
            self.need_zone(rows[np.argmax(offset)], "%s has a UTC offset" % _quoted(texts.iloc[np.argmax(offset)]))
        parsed = self._parse(walls)
        if parsed.tz is not None:  # pandas read a zone of its own into them
            return self._moments(parsed, rows)
        bad = np.asarray(parsed.isna()) & ~empty
        if bad.any():
            i = np.argmax(bad)
            self.fail(rows[i], "%s is not a time like the first one (%s)" % (_quoted(texts.iloc[i]), self.described()))
        seconds = _seconds(parsed)
        if offset.any():
            signs = np.where(parts[1].str[:1].to_numpy() == "-", -1, 1)
            digits = parts[1].str.replace(":", "", regex=False).str.extract(r"(\d\d)(\d\d)?")
            hours = pd.to_numeric(digits[0], errors="coerce").fillna(0).to_numpy(dtype=np.int64)
            minutes = pd.to_numeric(digits[1], errors="coerce").fillna(0).to_numpy(dtype=np.int64)
            utc = seconds[offset] - (signs * (3600 * hours + 60 * minutes))[offset]
            seconds[offset] = self.to_zone(utc)
        return seconds, empty

    def described(self):
        if self.mode == _ISO_MODE:
            return "read as ISO text"
        if self.mode == _PANDAS_MODE:
            return "read by pandas' own rules"
        return "written %s" % self.mode

    def _settle(self, first, row):
        if _NUMBER.match(first):
            self.need_zone(row, "the times are epoch seconds, which count in UTC")
            self.mode = _EPOCH_MODE
            return
        match = re.match(_OFFSET, first, re.IGNORECASE)
        wall = match.group(1) if match else first
        if _ISO.match(wall):
            self.mode = _ISO_MODE
            return
        for fmt in _CLOCK_FORMATS:
            try:
                datetime.datetime.strptime(wall, fmt)
            except ValueError:
                continue
            self.mode = fmt
            return
        self.mode = _PANDAS_MODE

    def _parse(self, walls):
        fmt = None
        if self.mode == _ISO_MODE:
            fmt = "ISO8601" if _PANDAS2 else None
        elif self.mode != _PANDAS_MODE:
            fmt = self.mode
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # pandas' note that it reads each text on its own
            return pd.DatetimeIndex(pd.to_datetime(walls, format=fmt, errors="coerce"))

    def _epoch(self, numbers, empty, rows):
        if empty.all():
            return np.zeros(len(numbers), dtype=np.int64), empty
        self.need_zone(rows[np.argmax(~empty)], "the times are epoch seconds, which count in UTC")
        whole = np.where(empty, 0, np.floor(np.where(np.isfinite(numbers), numbers, 0)))
        moments = pd.to_datetime(whole, unit="s", errors="coerce", utc=True)
        bad = (np.asarray(pd.isna(moments)) | ~np.isfinite(numbers)) & ~empty
        if bad.any():
            i = np.argmax(bad)
            self.fail(rows[i], "%r is not a time in epoch seconds" % (numbers[i],))
        return self.to_zone(whole.astype(np.int64)), empty

    def _moments(self, moments, rows):
        empty = np.asarray(moments.isna())
        if moments.tz is None or empty.all():
            return _seconds(moments.tz_localize(None) if moments.tz is not None else moments), empty
        self.need_zone(rows[np.argmax(~empty)], "the times carry a time zone")
        return self.to_zone(_seconds(moments.tz_convert("UTC").tz_localize(None))), empty


class _OneTime(_Times):
    # a time given on the command line: the message names the option, not a row
    def fail(self, row, text):
        if "--timezone" not in text:
            text = "%s is not a time (like 2020-08-30 19:03:10, 30.08.2020 19:03 or 2020/08/30 19:03)" % self.column
        raise UserError("%s: %s" % (self.path, text))


def parse_time(text: str, timezone: Optional[str] = None, where: str = "time") -> pd.Timestamp:
    """``text`` read as a time of a file is (every form the module's docstring
    lists), on the store's wall clock; a ``UserError`` starting with ``where``
    when it is none."""
    reader = _OneTime(where, _quoted(str(text).strip()), check_zone(timezone))
    seconds, empty = reader.seconds(pd.Series([str(text)], dtype=object), np.array([1]))
    if empty[0]:
        reader.fail(1, "")
    return pd.Timestamp(int(seconds[0]), unit="s")


def _seconds(index):
    """Whole seconds of a naive DatetimeIndex (NaT as 0)."""
    values = index.to_numpy().astype("datetime64[s]").astype(np.int64)
    values[np.asarray(index.isna())] = 0
    return values


def _chunk_rows(layout):
    return max(1000, CHUNK_CELLS // max(1, len(layout.names)))


def _bar(progress, path, total, unit):
    return progress_mod.bar(
        total, os.path.basename(path), unit, sys.stderr, progress, leave=False, unit_scale=unit == "B"
    )


def _truncates_at_nul():
    """True where pandas' C parser ends a cell at a NUL character (pandas 1.1 on Python 3.6)."""
    cell = pd.read_csv(io.StringIO("a\nx\x00y\n"), dtype=str, engine="c")["a"][0]
    return cell != "x\x00y"


def _refuse_nul_cells(layout):
    """Where pandas would silently cut a cell at a NUL, the first cell holding one is refused
    as the parser that keeps it refuses it; a tag cut short would be another tag."""
    raw, text = _open_text(layout.path, layout.kind)
    try:
        for row, line in enumerate(text, 1):
            if row > 1 and "\x00" in line:
                fields = next(csv.reader([line.replace("\x00", "\ufffd").rstrip("\r\n")], delimiter=layout.delimiter))
                column = next(i for i, f in enumerate(fields) if "\ufffd" in f)
                if column >= len(layout.names):
                    return  # a field too many: the chunks say so
                cell = fields[column].replace("\ufffd", "\x00")
                if column == layout.tag:
                    _check_tag(layout.path, row, _column(layout, column), cell)
                _fail(layout.path, row, _column(layout, column), "%s holds a NUL character" % _quoted(cell))
    finally:
        text.close()
        raw.close()


def _csv_reader(layout, text, whole):
    """pandas' reader of the file's chunks: a reader of ``text`` (its ``whole`` way,
    see ``_csv_chunks``), or in the quick way of a file up to ``WHOLE_FILE_BYTES``
    one read of it all cut into the same chunks."""
    width = len(layout.names)
    rows = _chunk_rows(layout)
    # one column more than the header names: a row with a field too many
    # shows in it instead of being taken by pandas for an index
    dtype = dict((p, str) for p in (layout.time, layout.tag, layout.status, width) if p is not None)
    options = dict(
        sep=layout.delimiter,
        header=None,
        skiprows=1,  # the header row, and a byte-order mark with it
        names=list(range(width + 1)),
        dtype=dtype,
        keep_default_na=False,
        na_values=[""],
        skip_blank_lines=False,
        low_memory=not whole,
        engine="c",
        decimal=layout.decimal,
        thousands=layout.thousands,
    )
    if whole:
        return pd.read_csv(text, chunksize=rows, **options)
    if layout.kind == "csv" and os.path.getsize(layout.path) <= WHOLE_FILE_BYTES:
        # from its name, so that pandas may parse it on several threads
        frame = pd.read_csv(os.path.abspath(layout.path), encoding="utf-8", **options)  # no "~" expanded
        return (frame.iloc[start : start + rows] for start in range(0, len(frame), rows))
    return pd.read_csv(text.buffer, chunksize=rows, encoding="utf-8", **options)


def _csv_chunks(layout, progress, whole=True):
    """(row number of the chunk's first row, chunk with columns by position).

    ``whole``: each chunk's columns typed whole, the texts of a column that
    is not all numbers kept as written.  Else the parser's quick way: the
    columns typed block by block (numbers beside texts in one column), the
    file read as bytes, and an error of the file a ``_NeedsWholeChunks``, so
    that the other way words it."""
    if _truncates_at_nul():
        _refuse_nul_cells(layout)
    width = len(layout.names)
    raw, text = _open_text(layout.path, layout.kind)
    size = os.path.getsize(layout.path)
    bar = _bar(progress, layout.path, size, "B")
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", pd.errors.DtypeWarning)  # the mixed columns are read as such
            reader = iter(_csv_reader(layout, text, whole))
        row = 2
        while True:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", pd.errors.DtypeWarning)
                chunk = next(reader, None)
            if chunk is None:
                break
            beyond = chunk.pop(width).notna().to_numpy()
            if beyond.any():
                _fail(
                    layout.path, row + int(np.argmax(beyond)), None, "more fields than the header's %d columns" % width
                )
            yield row, chunk
            row += len(chunk)
            if bar is not None:
                bar.update((raw.tell() or size) - bar.n)
    except pd.errors.ParserError as exc:
        if not whole:
            raise _NeedsWholeChunks() from exc
        found = re.search(r"Expected \d+ fields in line (\d+), saw \d+", str(exc))
        if found:
            _fail(layout.path, int(found.group(1)), None, "more fields than the header's %d columns" % width)
        raise UserError("%s: not readable as CSV: %s" % (layout.path, str(exc).strip())) from exc
    except (UnicodeDecodeError, OSError, EOFError) as exc:
        if not whole:
            raise _NeedsWholeChunks() from exc
        raise _read_error(layout.path, exc) from exc
    finally:
        if bar is not None:
            bar.close()
        text.close()
        raw.close()


def _parquet_chunks(layout, progress):
    pq = _pyarrow_parquet(layout.path)
    source = pq.ParquetFile(layout.path)
    bar = _bar(progress, layout.path, source.metadata.num_rows, "row")
    try:
        row = 1
        for batch in source.iter_batches(batch_size=_chunk_rows(layout)):
            chunk = batch.to_pandas()
            chunk.columns = list(range(len(layout.names)))
            yield row, chunk
            row += len(chunk)
            if bar is not None:
                bar.update(len(chunk))
    finally:
        if bar is not None:
            bar.close()


def _chunks(layout, progress, whole):
    return _parquet_chunks(layout, progress) if layout.kind == "parquet" else _csv_chunks(layout, progress, whole)


class Cells(typing.NamedTuple):
    """The samples of one file, deduplicated: per cell the tag (an index into
    ``tags``, which are in file order), the time (an index into ``times``,
    sorted whole seconds), the value (NaN when missing) and the code of the
    text that made it missing (0: a number; ``texts[code]`` otherwise).
    Cells are ordered by tag name, then time: the order of the store's key.
    ``duplicates``: the (time, tag) pairs passed over; ``rows``: the data
    rows read."""

    tags: List[str]
    tag: np.ndarray
    times: np.ndarray
    at: np.ndarray
    values: np.ndarray
    codes: np.ndarray
    texts: List[Optional[str]]
    duplicates: int
    rows: int

    def missing(self) -> Dict[str, "collections.Counter[str]"]:
        """``{tag: Counter(text -> count)}`` for every tag."""
        counts = dict((tag, collections.Counter()) for tag in self.tags)  # type: dict
        bad = self.codes > 0
        if bad.any():
            width = len(self.texts)
            keys, numbers = np.unique(self.tag[bad].astype(np.int64) * width + self.codes[bad], return_counts=True)
            for key, number in zip(keys.tolist(), numbers.tolist()):
                counts[self.tags[key // width]][self.texts[key % width]] = number
        return counts

    def counts(self) -> List[Tuple[str, int, int]]:
        """Per tag in file order: (samples, missing)."""
        width = len(self.tags)
        total = np.bincount(self.tag, minlength=width)
        missing = np.bincount(self.tag[self.codes > 0], minlength=width)
        return list(zip(self.tags, total.tolist(), missing.tolist()))

    def frame(self) -> pd.DataFrame:
        matrix = np.full((len(self.times), len(self.tags)), np.nan)
        matrix[self.at, self.tag] = self.values
        index = pd.DatetimeIndex(self.times.astype("datetime64[s]").astype("datetime64[ns]"), name="time")
        return pd.DataFrame(matrix, index=index, columns=list(self.tags))

    def time_texts(self) -> np.ndarray:
        """The store's time text of each cell."""
        return time_texts(self.times)[self.at]


def time_texts(seconds: np.ndarray) -> np.ndarray:
    """``"YYYY-MM-DD HH:MM:SS"`` of whole seconds (an object array of str)."""
    texts = np.datetime_as_string(np.asarray(seconds, dtype=np.int64).astype("datetime64[s]"), unit="s")
    texts = np.ascontiguousarray(texts.astype("U19"))
    texts.view(np.uint32).reshape(len(texts), 19)[:, 10] = ord(" ")  # the "T" of ISO
    return texts.astype(object)


def _blank(codes_rows, empty):
    """Rows without a time whose every other cell is empty too: blank lines."""
    return empty & np.all(codes_rows == 1, axis=1)


def _joined(parts, empty):
    return np.concatenate(parts) if parts else empty


def _read_wide(layout, times, texts, progress, whole):
    numbers = _numbers if whole else _block_numbers
    positions = [p for p, _ in layout.tags]
    width = len(positions)
    stamp_parts, value_parts, code_parts = [], [], []
    rows_read = 0
    for first, chunk in _chunks(layout, progress, whole):
        rows = first + np.arange(len(chunk))
        seconds, empty = times.seconds(chunk[layout.time], rows)
        # a column a run of memory: filled column by column, given out tag by tag
        block = np.empty((len(chunk), width), order="F")
        block_codes = np.empty((len(chunk), width), dtype=np.int32, order="F")
        for j, p in enumerate(positions):
            block[:, j], block_codes[:, j] = numbers(chunk[p], texts, layout.decimal, layout.thousands)
        if empty.any():
            timeless = empty & ~_blank(block_codes, empty)
            if timeless.any():
                _fail(layout.path, rows[np.argmax(timeless)], _column(layout, layout.time), "no time")
            keep = ~empty
            seconds, block, block_codes = seconds[keep], block[keep], block_codes[keep]
        stamp_parts.append(seconds)
        value_parts.append(block)
        code_parts.append(block_codes)
        rows_read += len(seconds)
    seconds = _joined(stamp_parts, np.zeros(0, dtype=np.int64))
    values = _joined(value_parts, np.zeros((0, width)))
    codes = _joined(code_parts, np.zeros((0, width), dtype=np.int32))
    duplicates = 0
    if len(seconds) > 1 and not np.all(seconds[1:] > seconds[:-1]):
        order = np.argsort(seconds, kind="stable")  # equal times keep the file's order
        seconds, values, codes = seconds[order], values[order], codes[order]
        last = np.append(seconds[1:] != seconds[:-1], True)
        duplicates += int((~last).sum()) * width
        seconds, values, codes = seconds[last], values[last], codes[last]
    # a tag named by two columns: the one further right wins
    last_column = collections.OrderedDict()  # type: collections.OrderedDict
    for j, (_, name) in enumerate(layout.tags):
        last_column[name] = j
    tags = list(last_column)
    duplicates += (width - len(tags)) * len(seconds)
    by_name = sorted(range(len(tags)), key=lambda k: tags[k])
    columns = [last_column[tags[k]] for k in by_name]
    n = len(seconds)
    return Cells(
        tags,
        np.repeat(np.array(by_name, dtype=np.int64), n),
        seconds,
        np.tile(np.arange(n), len(tags)),
        values.T[columns].ravel(),
        codes.T[columns].ravel(),
        texts.texts,
        duplicates,
        rows_read,
    )


def _tag_codes(layout, series, rows, tag_index):
    """Indices into the file's tags of a chunk's tag cells (-1 for an empty cell)."""
    found, uniques = pd.factorize(series)
    table = np.empty(len(uniques) + 1, dtype=np.int64)
    table[-1] = -1
    for u, name in enumerate(uniques):
        name = str(name).strip()
        if not name:
            table[u] = -1
            continue
        if name not in tag_index:
            _check_tag(layout.path, rows[np.argmax(found == u)], _column(layout, layout.tag), name)
            tag_index[name] = len(tag_index)
        table[u] = tag_index[name]
    return table[found]


def _bad_status(series, texts):
    """Text codes of a chunk's status cells: 0 for a good status."""
    found, uniques = pd.factorize(series)
    table = np.zeros(len(uniques) + 1, dtype=np.int32)
    for u, status in enumerate(uniques):
        text = str(status).strip()
        good = text.lower() in GOOD_STATUS
        if not good and _NUMBER.match(text):
            good = float(text) == 192.0
        table[u] = 0 if good else texts.code(text)
    return table[found]


def _read_long(layout, times, texts, progress, whole):
    numbers = _numbers if whole else _block_numbers
    tag_index = collections.OrderedDict()  # type: collections.OrderedDict
    tag_parts, stamp_parts, value_parts, code_parts = [], [], [], []
    rows_read = 0
    for first, chunk in _chunks(layout, progress, whole):
        rows = first + np.arange(len(chunk))
        found, uniques = pd.factorize(chunk[layout.time])
        unique_rows = np.zeros(len(uniques), dtype=np.int64)
        if len(uniques):
            positions = np.flatnonzero(found >= 0)
            at = np.unique(found[positions], return_index=True)[1]
            unique_rows = rows[positions[at]]
        unique_seconds, unique_empty = times.seconds(pd.Series(uniques), unique_rows)
        seconds = np.append(unique_seconds, 0)[found]
        empty = np.append(unique_empty, True)[found]
        tag = _tag_codes(layout, chunk[layout.tag], rows, tag_index)
        value, code = numbers(chunk[layout.value], texts, layout.decimal, layout.thousands)
        if layout.status is not None:
            status = _bad_status(chunk[layout.status], texts)
            value[status > 0] = np.nan
            code = np.where(status > 0, status, code)
        lacking = empty | (tag < 0)
        if lacking.any():
            others = [code, np.where(tag < 0, 1, 0)]
            if layout.status is not None:
                others.append(np.where(chunk[layout.status].isna().to_numpy(), 1, 0))
            blank = empty & np.all(np.column_stack(others) == 1, axis=1)
            wrong = lacking & ~blank
            if wrong.any():
                i = np.argmax(wrong)
                column = layout.time if empty[i] else layout.tag
                _fail(layout.path, rows[i], _column(layout, column), "no %s" % ("time" if empty[i] else "tag"))
            keep = ~blank
            seconds, tag, value, code = seconds[keep], tag[keep], value[keep], code[keep]
        tag_parts.append(tag)
        stamp_parts.append(seconds)
        value_parts.append(value)
        code_parts.append(code)
        rows_read += len(seconds)
        if layout.label is not None:
            # every row's label, as a tag of the column's name: the last row of a time gives it
            name = layout.names[layout.label]
            if name not in tag_index:
                tag_index[name] = len(tag_index)
            label, label_code = numbers(chunk[layout.label], texts, layout.decimal, layout.thousands)
            keep = ~empty
            tag_parts.append(np.full(int(keep.sum()), tag_index[name], dtype=np.int64))
            stamp_parts.append(np.append(unique_seconds, 0)[found][keep])
            value_parts.append(label[keep])
            code_parts.append(label_code[keep])
    names = list(tag_index)
    tag = _joined(tag_parts, np.zeros(0, dtype=np.int64))
    seconds = _joined(stamp_parts, np.zeros(0, dtype=np.int64))
    value = _joined(value_parts, np.zeros(0))
    code = _joined(code_parts, np.zeros(0, dtype=np.int32))
    rank = np.empty(len(names), dtype=np.int64)
    rank[sorted(range(len(names)), key=lambda k: names[k])] = np.arange(len(names))
    # by tag name, then time, then place in the file: the last of equal pairs is kept
    order = np.lexsort((np.arange(len(tag)), seconds, rank[tag] if len(names) else tag))
    tag, seconds, value, code = tag[order], seconds[order], value[order], code[order]
    last = np.ones(len(tag), dtype=bool)
    last[:-1] = (tag[1:] != tag[:-1]) | (seconds[1:] != seconds[:-1])
    repeated = ~last
    if layout.label is not None and layout.names[layout.label] in tag_index:
        repeated &= tag != tag_index[layout.names[layout.label]]  # a label comes with every row of its time
    duplicates = int(repeated.sum())
    tag, seconds, value, code = tag[last], seconds[last], value[last], code[last]
    unique_times, at = np.unique(seconds, return_inverse=True)
    return Cells(names, tag, unique_times, at.reshape(-1), value, code, texts.texts, duplicates, rows_read)


def read_cells(
    path: str,
    format: str = "wide",
    time_column: Optional[str] = None,
    timezone: Optional[str] = None,
    progress: bool = False,
    layout: Optional[Layout] = None,
    settings: ReadSettings = DEFAULT_READ,
) -> Cells:
    """The ``Cells`` of ``path`` (see ``read_frame``); ``layout`` is the
    file's ``file_layout`` when it was read before, ``settings`` what the
    file does not tell of itself.  A tag none of whose cells is a number,
    though they are numbers written in another regional format, is a
    ``UserError`` that says how to read them."""
    found = layout or file_layout(path, format, time_column, settings)
    read = _read_wide if found.format == "wide" else _read_long
    whole = found.kind == "parquet" or not _QUICK_PARSE
    try:
        cells = read(found, _Times(path, _column(found, found.time), check_zone(timezone)), _Texts(), progress, whole)
    except _NeedsWholeChunks:
        cells = read(found, _Times(path, _column(found, found.time), check_zone(timezone)), _Texts(), progress, True)
    _check_numbers(found, cells)
    return cells


def _check_numbers(layout, cells):
    """No tag whose every cell is text that is a number in another regional format."""
    label = layout.names[layout.label] if layout.label is not None else None
    missing = cells.missing()
    for tag, total, lacking in cells.counts():
        if tag == label or not total or lacking < total:
            continue
        written = [t for t in missing[tag] if t != EMPTY]
        if not written or not all(_FOREIGN_NUMBER.match(t) for t in written):
            continue
        decimal, thousands = number_format(written)
        if (decimal, thousands) == (layout.decimal, layout.thousands):
            decimal = "," if layout.decimal == "." else "."
        said = "--decimal %s" % decimal
        if thousands:
            said += " --thousands %s" % {" ": "' '", "'": '"\'"'}.get(thousands, thousands)
        where = "column %s" % _quoted(tag) if layout.format == "wide" else "tag %s" % _quoted(tag)
        raise UserError(
            "%s: %s: none of its %d cells is a number read with the decimal mark %r%s, though they look like "
            "numbers written another way (%s); give %s"
            % (
                layout.path,
                where,
                total,
                layout.decimal,
                " and %r between thousands" % layout.thousands if layout.thousands else "",
                ", ".join(repr(t) for t in written[:2]),
                said,
            )
        )


def read_frame(
    path: str,
    format: str = "wide",
    time_column: Optional[str] = None,
    timezone: Optional[str] = None,
    progress: bool = False,
    settings: ReadSettings = DEFAULT_READ,
) -> ImportedFrame:
    """Read one historian export; see the module's docstring.

    ``format``: "wide" (a time column and a column per tag) or "long" (time,
    tag, value and optional status columns).  ``time_column``: the name of
    the time column (default: the first column named like a time, in a wide
    file else the first column).  ``timezone``: the IANA zone of the store's
    wall clock, into which times with a UTC offset are converted.
    ``progress``: a progress bar on stderr.  Returns ``ImportedFrame(frame,
    missing, duplicates)``; a malformed file is a one-line ``UserError``.
    """
    cells = read_cells(path, format, time_column, timezone, progress, None, settings)
    return ImportedFrame(cells.frame(), cells.missing(), cells.duplicates)


# --- the tags file --------------------------------------------------------

TAGS_FILE_COLUMNS = ("tag", "unit", "description", "hold")
_HOLD = {"true": True, "yes": True, "1": True, "false": False, "no": False, "0": False, "": None}


def read_tags_file(path: str) -> Dict[str, samples.TagInfo]:
    """``{tag: samples.TagInfo}`` of a tags file, in its order.

    A CSV file (UTF-8, ``,``, ``;`` or tab) with a header naming its columns
    among tag (needed), unit, description and hold, whatever the case; hold
    is true, false, 1, 0, yes, no or empty.  An empty cell says nothing of
    the tag, so that what the store holds stays.  A malformed file is one
    line naming the row and the column.
    """
    where = "tags file %s" % path
    try:
        with open(path, encoding="utf-8-sig", newline="") as handle:
            text = handle.read()
    except UnicodeDecodeError as exc:
        raise UserError("%s: not UTF-8 text (%s)" % (where, exc.reason)) from exc
    except OSError as exc:
        raise UserError("cannot read %s: %s" % (where, exc.strerror or exc)) from exc
    if not text.strip():
        raise UserError("%s: the file is empty" % where)
    lines = io.StringIO(text)
    reader = csv.reader(lines, delimiter=_delimiter(text.splitlines()[0]))
    try:
        header = [h.strip().lower() for h in next(reader)]
        roles = {}
        for i, name in enumerate(header):
            if name not in TAGS_FILE_COLUMNS:
                _fail(
                    where,
                    1,
                    str(i + 1),
                    "%r is not a column of a tags file (%s)" % (name, ", ".join(TAGS_FILE_COLUMNS)),
                )
            if name in roles:
                _fail(where, 1, str(i + 1), "a second %r column" % name)
            roles[name] = i
        if "tag" not in roles:
            _fail(where, 1, None, "no tag column (the columns: %s)" % ", ".join(TAGS_FILE_COLUMNS))
        infos = collections.OrderedDict()  # type: collections.OrderedDict
        first_row = {}  # type: dict
        for fields in reader:
            row = reader.line_num
            if not any(f.strip() for f in fields):
                continue
            if len(fields) > len(header):
                _fail(where, row, None, "more fields than the header's %d columns" % len(header))
            cells = dict((name, fields[i].strip() if i < len(fields) else "") for name, i in roles.items())
            tag = cells["tag"]
            _check_tag(where, row, "'tag'", tag)
            if tag in first_row:
                _fail(where, row, "'tag'", "tag %r is described twice (first in row %d)" % (tag, first_row[tag]))
            hold = cells.get("hold", "")
            if hold.lower() not in _HOLD:
                _fail(where, row, "'hold'", "%r is not true, false, 1, 0, yes, no or empty" % hold)
            first_row[tag] = row
            infos[tag] = samples.TagInfo(
                cells.get("unit") or None, cells.get("description") or None, _HOLD[hold.lower()]
            )
    except csv.Error as exc:
        raise UserError("%s: row %d: %s" % (where, reader.line_num, exc)) from exc
    return infos


# --- into the store ----------------------------------------------------------


class ImportOptions(typing.NamedTuple):
    """How the files of one import are read: ``format`` "wide" or "long",
    the name of the time column (None: found by its name), the IANA zone of
    the store's wall clock, a tags file to store, and whether progress bars
    go to stderr."""

    format: str = "wide"
    time_column: Optional[str] = None
    timezone: Optional[str] = None
    tags_file: Optional[str] = None
    progress: bool = False
    decimal: Optional[str] = None  # "." or ","; None: told from the data
    thousands: Optional[str] = None  # ",", ".", " ", "'" or "" (none); None: told from the data
    tag_column: Optional[str] = None  # a long file's columns (None: found by their names)
    value_column: Optional[str] = None
    status_column: Optional[str] = None

    def reading(self) -> ReadSettings:
        """The ``ReadSettings`` of these options."""
        return ReadSettings(self.decimal, self.thousands, self.tag_column, self.value_column, self.status_column)


DEFAULT_OPTIONS = ImportOptions()


class FileImport(typing.NamedTuple):
    """What one file put into the store: its data rows, tags, the samples
    written (``missing`` of them without a value), the repeated pairs passed
    over, and the first and last time texts (None without samples)."""

    path: str
    rows: int
    tags: int
    samples: int
    missing: int
    duplicates: int
    first: Optional[str]
    last: Optional[str]


class ImportResult(typing.NamedTuple):
    """All files of one import: ``files`` (``FileImport`` each), per tag in
    the order first seen the samples written and ``missing`` as a Counter of
    texts; the tags file (None without one), the tags it described and
    those of them without any sample in the store."""

    files: List[FileImport]
    samples: Dict[str, int]
    missing: Dict[str, "collections.Counter[str]"]
    tags_file: Optional[str]
    described: List[str]
    undescribed: List[str]


def check_import(
    paths: Sequence[str], options: ImportOptions = DEFAULT_OPTIONS
) -> Tuple[List[Layout], Optional[Dict[str, samples.TagInfo]]]:
    """Everything an import could be refused for that shows before any data
    is read: ``(layouts of the files, tag infos or None)``, else a ``UserError``."""
    if not paths:
        raise UserError("no file to import")
    if options.format not in FORMATS:
        raise UserError("unknown format %r: use one of %s" % (options.format, ", ".join(FORMATS)))
    check_zone(options.timezone)
    check_read_settings(options.reading())
    tags_file = options.tags_file
    for path in list(paths) + ([tags_file] if tags_file else []):
        if not os.path.isfile(path):
            raise UserError("%s: no such file" % path)
        if not os.access(path, os.R_OK):
            raise UserError("%s: not readable (permission denied)" % path)
    for path in paths:
        if file_kind(path) == "parquet":
            _pyarrow_parquet(path)
    infos = read_tags_file(tags_file) if tags_file else None
    reading = options.reading()
    return [file_layout(path, options.format, options.time_column, reading) for path in paths], infos


def _open_store(store_path):
    try:
        return samples.open_writable(store_path)
    except samples.Error as exc:
        raise UserError(
            "cannot write the sample store %s: %s" % (samples.shown(store_path), samples.first_line(exc))
        ) from exc
    except OSError as exc:
        raise UserError("cannot make the sample store %s: %s" % (store_path, exc.strerror or exc)) from exc


def _write_bar(progress, path, total):
    return progress_mod.bar(total, "writing %s" % os.path.basename(path), "sample", sys.stderr, progress, leave=False)


def _write_cells(conn, cells: Cells, path: str, progress: bool) -> FileImport:
    names = np.array(cells.tags, dtype=object)
    bar = _write_bar(progress, path, len(cells.values))
    try:
        samples.write_many(
            conn, names[cells.tag], cells.times[cells.at], cells.values, None if bar is None else bar.update
        )
    finally:
        if bar is not None:
            bar.close()
    span = time_texts(cells.times[[0, -1]]) if len(cells.times) else [None, None]
    missing = int((cells.codes > 0).sum())
    return FileImport(
        path, cells.rows, len(cells.tags), len(cells.values), missing, cells.duplicates, span[0], span[-1]
    )


def import_files(store_path: str, paths: Sequence[str], options: ImportOptions = DEFAULT_OPTIONS) -> ImportResult:
    """Import historian exports (see ``read_frame``) into the sample store at
    ``store_path``; returns what went in (``report.import_summary`` words it).

    Every option and every file's header is checked before anything is
    written.  Each file is read whole, then written in one transaction, as
    ``INSERT OR REPLACE``: importing the same rows again leaves the store as
    it was.  A missing sample is stored as a sample without value (NULL), so
    that the cleaning service counts it missing and holds no older value
    over it; a (time, tag) pair the file repeats is written once, as its
    last row gives it.  The tags file's descriptions are stored too, also
    of tags without samples.  A file found malformed while it is read is a
    ``UserError`` that leaves the files before it imported and none of its
    own samples written.
    """
    layouts, infos = check_import(paths, options)
    conn = _open_store(store_path)
    files = []
    totals = collections.OrderedDict()  # type: Dict[str, int]
    missing = collections.OrderedDict()  # type: Dict[str, collections.Counter[str]]
    try:
        for path, found in zip(paths, layouts):
            cells = read_cells(path, options.format, options.time_column, options.timezone, options.progress, found)
            files.append(_write_cells(conn, cells, path, options.progress))
            for tag, count, _ in cells.counts():
                totals[tag] = totals.get(tag, 0) + count
            for tag, texts in cells.missing().items():
                missing.setdefault(tag, collections.Counter()).update(texts)
        undescribed = []  # type: List[str]
        if infos is not None:
            samples.write_tag_info(conn, infos)
            undescribed = samples.unknown_tags(conn, list(infos))
    finally:
        conn.close()
    return ImportResult(files, totals, missing, options.tags_file, list(infos or ()), undescribed)
