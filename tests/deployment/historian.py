"""A plant's store as a process historian exports it, for the training tests:
the package's plant series (``quillfern_deploy.examples.historian``) written
into a sample store.  Every tag is exported every 5 minutes over 11 days."""

import typing

from quillfern_deploy.examples.historian import DAYS, START, STEP_MIN, deadbanded, plant_series, time_texts

from deploy_helpers import write_db

__all__ = ["DAYS", "START", "STEP_MIN", "Historian", "deadbanded", "historian_store"]


class Historian(typing.NamedTuple):
    path: str
    rows: int  # grid rows of the whole span
    live: typing.List[str]  # deadband-compressed live tags
    setpoints: typing.List[str]
    valves: typing.List[str]  # at their limit in the high-load regime
    analyzers: typing.List[str]
    frozen: str  # a live tag that freezes for a day
    constant: typing.List[str]  # one constant, one nearly so
    frozen_rows: int  # grid rows of its freeze


def historian_store(path, live=90, seed=11, regimes=True):
    """Write the store to ``path``; ``live`` deadband tags (the others are
    eight more: 98 tags at 90).  ``regimes`` False keeps one load level."""
    s = plant_series(live, seed, regimes)
    times = time_texts(s.times)
    write_db(path, dict((tag, list(zip(times, v.tolist()))) for tag, v in s.values.items()))
    first, last = s.frozen_rows
    return Historian(path, s.rows, s.live, s.setpoints, s.valves, s.analyzers, s.frozen, s.constant, last - first)
