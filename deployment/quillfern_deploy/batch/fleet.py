"""The demo's request fleet: model 1274 over many test periods and scenario sets.

Every request is the example request with its own ``"id"``, test period,
sampling period and assessment entries.  The periods lie after the training
period, in the last eleven days of the demo data; with sampling periods of
three and four minutes each test cleans to roughly 2,000 to 3,500 rows, the
size of a workload-S model test.  The fleet is a pure function of its count.
"""

import collections
import datetime
import itertools
import json
import os
import typing

from quillfern_deploy import demo_data
from quillfern_deploy.errors import UserError
from quillfern_deploy.evaluation import runner

DEFAULT_COUNT = 120
DEFAULT_PATH = os.path.join("out", "fleet.jsonl")

_STAMP = "%Y-%m-%d %H:%M:%S"
_TEST_START = datetime.datetime(2020, 8, 29, 0, 0, 0)
_TEST_END = datetime.datetime(2020, 9, 8, 23, 55, 0)

# scenario sets: (name, [(variable, low factor, high factor)]) applied to the
# example's fault amplitudes; a factor pair draws a magnitude in between.
_EXAMPLE_AMPLITUDES = (-3.96, -6.00, -21.12, -8.38, -8.43, -8.31)
SCENARIO_SETS = (
    ("example", [(j, 1.0, 1.0) for j in range(6)]),
    ("half", [(j, 0.5, 0.5) for j in range(6)]),
    ("double", [(j, 2.0, 2.0) for j in range(6)]),
    ("ranges", [(j, 1.5, 0.5) for j in range(6)]),
    ("positive", [(j, -1.0, -1.0) for j in range(6)]),
    ("temperatures", [(j, f, f) for j in (0, 3, 4, 5) for f in (0.5, 1.0)]),
)


def _periods():
    """Test periods: windows of 5 to 8 days starting every 12 hours, and the example's two-part one."""
    out = []
    for days in (5, 6, 7, 8):
        start = _TEST_START
        while start + datetime.timedelta(days=days) <= _TEST_END:
            end = start + datetime.timedelta(days=days)
            out.append("%s,%s" % (start.strftime(_STAMP), end.strftime(_STAMP)))
            start += datetime.timedelta(hours=12)
    out.append(demo_data.TEST_TIME)
    return out


def _entry(variable, low_factor, high_factor):
    low = ["0"] * 6
    high = ["0"] * 6
    amplitude = _EXAMPLE_AMPLITUDES[variable]
    low[variable] = "%.2f" % (amplitude * low_factor)
    high[variable] = "%.2f" % (amplitude * high_factor)
    return collections.OrderedDict([("number_fault_variable", 1), ("low_f", ",".join(low)), ("high_f", ",".join(high))])


CYCLE_SHORTENING = 720  # cycles of the fleet, each of its test periods a minute shorter than the last's


def _shortened(period, minutes):
    """``period`` ("start,end", or the example's two-part one) with its last end ``minutes`` earlier."""
    if not minutes:
        return period
    head, _, end = period.rpartition(",")
    stamp = datetime.datetime.strptime(end, _STAMP) - datetime.timedelta(minutes=minutes)
    return "%s,%s" % (head, stamp.strftime(_STAMP))


def iter_fleet(count: int = DEFAULT_COUNT) -> typing.Iterator[typing.Dict[str, typing.Any]]:
    """``count`` request records, each with a unique ``"id"``, made one at a time.

    The fleet walks every combination of test period, scenario set and
    sampling period (a cycle); each later cycle cuts its test periods a
    minute shorter than the one before, so that its requests differ from
    the earlier ones' (for ``CYCLE_SHORTENING`` cycles; the ids stay unique
    beyond)."""
    if count < 1:
        raise UserError("a fleet holds at least 1 request, not %d" % count)
    base = runner.example_request()
    periods = _periods()
    # walk the product with a stride coprime to its size, so a short fleet still mixes all kinds
    combos = list(itertools.product(range(len(periods)), range(len(SCENARIO_SETS)), (180000, 240000)))
    stride = 7 if len(combos) % 7 else 11
    for n in range(count):
        cycle, at = divmod(n, len(combos))
        p, s, interval = combos[(at * stride) % len(combos)]
        name, entries = SCENARIO_SETS[s]
        info: typing.Dict[str, typing.Any] = collections.OrderedDict(
            [("id", "1274-%03d-p%02d-%s-%dm" % (n + 1, p, name, interval // 60000))]
        )
        info.update(base)
        info["Test_Data"] = collections.OrderedDict(
            [
                ("time", _shortened(periods[p], cycle % CYCLE_SHORTENING)),
                ("points", base["Test_Data"]["points"]),
                ("interval", interval),
            ]
        )
        info["assess"] = [_entry(*e) for e in entries]
        yield info


def make_fleet(count: int = DEFAULT_COUNT) -> typing.List[typing.Dict[str, typing.Any]]:
    """``count`` request records, each with a unique ``"id"`` (``iter_fleet``)."""
    return list(iter_fleet(count))


def write_fleet(path: str, count: int = DEFAULT_COUNT) -> int:
    """Write the fleet as JSON Lines, one request at a time; return the number of requests."""
    records = iter_fleet(count)
    first = next(records)  # a count refused before the file is made
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        os.makedirs(folder)
    written = 0
    with open(path, "w") as handle:
        for info in itertools.chain([first], records):
            handle.write(json.dumps(info) + "\n")
            written += 1
    return written
