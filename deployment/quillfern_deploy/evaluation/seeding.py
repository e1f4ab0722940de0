"""Seeds of the two random generators a model test draws from.

``main`` draws its rows with ``random.sample`` and its fault magnitudes
with ``numpy.random.uniform``, so a test is repeatable only when both
generators start from the same state.  ``run`` and ``batch`` both seed
through ``seed_generators``: a request without an ``"id"`` starts from the
seed itself; a request with an ``"id"`` starts from a stable hash of the
seed and the id, so every request of a batch draws its own numbers and
gives the same result whichever worker runs it, in whichever order, and
``run`` gives that same result for the same request file and seed.
"""

import hashlib
import random
from typing import Any, Optional


def request_seed(seed: Optional[int], request_id: Any = None) -> Optional[int]:
    """The generators' seed for one request (0 <= value < 2**32), or None when unseeded.

    The hash is SHA-256 of ``"SEED/ID"``, never Python's salted ``hash``.
    """
    if seed is None:
        return None
    if request_id is None:
        return seed
    digest = hashlib.sha256(("%d/%s" % (seed, request_id)).encode("utf-8")).digest()
    return int.from_bytes(digest[:4], "big")


def seed_generators(seed: Optional[int], request_id: Any = None) -> Optional[int]:
    """Seed ``random`` and ``numpy.random`` for one request; return the seed used."""
    value = request_seed(seed, request_id)
    if value is not None:
        random.seed(value)
        import numpy

        numpy.random.seed(value)
    return value
