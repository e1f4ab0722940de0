"""The test rows of aann [50, 54] against the interpreter's own random.sample.

While random.sample is the standard one of the random module's hidden
instance, the module chooses the rows itself.  Under any generator state,
for any population size and sample size, it must choose the rows
random.sample(list(range(n)), k) chooses, in the same order, and leave the
generator in the state random.sample leaves it in (getstate(), gauss_next
included).  Both of sample's branches are reached: the pool of small
populations and the set of draws for large ones (21 + 4 ** ceil(log(3k, 4))
is where they part).

The scenario is set up so that the rows show in the result: one column of
row numbers as the sample and time matrices, and empty fault ranges, so the
time stamps are the chosen row numbers themselves.

Runs on Python 3.6 and 3.11+, whose random.py differ in how sample and
_randbelow are written.
"""

import math
import random
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import support
import transcription

HYPOTHESIS = settings(
    max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture]
)


def set_size(k):
    """Where random.sample parts its branches: populations up to this size
    take the pool."""
    return 21 + (4 ** math.ceil(math.log(k * 3, 4)) if k > 5 else 0)


def chosen_rows(qe, n, k):
    """aann's chosen rows for a population of n rows and number_sample k, as
    its time stamps."""
    column = np.arange(n).reshape(n, 1)
    result = qe.aann(
        support.small_model(1), None, column.astype(float), k, 1, [0.0], [0.0], "FAI", 0.0, column, None, False
    )
    return result["time_stamp"]


def with_state(state, fn, *args):
    random.setstate(state)
    try:
        return fn(*args), random.getstate()
    except Exception as exc:  # the failure itself is compared
        return (type(exc), str(exc)), random.getstate()


def expected_rows(n, k):
    return random.sample(list(range(n)), k)


@pytest.fixture
def rows_of(qe):
    qe.AANN_SF_SBSRB = support.Routine()
    return lambda n, k: chosen_rows(qe, n, k)


@st.composite
def row_choices(draw):
    """(n, k): small and large populations, k anywhere in 1..n, with extra
    weight where the branches part."""
    kind = draw(st.sampled_from(["pool", "set", "edge", "large"]))
    if kind == "large":
        n = draw(st.sampled_from([65536, 65537, 200000]))
        k = draw(st.integers(1, n // 4))
    elif kind == "edge":
        k = draw(st.integers(1, 400))
        n = set_size(k) + draw(st.integers(-1, 1))
        n = max(n, k)
    else:
        n = draw(st.integers(1, 3000))
        k = draw(st.integers(1, n)) if kind == "pool" else draw(st.integers(1, max(1, n // 20)))
    return n, k


@st.composite
def generator_states(draw):
    """States from a seed, moved on by up to two blocks of words so that the
    next word may be anywhere in its block of 624, or with gauss_next set."""
    generator = random.Random(draw(st.integers(0, 2**64)))
    words = draw(st.integers(0, 1300))
    if words:
        generator.getrandbits(32 * words)
    if draw(st.integers(0, 5)) == 0:
        generator.gauss(0.0, 1.0)
    return generator.getstate()


@HYPOTHESIS
@given(choice=row_choices(), state=generator_states())
def test_rows_and_generator_state_match_random_sample(rows_of, choice, state):
    n, k = choice
    saved = random.getstate()
    try:
        got = with_state(state, rows_of, n, k)
        want = with_state(state, expected_rows, n, k)
    finally:
        random.setstate(saved)
    assert got[0] == want[0]
    assert got[1] == want[1]


@pytest.mark.parametrize(
    "n, k",
    [
        (1, 1),
        (2, 2),
        (21, 21),
        (22, 5),
        (26, 6),
        (27, 6),
        (4117, 1000),
        (4118, 1000),
        (200000, 50000),
        (200000, 1),
    ],
)
def test_branch_boundaries(rows_of, n, k):
    state = random.Random(n * 7 + k).getstate()
    saved = random.getstate()
    try:
        assert with_state(state, rows_of, n, k) == with_state(state, expected_rows, n, k)
    finally:
        random.setstate(saved)


class Counting:
    """Wraps a callable and counts its calls."""

    def __init__(self, fn):
        self.fn = fn
        self.calls = 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        return self.fn(*args, **kwargs)


def rebind_sample(monkeypatch, instance):
    wrapper = Counting(random.sample)
    monkeypatch.setattr(random, "sample", wrapper)
    return wrapper


class OnInstance:
    """Sets attributes on the hidden instance itself and deletes them again
    (monkeypatch would put the class's bound method there instead)."""

    def __init__(self):
        self.names = []

    def set(self, name, value):
        setattr(random._inst, name, value)
        self.names.append(name)

    def undo(self):
        for name in self.names:
            delattr(random._inst, name)
        self.names = []


def rebind_instance_getrandbits(monkeypatch, instance):
    wrapper = Counting(random._inst.getrandbits)
    instance.set("getrandbits", wrapper)
    return wrapper


def rebind_class_getrandbits(monkeypatch, instance):
    wrapper = Counting(random.Random.getrandbits)
    monkeypatch.setattr(random.Random, "getrandbits", lambda self, k: wrapper(self, k))
    return wrapper


def rebind_randbelow(monkeypatch, instance):
    wrapper = Counting(random.Random._randbelow)
    monkeypatch.setattr(random.Random, "_randbelow", lambda self, n: wrapper(self, n))
    return wrapper


def rebind_instance_randbelow(monkeypatch, instance):
    wrapper = Counting(random._inst._randbelow)
    instance.set("_randbelow", wrapper)
    return wrapper


@pytest.mark.parametrize(
    "rebind",
    [
        rebind_sample,
        rebind_instance_getrandbits,
        rebind_class_getrandbits,
        rebind_randbelow,
        rebind_instance_randbelow,
    ],
)
@pytest.mark.parametrize("n, k", [(3000, 1000), (200000, 300)])
def test_a_rebound_generator_method_is_called(rows_of, monkeypatch, rebind, n, k):
    state = random.Random(5).getstate()
    saved = random.getstate()
    instance = OnInstance()
    try:
        want = with_state(state, expected_rows, n, k)
        wrapper = rebind(monkeypatch, instance)
        got = with_state(state, rows_of, n, k)
    finally:
        instance.undo()
        monkeypatch.undo()
        random.setstate(saved)
    assert wrapper.calls > 0
    assert got == want


@pytest.mark.parametrize("k", [0, 31, -1, True, np.int64(4), 4.0])
def test_unusual_sample_sizes_meet_the_statements(qe, rows_of, k):
    """Sizes outside 1..n or not plain ints go to random.sample: the same
    rows or the same failure as the transcription's aann."""
    state = random.Random(11).getstate()
    saved = random.getstate()
    try:
        got = with_state(state, rows_of, 30, k)
        with support.bound(transcription, AANN_SF_SBSRB=qe.AANN_SF_SBSRB):
            want = with_state(state, lambda n, k: chosen_rows(transcription, n, k), 30, k)
    finally:
        random.setstate(saved)
    assert got == want


def test_the_standard_sample_is_not_entered(rows_of):
    """The rows are chosen without running Random.sample's statements: the
    shortcut is taken, on both branches."""
    code = random.Random.sample.__code__
    entered = []

    def profile(frame, event_name, arg):
        if event_name == "call" and frame.f_code is code:
            entered.append(frame)

    previous = sys.getprofile()
    sys.setprofile(profile)
    try:
        rows_of(5000, 1000)
        rows_of(30, 10)
    finally:
        sys.setprofile(previous)
    assert entered == []
