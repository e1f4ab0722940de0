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
``max_tag_loss``               the share a tag may cost.
"""

import collections

DEFAULT_MAX_TAG_LOSS = 0.5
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


def too_few_text(kept, tags, left, rows):
    """The one line for fewer than two usable tags."""
    names = "; ".join(loss_text(tag, counts, rows)[len("left out ") :] for tag, counts in left.items())
    return (
        "only %d of the %d points left after cleaning, a model needs two (%s); mend the tags, "
        "give them settings of their own (--clean-setting) or raise --max-tag-loss" % (len(kept), len(tags), names)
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
        spacings = collections.Counter(_spacing(h.get("spacing_s")) for h in held.values())
        lines.append(
            "  held tags (values kept between updates): %d, %s"
            % (len(held), ", ".join("%d %s" % (n, s) for s, n in sorted(spacings.items())))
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
    for entry in diagnosis.get("left_out") or ():
        lines.append("  " + loss_text(entry["tag"], entry["counts"], entry.get("rows", rows)))
    return lines


def of_record(record):
    """The diagnosis stored with a record (a ``ModelRecord`` or the stored
    mapping), or None for one trained before it was kept."""
    raw = getattr(record, "raw", record)
    prov = raw.get("provenance") if isinstance(raw, dict) else None
    found = prov.get("cleaning") if isinstance(prov, dict) else None
    return found if isinstance(found, dict) and "grid_rows" in found else None
