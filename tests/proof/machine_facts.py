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
2. Flags. Where the proof reads a condition straight from the operands of
   the comparison that set the flags (x86.py's and aarch64.py's shortcuts),
   that reading must be the manual's condition on those flags, for every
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
    a, d, q, r, q2, r2 = z3.Ints("a d q r q2 r2")
    # Existence: from Euclid's division of the magnitudes (z3's div and mod
    # on non-negative values), with the signs put back.
    euclid_q = z3.If((a >= 0) == (d >= 0), 1, -1) * (magnitude(a) / magnitude(d))
    euclid_r = z3.If(a >= 0, 1, -1) * (magnitude(a) % magnitude(d))
    of_32_bits = (in_32_bits(a, d), d != 0, truncated(a, d, q, r))
    facts = [
        Fact("truncated division: a quotient and a remainder exist", truncated(a, d, euclid_q, euclid_r), (d != 0,)),
        Fact("truncated division: the quotient and the remainder are unique", z3.And(q == q2, r == r2),
             (d != 0, truncated(a, d, q, r), truncated(a, d, q2, r2))),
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


def facts_for(isa: Any) -> List[Fact]:
    """The facts the proof of one instruction set's code relies on:
    division's, and the instruction set's own."""
    return division_facts() + isa.facts()
