"""isnumber: every limit text, its "-" signs removed, is digits."""

import pytest
from support import module_entries


@pytest.mark.parametrize(
    "limits, expected",
    [
        ([], True),
        (["-3"], True),
        (["3-"], True),
        (["--3"], True),
        (["3-5"], True),
        (["10", "90"], True),
        (["-20", "-5"], True),
        (["\u00b2"], True),  # superscript two
        (["\u0663\u0665"], True),  # Arabic-Indic digits
        (["1.5"], False),
        (["+3"], False),
        ([" 3"], False),
        (["3 "], False),
        ([""], False),
        (["-"], False),
        (["--"], False),
        (["null", "null"], False),
        (["10", ""], False),
        (["\u00bd"], False),  # a vulgar fraction is numeric, not a digit
    ],
    ids=repr,
)
def test_table(qe, limits, expected):
    given = list(limits)
    assert qe.isnumber(limits) is expected
    assert limits == given


class Pulled:
    """An iterator that counts what it has handed out."""

    def __init__(self, items):
        self.items = list(items)
        self.handed = 0

    def __iter__(self):
        return self

    def __next__(self):
        if self.handed == len(self.items):
            raise StopIteration
        self.handed += 1
        return self.items[self.handed - 1]


@pytest.mark.parametrize(
    "items, expected, handed",
    [
        (["10", "x", 5, "never"], False, 2),
        (["10", "-2", "3-"], True, 3),
        ([], True, 0),
    ],
)
def test_stops_at_the_first_failing_element(qe, items, expected, handed):
    pulled = Pulled(items)
    assert qe.isnumber(pulled) is expected
    assert pulled.handed == handed


@pytest.mark.parametrize(
    "limits, expected",
    [
        (("1", "2"), True),
        ("12", True),
        ("1a", False),
        ({"-1": 0}, True),
        ((x for x in ["4", "-4"]), True),
        ((x for x in ["4", "4.0"]), False),
    ],
    ids=["tuple", "text", "text-with-letter", "mapping", "generator", "generator-false"],
)
def test_any_iterable_of_texts(qe, limits, expected):
    assert qe.isnumber(limits) is expected


class ReplacesToNumber:
    def replace(self, old, new):
        return 5


def failing_generator():
    yield "1"
    raise ValueError("generator broke")


@pytest.mark.parametrize(
    "limits, error, message, entries",
    [
        ([5], AttributeError, "'int' object has no attribute 'replace'", [("quillfern_evaluate.isnumber", 103, None)]),
        (
            ["1", None],
            AttributeError,
            "'NoneType' object has no attribute 'replace'",
            [("quillfern_evaluate.isnumber", 103, None)],
        ),
        (5, TypeError, "'int' object is not iterable", [("quillfern_evaluate.isnumber", 102, None)]),
        (None, TypeError, "'NoneType' object is not iterable", [("quillfern_evaluate.isnumber", 102, None)]),
        (
            [ReplacesToNumber()],
            AttributeError,
            "'int' object has no attribute 'isdigit'",
            [("quillfern_evaluate.isnumber", 104, None)],
        ),
        (failing_generator, ValueError, "generator broke", [("quillfern_evaluate.isnumber", 102, "failing_generator")]),
    ],
    ids=["number", "none-after-text", "not-iterable", "none", "replace-gives-number", "generator-raises"],
)
def test_failures_reach_the_caller_with_the_entry(qe, limits, error, message, entries):
    if limits is failing_generator:
        limits = failing_generator()
    with pytest.raises(error) as caught:
        qe.isnumber(limits)
    assert str(caught.value) == message
    assert module_entries(caught.value.__traceback__) == entries
