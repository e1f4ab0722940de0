"""Importing a plant historian's export: the file read into samples (every
cell a number or a counted missing sample, repeated pairs counted), its
times on the store's wall clock, a malformed file as one line naming row
and column, and the import into a real SQLite sample store (and one on a real
PostgreSQL server)."""

import collections
import gzip
import sys

import numpy as np
import pandas as pd
import pytest

from deploy_fixtures import any_store, postgres  # noqa: F401 (fixtures)
from deploy_helpers import run_cli_here
from quillfern_deploy.cleaning import imports, samples
from quillfern_deploy.errors import UserError
from quillfern_deploy.report import import_summary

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


def test_a_tag_named_twice_keeps_its_right_hand_column(tmp_path):
    got = imports.read_frame(write(tmp_path, "twice.csv", "time,A,B,A\n2020-01-01,1,2,3\n2020-01-02,4,5,\n"))
    assert list(got.frame.columns) == ["A", "B"]
    assert got.frame["A"].tolist()[0] == 3.0 and np.isnan(got.frame["A"].tolist()[1])
    assert got.missing["A"] == {"(empty)": 1} and got.duplicates == 2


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
    ),
    ("time,item,reading\n", "long", "row 1: no value column (one named value or val) among 'time', 'item', 'reading'"),
    ("time,value\n", "long", "row 1: no tag column (one named tag, name or item) among 'time', 'value'"),
    ("time,tag,value\n2020-01-01,A,1\n2020-01-01,,2\n", "long", "row 3, column 'tag': no tag"),
    (
        "time,tag,value\n2020-01-01,A,1\n2020-01-01,B]x,2\n",
        "long",
        "row 3, column 'tag': tag 'B]x' holds '[', ']' or a line break, which a cleaning constraint ([TAG]) "
        "cannot name",
    ),
    # a NUL: Python's csv module before 3.11 stops at it, a tag name that holds one is cut short in C
    ("time,A\x00B\n2020-01-01,1\n", "wide", "row 1: the header holds a NUL character: is it a text file?"),
    ("time,tag,value\n2020-01-01,A\x00B,1\n", "long", "row 2, column 'tag': tag 'A\\x00B' holds a NUL character"),
    (
        "time,%s\n" % ("T" * 200000),
        "wide",
        "row 1: cannot read the column names: field larger than field limit (131072)",
    ),
    # a message quotes a cell cut short, however long the cell
    (
        "time,A\n2020-01-01,1\n2020-01-02" + "x" * 100000 + ",2\n",
        "wide",
        "row 3, column 'time': '2020-01-02" + "x" * 49 + "\u2026' is not a time like the first one (read as ISO text)",
    ),
    (
        "time,tag,value\n2020-01-01,A,1\n2020-01-01," + "B[" * 50000 + ",2\n",
        "long",
        "row 3, column 'tag': tag '" + "B[" * 29 + "B\u2026' holds '[', ']' or a line break, which a cleaning "
        "constraint ([TAG]) cannot name",
    ),
]


@pytest.mark.parametrize("text, format, line", [c for c in MALFORMED], ids=[c[2][:40] for c in MALFORMED])
def test_malformed_file_is_one_line_with_row_and_column(tmp_path, text, format, line):
    path = write(tmp_path, "bad.csv", text)
    with pytest.raises(UserError) as caught:
        imports.read_frame(path, format=format)
    assert str(caught.value) == "%s: %s" % (path, line)


# Cells that hold no finite number, in a column the parser reads as numbers
# (the text is gone: inf or -inf) and in one of texts (the text as written).
NON_FINITE = [
    (["1", "inf", "2", "-inf"], {"inf": 1, "-inf": 1}),
    # pandas 1.1 keeps the column as texts, a later one reads the numbers
    (["1", "1e309", "-1e309", "2.5"], ({"inf": 1, "-inf": 1}, {"1e309": 1, "-1e309": 1})),
    (["Infinity", "1", "1", "1"], {"inf": 1}),
    (["1", "1e309", "Bad", "-inf"], {"1e309": 1, "Bad": 1, "-inf": 1}),
    (["NaN", "-1E400", "inf", "3"], {"NaN": 1, "-1E400": 1, "inf": 1}),
]


@pytest.mark.parametrize("cells, texts", NON_FINITE, ids=["-".join(c[0]) for c in NON_FINITE])
def test_a_number_that_is_not_finite_is_a_counted_missing_sample(tmp_path, cells, texts):
    text = "time,A,B\n" + "".join("2020-01-01 00:0%d:00,%s,1\n" % (i, c) for i, c in enumerate(cells))
    path = write(tmp_path, "x.csv", text)
    got = imports.read_frame(path)
    values = got.frame["A"].to_numpy()
    assert not np.isinf(values).any()
    forms = texts if isinstance(texts, tuple) else (texts,)
    count = sum(forms[0].values())
    assert int(np.isnan(values).sum()) == count
    assert got.missing["A"] in forms and got.missing["B"] == {}
    store = str(tmp_path / "s.sqlite")
    result = imports.import_files(store, [path])
    assert result.files[0].missing == count
    assert sum(1 for r in stored(store) if r[2] is None) == count


# A cell far longer than any status text, or one that would steer the terminal:
# (file text, format, the texts the summary shows for it).
HOSTILE = [
    ("time,A\n2020-01-01,1\n2020-01-02,%s\n" % ("y" * 200000), "wide", ["y" * 59 + "\u2026 1"]),
    (
        "time,tag,value,status\n2020-01-01,A,1,%s\n2020-01-02,A,1,%s\n" % ("q" * 100000, "q" * 100001),
        "long",
        ["q" * 59 + "\u2026 2"],  # cut alike, counted as one text
    ),
    ("time,%s\n2020-01-01,Bad\n" % ("T" * 100000), "wide", ["T" * 59 + "\u2026", "Bad 1"]),
    ("time,A\n2020-01-01,\x1b[2J\x07\n", "wide", ["\\x1b[2J\\x07 1"]),
]


@pytest.mark.parametrize("text, format, shown", HOSTILE, ids=["value", "status", "tag", "control"])
def test_the_summary_shows_hostile_texts_cut_and_escaped(tmp_path, text, format, shown):
    path = write(tmp_path, "x.csv", text)
    result = imports.import_files(str(tmp_path / "s.sqlite"), [path], imports.ImportOptions(format=format))
    summary = import_summary.render(result)
    assert len(summary) < 1000 and "\x1b" not in summary and "\x07" not in summary
    for part in shown:
        assert part in summary
    # the table of texts keeps them cut: memory for the texts, not for the cells
    assert all(len(t) <= imports.LONGEST_TEXT for c in result.missing.values() for t in c)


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


# --- into the store -----------------------------------------------------------


def stored(path):
    conn = samples.open_readonly(path)
    try:
        return samples.all_samples(conn)
    finally:
        conn.close()


def test_import_writes_every_cell_once_and_again_changes_nothing(any_store, tmp_path):
    store = any_store
    wide = write(tmp_path, "plant.csv", WIDE)
    first = imports.import_files(store, [wide])
    lines = import_summary.summary_parts(first)
    rows = stored(store)
    # five times of three tags; the two-hour gap stays a gap
    assert len(rows) == 15 and first.files[0].samples == 15 and first.files[0].missing == 5
    assert ("PI-303", "2020-08-30 10:05:00", None) in rows  # the later "Bad" row wins over 3
    assert ("TI 202", "2020-08-30 10:05:00", 20.5) in rows
    assert sum(1 for r in rows if r[2] is None) == 5
    assert lines[0] == (
        "%s: 6 rows, 3 tags, 15 samples written (5 of them missing), 2020-08-30 10:00:00 to "
        "2020-08-30 12:15:00; 3 repeated (time, tag) pairs, the last of each kept" % wide
    )
    total = " ".join(lines[-1].splitlines()[-1].split())
    assert total == "all 3 tags 15 5 Bad 2, (empty) 1, Inp OutRange 1, Scan Timeout 1"

    imports.import_files(store, [wide])
    assert stored(store) == rows
    # a long file adds its own tags, and only the cells it has: A has no 10:15
    imports.import_files(store, [write(tmp_path, "long.csv", LONG)], imports.ImportOptions(format="long"))
    added = [r for r in stored(store) if r[0] in ("A", "B")]
    assert [r[1][-8:-3] for r in added if r[0] == "A"] == ["10:00", "10:05", "10:10"]
    assert [r[2] for r in added if r[0] == "B"] == [None, 11.0, None, None]
    assert len(stored(store)) == 15 + 7


def test_missing_table_shows_the_worst_tags_and_a_total(tmp_path):
    text = "time,A,B,C,D\n" + "".join(
        "2020-01-01 00:%02d:00,%s,%s,%s,1\n" % (i, "Bad" if i < 5 else 1, "" if i < 3 else 1, "Bad" if i < 1 else 1)
        for i in range(10)
    )
    result = imports.import_files(str(tmp_path / "s.sqlite"), [write(tmp_path, "x.csv", text)])
    table = [line.split() for line in import_summary.describe_missing(result, most_tags=2).splitlines()]
    assert table[0] == ["missing", "samples", "by", "tag", "(3", "tags", "of", "4", "with", "any):"]
    assert [row[0] for row in table[2:]] == ["A", "B", "(1", "all"]
    assert table[-2] == ["(1", "more", "tag)", "1"]
    assert table[-1] == ["all", "4", "tags", "40", "9", "Bad", "6,", "(empty)", "3"]


def test_write_samples_refuses_a_text(tmp_path):
    conn = samples.open_writable(str(tmp_path / "s.sqlite"))
    with pytest.raises(ValueError) as caught:
        samples.write_samples(conn, "FIC101", ["2020-01-01 00:00:00", "2020-01-01 00:05:00"], [1.0, "Bad"])
    assert str(caught.value) == "sample of tag 'FIC101' at 2020-01-01 00:05:00: 'Bad' is not a number"
    assert samples.count_samples(conn) == 0
    conn.close()


TAGS = """Tag;Unit;Description;Hold
FIC101.PV;m3/h;"feed flow, line 1";no
TI 202;degC;;
QA-9;%;analyzer;YES
"""


def test_tags_file_stored_also_without_samples(tmp_path):
    store = str(tmp_path / "store.sqlite")
    options = imports.ImportOptions(tags_file=write(tmp_path, "tags.csv", TAGS))
    result = imports.import_files(store, [write(tmp_path, "plant.csv", WIDE)], options)
    lines = import_summary.summary_parts(result)
    assert result.undescribed == ["QA-9"]
    assert "3 tags described; 1 of them without samples in the store, stored anyway: QA-9" in lines[1]
    conn = samples.open_readonly(store)
    assert samples.read_tag_info(conn) == {
        "FIC101.PV": samples.TagInfo("m3/h", "feed flow, line 1", False),
        "QA-9": samples.TagInfo("%", "analyzer", True),
        "TI 202": samples.TagInfo("degC", None, None),
    }
    conn.close()


@pytest.mark.parametrize(
    "text, line",
    [
        ("", "the file is empty"),
        ("name,unit\n", "row 1, column 1: 'name' is not a column of a tags file (tag, unit, description, hold)"),
        ("unit,description\n", "row 1: no tag column (the columns: tag, unit, description, hold)"),
        ("tag,unit,Unit\n", "row 1, column 3: a second 'unit' column"),
        ("tag,hold\nA,true\n\nB,maybe\n", "row 4, column 'hold': 'maybe' is not true, false, 1, 0, yes, no or empty"),
        ("tag,unit\nA,m\n,s\n", "row 3, column 'tag': a tag without a name"),
        ("tag,unit\nA,m\nA,s\n", "row 3, column 'tag': tag 'A' is described twice (first in row 2)"),
        ("tag,unit\nA,m,x\n", "row 2: more fields than the header's 2 columns"),
        (
            "tag\nA[2]\n",
            "row 2, column 'tag': tag 'A[2]' holds '[', ']' or a line break, which a cleaning "
            "constraint ([TAG]) cannot name",
        ),
    ],
)
def test_malformed_tags_file_is_one_line(tmp_path, text, line):
    path = write(tmp_path, "tags.csv", text)
    with pytest.raises(UserError) as caught:
        imports.read_tags_file(path)
    assert str(caught.value) == "tags file %s: %s" % (path, line)


# --- the command ---------------------------------------------------------------


def test_import_command_end_to_end(tmp_path, monkeypatch, capsys):
    store = str(tmp_path / "var" / "store.sqlite")
    zoned = write(tmp_path, "zoned.csv", "Timestamp,FIC101.PV\n2020-10-25T00:30:00Z,1\n2020-10-25T01:30:00Z,2\n")
    argv = ["import", zoned, "--store", store, "--timezone", "Europe/Berlin", "--tags-file"]
    code, out, err = run_cli_here(argv + [write(tmp_path, "tags.csv", TAGS)], str(tmp_path), monkeypatch, capsys)
    assert code == 0, err
    assert "zoned.csv: 2 rows, 1 tag, 1 sample written, 2020-10-25 02:30:00 to 2020-10-25 02:30:00" in out
    assert "; 1 repeated (time, tag) pair, the last of each kept" in out  # the hour the clocks go back is there twice
    assert "tags file" in out and "no missing samples in 1 sample of 1 tag" in out
    assert "zoned.csv" in err  # the progress bar
    assert stored(store) == [("FIC101.PV", "2020-10-25 02:30:00", 2.0)]

    code, out, err = run_cli_here(
        ["import", zoned, "--store", store, "--no-progress"], str(tmp_path), monkeypatch, capsys
    )
    assert code == 2 and out == ""
    assert err == (
        "quillfern-deploy: error: %s: row 2, column 'Timestamp': '2020-10-25T00:30:00Z' has a UTC offset; give "
        "--timezone with the zone of the plant's wall clock (e.g. Europe/Berlin, or UTC to store them as they "
        "are)\n" % zoned
    )


@pytest.mark.parametrize(
    "argv, words",
    [
        (["{good}", "{folder}/none.csv"], ["none.csv: no such file"]),
        (["{good}", "{folder}/plant.txt"], ["plant.txt: cannot tell the file's format from its name"]),
        (["{good}", "--timezone", "Mars/Olympus"], ["unknown time zone 'Mars/Olympus'"]),
        (["{good}", "--format", "tall"], ["invalid choice: 'tall'", "see quillfern-deploy import --help"]),
        (["{good}", "--time-column", "when"], ["row 1: no column 'when' (the columns: 'Time', 'FIC101.PV'"]),
        (["{good}", "--tags-file", "{folder}/plant.txt"], ["tags file", "row 1, column 1: 'time' is not a column"]),
        (["{good}", "{folder}/empty.csv"], ["empty.csv: the file is empty"]),
        ([], ["the following arguments are required: FILE"]),
    ],
)
def test_import_mistake_is_one_line_before_anything_is_written(tmp_path, monkeypatch, capsys, argv, words):
    good = write(tmp_path, "plant.csv", WIDE)
    write(tmp_path, "plant.txt", "time,A\n")
    write(tmp_path, "empty.csv", "")
    store = tmp_path / "store.sqlite"
    argv = ["import"] + [a.format(good=good, folder=str(tmp_path)) for a in argv] + ["--store", str(store)]
    code, out, err = run_cli_here(argv, str(tmp_path), monkeypatch, capsys)
    assert code == 2 and len(err.splitlines()) == 1, err
    assert err.startswith("quillfern-deploy")
    for word in words:
        assert word in err
    assert not store.exists()
