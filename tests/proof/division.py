"""Division, as the machine-code proof states it: one uninterpreted
remainder and quotient for every division instruction, the same remainder
the rule's steps use, and the facts that make that sound.

The truncating 32-bit remainder and quotient of signed division are the
uninterpreted functions rem32 and quot32: rem32(a, b) stands for the 32-bit
form of a - trunc(a / b) * b for b not 0, quot32(a, b) for trunc(a / b)
where that fits in 32 bits. The rule's steps use the same rem32 (rule.py).
Whatever holds for every function that meets the facts below holds for the
real ones, so a proof that uses them is a proof about the real division.

Each manual defines its division over the integers: the quotient rounded
toward zero, the remainder with the dividend's sign (or 0) and a smaller
magnitude than the divisor, and a fault where an instruction's quotient does
not fit its result. An instruction set lifts its division instructions onto
rem32 and quot32: one whose dividend and divisor are sign extensions of
32-bit values a and d, and whose results are 32 or 64 bits wide and fault
when the quotient does not fit, through faulting_division; any other form
with facts of its own (its facts(), proved beside these).
"""

from __future__ import annotations

from typing import List, Tuple

import z3

from isa import Fact
from machine import DivisionFault, Machine, State, Term, low_bits, sign_extended, signed

REM32 = z3.Function("rem32", z3.BitVecSort(32), z3.BitVecSort(32), z3.BitVecSort(32))
QUOT32 = z3.Function("quot32", z3.BitVecSort(32), z3.BitVecSort(32), z3.BitVecSort(32))
MIN32 = 1 << 31


def truncated_division(dividend: int, divisor: int) -> Tuple[int, int]:
    """The quotient rounded toward zero and the remainder with the
    dividend's sign, of two Python integers: how each manual defines signed
    division (the divisor not 0)."""
    quotient = abs(dividend) // abs(divisor)
    if (dividend < 0) != (divisor < 0):
        quotient = -quotient
    return quotient, dividend - quotient * divisor


def by_one(machine: Machine, a: Term, d: Term) -> None:
    """The exact facts of division by 1 and by -1, for the division of a
    by d (instances of facts proved below): by either the remainder is 0,
    and the quotient is a, or -a where that fits. With them a proof needs
    nothing about rem32 by a divisor the code may compare with and still
    divide by."""
    machine.assume(
        z3.Implies(z3.Or(d == 1, d == -1), REM32(a, d) == 0),
        z3.Implies(d == 1, QUOT32(a, d) == a),
        z3.Implies(z3.And(d == -1, a != MIN32), QUOT32(a, d) == -a),
    )


def faulting_division(machine: Machine, state: State, dividend: Term, divisor: Term,
                      result_bits: int) -> Tuple[Term, Term]:
    """The truncated quotient and remainder of dividend by divisor, each
    result_bits (32 or 64) wide, for an instruction that faults on a zero
    divisor and on a quotient beyond result_bits bits. Faults are
    obligations of the path.

    In a proof, the dividend must be the sign extension of a 32-bit value a
    and the divisor that of a 32-bit d: then the remainder is rem32(a, d)
    and the quotient quot32(a, d), each sign-extended, and the instruction
    faults exactly when d is 0 or when a 32-bit quotient would be that of
    the minimum by -1 (the facts below). A division of anything else stops
    the proof as unproved: it is not guessed."""
    if machine.mode == "concrete":
        value = signed(machine.value(dividend), dividend.size())
        by = signed(machine.value(divisor), divisor.size())
        if by == 0:
            raise DivisionFault("division by 0 at %#x" % state.pc)
        quotient, remainder = truncated_division(value, by)
        if not -(1 << (result_bits - 1)) <= quotient < 1 << (result_bits - 1):
            raise DivisionFault("the quotient %d does not fit in %d bits at %#x" % (quotient, result_bits, state.pc))
        mask = (1 << result_bits) - 1
        return z3.BitVecVal(quotient & mask, result_bits), z3.BitVecVal(remainder & mask, result_bits)
    a = low_bits(dividend, 32)
    d = low_bits(divisor, 32)
    machine.oblige(state, "the dividend is a sign-extended 32-bit value",
                   dividend == sign_extended(dividend.size() - 32, a))
    machine.oblige(state, "the divisor is a sign-extended 32-bit value",
                   divisor == sign_extended(divisor.size() - 32, d))
    machine.oblige(state, "no division by 0", d != 0, program_shows=True)
    by_one(machine, a, d)
    if result_bits == 32:
        machine.oblige(state, "no quotient beyond 32 bits (the minimum by -1)", z3.Not(z3.And(a == MIN32, d == -1)),
                       program_shows=True)
        quotient = QUOT32(a, d)
    else:
        # A quotient of 32-bit values always fits in 64 bits; that of the
        # minimum by -1 is 2^31.
        quotient = z3.If(z3.And(a == MIN32, d == -1), z3.BitVecVal(1 << 31, result_bits),
                         sign_extended(result_bits - 32, QUOT32(a, d)))
    return quotient, sign_extended(result_bits - 32, REM32(a, d))


# --- The facts, proved before each proof ---
#
# Over the integers where bit-blasting a divider does not finish (a 64-by-32
# division does not, in minutes), on bit-vectors where it does. The lift
# above is sound when the manuals' definition fixes one quotient and one
# remainder (they exist and are unique), the rule's remainder among them;
# the remainder of 32-bit values fits in 32 bits, so a 32-bit result is
# exactly rem32(a, d); the quotient fits in 32 bits unless a is the minimum
# and d is -1, which a 32-bit result must not meet; a quotient of 32-bit
# values always fits in 64 bits; and the 64-bit form of a value in 32 bits
# is the sign extension of its 32-bit form.

MIN32_VALUE, MAX32_VALUE = -2 ** 31, 2 ** 31 - 1


def magnitude(x: Term) -> Term:
    return z3.If(x >= 0, x, -x)


def truncated(a: Term, d: Term, q: Term, r: Term) -> Term:
    """q and r are the quotient and remainder of a by d as the manuals
    define them: a = q*d + r, |r| < |d|, r 0 or of a's sign."""
    return z3.And(a == q * d + r, magnitude(r) < magnitude(d), z3.Implies(a >= 0, r >= 0),
                  z3.Implies(a < 0, r <= 0))


def in_32_bits(*values: Term) -> Term:
    return z3.And([z3.And(v >= MIN32_VALUE, v <= MAX32_VALUE) for v in values])


def value(bits: Term) -> Term:
    """A bit-vector's value as a signed integer."""
    n = bits.size()
    return z3.If(z3.Extract(n - 1, n - 1, bits) == 1, z3.BV2Int(bits) - 2 ** n, z3.BV2Int(bits))


def facts() -> List[Fact]:
    """Each fact of the lift."""
    a, d, q, r, q2, r2, k = z3.Ints("a d q r q2 r2 k")
    # Existence: from Euclid's division of the magnitudes (z3's div and mod
    # on non-negative values), with the signs put back.
    euclid_q = z3.If((a >= 0) == (d >= 0), 1, -1) * (magnitude(a) / magnitude(d))
    euclid_r = z3.If(a >= 0, 1, -1) * (magnitude(a) % magnitude(d))
    of_32_bits = (in_32_bits(a, d), d != 0, truncated(a, d, q, r))
    x = z3.BitVec("x", 32)
    big = z3.Int("big")
    return [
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
        Fact("of 32-bit values: the quotient fits in 32 bits unless it is the minimum by -1",
             z3.Or(in_32_bits(q), z3.And(a == MIN32_VALUE, d == -1)), of_32_bits),
        Fact("of the minimum by -1: the quotient is 2^31, beyond 32 bits (a 32-bit result faults there)",
             q == 2 ** 31, of_32_bits + (a == MIN32_VALUE, d == -1)),
        Fact("of 32-bit values: the quotient fits in 64 bits (a 64-bit result never faults on them)",
             z3.And(q >= -2 ** 63, q < 2 ** 63), of_32_bits),
        # What by_one assumes of rem32 and quot32 by 1 and -1, which a
        # divisor compared with 1 or -1 may still be.
        Fact("by 1: the remainder is 0 and the quotient the dividend", z3.And(r == 0, q == a),
             (d == 1, truncated(a, d, q, r))),
        Fact("by -1: the remainder is 0 and the quotient minus the dividend", z3.And(r == 0, q == -a),
             (d == -1, truncated(a, d, q, r))),
        Fact("sign extension keeps the value", value(z3.SignExt(32, x)) == value(x)),
        Fact("a value in 32 bits: its 64-bit form is the sign extension of its 32-bit form",
             z3.Int2BV(big, 64) == z3.SignExt(32, z3.Int2BV(big, 32)), (in_32_bits(big),)),
    ]
