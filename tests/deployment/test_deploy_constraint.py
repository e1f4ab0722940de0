"""Parser and evaluator of the cleaning service's filter expressions."""

import numpy as np
import pytest

from quillfern_deploy.cleaning.constraint import ConstraintError, evaluate, parse, tags_of

COLUMNS = {
    "A": np.array([0.0, 15.0, 25.0, 25.0]),
    "B": np.array([1.0, 1.0, -2.5, np.nan]),
    "QX7_40MAG20CE102": np.array([10.0, 20.0, 20.5, 300.0]),
}


@pytest.mark.parametrize(
    "text, expected",
    [
        ("1==1", [True, True, True, True]),
        ("1==1 and ([QX7_40MAG20CE102]>20)", [False, False, True, True]),
        ("[A]>=15", [False, True, True, True]),
        ("[A]<=15", [True, True, False, False]),
        ("[A]<15 or [A]>20", [True, False, True, True]),
        ("[B]====1", [True, True, False, False]),  # "==" as the module sends it
        ("[B]!==1", [False, False, True, True]),  # "!=" as the module sends it
        ("[B]==1", [True, True, False, False]),
        ("[B]!=1", [False, False, True, True]),
        ("[B]>-3 and [B]<-2.0", [False, False, True, False]),
        ("[B]>-.5e1", [True, True, True, False]),  # NaN compares false
        ("[A]>10 and [A]<90  and ([B]====1)", [False, True, False, False]),  # two blanks, as sent
        ("[A]>0 and [B]>0 or [A]==0", [True, True, False, False]),  # and binds tighter
        ("[A]>0 and ([B]>0 or [A]==0)", [False, True, False, False]),
        ("((([A]>20)))", [False, False, True, True]),
        ("1==1 and ()", [True, True, True, True]),  # an empty condition
        ("[A]>20\nand\t[B]<0", [False, False, True, False]),
        ("[A] > 20 AND [B] < 0", [False, False, True, False]),
        ("20<[A]", [False, False, True, True]),
    ],
)
def test_accepted_expressions(text, expected):
    assert evaluate(parse(text), COLUMNS, 4).tolist() == expected


@pytest.mark.parametrize(
    "text, fault",
    [
        ("__import__('os')", "__import__"),
        ("[A]>1 and __import__('os').system('true')", "__import__"),
        ("[A].real>1", "."),
        ("[A]=1", "=1"),
        ("[A]===1", "=1"),
        ("[A]>", "end"),
        ("([A]>1", "')'"),
        ("[A]>1)", "')'"),
        ("[A]>1 and", "end"),
        ("[A]>1 [B]>1", "'and', 'or'"),
        ("[A]", "operator"),
        ("not [A]>1", "not"),
        ("[A]>'1'", "'1'"),
        ("[A]>1 and [B]+1>2", "+1"),
        ("[]>1", "[]"),
        ("", "empty"),
        ("   ", "empty"),
    ],
)
def test_rejected_expressions_name_the_fault(text, fault):
    with pytest.raises(ConstraintError) as info:
        parse(text)
    assert fault in str(info.value)


def test_nesting_and_length_are_bounded():
    with pytest.raises(ConstraintError):
        parse("(" * 100 + "1==1" + ")" * 100)
    with pytest.raises(ConstraintError):
        parse(" and ".join(["[A]>1"] * 2000))


def test_long_flat_chains_evaluate_without_recursion_limits():
    text = " and ".join(["1<2"] * 1000)  # deeper than the interpreter's recursion limit
    assert evaluate(parse(text), COLUMNS, 4).all()


def test_tags_of_lists_every_tag_read():
    assert tags_of(parse("1==1 and ([A]>1 or ([B]<2 and [A 2]==3))")) == {"A", "B", "A 2"}
