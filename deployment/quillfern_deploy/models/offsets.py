"""Offset copies of the fitting rows: the network learns to estimate a tag from the others.

A network fitted from the rows to themselves may copy a tag from its own
input wherever the bottleneck has room for it -- and a wide one has room
for every tag the others do not explain.  It then reproduces a bias on such
a tag as faithfully as its noise, and SPE does not see the bias.  Beside the
clean fitting rows the trainer therefore fits on a copy of a share of them
in which one tag, chosen at random, is moved up or down by several of its
standard deviations, with the clean row as the target: to reproduce such a
row the network must put the moved tag back where the others say it
belongs.  Small deviations, a tag's own noise and the slow moves of the
plant, stay reproduced; a tag out of line with the rest does not
(docs/training.md, the network).
"""

import math
from typing import Any, Sequence, Tuple

import numpy as np

# the share of the fitting rows that get an offset copy (0: none, the rows alone)
OFFSET_SHARE = 0.25
# the offset of the moved tag, in its standard deviations on the fitting rows
OFFSET_SPREADS = (8.0, 16.0)


class OffsetSettingError(ValueError):
    """An offset share or range the trainer cannot use (a one-line message)."""


def check(share: Any, spreads: Any) -> Tuple[float, Tuple[float, float]]:
    """``(share, (low, high))`` as numbers; ``OffsetSettingError`` unless the
    share is from 0 to 1 and the spreads two finite numbers with 0 < low <= high."""
    if isinstance(share, bool) or not isinstance(share, (int, float)) or not 0.0 <= share <= 1.0:
        raise OffsetSettingError(
            "the share of fitting rows copied with an offset must be from 0 to 1, got %r" % (share,)
        )
    try:
        values = tuple(spreads)
    except TypeError:
        values = ()
    numbers = len(values) == 2 and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values)
    low, high = (float(v) for v in values) if numbers else (float("nan"), float("nan"))
    if not (math.isfinite(low) and math.isfinite(high) and 0.0 < low <= high):
        raise OffsetSettingError(
            "the offsets must be two numbers of standard deviations LOW,HIGH with 0 < LOW <= HIGH, got %r" % (spreads,)
        )
    return float(share), (low, high)


def offset_rows(
    s: np.ndarray, share: float = OFFSET_SHARE, spreads: Sequence[float] = OFFSET_SPREADS, seed: int = 0
) -> Tuple[np.ndarray, np.ndarray]:
    """``(inputs, targets)`` for the fit: the scaled fitting rows ``s`` (n, P),
    then a copy of about ``share`` of them, drawn with ``seed``, each with one
    tag moved by a uniform ``spreads[0] .. spreads[1]`` of its standard
    deviation on ``s``, up or down; the targets are the rows unmoved.  With
    ``share`` 0 both are ``s``."""
    s = np.asarray(s, dtype=float)
    if share <= 0 or s.ndim != 2 or s.shape[0] == 0:
        return s, s
    rng = np.random.RandomState(seed)
    copied = s[rng.random_sample(s.shape[0]) < share]
    moved = copied.copy()
    count = moved.shape[0]
    tags = rng.randint(0, s.shape[1], size=count)
    sizes = rng.uniform(spreads[0], spreads[1], size=count) * np.where(rng.random_sample(count) < 0.5, -1.0, 1.0)
    moved[np.arange(count), tags] += sizes * s.std(axis=0)[tags]
    return np.vstack([s, moved]), np.vstack([s, copied])
