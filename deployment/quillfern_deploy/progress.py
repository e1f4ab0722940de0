"""Progress of the slow steps, shaped for where it is read.

``bar`` is the one way the package shows progress.  On a terminal it is a
tqdm bar.  Anywhere else -- a log file, a pipe, a CI job's captured stderr
-- a redrawn bar is a wall of carriage-return fragments, so the same calls
write plain lines instead::

    train: fit 2 of 6 (weight decay 0.001)
    model tests: 30 of 120 tests, failed 1
    model tests: 120 of 120 tests in 41.2 s, failed 1

A plain line is written at each step a caller announces (``step``), else
at each further tenth of the total and at least every ``PLAIN_INTERVAL``
seconds in between, and one closing line says how far it got and how long
it took.  Once a step has taken a second or more, a line of a known total
also says about how long the rest will take at the pace so far
(``..., about 40 s left``).  Without ``enabled`` (the commands' ``--no-progress``) there is no
bar at all: ``bar`` returns None, which callers test for.
"""

import sys
import time

PLAIN_INTERVAL = 10.0  # seconds between plain lines while no tenth is reached
ESTIMATE_AFTER = 1.0  # seconds of work before a pace is worth extrapolating


def is_terminal(stream):
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError):  # no isatty, or a closed stream
        return False


def bar(total, desc, unit="it", stream=None, enabled=True, leave=True, unit_scale=False, interval=PLAIN_INTERVAL):
    """A progress bar of ``total`` steps (None: not known) on ``stream``
    (default stderr), or None without ``enabled``.

    The bar has tqdm's ``update(n)``, ``n``, ``set_postfix(**values)`` and
    ``close()``, and ``step(text)``, which says what the next step is.
    ``interval`` None writes plain lines only at tenths and steps.
    """
    if not enabled:
        return None
    stream = sys.stderr if stream is None else stream
    if is_terminal(stream):
        return _TerminalBar(total, desc, unit, stream, leave, unit_scale)
    return _PlainBar(total, desc, unit, stream, unit_scale, interval)


class _TerminalBar:
    def __init__(self, total, desc, unit, stream, leave, unit_scale):
        from tqdm import tqdm

        self._bar = tqdm(total=total, desc=desc, unit=unit, file=stream, leave=leave, unit_scale=unit_scale)

    @property
    def n(self):
        return self._bar.n

    def update(self, n=1):
        self._bar.update(n)

    def set_postfix(self, refresh=True, **values):
        self._bar.set_postfix(refresh=refresh, **values)

    def step(self, text):
        self._bar.set_postfix_str(text)

    def close(self):
        self._bar.close()


def duration(seconds):
    """``40 s``, ``12 min``, ``2.5 h``: a rough span for a person."""
    if seconds < 90:
        return "%d s" % max(1, round(seconds))
    if seconds < 90 * 60:
        return "%d min" % round(seconds / 60)
    return "%.1f h" % (seconds / 3600)


def _plural(unit):
    return unit if unit.endswith("s") or unit == "B" else unit + "s"


def _scaled(value, unit):
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= scale:
            return "%.1f %s%s" % (value / scale, prefix, unit)
    return "%d %s" % (value, unit)


class _PlainBar:
    def __init__(self, total, desc, unit, stream, unit_scale, interval):
        self.n = 0
        self._total = total
        self._desc = desc
        self._unit = unit
        self._stream = stream
        self._unit_scale = unit_scale
        self._interval = interval
        self._postfix = ""
        self._stepped = False
        self._closed = False
        self._started = self._written = time.time()
        self._tenth = 0

    def _line(self, text):
        self._stream.write("%s: %s\n" % (self._desc, text))
        self._stream.flush()
        self._written = time.time()

    def _count(self):
        if self._unit_scale:
            done = _scaled(self.n, self._unit)
            return done if self._total is None else "%s of %s" % (done, _scaled(self._total, self._unit))
        unit = self._unit if (self.n if self._total is None else self._total) == 1 else _plural(self._unit)
        if self._total is None:
            return "%d %s" % (self.n, unit)
        return "%d of %d %s" % (self.n, self._total, unit)

    def update(self, n=1):
        self.n += n
        if self._stepped or self._closed:
            return  # the steps' own lines tell how far it is
        finished = bool(self._total) and self.n >= self._total  # the closing line says that
        tenth = min(10, 10 * self.n // self._total) if self._total else 0
        due = self._interval is not None and time.time() - self._written >= self._interval
        if not finished and (tenth > self._tenth or due):
            self._line(self._count() + self._postfix + self._left())
        self._tenth = tenth

    def _left(self):
        """``, about N s left`` at the pace so far; nothing before a pace is known."""
        spent = time.time() - self._started
        if not self._total or not self.n or spent < ESTIMATE_AFTER:
            return ""
        return ", about %s left" % duration(spent * (self._total - self.n) / self.n)

    def set_postfix(self, refresh=True, **values):
        self._postfix = "".join(", %s %s" % (key.replace("_", " "), value) for key, value in sorted(values.items()))

    def step(self, text):
        self._stepped = True
        total = "" if self._total is None else " of %d" % self._total
        self._line("%s %d%s (%s)" % (self._unit, self.n + 1, total, text))

    def close(self):
        if self._closed:
            return
        self._closed = True
        self._line("%s in %.1f s%s" % (self._count(), time.time() - self._started, self._postfix))
