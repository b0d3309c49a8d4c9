"""The facts that the machine-code proof relies on, each proved by z3 at full
width: over the integers where bit-blasting a divider does not finish
(a 64-by-32 division does not, in minutes), on bit-vectors where it does.

1. Division. The proof replaces each division instruction by rem32(a, d)
   and quot32(a, d) (machine.py), where rem32 stands for what the rule's
   steps mean by the remainder: the 32-bit form of a - trunc(a / d) * d. Each
   manual defines its division over the integers: the quotient rounded
   toward zero, the remainder with the dividend's sign (or 0) and a smaller
   magnitude than the divisor, and a fault when the quotient does not fit
   (x86's idiv: #DE; s390x's dsgr: a fixed-point-divide exception). So the
   replacement is sound when:
   - that definition fixes one quotient and one remainder (they exist and
     are unique), the rule's remainder among them;
   - x86's idiv: the lifter requires edx to be the sign extension of eax
     (as cdq makes it), and then edx:eax holds a's value (facts "cdq" and
     "sign extension keeps the value"); the remainder fits in 32 bits, so
     edx gets exactly rem32(a, d); and the quotient fits unless a is the
     minimum and d is -1, which the lifter requires not to happen: no #DE.
   - s390x's dsgr: the lifter requires both registers to be sign
     extensions; their values are a's and d's; the 64-bit form of a
     remainder that fits in 32 bits is the sign extension of its 32-bit form;
     and a quotient of 32-bit values always fits in 64 bits: no exception.
   - AArch64's sdiv then msub: sdiv gives the 32-bit form of the quotient
     (of the minimum by -1, the minimum, which the lifter keeps apart) and
     msub computes a - q * d in 32 bits; since a = q * d + r over the
     integers, that is r's 32-bit form, whatever the 32-bit products wrap
     to.
2. Terms. The semantics write the bits of a value by exact identities
   (machine.extract: the low half of a 64-bit sum is the 32-bit sum of the
   low halves, and the like), so that the code's terms are the rule's; each
   identity is proved at the widths the code uses.
3. Flags. Where the proof reads a condition straight from the operands of
   the comparison that set the flags (each instruction set's facts), that
   reading must be the manual's condition on those flags, for every
   operand, at every operand width.
"""

from typing import Any, List

import z3

from isa import Fact

MIN32, MAX32 = -2 ** 31, 2 ** 31 - 1


def magnitude(x: Any) -> Any:
    return z3.If(x >= 0, x, -x)


def truncated(a: Any, d: Any, q: Any, r: Any) -> Any:
    """q and r are the quotient and remainder of a by d as the manuals
    define them: a = q*d + r, |r| < |d|, r 0 or of a's sign."""
    return z3.And(a == q * d + r, magnitude(r) < magnitude(d), z3.Implies(a >= 0, r >= 0),
                  z3.Implies(a < 0, r <= 0))


def in_32_bits(*values: Any) -> Any:
    return z3.And([z3.And(v >= MIN32, v <= MAX32) for v in values])


def value(bits: Any) -> Any:
    """A bit-vector's value as a signed integer."""
    n = bits.size()
    return z3.If(z3.Extract(n - 1, n - 1, bits) == 1, z3.BV2Int(bits) - 2 ** n, z3.BV2Int(bits))


def division_facts() -> List[Fact]:
    """Each division fact."""
    a, d, q, r, q2, r2, k = z3.Ints("a d q r q2 r2 k")
    # Existence: from Euclid's division of the magnitudes (z3's div and mod
    # on non-negative values), with the signs put back.
    euclid_q = z3.If((a >= 0) == (d >= 0), 1, -1) * (magnitude(a) / magnitude(d))
    euclid_r = z3.If(a >= 0, 1, -1) * (magnitude(a) % magnitude(d))
    of_32_bits = (in_32_bits(a, d), d != 0, truncated(a, d, q, r))
    facts = [
        Fact("truncated division: a quotient and a remainder exist", truncated(a, d, euclid_q, euclid_r), (d != 0,)),
        # Uniqueness rests on one nonlinear step, proved on its own: a
        # multiple k*d of d other than 0 is at least d from 0. Given for
        # k = q - q2, the rest is linear.
        Fact("a multiple of d other than 0 is at least d from 0",
             z3.Implies(k != 0, magnitude(k * d) >= magnitude(d)), (d != 0,)),
        Fact("truncated division: the quotient and the remainder are unique", z3.And(q == q2, r == r2),
             (d != 0, truncated(a, d, q, r), truncated(a, d, q2, r2),
              z3.Implies(q - q2 != 0, magnitude((q - q2) * d) >= magnitude(d)))),
        Fact("of 32-bit values: the remainder fits in 32 bits", in_32_bits(r), of_32_bits),
        Fact("of 32-bit values: the quotient fits in 32 bits unless it is the minimum by -1 (x86's #DE)",
             z3.Or(in_32_bits(q), z3.And(a == MIN32, d == -1)), of_32_bits),
        Fact("of the minimum by -1: the quotient is 2^31, beyond 32 bits (x86 faults there)", q == 2 ** 31,
             of_32_bits + (a == MIN32, d == -1)),
        Fact("of 32-bit values: the quotient fits in 64 bits (s390x's dsgr never faults on them)",
             z3.And(q >= -2 ** 63, q < 2 ** 63), of_32_bits),
        # What machine.py assumes of rem32 and quot32 by 1 and -1, which a
        # divisor compared with 1 or -1 may still be.
        Fact("by 1: the remainder is 0 and the quotient the dividend", z3.And(r == 0, q == a),
             (d == 1, truncated(a, d, q, r))),
        Fact("by -1: the remainder is 0 and the quotient minus the dividend", z3.And(r == 0, q == -a),
             (d == -1, truncated(a, d, q, r))),
    ]
    # AArch64's msub: a = q*d + r over the integers, so a - q*d is r modulo
    # 2^32, whatever the 32-bit forms of q*d wrap to: ua, uq, ud, ur are
    # the unsigned 32-bit forms (bit-vectors as the integers they stand
    # for, modulo 2^32).
    m = 2 ** 32
    ka, kq, kd, kr = z3.Ints("ka kq kd kr")
    ua, uq, ud, ur = a - m * ka, q - m * kq, d - m * kd, r - m * kr
    facts.append(Fact("a - q*d in 32 bits is the remainder's 32-bit form (AArch64's msub after sdiv)",
                      (ua - (uq * ud) % m) % m == ur,
                      tuple([a == q * d + r] + [z3.And(u >= 0, u < m) for u in (ua, uq, ud, ur)])))
    # The bit-vectors: what cdq makes, and sign extension.
    x = z3.BitVec("x", 32)
    big = z3.Int("big")
    facts += [
        Fact("cdq: edx:eax is the sign extension of eax", z3.Concat(x >> 31, x) == z3.SignExt(32, x)),
        Fact("sign extension keeps the value", value(z3.SignExt(32, x)) == value(x)),
        Fact("a value in 32 bits: its 64-bit form is the sign extension of its 32-bit form",
             z3.Int2BV(big, 64) == z3.SignExt(32, z3.Int2BV(big, 32)), (in_32_bits(big),)),
    ]
    return facts


def term_facts() -> List[Fact]:
    """The identities by which the semantics write their terms
    (machine.extract, machine.joined, and x86's xor and test of a register
    with itself), at the widths the code uses."""
    facts = []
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


def facts_for(isa: Any) -> List[Fact]:
    """The facts the proof of one instruction set's code relies on:
    division's, the terms', and the instruction set's own."""
    return division_facts() + term_facts() + isa.facts()
