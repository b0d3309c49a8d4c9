"""Symbolic execution of one function's machine code, for z3.

A function's bytes are run instruction by instruction from its entry on
every path, with z3 terms for the registers, the flags and memory. The
instruction semantics are the instruction set's own module (x86.py,
aarch64.py, s390x.py); the calling convention (conventions.py) says what
the function meets at entry and what it must leave at its return. What
comes out is, for each path from the entry to a return, the condition of
taking it and the obligations that must hold on it.

Two modes:
- "proof": every value the function may meet at entry is a free z3
  variable: registers, flags, the bytes of memory it may read. A division
  whose dividend is the sign extension of a 32-bit value is then replaced by
  one uninterpreted function for the truncating remainder, the same one that
  the rule's steps use (see division_facts.py for why that is sound).
- "concrete": every value is a constant, and each instruction is computed
  exactly as its manual defines it, divisions included. This is the model
  that the tests run beside the real processor (execute.py).

Nothing is guessed: an instruction, prefix, operand form or memory access
that the semantics do not handle stops the run with Unsupported, naming it
and its address.
"""

import z3

# The truncating 32-bit remainder and quotient of signed division, as
# uninterpreted functions: rem32(a, b) stands for the 32-bit form of
# a - trunc(a / b) * b for b not 0, quot32(a, b) for trunc(a / b) where that
# fits in 32 bits. The rule's steps use the same rem32 (split_rule_proof.py).
REM32 = z3.Function("rem32", z3.BitVecSort(32), z3.BitVecSort(32), z3.BitVecSort(32))
QUOT32 = z3.Function("quot32", z3.BitVecSort(32), z3.BitVecSort(32), z3.BitVecSort(32))
MIN32 = 1 << 31


class Unsupported(Exception):
    """An instruction or form that the semantics do not handle."""


def signed(value, bits):
    """A Python integer from the low `bits` bits of value, two's complement."""
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >> (bits - 1) else value


def truncated_division(dividend, divisor):
    """The quotient rounded toward zero and the remainder with the
    dividend's sign, of two Python integers: how each manual defines signed
    division (the divisor not 0)."""
    quotient = abs(dividend) // abs(divisor)
    if (dividend < 0) != (divisor < 0):
        quotient = -quotient
    return quotient, dividend - quotient * divisor


class State:
    """One path's state: registers (name -> bit-vector term), flags (name ->
    term), memory ((region, offset) -> 8-bit term), the path's condition,
    the obligations met on it, and the next address."""

    def __init__(self):
        self.registers = {}
        self.flags = {}
        self.memory = {}
        self.condition = []
        self.obligations = []
        self.pc = None
        self.visited = frozenset()
        self.returned = False
        # What set the flags now in effect, for an ISA's shortcuts.
        self.flag_origin = None

    def copy(self):
        other = State()
        other.registers = dict(self.registers)
        other.flags = dict(self.flags)
        other.memory = dict(self.memory)
        other.condition = list(self.condition)
        other.obligations = list(self.obligations)
        other.pc = self.pc
        other.visited = self.visited
        other.returned = self.returned
        other.flag_origin = self.flag_origin
        return other


class Path:
    """A finished path: its condition, obligations and final state."""

    def __init__(self, state):
        self.state = state
        self.condition = z3.And(state.condition) if state.condition else z3.BoolVal(True)
        self.obligations = state.obligations


class Region:
    """A part of memory the function may use, at `base` (a term); `allowed`
    says whether offset may be read or written, given the state."""

    def __init__(self, name, base, allowed):
        self.name, self.base, self.allowed = name, base, allowed


class Machine:
    """Runs the function at `address` (its bytes `code`) on the semantics of
    `isa`, from the entry state that `convention` makes."""

    def __init__(self, isa, convention, code, address, mode, entry=None):
        if mode not in ("proof", "concrete"):
            raise ValueError(mode)
        self.isa, self.convention, self.code, self.address = isa, convention, code, address
        self.mode = mode
        self.entry = entry or {}
        self.instructions = isa.decode(code, address)
        # Facts about the uninterpreted remainder that hold of the real one
        # (each an instance of a fact proved in division_facts.py), for every
        # path's proof.
        self.assumptions = []
        self.fresh_names = set()
        # The bytes of memory as the function finds them: those the
        # convention places (arguments, the return address), and in a proof
        # a free variable for any other byte the moment it is first read.
        self.initial_memory = {}
        self.state, self.inputs, self.regions = convention.entry(self)

    # --- Values ---

    def fresh(self, name, bits=None):
        """A value the function meets at entry, named (a flag when bits is
        None): in a proof a free variable, in the concrete model the value
        the entry gives it."""
        if name in self.fresh_names:
            raise ValueError("two values named " + name)
        self.fresh_names.add(name)
        if self.mode == "concrete":
            if name not in self.entry:
                raise Unsupported("the concrete model is not given %s" % name)
            return z3.BoolVal(bool(self.entry[name])) if bits is None else z3.BitVecVal(self.entry[name], bits)
        return z3.Bool(name) if bits is None else z3.BitVec(name, bits)

    def undefined(self, state, what, bits=None):
        """A value the manual leaves undefined: a free variable in either
        mode. A proof may then rely on nothing about it; the concrete model
        cannot take a branch on it, and the tests compare only the results
        that are defined."""
        name = "undefined_%s_%x_%d" % (what, state.pc, len(self.fresh_names))
        self.fresh_names.add(name)
        return z3.Bool(name) if bits is None else z3.BitVec(name, bits)

    @staticmethod
    def constant(term):
        """The Python integer of a constant term, or None."""
        term = z3.simplify(term)
        return term.as_long() if z3.is_bv_value(term) else None

    # --- Memory ---

    def place(self, state, address, size, writing):
        """The region and offset of an access of `size` bytes at `address`
        (a term). An access that the convention does not give the function
        is an obligation that fails wherever the path is taken."""
        placed = []
        for region in self.regions:
            offset = self.constant(address - region.base)
            if offset is not None:
                placed.append((region, signed(offset, address.size())))
        for region, offset in placed:
            if all(region.allowed(state, offset + i, writing) for i in range(size)):
                return region, offset
        if placed:
            region, offset = min(placed, key=lambda found: abs(found[1]))
            self.oblige(state, "a %s of %d bytes at %s%+d stays where the calling convention allows"
                        % ("write" if writing else "read", size, region.name, offset), z3.BoolVal(False))
            return region, offset
        raise Unsupported("a memory access at %s, which is not a known distance from the stack pointer "
                          "or the result object, at %#x" % (address, state.pc))

    def read_byte(self, state, region, offset):
        key = (region.name, offset)
        if key not in state.memory:
            # A byte not written yet holds what the caller left there.
            state.memory[key] = self.initial_byte(region, offset)
        return state.memory[key]

    def initial_byte(self, region, offset):
        key = (region.name, offset)
        if key not in self.initial_memory:
            self.initial_memory[key] = self.fresh(memory_name(region.name, offset), 8)
        return self.initial_memory[key]

    def load(self, state, address, size):
        """`size` bytes at `address` as one term, in the target's byte order."""
        region, offset = self.place(state, address, size, writing=False)
        pieces = [self.read_byte(state, region, offset + i) for i in range(size)]
        if self.convention.little_endian:
            pieces.reverse()
        return z3.simplify(z3.Concat(*pieces)) if size > 1 else pieces[0]

    def store(self, state, address, value):
        size = value.size() // 8
        region, offset = self.place(state, address, size, writing=True)
        pieces = [z3.simplify(z3.Extract(8 * i + 7, 8 * i, value)) for i in range(size)]
        if not self.convention.little_endian:
            pieces.reverse()
        for i, piece in enumerate(pieces):
            state.memory[(region.name, offset + i)] = piece

    # --- Obligations and branches ---

    def oblige(self, state, what, condition):
        """Something that must hold wherever this path is taken."""
        state.obligations.append(("%s (at %#x)" % (what, state.pc), condition))

    def decide(self, state, condition):
        """Whether a condition holds on this path, when that is known."""
        condition = z3.simplify(condition)
        if z3.is_true(condition):
            return True
        if z3.is_false(condition):
            return False
        if self.mode == "concrete":
            raise Unsupported("a condition that the concrete model cannot decide: %s" % condition)
        return None

    def branch(self, state, condition, target, fall_through):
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

    def signed_division(self, state, dividend, divisor, result_bits):
        """The truncated quotient and remainder of dividend by divisor, each
        result_bits wide, for an instruction that faults on a zero divisor
        and on a quotient beyond result_bits bits: x86's idiv (64 by 32
        bits, results of 32) and s390x's dsgr (64 by 64, results of 64).
        Faults are obligations of the path.

        In a proof, the dividend must be the sign extension of a 32-bit
        value a and the divisor that of a 32-bit d: then the remainder is
        rem32(a, d) and the quotient quot32(a, d), each sign-extended, and
        the instruction faults exactly when d is 0 or when a 32-bit quotient
        would be that of the minimum by -1 (division_facts.py proves each of
        these). A division of anything else stops the proof as unproved: it
        is not guessed."""
        if self.mode == "concrete":
            value = signed(self.constant(dividend), dividend.size())
            by = signed(self.constant(divisor), divisor.size())
            if by == 0:
                raise DivisionFault("division by 0 at %#x" % state.pc)
            quotient, remainder = truncated_division(value, by)
            if not -(1 << (result_bits - 1)) <= quotient < 1 << (result_bits - 1):
                raise DivisionFault("the quotient %d does not fit in %d bits at %#x"
                                    % (quotient, result_bits, state.pc))
            mask = (1 << result_bits) - 1
            return z3.BitVecVal(quotient & mask, result_bits), z3.BitVecVal(remainder & mask, result_bits)
        a = z3.simplify(z3.Extract(31, 0, dividend))
        d = z3.simplify(z3.Extract(31, 0, divisor))
        self.oblige(state, "the dividend is a sign-extended 32-bit value",
                    dividend == z3.SignExt(dividend.size() - 32, a))
        self.oblige(state, "the divisor is a sign-extended 32-bit value",
                    divisor == z3.SignExt(divisor.size() - 32, d))
        self.oblige(state, "no division by 0", d != 0)
        if result_bits == 32:
            self.oblige(state, "no quotient beyond 32 bits (the minimum by -1)",
                        z3.Not(z3.And(a == MIN32, d == -1)))
            quotient = QUOT32(a, d)
        else:
            # A quotient of 32-bit values always fits in 64 bits; that of the
            # minimum by -1 is 2^31.
            quotient = z3.If(z3.And(a == MIN32, d == -1), z3.BitVecVal(1 << 31, result_bits),
                             z3.SignExt(result_bits - 32, QUOT32(a, d)))
        return quotient, z3.SignExt(result_bits - 32, REM32(a, d))

    def wrapping_quotient(self, state, dividend, divisor):
        """AArch64's sdiv of 32-bit values: the quotient rounded toward zero,
        0 for a zero divisor, the minimum for the minimum by -1; it never
        faults. In a proof it is quot32(a, d), with the fact that
        a - quot32(a, d) * d is rem32(a, d) (division_facts.py)."""
        if self.mode == "concrete":
            a, d = (signed(self.constant(value), 32) for value in (dividend, divisor))
            if d == 0:
                return z3.BitVecVal(0, 32)
            return z3.BitVecVal(truncated_division(a, d)[0] & 0xFFFFFFFF, 32)
        quotient = QUOT32(dividend, divisor)
        self.assumptions.append(z3.Implies(
            z3.And(divisor != 0, z3.Not(z3.And(dividend == MIN32, divisor == -1))),
            dividend - quotient * divisor == REM32(dividend, divisor)))
        return z3.If(divisor == 0, z3.BitVecVal(0, 32),
                     z3.If(z3.And(dividend == MIN32, divisor == -1), z3.BitVecVal(MIN32, 32), quotient))

    # --- Running ---

    def run(self):
        """Every path from the entry to a return."""
        finished, pending = [], [self.state]
        while pending:
            state = pending.pop()
            while not state.returned:
                if state.pc in state.visited:
                    raise Unsupported("a loop through %#x: only code without loops is handled" % state.pc)
                if state.pc not in self.instructions:
                    raise Unsupported("a jump to %#x, outside the function's instructions" % state.pc)
                state.visited = state.visited | {state.pc}
                successors = self.isa.step(self, state, self.instructions[state.pc])
                state, more = successors[0], successors[1:]
                pending.extend(more)
            self.convention.exit(self, state)
            finished.append(Path(state))
        return finished


class Instructions:
    """A function's instructions, decoded from its bytes where execution
    reaches them (so that no byte of padding or data is ever read as code):
    pc -> the disassembler's instruction, or None outside the function or
    off an instruction boundary of `alignment` bytes."""

    def __init__(self, disassembler, code, address, alignment=1, longest=15):
        self.disassembler, self.code, self.address = disassembler, code, address
        self.alignment, self.longest = alignment, longest
        self.decoded = {}

    def __contains__(self, pc):
        return self[pc] is not None

    def __getitem__(self, pc):
        if pc not in self.decoded:
            offset = pc - self.address
            insn = None
            if 0 <= offset < len(self.code) and offset % self.alignment == 0:
                found = list(self.disassembler.disasm(self.code[offset:offset + self.longest], pc, count=1))
                insn = found[0] if found else None
            self.decoded[pc] = insn
        return self.decoded[pc]


def memory_name(region, offset):
    """The name of the byte at offset in region, as it is at entry."""
    return "memory_%s_%s%d" % (region, "m" if offset < 0 else "", abs(offset))


class DivisionFault(Exception):
    """A division that faults, in the concrete model."""
