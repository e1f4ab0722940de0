"""What cleaning did to a model's training data, and the tags it cost.

A tag whose own marks (frozen, missing, stale, spikes: ``RemovedByTag`` of
the cleaning reply) hit more than ``max_tag_loss`` of the training grid rows
with data (those where some tag has a value: a gap in the data costs every
tag alike, and leaving one out gives none of it back) is left out of the
model: one frozen tag would otherwise take every row with it, since a row
goes when any of its tags fails.  A tag the condition
reads stays whatever its marks: the condition needs it, and its marks would
remove the rows anyway.

The diagnosis is a mapping of plain values, stored with the model record
under "provenance" -> "cleaning" and shown by ``train`` and the report:

``grid_rows``, ``kept_rows``   rows on the grid of the training periods and
                               rows cleaning kept (with the kept tags);
``empty_rows``                 grid rows where no tag has a value;
``removed``                    rows removed per rule, each under its first
                               reason (``RemovedSamNum``);
``by_tag``                     per kept tag, the rows each of its marks hits
                               and ``any`` (``RemovedByTag``);
``held``                       the held tags (``HeldTags``);
``left_out``                   ``[{"tag": ..., "counts": {...}, "rows": ...}, ...]``
                               with the counts and the rows with data of the
                               cleaning with every tag;
``kept_with_every_tag``        rows kept before any tag was left out (None
                               when none was);
``max_tag_loss``               the share a tag may cost;
``constant``                   ``[{"tag": ..., "value": ..., "share": ...}, ...]``:
                               the tags left out as constant before cleaning;
``chosen_out``                 ``[{"tag": ..., "counts": {...}, "gave_back": ...}, ...]``:
                               the tags tag choice left out, in order;
``keep_rows``                  the share of the rows with data tag choice keeps.

Before cleaning, a tag that holds one value in at least ``CONSTANT_SHARE``
of its samples of the training span is left out as a column (one line), not
row by row.  After it, when the tags' own marks remove most of the rows
with data (more than ``1 - CHOICE_BELOW``), the tag whose marks hit most rows
goes and the cleaning is done again, until ``keep_rows`` of them are kept:
each step says the tag and the rows it gave back (docs/training.md).
"""

import collections

import numpy as np

DEFAULT_MAX_TAG_LOSS = 0.5
DEFAULT_KEEP_ROWS = 0.9
CHOICE_BELOW = 0.5  # tag choice starts when the tags' marks leave less than this share of the rows
CONSTANT_SHARE = 0.99
TAG_REASONS = ("missing", "max_hold", "dead_zone", "spike")  # the rows a tag's marks remove, in the reply's order
WORST = 5
REASONS = ("dead_zone", "missing", "max_hold", "spike")
WORDS = {"dead_zone": "frozen", "missing": "missing", "max_hold": "stale", "spike": "spikes"}


def _share(count, rows):
    return float(count) / rows if rows else 0.0


def rows_with_data(reply):
    """The reply's grid rows where some tag has a value: the base of a tag's shares."""
    return reply["BeforeCleanSamNum"] - reply.get("EmptySamNum", 0)


def left_out(reply, candidates, max_share):
    """``{tag: counts}`` of the ``candidates`` (in their order) whose own marks
    hit more than ``max_share`` of the reply's rows with data."""
    rows = rows_with_data(reply)
    by_tag = reply.get("RemovedByTag") or {}
    out = collections.OrderedDict()
    for tag in candidates:
        counts = by_tag.get(tag)
        if counts and _share(counts.get("any", 0), rows) > max_share:
            out[tag] = counts
    return out


def _percent(count, rows):
    share = 100.0 * _share(count, rows)
    return "%.0f %%" % share if share >= 1 or share == 0 else "%.1f %%" % share


def loss_text(tag, counts, rows):
    """``left out TAG: frozen in 83 % of the training rows`` (the reasons by size)."""
    found = sorted((r for r in REASONS if counts.get(r)), key=lambda r: -counts[r])
    parts = ["%s in %s" % (WORDS[r], _percent(counts[r], rows)) for r in found]
    return "left out %s: %s of the training rows" % (tag, ", ".join(parts) or "marked")


def too_few_text(kept, tags, left, rows, constant=None):
    """The one line for fewer than two usable tags."""
    names = [loss_text(tag, counts, rows)[len("left out ") :] for tag, counts in left.items()]
    names.extend(constant_text(tag, entry)[len("left out ") :] for tag, entry in (constant or {}).items())
    return (
        "only %d of the %d points left after cleaning, a model needs two (%s); mend the tags, "
        "give them settings of their own (--clean-setting) or raise --max-tag-loss"
        % (len(kept), len(tags), "; ".join(names))
    )


def constant_tags(tags, values_of):
    """``{tag: {"tag", "value", "share"}}`` of the ``tags`` (in their order)
    that hold one value in at least ``CONSTANT_SHARE`` of their known samples;
    ``values_of(tag)`` gives its values, a sequence of arrays."""
    out = collections.OrderedDict()
    for tag in tags:
        parts = [np.asarray(v, dtype=float) for v in values_of(tag)]
        v = np.concatenate(parts) if parts else np.zeros(0)
        v = v[np.isfinite(v)]
        if v.size < 2:
            continue
        values, counts = np.unique(v, return_counts=True)
        top = int(np.argmax(counts))
        share = float(counts[top]) / v.size
        if share >= CONSTANT_SHARE:
            out[tag] = collections.OrderedDict([("tag", tag), ("value", float(values[top])), ("share", share)])
    return out


def constant_text(tag, entry):
    """``left out SPARE: constant at 0 over the training span``."""
    if entry["share"] >= 1.0:
        return "left out %s: constant at %g over the training span" % (tag, entry["value"])
    return "left out %s: nearly constant, at %g in %.1f %% of its samples of the training span" % (
        tag,
        entry["value"],
        100.0 * entry["share"],
    )


def tag_kept(reply):
    """The rows with data that the tags' own marks leave (the condition aside)."""
    removed = reply["RemovedSamNum"]
    lost = sum(int(removed.get(r, 0)) for r in TAG_REASONS) - int(reply.get("EmptySamNum", 0))
    return rows_with_data(reply) - lost


def tag_share_kept(reply):
    """:func:`tag_kept` as a share of the rows with data (1 without any)."""
    rows = rows_with_data(reply)
    return float(tag_kept(reply)) / rows if rows else 1.0


def costliest(reply, candidates):
    """The candidate whose own marks hit most rows (the first of equals), None when none hits any."""
    by_tag = reply.get("RemovedByTag") or {}
    hits = [(by_tag.get(t, {}).get("any", 0), -i, t) for i, t in enumerate(candidates)]
    hits = [h for h in hits if h[0] > 0]
    return max(hits)[2] if hits else None


def choice_entry(tag, before, after):
    """What leaving ``tag`` out did: the reply ``before`` and the one ``after``."""
    return collections.OrderedDict(
        [
            ("tag", tag),
            ("counts", collections.OrderedDict((before.get("RemovedByTag") or {}).get(tag) or {})),
            ("gave_back", int(tag_kept(after) - tag_kept(before))),
            ("rows", rows_with_data(before)),
        ]
    )


def choice_text(tag, entry, keep_rows):
    """``left out tag44 to keep 90 % of the rows (--keep-rows): frozen in 42 % ...; gave back 1346 rows``."""
    head = loss_text(tag, entry["counts"], entry["rows"])[len("left out %s: " % tag) :]
    return "left out %s to keep %s of the rows (--keep-rows): %s; gave back %d rows" % (
        tag,
        _percent(keep_rows, 1.0),
        head,
        entry["gave_back"],
    )


def make(first, final, left, max_share):
    """The diagnosis (see the module docstring) from the cleaning reply with
    every tag (``first``), the one the model is trained on (``final``) and
    ``left`` (``left_out``)."""
    return collections.OrderedDict(
        [
            ("grid_rows", int(final["BeforeCleanSamNum"])),
            ("kept_rows", int(final["AfterCleanSamNum"])),
            ("empty_rows", int(final.get("EmptySamNum", 0))),
            ("removed", collections.OrderedDict(final["RemovedSamNum"])),
            ("by_tag", collections.OrderedDict(final.get("RemovedByTag") or {})),
            ("held", collections.OrderedDict(final.get("HeldTags") or {})),
            (
                "left_out",
                [
                    collections.OrderedDict([("tag", tag), ("counts", counts), ("rows", rows_with_data(first))])
                    for tag, counts in left.items()
                ],
            ),
            ("kept_with_every_tag", int(first["AfterCleanSamNum"]) if left else None),
            ("max_tag_loss", float(max_share)),
        ]
    )


def worst(diagnosis, count=WORST):
    """``[(tag, counts), ...]``: the tags whose marks hit most rows, at most ``count``."""
    hit = [(tag, c) for tag, c in (diagnosis.get("by_tag") or {}).items() if c.get("any")]
    hit.sort(key=lambda tc: (-tc[1]["any"], tc[0]))
    return hit[:count]


def counts_text(counts):
    return ", ".join("%s %d" % (r, counts[r]) for r in REASONS if counts.get(r)) or "-"


def _spacing(seconds):
    if seconds is None:
        return "spacing unknown"
    if seconds >= 60 and seconds % 60 == 0:
        return "every %d min" % (seconds // 60)
    return "every %g s" % seconds


def data_rows(diagnosis):
    """The training rows with data of a stored diagnosis."""
    return diagnosis["grid_rows"] - diagnosis.get("empty_rows", 0)


def describe(diagnosis):
    """The lines ``train`` prints."""
    rows = data_rows(diagnosis)
    removed = ", ".join("%s %d" % (r, n) for r, n in diagnosis["removed"].items() if n) or "none"
    head = "cleaning: %d of %d grid rows kept" % (diagnosis["kept_rows"], diagnosis["grid_rows"])
    if diagnosis.get("kept_with_every_tag") is not None:
        head += " (%d with every tag)" % diagnosis["kept_with_every_tag"]
    lines = [head + "; removed per rule: " + removed]
    if diagnosis.get("empty_rows"):
        lines.append(
            "  %d rows without any value (gaps in the data), the shares below of the rest" % diagnosis["empty_rows"]
        )
    held = diagnosis.get("held") or {}
    if held:
        by_spacing = collections.defaultdict(list)
        for tag, h in held.items():
            by_spacing[_spacing(h.get("spacing_s"))].append(tag)
        lines.append(
            "  held tags (values kept between updates): %d, %s"
            % (len(held), "; ".join("%s %s" % (", ".join(t), s) for s, t in sorted(by_spacing.items())))
        )
    hit = worst(diagnosis)
    if hit:
        lines.append("  tags that cost most rows (rows each mark hits):")
        width = max(len(tag) for tag, _ in hit)
        for tag, counts in hit:
            lines.append(
                "    %-*s %5d rows (%s): %s"
                % (width, tag, counts["any"], _percent(counts["any"], rows), counts_text(counts))
            )
    # the tags left out are train's warnings, said once as they go
    return lines


def rows_advice(diagnosis):
    """What to do about too few training rows: when the tags' marks cost
    rows, the tags that cost most and the options that give them back;
    else None (a longer period or a shorter interval)."""
    hit = worst(diagnosis, 3)
    if not hit:
        return None
    names = ", ".join("%s (%d rows)" % (tag, counts["any"]) for tag, counts in hit)
    return (
        "cleaning removed rows, most for %s: leave such tags out (--points, or a lower --keep-rows or "
        "--max-tag-loss), give them settings of their own (--clean-setting TAG:flatline_min_s=...), or train on "
        "a longer --period" % names
    )


def of_record(record):
    """The diagnosis stored with a record (a ``ModelRecord`` or the stored
    mapping), or None for one trained before it was kept."""
    raw = getattr(record, "raw", record)
    prov = raw.get("provenance") if isinstance(raw, dict) else None
    found = prov.get("cleaning") if isinstance(prov, dict) else None
    return found if isinstance(found, dict) and "grid_rows" in found else None
