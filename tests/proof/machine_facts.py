"""The facts that the machine-code proof relies on, each proved by both
solvers before each proof:

1. Division (division.py): the lift of every division instruction onto
   rem32 and quot32, the remainder the rule's steps take, is sound.
2. Terms. The semantics write the bits of a value by exact identities
   (machine.extract: the low half of a 64-bit sum is the 32-bit sum of the
   low halves, and the like), so that the code's terms are the rule's; each
   identity is proved at the widths the code uses.
3. The instruction set's own (its facts()): where the proof reads a
   condition straight from the operands of the comparison that set the
   flags, that reading is the manual's condition on those flags, for every
   operand, at every operand width; and what its own division lift needs.
"""

from __future__ import annotations

from typing import List

import z3

import division
from isa import Fact, InstructionSet


def term_facts() -> List[Fact]:
    """The identities by which the semantics write their terms
    (machine.extract, machine.joined, and x86's xor and test of a register
    with itself), at the widths the code uses."""
    facts: List[Fact] = []
    for wide, narrow in ((64, 32), (64, 16), (64, 8), (32, 16), (32, 8)):
        a, b = z3.BitVecs("a%d b%d" % (wide, wide), wide)
        low = narrow - 1
        for name, operation in (("+", lambda x, y: x + y), ("-", lambda x, y: x - y), ("*", lambda x, y: x * y)):
            facts.append(Fact("the low %d bits of a %d-bit a %s b are those of a %s those of b"
                              % (narrow, wide, name, name),
                              z3.Extract(low, 0, operation(a, b)) ==
                              operation(z3.Extract(low, 0, a), z3.Extract(low, 0, b))))
        facts.append(Fact("the low %d bits of -a (%d bits) are minus those of a" % (narrow, wide),
                          z3.Extract(low, 0, -a) == -z3.Extract(low, 0, a)))
        high = wide - 3
        for name, operation in (("&", lambda x, y: x & y), ("|", lambda x, y: x | y), ("^", lambda x, y: x ^ y)):
            facts.append(Fact("bits %d to 3 of a %s b (%d bits) are those of a %s those of b"
                              % (high, name, wide, name),
                              z3.Extract(high, 3, operation(a, b)) ==
                              operation(z3.Extract(high, 3, a), z3.Extract(high, 3, b))))
        facts.append(Fact("bits %d to 3 of ~a (%d bits) are ~ those of a" % (high, wide),
                          z3.Extract(high, 3, ~a) == ~z3.Extract(high, 3, a)))
        x = z3.BitVec("x%d" % narrow, narrow)
        c = z3.Bool("c")
        facts += [
            Fact("bits of a zero or sign extension within the value are the value's (%d of %d)" % (narrow, wide),
                 z3.And(z3.Extract(low, 1, z3.ZeroExt(wide - narrow, x)) == z3.Extract(low, 1, x),
                        z3.Extract(low, 1, z3.SignExt(wide - narrow, x)) == z3.Extract(low, 1, x))),
            Fact("the bits of a zero extension above the value are 0 (%d of %d)" % (narrow, wide),
                 z3.Extract(wide - 1, narrow, z3.ZeroExt(wide - narrow, x)) == 0),
            Fact("bits of a concatenation are its pieces' (%d and %d)" % (wide, narrow),
                 z3.Extract(narrow + 3, 2, z3.Concat(a, x)) ==
                 z3.Concat(z3.Extract(3, 0, a), z3.Extract(low, 2, x))),
            Fact("neighbouring bits of a value, concatenated, are those bits of it (%d bits)" % wide,
                 z3.Concat(z3.Extract(wide - 1, narrow, a), z3.Extract(low, 0, a)) == a),
            Fact("bits of bits are bits (%d bits)" % wide,
                 z3.Extract(low - 1, 1, z3.Extract(wide - 2, 1, a)) == z3.Extract(low, 2, a)),
            Fact("bits of a choice are the choice of the bits (%d of %d)" % (narrow, wide),
                 z3.Extract(low, 0, z3.If(c, a, b)) == z3.If(c, z3.Extract(low, 0, a), z3.Extract(low, 0, b))),
            Fact("a ^ a is 0, and a & a is a (%d bits)" % wide, z3.And(a ^ a == 0, a & a == a)),
        ]
    return facts


def facts_for(isa: InstructionSet) -> List[Fact]:
    """The facts the proof of one instruction set's code relies on:
    division's, the terms', and the instruction set's own."""
    return division.facts() + term_facts() + isa.facts()
