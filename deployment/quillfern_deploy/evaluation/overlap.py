"""Whether a model test measures the training data.

The module tests the periods of the request's "Test_Data" -> "time", or,
when the request has none, the model's training periods.  Either way the
test periods may overlap the periods the model was trained on, and then the
false-alarm rate of the test is close to the limit's level by construction.
The module's behaviour stays as it is; ``check`` tells, and ``run``/``demo``
print it.
"""

import collections
from typing import Any, List, Optional, Tuple

from quillfern_deploy import timestamps
from quillfern_deploy.evaluation.records import ModelTestRequest
from quillfern_deploy.models.record import ModelRecord

Overlap = collections.namedtuple("Overlap", "fallback overlaps text")


def _periods(pairs):
    out = []
    for st, et in pairs:
        out.append((timestamps.parse_time(str(st).strip()), timestamps.parse_time(str(et).strip())))
    return out


def test_periods(request: Any, record: Any) -> Tuple[List[Tuple[str, str]], bool]:
    """``(periods, fallback)``: the periods the module tests, as texts, and
    whether they are the training periods because the request has no "time"."""
    if request.test_periods is None:
        return record.train_periods, True
    return request.test_periods, False


def check(info: Any, record: Any) -> Optional[Overlap]:
    """The :class:`Overlap` of a request with its model record (either as a
    typed record or as the mapping), or None when the test periods do not
    overlap the training periods (or cannot be read: the module then
    reports the fault itself)."""
    request, record = ModelTestRequest.of(info), ModelRecord.of(record)
    if not request.has_test_data or record.train_periods is None:
        return None
    try:
        tested, fallback = test_periods(request, record)
        test = _periods(tested)
        train = _periods(record.train_periods)
    except (KeyError, TypeError, ValueError, AttributeError):
        return None
    overlaps = []
    for a, b in test:
        for c, d in train:
            lo, hi = max(a, c), min(b, d)
            if lo <= hi:
                overlaps.append((timestamps.format_time(lo), timestamps.format_time(hi)))
    if not overlaps:
        return None
    if fallback:
        text = (
            'the request has no "time", so the model is tested on its own training periods '
            "(%s): the figures measure the training data, not new data" % "; ".join("%s .. %s" % p for p in overlaps)
        )
    else:
        text = (
            "the test periods overlap the model's training periods (%s): those rows were "
            "used to train the model, so the figures flatter it" % "; ".join("%s .. %s" % p for p in overlaps)
        )
    return Overlap(fallback, overlaps, text)
