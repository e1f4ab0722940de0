"""The quick reading of a CSV export against the careful one: pandas types a
wide file's columns block by block and parses a large one on threads, so a
column can hold parsed numbers beside texts; the samples, the texts of the
missing ones (in their order), the repeated pairs and the errors must be
what reading every chunk's columns whole gives."""

import csv
import warnings

import numpy as np
import pandas as pd
import pytest

from quillfern_deploy.cleaning import imports
from quillfern_deploy.errors import UserError

# 2048 columns: pandas' quick mode types them in blocks of 256 rows, so a
# column whose texts come after row 256 holds a block of parsed numbers
TAGS = 2047
NUMBER_ROWS = 256

# (name, cells of the first NUMBER_ROWS rows (repeated), cells after them)
POINT_COLUMNS = [
    ("plain", ["1.5", "2.25"], ["Bad", "3.5"]),
    ("blanks and signs", [" 2.5 ", "+3", "-.5", "5.", "1e3", "007"], ["I/O Timeout", "", "  Bad  ", "4"]),
    ("whole numbers", ["12", "0", "-7"], ["Scan Timeout", "8"]),
    ("empty first", [""], ["Bad", "", "2"]),
    ("texts like numbers", ["1.5"], ["NaN", "nan", "1e309", "-1E400", "1,5", "Infinity?"]),
    ("a long text", ["1"], ["x" * 200, "x" * 201]),
]
# a decimal comma with "." between thousands, ";" between fields
COMMA_COLUMNS = [
    ("comma", ["1.234,5", "2,25", "-0,5", "1.000.000,125"], ["Bad", "3,5", "1,5 bar"]),
    ("comma whole", ["12", "1.234"], ["Comm Failure", "1.234,75"]),
]
APOSTROPHE_COLUMNS = [("apostrophe", ["1'234.5", "2.75"], ["Bad", "1'000"])]
# a block whose cells' texts the parser's numbers do not keep: read the careful way
LOST_COLUMNS = {
    "infinity": ("infinity", ["1.5", "inf", "-Infinity"], ["Bad"]),
    "true and false": ("true and false", ["True", "False"], ["Bad"]),
    "a huge integer": ("a huge integer", ["12345678901234567", "3"], ["Bad"]),
}


def block_file(folder, columns, delimiter=","):
    """A wide file of ``TAGS`` tags: ``columns`` first, then tags of plain numbers."""
    rows = NUMBER_ROWS + max(len(later) for _, _, later in columns)
    names = [name for name, _, _ in columns] + ["filler %d" % j for j in range(TAGS - len(columns))]
    cells = np.full((rows, TAGS), "1", dtype=object)
    for j, (_, first, later) in enumerate(columns):
        cells[:NUMBER_ROWS, j] = (first * NUMBER_ROWS)[:NUMBER_ROWS]
        cells[NUMBER_ROWS:, j] = (later * rows)[: rows - NUMBER_ROWS]
    times = pd.date_range("2020-08-01", periods=rows, freq="min").strftime("%Y-%m-%d %H:%M:%S")
    path = folder / "blocks.csv"
    with open(str(path), "w", newline="") as handle:
        writer = csv.writer(handle, delimiter=delimiter, lineterminator="\n")
        writer.writerow(["time"] + names)
        writer.writerows([t] + list(r) for t, r in zip(times, cells))
    return str(path)


def read_both(path, monkeypatch, settings=imports.DEFAULT_READ):
    """(the quick reading, the ways it read the file, the careful reading)."""
    ways = []
    chunks = imports._csv_chunks

    def spy(layout, progress, whole=True):
        ways.append("careful" if whole else "quick")
        return chunks(layout, progress, whole)

    with monkeypatch.context() as patch:
        patch.setattr(imports, "_csv_chunks", spy)
        quick = outcome(path, settings)
    with monkeypatch.context() as patch:
        patch.setattr(imports, "_QUICK_PARSE", False)
        careful = outcome(path, settings)
    return quick, ways, careful


def outcome(path, settings):
    try:
        cells = imports.read_cells(path, settings=settings)
    except UserError as exc:
        return str(exc)
    # the texts of each tag in the order the summary meets them
    return cells.frame(), [(t, list(c.items())) for t, c in cells.missing().items()], cells.duplicates


def assert_same(quick, careful):
    assert type(quick) is type(careful)
    if isinstance(careful, str):
        assert quick == careful
        return
    pd.testing.assert_frame_equal(quick[0], careful[0])
    assert quick[1:] == careful[1:]


def typed_by_blocks(path, settings, name):
    """Whether pandas' quick mode reads column ``name`` as numbers beside texts."""
    layout = imports.file_layout(path, settings=settings)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pd.errors.DtypeWarning)
        frame = pd.read_csv(
            path,
            sep=layout.delimiter,
            dtype={"time": str},
            keep_default_na=False,
            na_values=[""],
            decimal=layout.decimal,
            thousands=layout.thousands,
        )
    return frame[name].dtype == object and any(not isinstance(c, str) for c in frame[name])


@pytest.mark.parametrize(
    "columns, delimiter, settings",
    [
        (POINT_COLUMNS, ",", imports.DEFAULT_READ),
        (COMMA_COLUMNS, ";", imports.DEFAULT_READ),
        (APOSTROPHE_COLUMNS, ",", imports.ReadSettings(decimal=".", thousands="'")),
    ],
    ids=["point", "comma", "apostrophe"],
)
def test_numbers_beside_texts_read_quick_as_careful(tmp_path, monkeypatch, columns, delimiter, settings):
    path = block_file(tmp_path, columns, delimiter)
    assert typed_by_blocks(path, settings, columns[0][0])  # else the case shows nothing
    quick, ways, careful = read_both(path, monkeypatch, settings)
    assert ways == ["quick"]
    assert_same(quick, careful)
    assert all(texts for tag, texts in careful[1] if not tag.startswith("filler"))


@pytest.mark.parametrize("case", sorted(LOST_COLUMNS))
def test_a_block_that_lost_its_texts_is_read_the_careful_way(tmp_path, monkeypatch, case):
    path = block_file(tmp_path, [LOST_COLUMNS[case]])
    assert typed_by_blocks(path, imports.DEFAULT_READ, case)
    quick, ways, careful = read_both(path, monkeypatch)
    assert ways == ["quick", "careful"]
    assert_same(quick, careful)


# a file large enough for pandas to parse on threads (and past a chunk of
# the import): a blank line, a repeated time, texts only near its end
BIG_ROWS = 260000


def big_file(folder, last_rows):
    times = pd.date_range("2020-01-01", periods=BIG_ROWS, freq="s").strftime("%Y-%m-%d %H:%M:%S")
    values = np.arange(BIG_ROWS) % 1000 / 8.0
    lines = ["%s,%s,%s" % (t, v, v + 1) for t, v in zip(times, values.tolist())]
    lines[BIG_ROWS // 2] = ""
    lines[BIG_ROWS // 2 + 1] = lines[BIG_ROWS // 2 + 2]
    lines[-len(last_rows) :] = last_rows
    path = folder / "big.csv"
    path.write_text("time,A,B\n" + "\n".join(lines) + "\n")
    return str(path)


@pytest.mark.parametrize(
    "last_rows",
    [
        ["2021-01-01 00:00:00,Bad,1", "2021-01-01 00:00:01,2,Scan Timeout"],
        ["2021-01-01 00:00:00,1,2,3,4"],  # fields beyond the header's: pandas' error
        ["2021-01-01 00:00:00,1,2,3"],  # one field beyond: the extra column shows it
        ["someday,1,2"],
        [",1,2"],
    ],
    ids=["texts", "fields-too-many", "a-field-too-many", "a-time-unlike-the-first", "no-time"],
)
def test_a_large_file_read_quick_as_careful(tmp_path, monkeypatch, last_rows):
    quick, ways, careful = read_both(big_file(tmp_path, last_rows), monkeypatch)
    assert_same(quick, careful)
    if not isinstance(careful, str):
        assert ways == ["quick"] and careful[2] == 2


# cells of a column that also holds a text: numbers every parser should read alike
NUMBER_TEXTS = [
    ["0.1", "0.2", "0.3", "2.675", "1.005", "-0.0", "0", "-0", "007.50", "100"],
    ["123456789012345", "12345678901234.5", "1234567890123456", "9007199254740993", "0.000000000000001"],
    ["+1.5", ".5", "5.", " 2.5", "1e-7", "1E+3", "-1.5e300", "4.9e-324", "2.2250738585072011e-308"],
    ["NaN", "nan", "inf", "-Infinity", "1e309", "", "1.5.2", "--1", "0x10", "1_000", "١٢"],
]


@pytest.mark.parametrize("cells", NUMBER_TEXTS, ids=["decimals", "long", "other-forms", "not-numbers"])
def test_a_column_of_texts_reads_its_numbers_quick_as_careful(tmp_path, monkeypatch, cells):
    rows = ["2020-01-01 00:%02d:00,%s,1" % (i, c) for i, c in enumerate(cells + ["Bad"])]
    path = tmp_path / "texts.csv"
    path.write_text("time,A,B\n" + "\n".join(rows) + "\n")
    quick, ways, careful = read_both(str(path), monkeypatch)
    assert ways == ["quick"]
    assert_same(quick, careful)
    # to the bit: a negative zero is stored as one
    assert quick[0]["A"].to_numpy().view(np.int64).tolist() == careful[0]["A"].to_numpy().view(np.int64).tolist()
