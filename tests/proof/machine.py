"""Symbolic execution of one function's machine code, for the solvers.

A function's bytes are run instruction by instruction from its entry on
every path, with z3 terms for the registers, the flags and memory. The
instruction semantics are the instruction set's own module (x86.py,
aarch64.py, s390x.py, each an isa.InstructionSet); the calling convention
(conventions.py) says what the function meets at entry and what it must
leave at its return. What comes out is, for each path from the entry to a
return, the condition of taking it and the obligations that must hold on it.

Two modes:
- "proof": every value the function may meet at entry is a free variable:
  registers, flags, the bytes of memory it may read. A division whose
  operands are sign extensions of 32-bit values is then replaced by one
  uninterpreted function for the truncating remainder, the same one that
  the rule's steps use (machine_facts.py proves why that is sound). Terms
  are built as the semantics state them, never rewritten by a simplifier:
  where the run needs a decision (the distance of an address from the stack
  pointer, a branch whose condition is fixed), the decision is taken by
  z3's simplifier and then made an obligation of the path, so that the
  solvers check it like everything else.
- "concrete": every value is a constant, and each instruction is computed
  exactly as its manual defines it, divisions included. This is the model
  that the tests run beside the processor (execute.py).

Nothing is guessed: an instruction, prefix, operand form or memory access
that the semantics do not handle stops the run with Unsupported, naming it
and its address.
"""

from __future__ import annotations

import functools
from typing import Any, Callable, Dict, List, Optional, Tuple

import z3

# The truncating 32-bit remainder and quotient of signed division, as
# uninterpreted functions: rem32(a, b) stands for the 32-bit form of
# a - trunc(a / b) * b for b not 0, quot32(a, b) for trunc(a / b) where that
# fits in 32 bits. The rule's steps use the same rem32 (split_rule_proof.py).
REM32 = z3.Function("rem32", z3.BitVecSort(32), z3.BitVecSort(32), z3.BitVecSort(32))
QUOT32 = z3.Function("quot32", z3.BitVecSort(32), z3.BitVecSort(32), z3.BitVecSort(32))
MIN32 = 1 << 31


class ProofError(Exception):
    """A reason the tool stops without a proof; said as "NOT PROVED: ..."."""


class Unsupported(ProofError):
    """An instruction, form or access that the semantics do not handle."""


class DivisionFault(Exception):
    """A division that faults, in the concrete model: an outcome, not an
    error."""


def signed(value: int, bits: int) -> int:
    """A Python integer from the low `bits` bits of value, two's complement."""
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >> (bits - 1) else value


def sign(value: Any) -> Any:
    """Whether a bit-vector's top bit is set."""
    return z3.Extract(value.size() - 1, value.size() - 1, value) == 1


def text(insn: Any) -> str:
    """An instruction as the disassembler writes it."""
    return ("%s %s" % (insn.mnemonic, insn.op_str)).strip()


def where(insn: Any) -> str:
    """An instruction and its address, for messages."""
    return "%s at %#x" % (text(insn), insn.address)


# The operations whose every bit is the same operation on those bits of the
# operands, and those whose low bits are the same operation on the low bits:
# each made anew at the width of its operands.
BITWISE = {z3.Z3_OP_BAND: lambda a, b: a & b, z3.Z3_OP_BOR: lambda a, b: a | b, z3.Z3_OP_BXOR: lambda a, b: a ^ b}
MODULAR = {z3.Z3_OP_BADD: lambda a, b: a + b, z3.Z3_OP_BSUB: lambda a, b: a - b, z3.Z3_OP_BMUL: lambda a, b: a * b}


def extract(term: Any, high: int, low: int) -> Any:
    """Bits high to low of a bit-vector term: z3.Extract(high, low, term),
    written without the wrapper where the term's own structure has those
    bits already, by exact identities: a concatenation's or an extension's
    pieces, an extraction of an extraction, bitwise operations bit by bit,
    and additions, subtractions and multiplications modulo 2^n on their low
    bits (machine_facts.py proves each identity). So reading a register back
    gives the term written to it, and the low half of a 64-bit sum is the
    32-bit sum of the low halves."""
    width = high - low + 1
    if low == 0 and width == term.size():
        return term
    if z3.is_bv_value(term):
        return z3.BitVecVal((term.as_long() >> low) & ((1 << width) - 1), width)
    kind = term.decl().kind() if z3.is_app(term) else None
    children = term.children()
    if kind == z3.Z3_OP_EXTRACT:
        return extract(children[0], term.params()[1] + high, term.params()[1] + low)
    if kind == z3.Z3_OP_CONCAT:
        pieces, top = [], term.size()
        for child in children:
            bottom = top - child.size()
            if bottom <= high and low < top:
                pieces.append(extract(child, min(high, top - 1) - bottom, max(low, bottom) - bottom))
            top = bottom
        return joined(pieces)
    if kind in (z3.Z3_OP_ZERO_EXT, z3.Z3_OP_SIGN_EXT) and high < children[0].size():
        return extract(children[0], high, low)
    if kind == z3.Z3_OP_ZERO_EXT and low >= children[0].size():
        return z3.BitVecVal(0, width)
    if kind in BITWISE or (kind in MODULAR and low == 0):
        operation = BITWISE.get(kind) or MODULAR[kind]
        return functools.reduce(operation, [extract(child, high, low) for child in children])
    if kind == z3.Z3_OP_BNOT:
        return ~extract(children[0], high, low)
    if kind == z3.Z3_OP_BNEG and low == 0:
        return -extract(children[0], high, low)
    if kind == z3.Z3_OP_ITE:
        return z3.If(children[0], extract(children[1], high, low), extract(children[2], high, low))
    return z3.Extract(high, low, term)


def low_bits(term: Any, bits: int) -> Any:
    """The low `bits` bits of a bit-vector term (see extract)."""
    return extract(term, bits - 1, 0)


def sign_extended(bits: int, term: Any) -> Any:
    """term sign-extended by `bits` bits (none: the term itself)."""
    return z3.SignExt(bits, term) if bits else term


def joined(pieces: List[Any]) -> Any:
    """The concatenation of pieces (the most significant first), with
    adjacent pieces that are neighbouring bits of one term written as one
    extraction, and an extraction of a whole term as the term (exact
    identities, so that a value stored byte by byte reads back as itself)."""
    merged: List[Any] = []
    for piece in pieces:
        if merged and is_extract(piece) and is_extract(merged[-1]):
            high, (upper, lower) = merged[-1], (piece.params()[0], piece.params()[1])
            if high.children()[0].eq(piece.children()[0]) and high.params()[1] == upper + 1:
                merged[-1] = z3.Extract(high.params()[0], lower, piece.children()[0])
                continue
        merged.append(piece)
    merged = [piece.children()[0] if is_extract(piece) and piece.params()[1] == 0 and
              piece.params()[0] == piece.children()[0].size() - 1 else piece for piece in merged]
    return z3.Concat(*merged) if len(merged) > 1 else merged[0]


def is_extract(term: Any) -> bool:
    return z3.is_app_of(term, z3.Z3_OP_EXTRACT)


def truncated_division(dividend: int, divisor: int) -> Tuple[int, int]:
    """The quotient rounded toward zero and the remainder with the
    dividend's sign, of two Python integers: how each manual defines signed
    division (the divisor not 0)."""
    quotient = abs(dividend) // abs(divisor)
    if (dividend < 0) != (divisor < 0):
        quotient = -quotient
    return quotient, dividend - quotient * divisor


def memory_name(region: str, offset: int) -> str:
    """The name of the byte at offset in region, as it is at entry."""
    return "memory_%s_%s%d" % (region, "m" if offset < 0 else "", abs(offset))


FlagOrigin = Callable[[str], Any]


class State:
    """One path's state: registers (name -> bit-vector term), flags (name ->
    term), memory ((region, offset) -> 8-bit term), the path's condition,
    the obligations met on it, and the next address."""

    def __init__(self) -> None:
        self.registers: Dict[str, Any] = {}
        self.flags: Dict[str, Any] = {}
        self.memory: Dict[Tuple[str, int], Any] = {}
        self.condition: List[Any] = []
        self.obligations: List[Tuple[str, Any]] = []
        self.pc: int = 0
        self.visited: frozenset = frozenset()
        self.returned = False
        self.return_address: Any = None
        self.answer: Tuple[Any, Any, Any] = (None, None, None)
        # For the flags now in effect, the conditions read from the operands
        # of the instruction that set them: name -> term, or None where there
        # is no such reading (see Machine.condition). None when unknown.
        self.flag_origin: Optional[FlagOrigin] = None

    def copy(self) -> "State":
        other = State()
        other.registers = dict(self.registers)
        other.flags = dict(self.flags)
        other.memory = dict(self.memory)
        other.condition = list(self.condition)
        other.obligations = list(self.obligations)
        other.pc = self.pc
        other.visited = self.visited
        other.returned = self.returned
        other.return_address = self.return_address
        other.answer = self.answer
        other.flag_origin = self.flag_origin
        return other


class Path:
    """A finished path: its condition, obligations and final state."""

    def __init__(self, state: State) -> None:
        self.state = state
        self.condition = z3.And(state.condition) if state.condition else z3.BoolVal(True)
        self.obligations = state.obligations


class Region:
    """A part of memory the function may use, at `base` (a term); `allowed`
    says whether offset may be read or written, given the state."""

    def __init__(self, name: str, base: Any, allowed: Callable[[State, int, bool], bool]) -> None:
        self.name, self.base, self.allowed = name, base, allowed


class Machine:
    """Runs the function at `address` (its bytes `code`) on the semantics of
    `isa`, from the entry state that `convention` makes: in a proof from
    free values, in the concrete model from the values `given` (by name)."""

    def __init__(self, isa: Any, convention: Any, code: bytes, address: int, mode: str,
                 given: Optional[Dict[str, int]] = None, step_limit: int = 100000) -> None:
        if mode not in ("proof", "concrete"):
            raise ValueError(mode)
        self.isa, self.convention, self.code, self.address = isa, convention, code, address
        self.mode = mode
        self.given = given or {}
        self.step_limit = step_limit
        self.instructions = isa.decode(code, address)
        # Facts about the uninterpreted division that hold of the real one
        # (each an instance of a fact proved in machine_facts.py), for every
        # path's proof.
        self.assumptions: List[Any] = []
        self.quotients: List["Quotient"] = []
        self.fresh_names: set = set()
        # The bytes of memory as the function finds them: those the
        # convention places (arguments, the return address), and in a proof
        # a free variable for any other byte the moment it is first read.
        self.initial_memory: Dict[Tuple[str, int], Any] = {}
        self.entry = convention.enter(isa, self)
        self.state = self.entry.state
        self.inputs = self.entry.inputs
        self.regions = self.entry.regions

    # --- Values ---

    def fresh(self, name: str, bits: Optional[int] = None) -> Any:
        """A value the function meets at entry, named (a flag when bits is
        None): in a proof a free variable, in the concrete model the value
        it is given."""
        if name in self.fresh_names:
            raise ValueError("two values named " + name)
        self.fresh_names.add(name)
        if self.mode == "concrete":
            if name not in self.given:
                raise Unsupported("the concrete model is not given %s" % name)
            return z3.BoolVal(bool(self.given[name])) if bits is None else z3.BitVecVal(self.given[name], bits)
        return z3.Bool(name) if bits is None else z3.BitVec(name, bits)

    def undefined(self, state: State, what: str, bits: Optional[int] = None) -> Any:
        """A value the manual leaves undefined: a free variable in either
        mode. A proof may then rely on nothing about it; the concrete model
        cannot take a branch on it, and the tests compare only the results
        that are defined."""
        name = "undefined_%s_%x_%d" % (what, state.pc, len(self.fresh_names))
        self.fresh_names.add(name)
        return z3.Bool(name) if bits is None else z3.BitVec(name, bits)

    @staticmethod
    def constant(term: Any) -> Optional[int]:
        """The Python integer of a term that simplifies to a constant, or
        None."""
        if not z3.is_bv_value(term):
            term = z3.simplify(term)
        return term.as_long() if z3.is_bv_value(term) else None

    def value(self, term: Any) -> int:
        """The Python integer of a term of the concrete model."""
        value = self.constant(term)
        if value is None:
            raise Unsupported("a value the concrete model cannot compute: %s" % term)
        return value

    def stack_distance(self, state: State) -> int:
        """How far the stack pointer now is from where it was at entry,
        which must be a known number of bytes."""
        moved = state.registers[self.isa.stack_pointer] - self.entry.stack_pointer
        distance = self.constant(moved)
        if distance is None:
            raise Unsupported("a stack pointer that is not a known distance from the one at entry, at %#x" % state.pc)
        distance = signed(distance, self.isa.bits)
        if self.mode == "proof":
            self.oblige(state, "the stack pointer is %+d bytes from where it was at entry" % distance,
                        moved == z3.BitVecVal(distance, self.isa.bits))
        return distance

    def settle(self, state: State, before: Optional[State] = None) -> None:
        """In the concrete model, every value of the state as a constant:
        the semantics build terms, which are computed here (those that
        changed since `before`, when given)."""
        if self.mode != "concrete":
            return
        pairs: List[Tuple[Dict[Any, Any], Dict[Any, Any]]] = [
            (state.registers, before.registers if before else {}), (state.flags, before.flags if before else {}),
            (state.memory, before.memory if before else {})]
        for values, old in pairs:
            for key, value in values.items():
                constant = z3.is_bv_value(value) or z3.is_true(value) or z3.is_false(value)
                if old.get(key) is not value and not constant:
                    values[key] = z3.simplify(value)

    # --- Memory ---

    def place(self, state: State, address: Any, size: int, writing: bool) -> Tuple[Region, int]:
        """The region and offset of an access of `size` bytes at `address`
        (a term). An access that the convention does not give the function
        is an obligation that fails wherever the path is taken."""
        placed = []
        for region in self.regions:
            offset = self.constant(address - region.base)
            if offset is not None:
                placed.append((region, signed(offset, address.size())))
        kind = "write" if writing else "read"
        for region, offset in placed:
            if all(region.allowed(state, offset + i, writing) for i in range(size)):
                if self.mode == "proof":
                    self.oblige(state, "the %s of %d bytes is at %s%+d" % (kind, size, region.name, offset),
                                address - region.base == z3.BitVecVal(offset, address.size()))
                return region, offset
        if placed:
            region, offset = min(placed, key=lambda found: abs(found[1]))
            self.oblige(state, "a %s of %d bytes at %s%+d stays where the calling convention allows"
                        % (kind, size, region.name, offset), z3.BoolVal(False))
            return region, offset
        raise Unsupported("a memory access at %s, which is not a known distance from the stack pointer "
                          "or the result object, at %#x" % (address, state.pc))

    def read_byte(self, state: State, region: Region, offset: int) -> Any:
        key = (region.name, offset)
        if key not in state.memory:
            # A byte not written yet holds what the caller left there.
            state.memory[key] = self.initial_byte(region.name, offset)
        return state.memory[key]

    def initial_byte(self, region: str, offset: int) -> Any:
        key = (region, offset)
        if key not in self.initial_memory:
            self.initial_memory[key] = self.fresh(memory_name(region, offset), 8)
        return self.initial_memory[key]

    def load(self, state: State, address: Any, size: int) -> Any:
        """`size` bytes at `address` as one term, in the target's byte order."""
        region, offset = self.place(state, address, size, writing=False)
        pieces = [self.read_byte(state, region, offset + i) for i in range(size)]
        if self.isa.little_endian:
            pieces.reverse()
        return joined(pieces)

    def store(self, state: State, address: Any, value: Any) -> None:
        size = value.size() // 8
        region, offset = self.place(state, address, size, writing=True)
        pieces = [z3.Extract(8 * i + 7, 8 * i, value) for i in range(size)]
        if not self.isa.little_endian:
            pieces.reverse()
        for i, piece in enumerate(pieces):
            state.memory[(region.name, offset + i)] = piece

    # --- Obligations and branches ---

    def condition(self, state: State, name: str, exact: Any) -> Any:
        """The condition `name` on the flags now in effect. A proof reads it
        from the compared operands where the instruction that set the flags
        gives such a reading (machine_facts.py proves each one equal to the
        manual's condition on those flags); otherwise, and always in the
        concrete model, it is `exact`, the manual's condition on the flags."""
        if self.mode == "proof" and state.flag_origin is not None:
            quick = state.flag_origin(name)
            if quick is not None:
                return quick
        return exact

    def oblige(self, state: State, what: str, condition: Any) -> None:
        """Something that must hold wherever this path is taken (once)."""
        what = "%s (at %#x)" % (what, state.pc)
        if not any(known == what and condition.eq(term) for known, term in state.obligations):
            state.obligations.append((what, condition))

    def decide(self, state: State, condition: Any) -> Optional[bool]:
        """Whether a condition holds on this path, when the simplifier can
        tell; in a proof the answer is then an obligation of the path."""
        simplified = z3.simplify(condition)
        if z3.is_true(simplified) or z3.is_false(simplified):
            decided = z3.is_true(simplified)
            if self.mode == "proof":
                self.oblige(state, "the branch is decided as %s" % decided,
                            condition if decided else z3.Not(condition))
            return decided
        if self.mode == "concrete":
            raise Unsupported("a condition that the concrete model cannot decide: %s" % simplified)
        return None

    def branch(self, state: State, condition: Any, target: int, fall_through: int) -> List[State]:
        """The successors of a conditional branch: the state going to
        `target` when condition holds, and the one going on to
        `fall_through`."""
        decided = self.decide(state, condition)
        taken, fallen = state.copy(), state
        taken.pc, fallen.pc = target, fall_through
        if decided is True:
            return [taken]
        if decided is False:
            return [fallen]
        taken.condition.append(condition)
        fallen.condition.append(z3.Not(condition))
        return [taken, fallen]

    # --- Divisions ---

    def signed_division(self, state: State, dividend: Any, divisor: Any, result_bits: int) -> Tuple[Any, Any]:
        """The truncated quotient and remainder of dividend by divisor, each
        result_bits wide, for an instruction that faults on a zero divisor
        and on a quotient beyond result_bits bits: x86's idiv (64 by 32
        bits, results of 32) and s390x's dsgr (64 by 64, results of 64).
        Faults are obligations of the path.

        In a proof, the dividend must be the sign extension of a 32-bit
        value a and the divisor that of a 32-bit d: then the remainder is
        rem32(a, d) and the quotient quot32(a, d), each sign-extended, and
        the instruction faults exactly when d is 0 or when a 32-bit quotient
        would be that of the minimum by -1 (machine_facts.py proves each of
        these). A division of anything else stops the proof as unproved: it
        is not guessed."""
        if self.mode == "concrete":
            value = signed(self.value(dividend), dividend.size())
            by = signed(self.value(divisor), divisor.size())
            if by == 0:
                raise DivisionFault("division by 0 at %#x" % state.pc)
            quotient, remainder = truncated_division(value, by)
            if not -(1 << (result_bits - 1)) <= quotient < 1 << (result_bits - 1):
                raise DivisionFault("the quotient %d does not fit in %d bits at %#x"
                                    % (quotient, result_bits, state.pc))
            mask = (1 << result_bits) - 1
            return z3.BitVecVal(quotient & mask, result_bits), z3.BitVecVal(remainder & mask, result_bits)
        a = low_bits(dividend, 32)
        d = low_bits(divisor, 32)
        self.oblige(state, "the dividend is a sign-extended 32-bit value",
                    dividend == sign_extended(dividend.size() - 32, a))
        self.oblige(state, "the divisor is a sign-extended 32-bit value",
                    divisor == sign_extended(divisor.size() - 32, d))
        self.oblige(state, "no division by 0", d != 0)
        self.divided(a, d)
        if result_bits == 32:
            self.oblige(state, "no quotient beyond 32 bits (the minimum by -1)",
                        z3.Not(z3.And(a == MIN32, d == -1)))
            quotient = QUOT32(a, d)
        else:
            # A quotient of 32-bit values always fits in 64 bits; that of the
            # minimum by -1 is 2^31.
            quotient = z3.If(z3.And(a == MIN32, d == -1), z3.BitVecVal(1 << 31, result_bits),
                             sign_extended(result_bits - 32, QUOT32(a, d)))
        return quotient, sign_extended(result_bits - 32, REM32(a, d))

    def divided(self, a: Any, d: Any) -> None:
        """The exact facts of division by 1 and by -1, for the division of a
        by d (instances of facts proved in machine_facts.py): by either the
        remainder is 0, and the quotient is a, or -a where that fits. With
        them a proof needs nothing about rem32 by a divisor the code may
        compare with and still divide by."""
        self.assumptions += [
            z3.Implies(z3.Or(d == 1, d == -1), REM32(a, d) == 0),
            z3.Implies(d == 1, QUOT32(a, d) == a),
            z3.Implies(z3.And(d == -1, a != MIN32), QUOT32(a, d) == -a),
        ]

    def wrapping_quotient(self, state: State, dividend: Any, divisor: Any) -> "Quotient":
        """AArch64's sdiv of 32-bit values: the quotient rounded toward zero,
        0 for a zero divisor, the minimum for the minimum by -1; it never
        faults. In a proof it is quot32(a, d) in those bounds, and it
        remembers what it is the quotient of, for the msub that takes the
        remainder from it (remainder_from)."""
        if self.mode == "concrete":
            a, d = (signed(self.value(value), 32) for value in (dividend, divisor))
            value = 0 if d == 0 else truncated_division(a, d)[0] & 0xFFFFFFFF
            return Quotient(z3.BitVecVal(value, 32), dividend, divisor)
        self.divided(dividend, divisor)
        term = z3.If(divisor == 0, z3.BitVecVal(0, 32),
                     z3.If(z3.And(dividend == MIN32, divisor == -1), z3.BitVecVal(MIN32, 32),
                           QUOT32(dividend, divisor)))
        quotient = Quotient(term, dividend, divisor)
        self.quotients.append(quotient)
        return quotient

    def remainder_from(self, minuend: Any, left: Any, right: Any) -> Optional[Any]:
        """minuend - left * right in 32 bits, where one factor is a quotient
        that wrapping_quotient made of minuend by the other factor: the
        remainder of that division, written as the rule's steps write it,
        with no product left to the solver. By 0 the quotient is 0 and the
        result the dividend; by -1 the quotient is -a (or, of the minimum,
        the minimum) and the result 0; otherwise it is rem32 (the facts of
        machine_facts.py: a - quot32(a, d) * d is rem32(a, d) modulo 2^32,
        and the quotient by -1). None where the operands are not so."""
        if self.mode != "proof":
            return None
        for quotient in self.quotients:
            factors = {left.get_id(), right.get_id()}
            if minuend.eq(quotient.dividend) and factors == {quotient.term.get_id(), quotient.divisor.get_id()}:
                a, d = quotient.dividend, quotient.divisor
                return z3.If(d == 0, a, z3.If(d == -1, z3.BitVecVal(0, 32), REM32(a, d)))
        return None

    # --- Running ---

    def run(self) -> List[Path]:
        """Every path from the entry to a return. A loop, or more steps than
        the limit on one path, stops the run."""
        finished, pending = [], [self.state]
        while pending:
            state = pending.pop()
            steps = 0
            while not state.returned:
                if state.pc in state.visited:
                    raise Unsupported("a loop at %#x: only code without loops is handled" % state.pc)
                steps += 1
                if steps > self.step_limit:
                    raise Unsupported("more than %d steps on one path from %#x" % (self.step_limit, self.address))
                state.visited = state.visited | {state.pc}
                successors = self.step(state)
                state, more = successors[0], successors[1:]
                pending.extend(more)
            self.convention.leave(self, state)
            finished.append(Path(state))
        return finished

    def step(self, state: State) -> List[State]:
        """The successors of the instruction at the state's address."""
        insn = self.instructions[state.pc]
        if insn is None:
            raise Unsupported("a jump to %#x, outside the function's instructions" % state.pc)
        before = state.copy() if self.mode == "concrete" else None
        successors = self.isa.step(self, state, insn)
        for successor in successors:
            self.settle(successor, before)
        return successors


class Quotient:
    """The result of a division that does not fault (its term), with what it
    is the quotient of: a later instruction that computes a - q*d from it
    gets the remainder (Machine.remainder_from)."""

    def __init__(self, term: Any, dividend: Any, divisor: Any) -> None:
        self.term, self.dividend, self.divisor = term, dividend, divisor


class Instructions:
    """A function's instructions, decoded from its bytes where execution
    reaches them (so that no byte of padding or data is ever read as code):
    pc -> the disassembler's instruction, or None outside the function or
    off an instruction boundary of `alignment` bytes."""

    def __init__(self, disassembler: Any, code: bytes, address: int, alignment: int, longest: int) -> None:
        self.disassembler, self.code, self.address = disassembler, code, address
        self.alignment, self.longest = alignment, longest
        self.decoded: Dict[int, Any] = {}

    def __contains__(self, pc: int) -> bool:
        return self[pc] is not None

    def __getitem__(self, pc: int) -> Any:
        if pc not in self.decoded:
            offset = pc - self.address
            insn = None
            if 0 <= offset < len(self.code) and offset % self.alignment == 0:
                found = list(self.disassembler.disasm(self.code[offset:offset + self.longest], pc, count=1))
                insn = found[0] if found else None
            self.decoded[pc] = insn
        return self.decoded[pc]
