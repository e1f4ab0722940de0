"""The rate chart is drawn for every result the table can show: several
faulted tags in one scenario, rates that are missing or NaN, no false alarm
at all, an amplitude that is not a number."""

import math

import pytest

from quillfern_deploy import report
from quillfern_deploy.evaluation import runner


def result_of(amplitude, fdr, far, precision):
    return {
        "time": "2020-08-30 19:03:10",
        "BeforeCleanSamNum": 10,
        "AfterCleanSamNum": 9,
        "amplitude": amplitude,
        "CleanOrNot": True,
        "fdr_variable": fdr,
        "far_variable": far,
        "Reconstruction_precision": precision,
    }


@pytest.mark.parametrize(
    "high_f, result",
    [
        (["-3.96,0,0,0,0,0"], result_of([-3.96], [1.0], [0.013], [0.894])),
        (["-3.96,-2,0,0,0,0"], result_of([-3.96], [0.5], [0.0], [math.nan])),
        (["0,0,0,0,0,0", "0,0,1,0,0,0"], result_of([0.0, "x"], [0.0, 1], [0.0, 0.0], [0.0, None])),
    ],
)
def test_chart_is_written(tmp_path, high_f, result):
    info = runner.example_request()
    info["assess"] = [{"number_fault_variable": 1, "low_f": h, "high_f": h} for h in high_f]
    path = tmp_path / "rates.png"
    report.write_chart(result, info, str(path))
    with open(str(path), "rb") as handle:
        assert handle.read(8) == b"\x89PNG\r\n\x1a\n"
