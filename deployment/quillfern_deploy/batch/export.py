"""A results file as a table for pandas: Parquet (pyarrow) or CSV.

One row a request, whatever its status, with the store's columns (a
``failed`` row's failure message in ``message``, the cleaning service's own
reason in ``service_reply``); ``result`` stays the record's JSON text, and
the counts a user filters on most come out as columns of their own:
``BeforeCleanSamNum``, ``AfterCleanSamNum`` and ``scenarios``.  The rates of
a ``done`` row are columns too, one set per scenario in entry order:
``amplitude_1``, ``fdr_variable_1``, ``far_variable_1``,
``Reconstruction_precision_1``, then ``..._2`` and on, as many sets as the
row with the most scenarios has (empty where a row has fewer).

A CSV cell of text that a spreadsheet would run as a formula (one that
begins with ``=``, ``+``, ``-``, ``@``, a tab or a carriage return and is
not a number: an id such as ``=HYPERLINK(...)``) is written with a leading
``'``, which the spreadsheet shows as text; Parquet keeps every cell as it
is stored.
"""

import inspect
import json
import os
import re
import typing

from quillfern_deploy.batch import store as batch_store
from quillfern_deploy.errors import UserError

FORMATS = ("parquet", "csv")

# a test result's lists with one number per scenario
RATES = ("amplitude", "fdr_variable", "far_variable", "Reconstruction_precision")


# what a spreadsheet opening a CSV file takes for the start of a formula
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")
_NUMBER = re.compile(r"[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?\Z")


def as_text_cell(value: typing.Any) -> typing.Any:
    """``value``, with a ``'`` before it when it is text a spreadsheet would
    run as a formula rather than show (see the module's docstring)."""
    if isinstance(value, str) and value.startswith(FORMULA_STARTS) and not _NUMBER.match(value):
        return "'" + value
    return value


def export_format(path: str, fmt: typing.Optional[str] = None) -> str:
    if fmt:
        return fmt
    ext = os.path.splitext(path)[1].lower().lstrip(".")
    if ext in FORMATS:
        return ext
    raise UserError("cannot tell the format of %s: name it .parquet or .csv, or pass --format" % path)


def results_frame(results: str) -> typing.Any:
    """The rows of ``results`` as a pandas DataFrame."""
    import pandas as pd

    if not batch_store.has_results(results):
        raise UserError("%s holds no batch results" % batch_store.shown(results))
    try:
        rows = batch_store.load_rows(results)
    except Exception as exc:
        raise UserError("cannot read batch results from %s: %s" % (batch_store.shown(results), exc)) from exc
    most = 0
    for row in rows:
        record = json.loads(row["result"]) if row["result"] else None
        record = record if isinstance(record, dict) else {}  # a failure record is a list
        row["BeforeCleanSamNum"] = record.get("BeforeCleanSamNum")
        row["AfterCleanSamNum"] = record.get("AfterCleanSamNum")
        row["scenarios"] = len(record.get("amplitude", [])) if record else None
        for key in RATES:
            values = record.get(key)
            for n, value in enumerate(values if isinstance(values, list) else [], 1):
                row["%s_%d" % (key, n)] = value
                most = max(most, n)
    rates = ["%s_%d" % (key, n) for n in range(1, most + 1) for key in RATES]
    frame = pd.DataFrame(
        rows, columns=list(batch_store.COLUMNS) + ["BeforeCleanSamNum", "AfterCleanSamNum", "scenarios"] + rates
    )
    for column in ("BeforeCleanSamNum", "AfterCleanSamNum", "scenarios", "retries", "seed"):
        frame[column] = frame[column].astype("Int64")
    for column in rates:
        frame[column] = frame[column].astype("float64")
    return frame


def export_results(results: str, path: str, fmt: typing.Optional[str] = None) -> int:
    """Write ``results`` to ``path``; return the number of rows."""
    fmt = export_format(path, fmt)
    frame = results_frame(results)
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        os.makedirs(folder)
    if fmt == "parquet":
        try:
            import pyarrow  # noqa: F401
        except ImportError as exc:
            raise UserError("Parquet export needs pyarrow; export to .csv, or install the deployment's pins") from exc
        frame.to_parquet(path, index=False, engine="pyarrow")
    else:
        write_csv(frame, path)
    return len(frame)


def write_csv(frame: typing.Any, path: str) -> None:
    """Write the DataFrame ``frame`` to ``path`` as CSV, its text cells made
    safe for a spreadsheet (``as_text_cell``)."""
    import pandas as pd

    frame = frame.copy()
    for column in frame.columns:
        if not pd.api.types.is_numeric_dtype(frame[column]):  # object or str, by pandas' version
            frame[column] = frame[column].map(as_text_cell)
    # lines end in CR LF (RFC 4180), so that the writer quotes a cell holding a CR as it
    # quotes one holding an LF: a bare CR would end the row for a reader
    parameters = inspect.signature(frame.to_csv).parameters
    option = "lineterminator" if "lineterminator" in parameters else "line_terminator"  # before pandas 1.5
    frame.to_csv(path, index=False, **{option: "\r\n"})
