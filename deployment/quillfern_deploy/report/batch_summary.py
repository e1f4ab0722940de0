"""The closing table of a batch (reads a ``batch.fanout.Summary``)."""

import typing
from quillfern_deploy import db


def _natural(name):
    return (0, int(name), "") if name.isdigit() else (1, 0, name)


def format_summary(summary: typing.Any) -> str:
    ran = summary.done + summary.failed  # a test that did not finish is no test run
    rate = ran / summary.wall_seconds if summary.wall_seconds > 0 else 0.0
    rows = [
        ("tests done", "%d" % summary.done),
        ("failed (failure record)", "%d" % summary.failed),
        ("errors (not finished)", "%d" % summary.errors),
        ("errors (cleaning service exchange)", "%d" % summary.service_errors),
        ("tried again after a service fault", "%d" % summary.service_retried),
        ("rescheduled after a lost worker", "%d" % summary.retried),
        ("already stored, skipped", "%d" % summary.skipped),
        ("wall time", "%.1f s" % summary.wall_seconds),
        ("tests per second", "%.2f" % rate),
        ("cluster start-up", "%.1f s" % summary.startup_seconds),
    ]
    for worker in sorted(summary.per_worker, key=_natural):
        rows.append(("worker %s" % worker, "%d tests" % summary.per_worker[worker]))
    width = max(len(label) for label, _ in rows)
    lines = ["%-*s  %s" % (width, label, value) for label, value in rows]
    lines.append("results: %s" % db.shown(summary.results))
    return "\n".join(lines)
