"""The rule's steps, written once: every proof is measured against them.

The numbered steps on the five inputs, 32-bit bit-vectors whose + and -
wrap around and whose < is signed, as the rule counts; the remainder is a
parameter: the real truncating remainder, the uninterpreted rem32 that the
compiled and the machine code are proved against (division.py), or the
stand-in of the optimality proof.
"""

from __future__ import annotations

from typing import Callable, List, NamedTuple, Sequence

import z3

from division import REM32
from machine import Term

WIDTH = 32
NAMES = ("firstLow", "firstHigh", "secondLow", "secondHigh", "divisor")
Remainder = Callable[[Term, Term], Term]


class Answer(NamedTuple):
    """The steps' answer: whether there is a pair, and the pair; and step
    5's two ways to none: the second amount below its range (excess
    negative and rest below secondLow), and the first above its range."""
    exists: Term
    first: Term
    second: Term
    second_too_low: Term
    first_too_high: Term


def steps(values: Sequence[Term], rem: Remainder) -> Answer:
    """The numbered steps of the rule on the five inputs."""
    first_low, first_high, second_low, second_high, divisor = values
    total = first_high + second_high  # 1
    target = total - rem(total, divisor)  # 2
    rest = target - first_low  # 3
    excess = rest - second_high  # 4
    second_too_low = z3.And(excess < 0, rest < second_low)  # 5
    first_too_high = first_high < first_low + excess
    return Answer(z3.Not(z3.Or(second_too_low, first_too_high)),
                  z3.If(excess < 0, first_low, first_low + excess),  # 6, else 7
                  z3.If(excess < 0, rest, second_high),
                  second_too_low, first_too_high)


def truncating_rem(a: Term, b: Term) -> Term:
    """The remainder of a / b truncated toward zero (z3's SRem), and the two
    that 32-bit division cannot form: by 0 it is a, and by -1 it is 0."""
    return z3.If(b == 0, a, z3.If(b == -1, 0, z3.SRem(a, b)))


def rule_remainder(a: Term, b: Term) -> Term:
    """The steps' remainder with rem32 (an uninterpreted function) for the
    one that 32-bit division forms: the same function in the compiled code
    and in the machine code."""
    return z3.If(b == 0, a, z3.If(b == -1, 0, REM32(a, b)))


def inputs() -> List[Term]:
    return z3.BitVecs(" ".join(NAMES), WIDTH)


def answer_line(exists: bool, first: int, second: int) -> str:
    """An answer as gorvi and split_rule_eval write it."""
    return "%d %d" % (first, second) if exists else "-1"


def steps_answer_line(arguments: Sequence[int]) -> str:
    """The steps' answer on five concrete inputs."""
    answer = steps([z3.BitVecVal(a, WIDTH) for a in arguments], truncating_rem)
    return answer_line(bool(z3.is_true(z3.simplify(answer.exists))), z3.simplify(answer.first).as_signed_long(),
                       z3.simplify(answer.second).as_signed_long())
