"""Progress where it is read: a tqdm bar on a terminal, plain lines in a log
(no carriage-return fragments), nothing with --no-progress; train's fits."""

import io
import os
import re

import numpy as np
import pytest

from deploy_helpers import plant, write_db
from quillfern_deploy import cli, progress
from deploy_fixtures import store  # noqa: F401 (fixture)


def plain_lines(stream):
    text = stream.getvalue()
    assert "\r" not in text
    return [re.sub(r"in \d+\.\d s", "in T s", line) for line in text.splitlines()]


def drive(bar, updates, postfix=None):
    for n in updates:
        if postfix is not None:
            bar.set_postfix(**postfix)
        bar.update(n)
    bar.close()


@pytest.mark.parametrize(
    "total, unit, updates, postfix, expected",
    [
        # a line at each further tenth, the finished count only in the closing line
        (
            20,
            "test",
            [1] * 20,
            None,
            ["model tests: %d of 20 tests" % n for n in range(2, 20, 2)] + ["model tests: 20 of 20 tests in T s"],
        ),
        # big steps cross several tenths at once: one line each
        (
            10,
            "file",
            [4, 4, 2],
            None,
            ["model tests: 4 of 10 files", "model tests: 8 of 10 files", "model tests: 10 of 10 files in T s"],
        ),
        (1, "file", [1], None, ["model tests: 1 of 1 file in T s"]),
        (
            4,
            "test",
            [1, 1],
            {"failed": 1},
            [
                "model tests: 1 of 4 tests, failed 1",
                "model tests: 2 of 4 tests, failed 1",
                "model tests: 2 of 4 tests in T s, failed 1",
            ],
        ),
        # an interrupted run says how far it got
        (6, "fit", [], None, ["model tests: 0 of 6 fits in T s"]),
        (None, "row", [5, 5], None, ["model tests: 10 rows in T s"]),
        (
            3000000,
            "B",
            [1500000, 1500000],
            None,
            ["model tests: 1.5 MB of 3.0 MB", "model tests: 3.0 MB of 3.0 MB in T s"],
        ),
    ],
)
def test_plain_lines_off_a_terminal(total, unit, updates, postfix, expected):
    stream = io.StringIO()
    bar = progress.bar(total, "model tests", unit, stream, unit_scale=unit == "B", interval=None)
    drive(bar, updates, postfix)
    bar.close()  # a second close adds nothing
    assert plain_lines(stream) == expected


def test_announced_steps_are_the_lines():
    stream = io.StringIO()
    bar = progress.bar(3, "train", "fit", stream, interval=None)
    for text in ("weight decay 0.01", "weight decay 0.1", "weight decay 0.01, start 2 of 2"):
        bar.step(text)
        bar.update(1)
    bar.close()
    assert plain_lines(stream) == [
        "train: fit 1 of 3 (weight decay 0.01)",
        "train: fit 2 of 3 (weight decay 0.1)",
        "train: fit 3 of 3 (weight decay 0.01, start 2 of 2)",
        "train: 3 of 3 fits in T s",
    ]


def test_a_terminal_gets_a_redrawn_bar():
    master, slave = os.openpty()
    with os.fdopen(slave, "w") as terminal:
        bar = progress.bar(5, "sweep", "run", terminal)
        bar.step("sensor A")
        drive(bar, [1] * 5)
    chunks = []
    while True:  # everything written, however the terminal hands it over
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the other end is closed and drained
            break
        if not chunk:
            break
        chunks.append(chunk)
    text = b"".join(chunks).decode("utf-8", "replace")
    os.close(master)
    assert "\r" in text and "5/5" in text and "sweep" in text
    assert "of 5 runs" not in text


@pytest.mark.parametrize("stream", [io.StringIO(), None])
def test_no_progress_is_no_bar(stream):
    assert progress.bar(5, "sweep", "run", stream, enabled=False) is None
    if stream is not None:
        assert stream.getvalue() == ""


DAY = "2021-02-01 "


@pytest.fixture
def small_plant(tmp_path):
    x = plant(1200, np.random.RandomState(3))
    base = np.datetime64("2021-02-01T00:00:00", "s")
    times = [str(base + np.timedelta64(60 * i, "s")).replace("T", " ") for i in range(len(x))]
    return write_db(str(tmp_path / "plant.sqlite"), {"P%d" % j: list(zip(times, x[:, j])) for j in range(4)})


def train(db, *more):
    return [
        "train",
        "--store",
        db,
        "--model-id",
        "9",
        "--period",
        DAY + "00:00:00," + DAY + "19:59:00",
        "--interval",
        "60000",
        "--hidden",
        "1",
        "--alphas",
        "1e-3,1e-1",
    ] + list(more)


def test_train_names_each_fit_in_a_log(small_plant, store, capsys):
    assert cli.main(train(small_plant)) == 0
    out, err = capsys.readouterr()
    lines = [line for line in plain_lines(io.StringIO(err)) if line.startswith("train: ") and "warning" not in line]
    chosen = re.search(r"weight decay (\S+) chosen", out).group(1)
    assert lines == [
        "train: fit 1 of 4 (weight decay 0.001)",
        "train: fit 2 of 4 (weight decay 0.1)",
        "train: fit 3 of 4 (weight decay %s, start 2 of 3)" % chosen,
        "train: fit 4 of 4 (weight decay %s, start 3 of 3)" % chosen,
        "train: 4 of 4 fits in T s",
    ]
    assert cli.main(train(small_plant, "--no-progress")) == 0
    out, err = capsys.readouterr()
    assert "trained model 9" in out and "fit" not in err
