"""The report's figures in the plant's terms: tags with their description and
unit, false-alarm rates as false alarms a day, fault sizes in engineering
units and in sigma, and the acceptance criteria a model test is judged by.

Reads what the page is given (the tags table's ``TagInfo``, the request, the
model record, the sweep); the only arithmetic is the change of unit.
"""

import typing
import collections
import math

from quillfern_deploy.errors import UserError

MS_PER_DAY = 24 * 3600 * 1000.0

DEFAULT_FDR = 0.9
DEFAULT_FAR = 0.01

# fdr: the least detection rate a scenario needs, far: the most false alarms
Acceptance = collections.namedtuple("Acceptance", "fdr far")
DEFAULT_ACCEPTANCE = Acceptance(DEFAULT_FDR, DEFAULT_FAR)


def _share(text, option, example, low_open):
    try:
        value = float(text)
    except (TypeError, ValueError):
        value = None
    if value is None or math.isnan(value) or not (0.0 < value <= 1.0 if low_open else 0.0 <= value < 1.0):
        raise UserError(
            "%s %s: give a share %s, like %s (%g %%)"
            % (option, text, "above 0 and up to 1" if low_open else "from 0 and below 1", example, 100 * float(example))
        )
    return value


def acceptance(fdr: object = None, far: object = None) -> Acceptance:
    """The :class:`Acceptance` of ``--accept-fdr`` / ``--accept-far`` (texts
    or numbers, None for the default); a value that is no share is a ``UserError``."""
    return Acceptance(
        DEFAULT_FDR if fdr is None else _share(fdr, "--accept-fdr", "0.9", True),
        DEFAULT_FAR if far is None else _share(far, "--accept-far", "0.01", False),
    )


def judge(fdr: object, far: object, criteria: Acceptance) -> typing.Tuple[bool, typing.List[str]]:
    """``(passed, reasons)`` of one scenario's rates; a rate that is missing fails."""
    reasons = []
    if not isinstance(fdr, (int, float)) or not fdr >= criteria.fdr:
        reasons.append("FDR %s below %g" % (_rate(fdr), criteria.fdr))
    if not isinstance(far, (int, float)) or not far <= criteria.far:
        reasons.append("FAR %s above %s" % (_rate(far), percent(criteria.far)))
    return not reasons, reasons


def _rate(value):
    return "%.3f" % value if isinstance(value, (int, float)) and value == value else "-"


def percent(share: float) -> str:
    return "%g %%" % (100.0 * share)


def label(tag: str, tag_info: typing.Optional[typing.Mapping[str, typing.Any]], shown: object = None) -> str:
    """``shown`` (default: the tag) followed by the tag's description and its
    unit in brackets, as far as the tags table gives them."""
    text = str(tag if shown is None else shown)
    info = (tag_info or {}).get(tag)
    if info is None:
        return text
    if info.description:
        text += " " + info.description
    if info.unit:
        text += " (%s)" % info.unit
    return text


def labels(tags: object, tag_info: typing.Optional[typing.Mapping[str, typing.Any]]) -> str:
    """:func:`label` of each tag of a ``"A, B"`` list of tags (a scenario faulting several)."""
    return ", ".join(label(t, tag_info) for t in str(tags).split(", "))


def unit(tag: str, tag_info: typing.Optional[typing.Mapping[str, typing.Any]]) -> str:
    info = (tag_info or {}).get(tag)
    return info.unit if info is not None and info.unit else "-"


def interval(request: typing.Any, model: typing.Any) -> typing.Tuple[typing.Optional[float], typing.Optional[str]]:
    """``(milliseconds, where from)`` of the test data's sampling interval: the
    request's, else the training data's in the model's record; ``(None, None)``
    when neither says."""
    ms = getattr(request, "interval_ms", None)
    if _positive(ms):
        return ms, "the request's sampling interval"
    prov = getattr(model, "provenance", None) or {}
    ms = prov.get("interval_ms")
    if _positive(ms):
        return ms, "the training data's sampling interval in the model record"
    return None, None


def _positive(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and value > 0


def duration(ms: typing.Any) -> str:
    """A sampling interval in words: ``300000`` -> ``5 min``."""
    if not _positive(ms):
        return "-"
    seconds = ms / 1000.0
    if seconds >= 3600 and seconds % 3600 == 0:
        return "%g h" % (seconds / 3600)
    if seconds >= 60 and seconds % 60 == 0:
        return "%g min" % (seconds / 60)
    return "%g s" % seconds


def per_day(far: typing.Any, interval_ms: typing.Any) -> typing.Optional[float]:
    """False alarms a day at the share ``far`` of the samples alarmed, one
    sample every ``interval_ms`` (None when either is unknown)."""
    if not isinstance(far, (int, float)) or far != far or not _positive(interval_ms):
        return None
    return far * MS_PER_DAY / interval_ms


def per_day_text(far: object, interval_ms: object) -> str:
    value = per_day(far, interval_ms)
    return "-" if value is None else "%.1f" % value


def sigmas(
    points: typing.Sequence[str], sweep: typing.Any, model: typing.Any
) -> typing.Tuple[typing.Dict[str, float], typing.Optional[str]]:
    """``({tag: sigma}, what sigma is)``: the sweep's robust standard deviation
    per swept sensor when the sweep ran, else the training data's standard
    deviation (``Train_X_std`` of the record); ``({}, None)`` without either."""
    if sweep is not None and sweep.sensors:
        return (
            dict((s.sensor, s.scale) for s in sweep.sensors if _positive(s.scale)),
            "the robust standard deviation of the clean test data (as in the detectability sweep)",
        )
    info = getattr(model, "model_info", None) or {}
    stds, names = info.get("Train_X_std"), getattr(model, "points", None) or points
    if isinstance(stds, list) and names and len(stds) == len(names):
        return (
            dict((p, float(s)) for p, s in zip(names, stds) if _positive(s)),
            "the standard deviation of the training data (Train_X_std of the model record)",
        )
    return {}, None


def in_sigma(size: object, tag: str, scale: typing.Mapping[str, float]) -> typing.Optional[float]:
    """A size in engineering units on ``tag`` as multiples of its sigma (None when unknown)."""
    sigma = scale.get(tag)
    if sigma is None or not isinstance(size, (int, float)) or isinstance(size, bool):
        return None
    return size / sigma


def generalisation_verdict(model: typing.Any) -> typing.List[str]:
    """The verdict's line on a model whose held-out loss is far above its
    fit's (``trainer.generalisation_warning``), naming the points it
    reconstructs worst; none for one that generalises or a record that
    does not tell."""
    from quillfern_deploy.models import trainer  # the report reads records; training is heavy

    conv = getattr(model, "convergence", None) or {}
    line = trainer.generalisation_warning(conv, getattr(model, "points", None) or [])
    return [] if line is None else ["note: " + line]
