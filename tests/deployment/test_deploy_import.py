"""Importing a plant historian's export: the file read into samples (every
cell a number or a counted missing sample, repeated pairs counted), its
times on the store's wall clock, a malformed file as one line naming row
and column, and the import into a real SQLite sample store."""

import collections
import gzip
import sys

import numpy as np
import pandas as pd
import pytest

from quillfern_deploy.cleaning import imports
from quillfern_deploy.errors import UserError

# Status texts, an empty cell, a row too short, a repeated time (the later
# row wins) with rows out of order, a blank line and a two-hour gap.
WIDE = """Time,FIC101.PV, TI 202 ,PI-303
2020-08-30 10:00:00,1.5,20.25,Bad
2020-08-30 10:05:00,1.75,,3
2020-08-30 10:15:00,Inp OutRange,21,4

2020-08-30 10:10:00,2,Scan Timeout,5
2020-08-30 10:05:00,1.8,20.5,Bad
2020-08-30 12:15:00,2.25,22
"""

WIDE_FRAME = {
    "FIC101.PV": [1.5, 1.8, 2.0, np.nan, 2.25],
    "TI 202": [20.25, 20.5, np.nan, 21.0, 22.0],
    "PI-303": [np.nan, np.nan, 5.0, 4.0, np.nan],
}
WIDE_TIMES = ["2020-08-30 10:00:00", "2020-08-30 10:05:00", "2020-08-30 10:10:00", "2020-08-30 10:15:00"]
WIDE_TIMES.append("2020-08-30 12:15:00")
WIDE_MISSING = {
    "FIC101.PV": {"Inp OutRange": 1},
    "TI 202": {"Scan Timeout": 1},
    "PI-303": {"Bad": 2, "(empty)": 1},
}

# Good statuses in their spellings, a bad status over a number, a text value
# under a good status, an empty value, a pair given twice (the later wins).
LONG = """timestamp;TAG;Value;Quality
30.08.2020 10:00;A;1;Good
30.08.2020 10:00;B;10;BAD
30.08.2020 10:05;A;x;
30.08.2020 10:05;B;11;ok
30.08.2020 10:05;A;2;192
30.08.2020 10:10;A;;valid
30.08.2020 10:10;B;12;Comm Failure
30.08.2020 10:15;B;Bad;good
"""


def write(folder, name, text):
    path = folder / name
    if name.endswith(".gz"):
        with gzip.open(str(path), "wt") as handle:
            handle.write(text)
    else:
        path.write_text(text)
    return str(path)


def frame_of(columns, times):
    index = pd.DatetimeIndex(np.array(times, dtype="datetime64[ns]"), name="time")
    return pd.DataFrame(collections.OrderedDict(columns), index=index)


@pytest.mark.parametrize("name", ["plant.csv", "plant.csv.gz", "plant.parquet"])
def test_wide_file_every_cell_a_sample_or_counted(tmp_path, name):
    if name.endswith(".parquet"):
        pytest.importorskip("pyarrow")
        table = pd.read_csv(write(tmp_path, "plant.csv", WIDE), dtype=str, keep_default_na=False)
        table.to_parquet(str(tmp_path / name))
        path = str(tmp_path / name)
    else:
        path = write(tmp_path, name, WIDE)
    got = imports.read_frame(path)
    expected = frame_of(WIDE_FRAME, WIDE_TIMES)
    pd.testing.assert_frame_equal(got.frame, expected, check_freq=False)
    assert list(got.frame.columns) == ["FIC101.PV", "TI 202", "PI-303"]
    assert got.missing == WIDE_MISSING
    assert got.duplicates == 3  # one repeated row of three tags


def test_long_file_statuses_and_repeated_pairs(tmp_path):
    got = imports.read_frame(write(tmp_path, "long.csv", LONG), format="long")
    expected = frame_of(
        [("A", [1.0, 2.0, np.nan, np.nan]), ("B", [np.nan, 11.0, np.nan, np.nan])],
        ["2020-08-30 10:00", "2020-08-30 10:05", "2020-08-30 10:10", "2020-08-30 10:15"],
    )
    pd.testing.assert_frame_equal(got.frame, expected, check_freq=False)
    assert got.missing == {"A": {"(empty)": 1}, "B": {"BAD": 1, "Comm Failure": 1, "Bad": 1}}
    assert got.duplicates == 1


@pytest.mark.parametrize(
    "cells, zone, wall",
    [
        (
            ["2020-08-30 19:03:10", "2020-08-30T19:08", "2020-08-30 19:13:10.75", "2020-08-31"],
            None,
            ["2020-08-30 19:03:10", "2020-08-30 19:08:00", "2020-08-30 19:13:10", "2020-08-31 00:00:00"],
        ),
        (["03.04.2020 10:00", "13.04.2020 10:05"], None, ["2020-04-03 10:00:00", "2020-04-13 10:05:00"]),
        (["2020/04/03 10:00:00"], None, ["2020-04-03 10:00:00"]),
        (["Apr 3 2020 10:00 PM"], None, ["2020-04-03 22:00:00"]),
        # naive times are already the store's wall clock, whatever the zone
        (["2020-03-29 02:30:00"], "Europe/Berlin", ["2020-03-29 02:30:00"]),
        # offsets converted into the zone, across its spring change of clocks;
        # two texts of one moment are one (time, tag) pair
        (
            ["2020-03-29T00:30:00Z", "2020-03-29 01:30:00+00:00", "2020-03-29 03:30+0200", "2020-03-29 04:00 UTC"],
            "Europe/Berlin",
            ["2020-03-29 01:30:00", "2020-03-29 03:30:00", "2020-03-29 06:00:00"],
        ),
        (["1598814190", "1598814490.9"], "UTC", ["2020-08-30 19:03:10", "2020-08-30 19:08:10"]),
        (["1598814190"], "America/New_York", ["2020-08-30 15:03:10"]),
    ],
    ids=["iso", "day-first", "slashes", "pandas", "naive-in-zone", "offsets", "epoch", "epoch-zone"],
)
def test_times_on_the_wall_clock(tmp_path, cells, zone, wall):
    text = "time,A\n" + "".join("%s,%d\n" % (c, i) for i, c in enumerate(cells))
    got = imports.read_frame(write(tmp_path, "t.csv", text), timezone=zone)
    assert [t.strftime("%Y-%m-%d %H:%M:%S") for t in got.frame.index] == wall
    assert got.duplicates == len(cells) - len(wall)


# (file text, format, the line after "PATH: "); a blank file name means the
# fault is seen in the header alone.
MALFORMED = [
    ("", "wide", "the file is empty"),
    ("\n\n  \n", "wide", "the file is empty"),
    ("\ntime,A\n", "wide", "row 1: the first row is blank; it must name the columns"),
    ("time\n2020-01-01,1\n", "wide", "row 1: no tag columns besides the time column 'time'"),
    ("time,A,,B\n", "wide", "row 1, column 3: a tag without a name"),
    (
        "time,A[1]\n",
        "wide",
        "row 1, column 2: tag 'A[1]' holds '[', ']' or a line break, which a cleaning constraint ([TAG]) cannot name",
    ),
    (
        "time,A\n2020-01-01 10:00,1\n2020-01-01 10:05,2\n2020-13-01 10:10,3\n",
        "wide",
        "row 4, column 'time': '2020-13-01 10:10' is not a time like the first one (read as ISO text)",
    ),
    (
        "time,A\n30.08.2020 10:00,1\n2020-08-30 10:05,2\n",
        "wide",
        "row 3, column 'time': '2020-08-30 10:05' is not a time like the first one (written %d.%m.%Y %H:%M)",
    ),
    ("time,A\n2020-01-01,1\n,2\n", "wide", "row 3, column 'time': no time"),
    ("time,A\n2020-01-01,1\n2020-01-02,2,3\n", "wide", "row 3: more fields than the header's 2 columns"),
    (
        "time,A\n2020-01-01,1\n2020-01-02,2\n2020-01-03,3,4,5\n",
        "wide",
        "row 4: more fields than the header's 2 columns",
    ),
    ("time,A\n2020-01-01,1,3\n", "wide", "row 2: more fields than the header's 2 columns"),
    (
        "time,A\n2020-01-01 10:00+02:00,1\n",
        "wide",
        "row 2, column 'time': '2020-01-01 10:00+02:00' has a UTC offset; give --timezone with the zone of "
        "the plant's wall clock (e.g. Europe/Berlin, or UTC to store them as they are)",
    ),
    (
        "time,A\n1598814190,1\n",
        "wide",
        "row 2, column 'time': the times are epoch seconds, which count in UTC; give --timezone with the "
        "zone of the plant's wall clock (e.g. Europe/Berlin, or UTC to store them as they are)",
    ),
    (
        "stamp,tag,value\n",
        "long",
        "row 1: no time column (one named time, timestamp, datetime or date) among "
        "'stamp', 'tag', 'value'; --time-column names it",
    ),  # fmt: skip
    ("time,item,reading\n", "long", "row 1: no value column (one named value or val) among 'time', 'item', 'reading'"),
    ("time,value\n", "long", "row 1: no tag column (one named tag, name or item) among 'time', 'value'"),
    ("time,tag,value\n2020-01-01,A,1\n2020-01-01,,2\n", "long", "row 3, column 'tag': no tag"),
    (
        "time,tag,value\n2020-01-01,A,1\n2020-01-01,B]x,2\n",
        "long",
        "row 3, column 'tag': tag 'B]x' holds '[', ']' or a line break, which a cleaning constraint ([TAG]) "
        "cannot name",
    ),
]


@pytest.mark.parametrize("text, format, line", [c for c in MALFORMED], ids=[c[2][:40] for c in MALFORMED])
def test_malformed_file_is_one_line_with_row_and_column(tmp_path, text, format, line):
    path = write(tmp_path, "bad.csv", text)
    with pytest.raises(UserError) as caught:
        imports.read_frame(path, format=format)
    assert str(caught.value) == "%s: %s" % (path, line)


def test_chunks_keep_row_numbers_and_the_time_format(tmp_path, monkeypatch):
    # the day-first form is settled on the first chunk; 12.01. in a later
    # chunk is the 12th of January, not the 1st of December
    rows = ["%02d.01.2020 10:00,%d" % (day, day) for day in range(1, 29)]
    text = "time,A\n" + "\n".join(rows) + "\n"
    path = write(tmp_path, "days.csv", text)
    whole = imports.read_frame(path)
    monkeypatch.setattr(imports, "_chunk_rows", lambda layout: 5)
    chunked = imports.read_frame(path)
    pd.testing.assert_frame_equal(whole.frame, chunked.frame)
    assert chunked.frame.index[11] == pd.Timestamp("2020-01-12 10:00")
    rows[22] = "23.01.2020 10:00,Bad"
    rows[25] = "2020-01-26 10:00,26"
    path = write(tmp_path, "days.csv", "time,A\n" + "\n".join(rows) + "\n")
    with pytest.raises(UserError) as caught:
        imports.read_frame(path)
    assert "row 27, column 'time': '2020-01-26 10:00'" in str(caught.value)


def test_parquet_without_pyarrow_is_one_line(tmp_path, monkeypatch):
    for name in ("pyarrow", "pyarrow.parquet"):
        monkeypatch.setitem(sys.modules, name, None)  # an import of it fails
    path = str(tmp_path / "plant.parquet")
    with pytest.raises(UserError) as caught:
        imports.read_frame(path)
    assert str(caught.value).startswith("%s: reading Parquet needs pyarrow, which this Python" % path)
    assert str(caught.value).endswith("write the file as .csv instead")
