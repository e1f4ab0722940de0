"""The text an import prints (reads a ``cleaning.imports.ImportResult``).

Texts from the files (tag names, the texts of missing cells) are shown cut
to ``imports.LONGEST_TEXT`` characters, control characters escaped: a
hostile cell costs the summary a few dozen characters and cannot steer
the terminal.
"""

import collections
from typing import List, Sequence

from quillfern_deploy.cleaning import imports

SHOWN_TAGS = 12  # rows of the table of missing samples
SHOWN_TEXTS = 3


def _shown(text: str) -> str:
    text = imports.cut(text)
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def _n(number: int) -> str:
    return f"{number:,}"


def _count(number: int, word: str) -> str:
    return "%s %s%s" % (_n(number), word, "" if number == 1 else "s")


def describe_file(done: imports.FileImport) -> str:
    """One line: what one file put into the store."""
    line = "%s: %s, %s, %s written" % (
        done.path,
        _count(done.rows, "row"),
        _count(done.tags, "tag"),
        _count(done.samples, "sample"),
    )
    if done.missing:
        line += " (%s of them missing)" % _n(done.missing)
    if done.first is not None:
        line += ", %s to %s" % (done.first, done.last)
    if done.duplicates:
        line += "; %s, the last of each kept" % _count(done.duplicates, "repeated (time, tag) pair")
    return line


def describe_tags(path: str, described: Sequence[str], undescribed: Sequence[str]) -> str:
    """One line: the tags a tags file described, and those without samples."""
    line = "tags file %s: %s described" % (path, _count(len(described), "tag"))
    if undescribed:
        shown = ", ".join(_shown(t) for t in undescribed[:SHOWN_TEXTS])
        shown += ", ..." if len(undescribed) > SHOWN_TEXTS else ""
        line += "; %d of them without samples in the store, stored anyway: %s" % (len(undescribed), shown)
    return line


def _why(counter: "collections.Counter[str]", most: int) -> str:
    ranked = sorted(counter.items(), key=lambda item: (-item[1], item[0]))
    text = ", ".join("%s %s" % (_shown(t), _n(c)) for t, c in ranked[:most])
    if len(ranked) > most:
        more = len(ranked) - most
        text += ", %d more text%s" % (more, "s" if more > 1 else "")
    return text


def describe_missing(result: imports.ImportResult, most_tags: int = SHOWN_TAGS) -> str:
    """The table of missing samples: the tags with any, the worst first,
    at most ``most_tags`` of them, and a line for all tags."""
    worst = [(tag, c) for tag, c in result.missing.items() if c]
    worst.sort(key=lambda item: -sum(item[1].values()))
    total = sum(result.samples.values())
    if not worst:
        return "no missing samples in %s of %s" % (_count(total, "sample"), _count(len(result.samples), "tag"))
    everything = collections.Counter()  # type: collections.Counter[str]
    for _, c in worst:
        everything.update(c)
    rows = [("tag", "samples", "missing", "why")]
    for tag, c in worst[:most_tags]:
        rows.append((_shown(tag), _n(result.samples[tag]), _n(sum(c.values())), _why(c, SHOWN_TEXTS)))
    rest = worst[most_tags:]
    if rest:
        more = "(%d more tag%s)" % (len(rest), "" if len(rest) == 1 else "s")
        rows.append((more, "", _n(sum(sum(c.values()) for _, c in rest)), ""))
    rows.append(
        ("all %s" % _count(len(result.samples), "tag"), _n(total), _n(sum(everything.values())), _why(everything, 5))
    )
    widths = [max(len(r[i]) for r in rows) for i in range(3)]
    lines = ["missing samples by tag (%s of %d with any):" % (_count(len(worst), "tag"), len(result.samples))]
    for r in rows:
        lines.append("  %-*s  %*s  %*s  %s" % (widths[0], r[0], widths[1], r[1], widths[2], r[2], r[3]))
    return "\n".join(line.rstrip() for line in lines)


def summary_parts(result: imports.ImportResult) -> List[str]:
    """The summary in the order it is printed: a line per file, the tags
    file's line (with one), the table of missing samples (several lines)."""
    parts = [describe_file(done) for done in result.files]
    if result.tags_file is not None:
        parts.append(describe_tags(result.tags_file, result.described, result.undescribed))
    parts.append(describe_missing(result))
    return parts


def render(result: imports.ImportResult) -> str:
    """The whole summary as one text (no line break at its end)."""
    return "\n".join(summary_parts(result))
