"""The statement lines of the module's traceback entries and those of the
plain-Python transcription are the same lines.

Every `f.at(N)` of the callables' C++ names the statement that runs next;
the transcription marks each statement with the module's line as a trailing
``# N`` (or ``# N-M`` for a statement the module spreads over several
lines).  A line that the C++ announces but no statement of the
transcription carries is a slip in one of them.
"""

import glob
import os
import re

import pytest

from conftest import ROOT, TESTS

AT = re.compile(r"\bf\.at\((\d+)\)")
MARKER = re.compile(r"#\s*(\d+)(?:-(\d+))?")


def transcription_lines():
    lines = set()
    with open(os.path.join(TESTS, "transcription.py")) as f:
        for text in f:
            code, _, comment = text.partition("  # ")
            match = MARKER.match("# " + comment) if comment else None
            if match and code.strip():
                first, last = int(match.group(1)), int(match.group(2) or match.group(1))
                lines.update(range(first, last + 1))
    return lines


def announced_lines():
    """(file, line) of every literal f.at(N) in the callables' sources."""
    found = []
    for folder in ("driver", "evaluation"):
        for path in sorted(glob.glob(os.path.join(ROOT, folder, "*.[ch]pp"))):
            with open(path) as f:
                for n in AT.findall(f.read()):
                    found.append((os.path.relpath(path, ROOT), int(n)))
    return found


def test_the_sources_announce_statements():
    # Guards the pattern itself: a change of spelling must not empty the check.
    files = set(path for path, _ in announced_lines())
    assert {"driver/main.cpp", "driver/query.cpp", "driver/service.cpp", "evaluation/aann.cpp"} <= files


@pytest.mark.parametrize("path, line", sorted(set(announced_lines())))
def test_every_announced_line_is_a_statement_of_the_transcription(path, line):
    assert line in transcription_lines(), "%s announces line %d, which no statement of the transcription marks" % (
        path,
        line,
    )
