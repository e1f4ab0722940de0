"""Filter expressions of the cleaning service.

Grammar (blanks, tabs and line breaks between tokens are ignored)::

    expr       := and_expr ("or" and_expr)*
    and_expr   := primary ("and" primary)*
    primary    := "(" expr ")" | "(" ")" | comparison
    comparison := operand OP operand
    operand    := "[" TAG "]" | NUMBER
    OP         := ">" | "<" | ">=" | "<=" | "==" | "!=" | "====" | "!=="

* ``TAG`` is any text without brackets or line breaks, taken as written.
* ``NUMBER`` is a decimal number with an optional leading ``-`` and an
  optional exponent: ``20``, ``-5``, ``0.5``, ``-.5``, ``1e3``.
* ``====`` means ``==`` and ``!==`` means ``!=``: ``quillfern_evaluate``
  doubles every ``=`` of its condition before sending it, so a condition
  written ``[A]==1`` arrives as ``[A]====1`` and ``[A]!=1`` as ``[A]!==1``.
* ``()`` (empty parentheses) is always true: it is what the module sends for
  an empty condition (``1==1 and ()``).
* ``and`` / ``or`` are case-insensitive; ``and`` binds tighter than ``or``.

Anything else -- names, calls, strings, a lone ``=``, attribute access --
is a ``ConstraintError`` naming the offending position.  Nothing is ever
passed to ``eval``.  Expressions are evaluated element-wise on numpy arrays,
one value per resampled row; a comparison involving a missing value (NaN)
is false, except ``!=`` which is true (numpy's rule; rows with missing values
are dropped by the cleaning anyway).
"""

import re
from typing import Any, List, Mapping, Set, Tuple

import numpy as np

MAX_DEPTH = 64
MAX_LENGTH = 8192

_TOKEN = re.compile(
    r"""
    (?P<ws>[ \t\r\n]+)
  | (?P<tag>\[[^\[\]\r\n]+\])
  | (?P<number>-?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][-+]?[0-9]+)?)
  | (?P<op>====|!==|>=|<=|==|!=|>|<)
  | (?P<word>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<lparen>\()
  | (?P<rparen>\))
""",
    re.VERBOSE,
)

# a node of the parsed tree: ("true",), ("cmp", op, left, right), ("and"|"or", [nodes]),
# an operand ("tag", name) or ("num", value)
Node = Tuple[Any, ...]

_OPS = {
    ">": np.greater,
    "<": np.less,
    ">=": np.greater_equal,
    "<=": np.less_equal,
    "==": np.equal,
    "====": np.equal,
    "!=": np.not_equal,
    "!==": np.not_equal,
}


class ConstraintError(ValueError):
    """A filter expression that is not in the grammar."""


def tokenize(text: str) -> List[Tuple[str, str, int]]:
    """Split ``text`` into ``(kind, value, position)`` tokens."""
    if len(text) > MAX_LENGTH:
        raise ConstraintError("constraint is longer than %d characters" % MAX_LENGTH)
    tokens = []
    pos = 0
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if m is None:
            raise ConstraintError("constraint: unexpected %r at position %d" % (text[pos : pos + 12], pos))
        kind = str(m.lastgroup)  # every alternative is a named group
        value = m.group(kind)
        if kind == "word":
            low = value.lower()
            if low not in ("and", "or"):
                raise ConstraintError("constraint: unknown word %r at position %d" % (value, pos))
            kind, value = low, low
        if kind != "ws":
            tokens.append((kind, value, pos))
        pos = m.end()
    return tokens


class _Parser:
    def __init__(self, tokens):
        self.tokens = tokens
        self.i = 0

    def peek(self):
        return self.tokens[self.i] if self.i < len(self.tokens) else ("end", None, None)

    def close(self):
        if self.peek()[0] != "rparen":
            self.fail("expected ')'")
        self.i += 1

    def fail(self, what):
        kind, value, pos = self.peek()
        if kind == "end":
            raise ConstraintError("constraint: %s at the end" % what)
        raise ConstraintError("constraint: %s, found %r at position %d" % (what, value, pos))

    def expr(self, depth):
        if depth > MAX_DEPTH:
            raise ConstraintError("constraint nests parentheses deeper than %d" % MAX_DEPTH)
        parts = [self.and_expr(depth)]
        while self.peek()[0] == "or":
            self.i += 1
            parts.append(self.and_expr(depth))
        return parts[0] if len(parts) == 1 else ("or", parts)

    def and_expr(self, depth):
        parts = [self.primary(depth)]
        while self.peek()[0] == "and":
            self.i += 1
            parts.append(self.primary(depth))
        return parts[0] if len(parts) == 1 else ("and", parts)

    def primary(self, depth):
        if self.peek()[0] == "lparen":
            self.i += 1
            if self.peek()[0] == "rparen":
                self.i += 1
                return ("true",)
            node = self.expr(depth + 1)
            self.close()
            return node
        left = self.operand()
        kind, op, _ = self.peek()
        if kind != "op":
            self.fail("expected a comparison operator")
        self.i += 1
        right = self.operand()
        return ("cmp", op, left, right)

    def operand(self):
        kind, value, _ = self.peek()
        if kind == "tag":
            self.i += 1
            return ("tag", value[1:-1])
        if kind == "number":
            self.i += 1
            return ("num", float(value))
        self.fail("expected [TAG] or a number")


def parse(text: str) -> Node:
    """Parse a filter expression into a small tree of tuples.

    Nodes: ``("true",)``, ``("cmp", op, left, right)`` with operands
    ``("tag", name)`` / ``("num", value)``, and ``("and", [nodes])`` /
    ``("or", [nodes])``.

    Raises ``ConstraintError`` for anything outside the grammar.
    """
    if not isinstance(text, str):
        raise ConstraintError("constraint must be text")
    tokens = tokenize(text)
    if not tokens:
        raise ConstraintError("constraint is empty")
    parser = _Parser(tokens)
    tree = parser.expr(0)
    if parser.i != len(tokens):
        parser.fail("expected 'and', 'or' or the end")
    return tree


def tags_of(tree: Node) -> Set[str]:
    """The set of tag names that ``tree`` reads."""
    kind = tree[0]
    if kind == "tag":
        return {tree[1]}
    if kind == "cmp":
        return tags_of(tree[2]) | tags_of(tree[3])
    if kind in ("and", "or"):
        found = set()  # type: Set[str]
        for part in tree[1]:
            found |= tags_of(part)
        return found
    return set()


def evaluate(tree: Node, columns: Mapping[str, np.ndarray], rows: int) -> np.ndarray:
    """Evaluate ``tree`` on ``columns`` (tag -> float array of length ``rows``).

    Returns a boolean array of length ``rows``.
    """
    kind = tree[0]
    if kind == "true":
        return np.ones(rows, dtype=bool)
    if kind in ("and", "or"):
        combine = np.logical_and if kind == "and" else np.logical_or
        result = evaluate(tree[1][0], columns, rows)
        for part in tree[1][1:]:
            result = combine(result, evaluate(part, columns, rows))
        return result
    _, op, left, right = tree
    result = _OPS[op](_operand(left, columns), _operand(right, columns))
    return np.broadcast_to(np.asarray(result, dtype=bool), (rows,)).copy()


def _operand(node, columns):
    if node[0] == "num":
        return node[1]
    return columns[node[1]]
