"""Exports as plants write them: a European spreadsheet's numbers and dates,
a historian's long file with its own column names, non-finite cells, and
tag names the rest of the tool cannot carry; replayed as well as imported."""

import numpy as np
import pandas as pd
import pytest

from quillfern_deploy.cleaning import imports
from quillfern_deploy.errors import UserError
from quillfern_deploy.evaluation import replay
from quillfern_deploy.models import trainer

# `;` between fields, a decimal comma, `.` between thousands, day-first dates
EUROPEAN = """Zeitstempel;Druck;Temperatur
30.08.2020 19:03:10;1.234,5;12,5
30.08.2020 19:04:10;1.235,25;-12,75
31.08.2020 19:05:10;2,5;13
"""


def write(folder, name, text):
    path = folder / name
    path.write_text(text, encoding="utf-8")
    return str(path)


@pytest.mark.parametrize(
    "settings",
    [imports.ReadSettings(), imports.ReadSettings(decimal=",", thousands=".")],
    ids=["told-from-the-data", "given"],
)
def test_a_european_file_reads_every_number(tmp_path, settings):
    got = imports.read_frame(write(tmp_path, "eu.csv", EUROPEAN), settings=settings)
    assert list(got.frame.index.strftime("%Y-%m-%d %H:%M:%S")) == [
        "2020-08-30 19:03:10",
        "2020-08-30 19:04:10",
        "2020-08-31 19:05:10",
    ]
    assert got.frame["Druck"].tolist() == [1234.5, 1235.25, 2.5]
    assert got.frame["Temperatur"].tolist() == [12.5, -12.75, 13.0]
    assert all(not c for c in got.missing.values())


@pytest.mark.parametrize(
    "cells, decimal, thousands",
    [
        (["1,5", "2,25", "1.234,5"], ",", "."),
        (["1,234.5", "2.5"], ".", ","),
        (["1,234", "2.5"], ".", ","),  # a lone group beside decimal points is a thousand
        (["12,345", "7,125"], ",", None),  # a lone group alone is a decimal comma
        # whole numbers (a setpoint, a valve at its limit, a spare at 0) tell no mark
        (["414,614", "50", "0", "75", "0,2137"], ",", None),
        (["412,137", "3", "1e5"], ",", None),
        (["1 234,5", "7,5"], ",", " "),
        (["1'234.5", "7"], ".", "'"),
        (["1.5", "2", "1e-3", "NaN", ""], ".", None),
        # a text with a blank that is no number, or one with a comma beside a lone group of a point
        (["Scan Timeout", "1.5", "2.125"], ".", None),
        (["1,5", "1.234", "1.5 bar"], ",", "."),
    ],
)
def test_the_number_format_is_told_from_the_cells(cells, decimal, thousands):
    assert imports.number_format(cells) == (decimal, thousands)


def test_import_of_a_european_file_writes_no_missing_sample(tmp_path):
    store = str(tmp_path / "s.sqlite")
    result = imports.import_files(store, [write(tmp_path, "eu.csv", EUROPEAN)])
    assert (result.files[0].samples, result.files[0].missing) == (6, 0)


US = "time;Flow;Level\n2020-08-30 19:03;1,234.5;1\n2020-08-30 19:04;2,000.25;2\n"


@pytest.mark.parametrize(
    "text, decimal, thousands, advice",
    [
        (
            EUROPEAN,
            ".",
            "",
            "column 'Druck': none of its 3 cells is a number read with the decimal mark '.'"
            ", though they look like numbers written another way ('1.234,5', '1.235,25'); "
            "give --decimal , --thousands .",
        ),
        (
            US,
            ",",
            "",
            "column 'Flow': none of its 2 cells is a number read with the decimal mark ','"
            ", though they look like numbers written another way ('1,234.5', '2,000.25'); "
            "give --decimal . --thousands ,",
        ),
    ],
    ids=["european-read-as-points", "points-read-as-commas"],
)
def test_a_column_of_foreign_numbers_is_one_line_never_all_missing(tmp_path, text, decimal, thousands, advice):
    path = write(tmp_path, "export.csv", text)
    store = str(tmp_path / "s.sqlite")
    with pytest.raises(UserError) as caught:
        imports.import_files(store, [path], imports.ImportOptions(decimal=decimal, thousands=thousands))
    assert str(caught.value) == "%s: %s" % (path, advice)


def test_a_column_of_words_stays_missing_samples(tmp_path):
    got = imports.read_frame(write(tmp_path, "w.csv", "time,A\n2020-01-01,Bad\n2020-01-02,Bad\n"))
    assert dict(got.missing["A"]) == {"Bad": 2}


@pytest.mark.parametrize(
    "text",
    ["time,A,B\n2020-01-01,inf,-inf\n2020-01-02,1e309,NaN\n", "time;A;B\n2020-01-01;inf;-inf\n2020-01-02;1,5;NaN\n"],
    ids=["point", "comma"],
)
def test_non_finite_cells_are_missing_samples_in_every_format(tmp_path, text):
    got = imports.read_frame(write(tmp_path, "inf.csv", text))
    assert np.isnan(got.frame["A"].iloc[0]) and np.isnan(got.frame["B"].to_numpy()).all()
    assert sum(got.missing["A"].values()) == (2 if "1e309" in text else 1)


def test_a_tag_with_a_comma_is_refused_at_import(tmp_path):
    path = write(tmp_path, "c.csv", 'time,"Temp, C"\n2020-01-01,1\n')
    with pytest.raises(UserError) as caught:
        imports.read_frame(path)
    assert "tag 'Temp, C' holds a comma" in str(caught.value)


# A PI-style export: columns a historian names its own way, and a label column
PI = """timestamp,tagname,value,status,fault
2018-01-02 11:00:00,A,0,Good,0
2018-01-02 11:00:00,B,0,Good,0
2018-01-02 12:00:00,A,2,Good,1
2018-01-02 12:00:00,B,1,Good,1
2018-01-02 13:00:00,A,2,Bad,1
2018-01-02 13:00:00,B,1,Good,1
"""
OWN_NAMES = PI.replace("timestamp,tagname,value,status", "when,point,reading,qc")


@pytest.mark.parametrize(
    "text, settings",
    [
        (PI, imports.ReadSettings()),
        (OWN_NAMES, imports.ReadSettings(tag_column="point", value_column="reading", status_column="QC")),
    ],
    ids=["common-names", "named-by-options"],
)
def test_a_long_file_with_its_own_column_names(tmp_path, text, settings):
    time_column = None if text is PI else "when"
    got = imports.read_frame(write(tmp_path, "pi.csv", text), "long", time_column, settings=settings)
    assert got.frame["A"].tolist()[:2] == [0.0, 2.0] and np.isnan(got.frame["A"].iloc[2])
    assert got.frame["B"].tolist() == [0.0, 1.0, 1.0]
    assert dict(got.missing["A"]) == {"Bad": 1}


def test_a_long_file_without_a_named_column_says_which(tmp_path):
    path = write(tmp_path, "pi.csv", OWN_NAMES)
    with pytest.raises(UserError) as caught:
        imports.read_frame(path, "long", "when", settings=imports.ReadSettings(tag_column="tags"))
    assert "no column 'tags' (the columns: 'when', 'point', 'reading', 'qc', 'fault')" in str(caught.value)


def two_point_record():
    info = {
        "v1": [[0.0], [0.0]],
        "v2": [[0.0, 0.0]],
        "w1": [0.0],
        "w2": [0.0, 0.0],
        "sigma": 1.0,
        "mindata": [0.0, 0.0],
        "maxdata": [1.0, 1.0],
        "Train_X_mean": [0.0, 0.0],
        "Train_X_std": [1.0, 1.0],
    }
    return trainer.build_record(["A", "B"], [("2018-01-01 00:00:00", "2018-01-02 00:00:00")], info)


@pytest.mark.parametrize(
    "how",
    [{"label_column": "fault"}, {"fault_start": "2018-01-02 12:00"}, {"fault_start": "02.01.2018 12:00"}],
    ids=["label-column", "start-iso-minutes", "start-day-first"],
)
def test_replay_of_a_long_file_reads_its_labels_and_start_times(tmp_path, how):
    path = write(tmp_path, "pi.csv", PI)
    done = replay.run(two_point_record(), replay.ReplayOptions([path], "9", "v1", "long", progress=False, **how))
    (found,) = done.files
    out = found.to_dict()
    # the 13:00 row lacks A (a bad status): skipped; the labels and the start agree on 12:00
    assert (out["rows"], out["rows_used"], out["rows_faulty"], out["fault_start"]) == (
        3,
        2,
        1,
        "2018-01-02 12:00:00",
    )
    # the label comes with every row of its time, and is neither a repeated pair nor a tag left unread
    assert (out["duplicates"], out["unused_tags"]) == (0, [])


def test_replay_names_the_tags_the_model_does_not_read(tmp_path):
    path = write(tmp_path, "w.csv", "time,A,B,C,D\n2018-01-02 11:00,0,0,5,6\n2018-01-02 12:00,1,1,5,6\n")
    done = replay.run(two_point_record(), replay.ReplayOptions([path], "9", "v1", progress=False))
    assert done.files[0].unused_tags == ["C", "D"]


@pytest.mark.parametrize(
    "text, words",
    [
        ("soon", "--fault-start: 'soon' is not a time"),
        ("2018-01-02 12:00+01:00", "has a UTC offset; give --timezone"),
    ],
)
def test_a_fault_start_that_is_no_time_is_one_line(text, words):
    with pytest.raises(UserError) as caught:
        replay.parse_fault_start(text)
    assert words in str(caught.value)


def test_a_fault_start_with_an_offset_is_on_the_plant_clock():
    found = replay.parse_fault_start("2018-01-02 12:00+01:00", timezone="Europe/Berlin")
    assert found == pd.Timestamp("2018-01-02 12:00:00")


def d00_like(rows=500, variables=52, seed=0):
    """Rows of correlated noise: a few hidden drivers mixed into every variable, as a plant's normal data."""
    rng = np.random.RandomState(seed)
    drivers = rng.normal(size=(rows, 4))
    return drivers @ rng.normal(size=(4, variables)) + 0.1 * rng.normal(size=(rows, variables))


@pytest.mark.parametrize(
    "shape, trains",
    [
        ((500, 52), True),  # the benchmark's d00 alone: short of the comfortable size, trained with a warning
        ((100, 52), False),  # 25 rows held out cannot set a 99 % limit
        ((420, 400), False),  # fewer fitting rows than variables
    ],
    ids=["d00-alone", "too-few-held-out", "fewer-rows-than-variables"],
)
def test_training_is_refused_only_below_what_the_fit_needs(shape, trains):
    x = d00_like(*shape)
    quick = trainer.TrainingSettings(max_iter=5, restarts=1, alphas=(1e-3,))  # the size check is the one of defaults
    if not trains:
        with pytest.raises(ValueError) as caught:
            trainer.ModelTrainer(quick).fit(x)
        assert "training samples for %d variables" % shape[1] in str(caught.value)
        return
    fit = trainer.ModelTrainer(quick).fit(x)
    assert np.isfinite(fit.model_info["sigma"])
    warning = trainer.size_warning(x.shape)
    assert warning is not None and "only 375 rows to fit 52 variables" in warning and "520" in warning
    assert trainer.size_warning((800, 52)) is None


class _TestRows:
    """What the default scenarios read of a model's test data."""

    def __init__(self, data, points):
        self.data, self.points, self.interval_ms = data, points, 60000
        self.times = ["%d" % i for i in range(data.shape[0])]

    def seconds(self):
        return 60.0 * np.arange(self.data.shape[0])


def test_default_scenarios_skip_a_point_without_spread_and_start_apart(caplog):
    from quillfern_deploy import tasks

    x = d00_like(300, 22)
    x[:, 3] = 7.0 + 1e-15 * np.random.RandomState(1).normal(size=300)  # a tag that holds its value
    test = _TestRows(x, ["T%02d" % j for j in range(22)])
    with caplog.at_level("INFO", logger="quillfern_deploy"):
        found = tasks.default_scenarios(test)
    sensors = [s.sensor for s in found.scenarios]
    assert "T03" not in sensors and len(sensors) == 21
    assert len(set(s.start for s in found.scenarios)) == 21  # 300 rows: closer than a span, yet each its own
    assert [r.getMessage() for r in caplog.records if "nil" in r.getMessage()] == [
        "scenarios: no bias step on 1 tag whose spread in the test data is nil: T03"
    ]
