"""What ``train`` uses for the settings a user leaves out, read from the store.

A store that holds the demo plant keeps the demo's settings when no points
are named: its six tags, its two training periods, its operating condition
and its 5-minute grid, so ``train`` with no arguments trains the demo model
as it always has.  Any other store -- a plant's own import -- gets them from
its samples:

``points``     every tag of the store, sorted;
``periods``    one period, the span in which every chosen tag has samples
               (from the latest first sample to the earliest last one);
``condition``  none: every row that survives cleaning;
``interval``   the chosen tags' median sampling interval (the median over
               tags of each tag's median step between samples, whole ms).

Named settings are kept as given; the demo's settings fill in only what is
left out and only while the chosen points are the demo tags.
"""

import collections

import numpy as np

from quillfern_deploy import demo_data, timestamps
from quillfern_deploy.cleaning import samples
from quillfern_deploy.errors import UserError

DEMO_CONDITION = "[QX7_40MAG20CE102]>20"
DEMO_INTERVAL_MS = 300000

# the steps of a tag's first samples are enough for its median interval
STEP_SAMPLE_ROWS = 20001

# ``notes``: one text per setting taken from the data, for the user
# ``demo``: the points are the demo plant's, on a store that holds it
TrainingSettings = collections.namedtuple("TrainingSettings", "points periods condition interval_ms notes demo")


def median_interval_ms(conn, tags):
    """The median over ``tags`` of each tag's median step between samples, in
    ms (None when no tag has two samples)."""
    medians = []
    for tag in tags:
        seconds = samples.first_seconds(conn, tag, STEP_SAMPLE_ROWS)
        if len(seconds) < 2:
            continue
        medians.append(float(np.median(np.diff(seconds * 1000))))
    if not medians:
        return None
    return int(round(float(np.median(medians))))


def common_span(conn, tags):
    """``(first, last)`` time texts of the span in which every tag of ``tags``
    has samples; ``UserError`` when there is none."""
    spans = samples.tag_spans(conn, tags)
    empty = [tag for tag in tags if tag not in spans]
    if empty:
        raise UserError(
            "no samples of %s in the store; name tags it holds with --points, or bring their data in "
            "with the import command" % ", ".join(empty)
        )
    first = max(spans[tag][0] for tag in tags)
    last = min(spans[tag][1] for tag in tags)
    if first > last:
        latest = max(tags, key=lambda tag: spans[tag][0])
        earliest = min(tags, key=lambda tag: spans[tag][1])
        raise UserError(
            "the chosen tags share no time span: %s starts at %s, after %s ends at %s; name the points "
            "with --points or the period with --period" % (latest, spans[latest][0], earliest, spans[earliest][1])
        )
    return first, last


def resolve(db_path, points=None, periods=None, condition=None, interval_ms=None):
    """The ``TrainingSettings`` for a ``train`` of ``db_path`` given these
    settings (None = left out; ``condition`` "" = no condition)."""
    try:
        conn = samples.open_readonly(db_path)
    except samples.SampleStoreUnavailable as exc:
        raise UserError("%s; bring data in with the import command (or seed for the demo plant)" % exc) from exc
    notes = []
    try:
        has_demo = demo_data.holds_demo(conn)
        if points is None:
            if has_demo:
                points = list(demo_data.TAGS)
            else:
                points = samples.all_tags(conn)
                if not points:
                    raise UserError(
                        "the store %s holds no samples; bring a plant's data in with the import command, "
                        "or write the demo plant's with seed" % db_path
                    )
                notes.append("points: all %d tags of the store" % len(points))
        demo = has_demo and sorted(points) == sorted(demo_data.TAGS)
        if periods is None:
            if demo:
                periods = [tuple(p) for p in demo_data.TRAIN_PERIODS]
            else:
                periods = [common_span(conn, points)]
                notes.append("period: %s .. %s, the span every point has samples in" % periods[0])
        if condition is None:
            condition = DEMO_CONDITION if demo else ""
            if not demo:
                notes.append("condition: none, every row that survives cleaning")
        if interval_ms is None:
            if demo:
                interval_ms = DEMO_INTERVAL_MS
            else:
                interval_ms = median_interval_ms(conn, points)
                if interval_ms is None or interval_ms < 1:
                    raise UserError("the points hold too few samples to tell their sampling interval; give --interval")
                notes.append("interval: %d ms, the points' median sampling interval" % interval_ms)
    finally:
        conn.close()
    return TrainingSettings(list(points), [tuple(p) for p in periods], condition, int(interval_ms), notes, demo)


def test_period_after_training(db_path, points, train_periods):
    """``(first, last)`` texts of the samples of ``points`` recorded after the
    last training period ends, or None when there are none."""
    try:
        conn = samples.open_readonly(db_path)
    except samples.SampleStoreUnavailable:
        return None
    try:
        spans = samples.tag_spans(conn, points)
        if len(spans) < len(points):
            return None
        trained_until = max(timestamps.parse_time(et) for _, et in train_periods) if train_periods else None
        last = min(spans[tag][1] for tag in points)
        if trained_until is None or timestamps.parse_time(last) <= trained_until:
            return None
        after = None
        for tag in points:
            first = samples.first_after(conn, tag, trained_until)
            after = first if after is None or (first is not None and first > after) else after
        return (after, last) if after is not None and after < last else None
    finally:
        conn.close()
