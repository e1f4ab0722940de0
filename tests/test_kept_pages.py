"""main's large buffers on pages kept from the test before.

A large test's reply body, sample matrix, fault sample and magnitudes go to
memory pages that an earlier test's arrays had, moved over when nothing
could reach those arrays any more.  Whatever those pages held, each test
must hand the detection routine the very arrays a first test under the same
seeds gets, and an array somebody kept must keep its values.
"""

import random

import numpy as np
import pytest

import support

# Each of the body, the matrix and the two arrays of a scenario over 1 MiB,
# the least the pages are kept for.
POINTS, ROWS, PICKS = 6, 60000, 30000


class Copies:
    """Detection routine stand-in: copies the fault sample and magnitudes
    of every call, and keeps the arrays themselves when `holds`."""

    def __init__(self, holds):
        self.holds = holds
        self.copies = []
        self.held = []

    def __call__(self, fault_sample, fault_magnitude, *rest):
        self.copies.append((fault_sample.copy(), fault_magnitude.copy()))
        if self.holds:
            self.held.append((fault_sample, fault_magnitude))
        return (0.0, 0.875, 0.0125, [0.5], [0.25], 0.9375, 0.0, 0.0)


@pytest.mark.parametrize("holds", [False, True], ids=["routine lets go", "routine keeps the arrays"])
def test_large_tests_in_a_row_hand_the_routine_the_same_arrays(deploy, holds):
    deploy.store.record = support.model_record(points=POINTS)
    deploy.server.set_reply(support.cleaning_reply(points=POINTS, rows=ROWS))
    routine = Copies(holds)
    deploy.qe.AANN_SF_SBSRB = routine
    request = dict(support.example_request(), number_sample=PICKS, expand=False)
    scenarios = len(request["assess"])
    outs = []
    for _ in range(3):
        random.seed(5)
        np.random.seed(5)
        outs.append(deploy.run(request))
    assert type(outs[0]) is dict, outs[0][0]["msg"]
    assert repr(outs[1]) == repr(outs[2]) == repr(outs[0])
    assert len(routine.copies) == 3 * scenarios
    assert routine.copies[0][0].nbytes > 2**20
    first = routine.copies[:scenarios]
    for later in (routine.copies[scenarios : 2 * scenarios], routine.copies[2 * scenarios :]):
        for (sample, magnitude), (ref_sample, ref_magnitude) in zip(later, first):
            support.assert_same_array(sample, ref_sample)
            support.assert_same_array(magnitude, ref_magnitude)
    for (sample, magnitude), (ref_sample, ref_magnitude) in zip(routine.held, routine.copies):
        support.assert_same_array(sample, ref_sample)
        support.assert_same_array(magnitude, ref_magnitude)
