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
  the rule's steps use (division.py, whose facts say why that is sound).
  Terms are built as the semantics state them, never rewritten by a
  simplifier:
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
from typing import TYPE_CHECKING, Any, Callable, Dict, FrozenSet, List, Optional, Protocol, Sequence, Tuple, TypeVar

import z3

if TYPE_CHECKING:
    from conventions import Convention, Entry
    from isa import InstructionSet

# A z3 term (a bit-vector or a Boolean), a capstone operand, and capstone's
# disassembler: the three have no type information.
Term = Any
Operand = Any
Disassembler = Any


class Instruction(Protocol):
    """What the code reads of a decoded instruction (capstone's CsInsn, in
    its detail mode): the fields of every instruction set, and the few that
    one set reads of its own (x86's opcode and prefixes, AArch64's
    writeback). The operands are capstone's, of each set's own kind."""
    address: int
    size: int
    mnemonic: str
    op_str: str
    bytes: bytearray
    operands: Sequence[Operand]
    opcode: Sequence[int]
    prefix: Sequence[int]
    writeback: bool

    def reg_name(self, register: int) -> str: ...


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


def sign(value: Term) -> Term:
    """Whether a bit-vector's top bit is set."""
    return z3.Extract(value.size() - 1, value.size() - 1, value) == 1


def text(insn: Instruction) -> str:
    """An instruction as the disassembler writes it."""
    return ("%s %s" % (insn.mnemonic, insn.op_str)).strip()


def where(insn: Instruction) -> str:
    """An instruction and its address, for messages."""
    return "%s at %#x" % (text(insn), insn.address)


# The operations whose every bit is the same operation on those bits of the
# operands, and those whose low bits are the same operation on the low bits:
# each made anew at the width of its operands.
BITWISE: Dict[int, Callable[[Term, Term], Term]] = {
    z3.Z3_OP_BAND: lambda a, b: a & b, z3.Z3_OP_BOR: lambda a, b: a | b, z3.Z3_OP_BXOR: lambda a, b: a ^ b}
MODULAR: Dict[int, Callable[[Term, Term], Term]] = {
    z3.Z3_OP_BADD: lambda a, b: a + b, z3.Z3_OP_BSUB: lambda a, b: a - b, z3.Z3_OP_BMUL: lambda a, b: a * b}


def extract(term: Term, high: int, low: int) -> Term:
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
    if kind is not None and (kind in BITWISE or (kind in MODULAR and low == 0)):
        operation = BITWISE.get(kind) or MODULAR[kind]
        return functools.reduce(operation, [extract(child, high, low) for child in children])
    if kind == z3.Z3_OP_BNOT:
        return ~extract(children[0], high, low)
    if kind == z3.Z3_OP_BNEG and low == 0:
        return -extract(children[0], high, low)
    if kind == z3.Z3_OP_ITE:
        return z3.If(children[0], extract(children[1], high, low), extract(children[2], high, low))
    return z3.Extract(high, low, term)


def low_bits(term: Term, bits: int) -> Term:
    """The low `bits` bits of a bit-vector term (see extract)."""
    return extract(term, bits - 1, 0)


def sign_extended(bits: int, term: Term) -> Term:
    """term sign-extended by `bits` bits (none: the term itself)."""
    return z3.SignExt(bits, term) if bits else term


def joined(pieces: List[Term]) -> Term:
    """The concatenation of pieces (the most significant first), with
    adjacent pieces that are neighbouring bits of one term written as one
    extraction, and an extraction of a whole term as the term (exact
    identities, so that a value stored byte by byte reads back as itself)."""
    merged: List[Term] = []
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


def is_extract(term: Term) -> bool:
    return bool(z3.is_app_of(term, z3.Z3_OP_EXTRACT))


def byte_pieces(value: Term, little_endian: bool) -> List[Term]:
    """The bytes of a bit-vector as memory holds them, from the lowest
    address: the least significant first where the byte order is little
    endian."""
    pieces = [z3.Extract(8 * i + 7, 8 * i, value) for i in range(value.size() // 8)]
    return pieces if little_endian else list(reversed(pieces))


def memory_name(region: str, offset: int) -> str:
    """The name of the byte at offset in region, as it is at entry."""
    return "memory_%s_%s%d" % (region, "m" if offset < 0 else "", abs(offset))


FlagOrigin = Callable[[str], Optional[Term]]
Key = TypeVar("Key")


def computed(values: Dict[Key, Term], before: Dict[Key, Term]) -> None:
    """Each value that is not a constant and is not what it was before,
    computed (the concrete model's terms are of constants)."""
    for key, value in values.items():
        constant = z3.is_bv_value(value) or z3.is_true(value) or z3.is_false(value)
        if before.get(key) is not value and not constant:
            values[key] = z3.simplify(value)


class State:
    """One path's state: registers (name -> bit-vector term), flags (name ->
    term), memory ((region, offset) -> 8-bit term), the path's condition,
    the obligations met on it, and the next address."""

    def __init__(self) -> None:
        self.registers: Dict[str, Term] = {}
        self.flags: Dict[str, Term] = {}
        self.memory: Dict[Tuple[str, int], Term] = {}
        self.condition: List[Term] = []
        self.obligations: List[Tuple[str, Term]] = []
        # Those of the obligations that, broken, the program shows: a fault
        # (a division by 0), or a return that leads its caller astray.
        self.shown_if_broken: List[Term] = []
        self.pc: int = 0
        self.visited: FrozenSet[int] = frozenset()
        self.returned = False
        self.return_address: Optional[Term] = None
        self.answer: Tuple[Term, Term, Term] = (None, None, None)
        # For the flags now in effect, the conditions read from the operands
        # of the instruction that set them: name -> term, or None where there
        # is no such reading (see Machine.condition). None when unknown.
        self.flag_origin: Optional[FlagOrigin] = None
        # What an instruction set's semantics remember along the path for a
        # later instruction (AArch64's quotients, for the msub after them).
        self.remembered: Tuple[object, ...] = ()

    def copy(self) -> State:
        other = State()
        other.registers = dict(self.registers)
        other.flags = dict(self.flags)
        other.memory = dict(self.memory)
        other.condition = list(self.condition)
        other.obligations = list(self.obligations)
        other.shown_if_broken = list(self.shown_if_broken)
        other.pc = self.pc
        other.visited = self.visited
        other.returned = self.returned
        other.return_address = self.return_address
        other.answer = self.answer
        other.flag_origin = self.flag_origin
        other.remembered = self.remembered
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

    def __init__(self, name: str, base: Term, allowed: Callable[[State, int, bool], bool]) -> None:
        self.name, self.base, self.allowed = name, base, allowed


class Machine:
    """Runs the function at `address` (its bytes `code`) on the semantics of
    `isa`, from the entry state that `convention` makes: in a proof from
    free values, in the concrete model from the values `given` (by name)."""

    def __init__(self, isa: InstructionSet, convention: Convention, code: bytes, address: int, mode: str,
                 given: Optional[Dict[str, int]] = None, step_limit: int = 100000) -> None:
        if mode not in ("proof", "concrete"):
            raise ValueError(mode)
        self.isa, self.convention, self.code, self.address = isa, convention, code, address
        self.mode = mode
        self.given = given or {}
        self.step_limit = step_limit
        self.instructions = isa.decode(code, address)
        # Facts about the uninterpreted division that hold of the real one
        # (each an instance of a fact proved in division.py), for every
        # path's proof.
        self.assumptions: List[Term] = []
        self.fresh_names: set = set()
        # The bytes of memory as the function finds them: those the
        # convention places (arguments, the return address), and in a proof
        # a free variable for any other byte the moment it is first read.
        self.initial_memory: Dict[Tuple[str, int], Term] = {}
        self.entry: Entry = convention.enter(isa, self)
        self.state = self.entry.state
        self.inputs = self.entry.inputs
        self.regions = self.entry.regions

    # --- Values ---

    def fresh(self, name: str, bits: Optional[int] = None) -> Term:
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

    def undefined(self, state: State, what: str, bits: Optional[int] = None) -> Term:
        """A value the manual leaves undefined: a free variable in either
        mode. A proof may then rely on nothing about it; the concrete model
        cannot take a branch on it, and the tests compare only the results
        that are defined."""
        name = "undefined_%s_%x_%d" % (what, state.pc, len(self.fresh_names))
        self.fresh_names.add(name)
        return z3.Bool(name) if bits is None else z3.BitVec(name, bits)

    @staticmethod
    def constant(term: Term) -> Optional[int]:
        """The Python integer of a term that simplifies to a constant, or
        None."""
        if not z3.is_bv_value(term):
            term = z3.simplify(term)
        return term.as_long() if z3.is_bv_value(term) else None

    def value(self, term: Term) -> int:
        """The Python integer of a term of the concrete model."""
        value = self.constant(term)
        if value is None:
            raise Unsupported("a value the concrete model cannot compute: %s" % term)
        return value

    def assume(self, *facts: Term) -> None:
        """Facts every path's proof may rely on: each an instance of a fact
        proved before the proof (division.py, an instruction set's facts)."""
        self.assumptions += facts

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
        computed(state.registers, before.registers if before else {})
        computed(state.flags, before.flags if before else {})
        computed(state.memory, before.memory if before else {})

    # --- Memory ---

    def place(self, state: State, address: Term, size: int, writing: bool) -> Tuple[Region, int]:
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

    def region(self, name: str) -> Region:
        return next(region for region in self.regions if region.name == name)

    def read_byte(self, state: State, region: Region, offset: int) -> Term:
        key = (region.name, offset)
        if key not in state.memory:
            # A byte not written yet holds what the caller left there.
            state.memory[key] = self.initial_byte(region.name, offset)
        return state.memory[key]

    def initial_byte(self, region: str, offset: int) -> Term:
        key = (region, offset)
        if key not in self.initial_memory:
            self.initial_memory[key] = self.fresh(memory_name(region, offset), 8)
        return self.initial_memory[key]

    def load(self, state: State, address: Term, size: int) -> Term:
        """`size` bytes at `address` as one term, in the target's byte order."""
        region, offset = self.place(state, address, size, writing=False)
        pieces = [self.read_byte(state, region, offset + i) for i in range(size)]
        if self.isa.little_endian:
            pieces.reverse()
        return joined(pieces)

    def store(self, state: State, address: Term, value: Term) -> None:
        region, offset = self.place(state, address, value.size() // 8, writing=True)
        for i, piece in enumerate(byte_pieces(value, self.isa.little_endian)):
            state.memory[(region.name, offset + i)] = piece

    # --- Obligations and branches ---

    def condition(self, state: State, name: str, exact: Term) -> Term:
        """The condition `name` on the flags now in effect. A proof reads it
        from the compared operands where the instruction that set the flags
        gives such a reading (each instruction set's facts prove each one
        equal to the manual's condition on those flags); otherwise, and
        always in the concrete model, it is `exact`, the manual's condition
        on the flags."""
        if self.mode == "proof" and state.flag_origin is not None:
            quick = state.flag_origin(name)
            if quick is not None:
                return quick
        return exact

    def oblige(self, state: State, what: str, condition: Term, program_shows: bool = False) -> None:
        """Something that must hold wherever this path is taken (once);
        where `program_shows`, broken it is a fault of the program, or
        leads its caller astray."""
        what = "%s (at %#x)" % (what, state.pc)
        if not any(known == what and condition.eq(term) for known, term in state.obligations):
            state.obligations.append((what, condition))
            if program_shows:
                state.shown_if_broken.append(condition)

    def decide(self, state: State, condition: Term) -> Optional[bool]:
        """Whether a condition holds on this path, when the simplifier can
        tell; in a proof the answer is then an obligation of the path."""
        simplified = z3.simplify(condition)
        if z3.is_true(simplified) or z3.is_false(simplified):
            decided = bool(z3.is_true(simplified))
            if self.mode == "proof":
                self.oblige(state, "the branch is decided as %s" % decided,
                            condition if decided else z3.Not(condition))
            return decided
        if self.mode == "concrete":
            raise Unsupported("a condition that the concrete model cannot decide: %s" % simplified)
        return None

    def branch(self, state: State, condition: Term, target: int, fall_through: int) -> List[State]:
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


class Instructions:
    """A function's instructions, decoded from its bytes where execution
    reaches them (so that no byte of padding or data is ever read as code):
    pc -> the disassembler's instruction, or None outside the function or
    off an instruction boundary of `alignment` bytes."""

    def __init__(self, disassembler: Disassembler, code: bytes, address: int, alignment: int, longest: int) -> None:
        self.disassembler, self.code, self.address = disassembler, code, address
        self.alignment, self.longest = alignment, longest
        self.decoded: Dict[int, Optional[Instruction]] = {}

    def __contains__(self, pc: int) -> bool:
        return self[pc] is not None

    def __getitem__(self, pc: int) -> Optional[Instruction]:
        if pc not in self.decoded:
            offset = pc - self.address
            insn = None
            if 0 <= offset < len(self.code) and offset % self.alignment == 0:
                found = list(self.disassembler.disasm(self.code[offset:offset + self.longest], pc, count=1))
                insn = found[0] if found else None
            self.decoded[pc] = insn
        return self.decoded[pc]

    def sequence(self) -> List[Instruction]:
        """Every instruction, in order from the start, up to the first
        place that does not decode."""
        found, pc = [], self.address
        insn = self[pc]
        while insn is not None:
            found.append(insn)
            pc += insn.size
            insn = self[pc]
        return found
