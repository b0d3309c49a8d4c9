"""The calling conventions of gorvi's targets, as data, for
computeSplit(int, int, int, int, int) returning std::optional<SplitPair>:
12 bytes, first at byte 0, second at 4, the engaged flag at 8 (libstdc++'s
layout, on every target).

Each convention says, from its ABI document:
- where the five arguments are (in a register's low 32 bits, or 4 bytes on
  the stack), and whether the answer comes back in registers or in an
  object whose address the caller passes (and whether that address must
  come back in a register);
- where the return address is, and where the stack pointer must be after
  the return (with what the callee releases);
- which registers the function must give back as it found them;
- which memory it may use: its own frame below the stack pointer at entry
  (and the red zone below the current stack pointer where there is one),
  the caller's area above it (arguments, a home or register save area; the
  return address is read-only), and the result object.

A convention is immutable. What a run meets at entry (the stack pointer,
the return address, the result object's address, the registers) is an Entry
made for that run. Everything the function meets at entry is free: every
register, every flag, the upper halves of the argument registers, the stack
pointer itself and every byte of memory it reads. The names of those values
are the same in a proof (free variables) and in the concrete model (given
values), so that a counterexample can be run as it is.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Dict, List, Optional, Set, Tuple, Union

import z3

from machine import Machine, Region, State, Term, Unsupported, byte_pieces, extract, joined, low_bits
from rule import NAMES

if TYPE_CHECKING:
    from isa import InstructionSet

RESULT_SIZE = 12


@dataclass(frozen=True)
class InRegister:
    """A value in a register (an argument: in its low 32 bits)."""
    register: str


@dataclass(frozen=True)
class OnStack:
    """A value in memory at `offset` bytes from the stack pointer at entry
    (an argument: 4 bytes)."""
    offset: int


Location = Union[InRegister, OnStack]


@dataclass(frozen=True)
class StackArea:
    """Bytes start to end (exclusive) from the stack pointer at entry, in
    the caller's frame, that the function may read, and write if
    writable."""
    start: int
    end: int
    writable: bool


@dataclass(frozen=True)
class InRegisters:
    """The answer's 12 bytes in two registers, as their little-endian
    bytes: 0-7 (first, then second) in `pair`, 8 onwards (the engaged flag
    first) in `flag`."""
    pair: str
    flag: str


@dataclass(frozen=True)
class InMemory:
    """The answer in the caller's object, whose address the caller passes
    at `pointer`; `returned_in` is the register that must hold that address
    at the return, if any."""
    pointer: Location
    returned_in: Optional[str] = None


@dataclass(frozen=True)
class Entry:
    """What one run meets at entry: its state, the five inputs, the regions
    of memory it may use, and what the return is measured against."""
    state: State
    inputs: Tuple[Term, ...]
    regions: Tuple[Region, ...]
    stack_pointer: Term
    return_address: Term
    result_pointer: Optional[Term]
    registers: Dict[str, Term]


@dataclass(frozen=True)
class Convention:
    """One calling convention; see the module's description."""
    name: str
    arguments: Tuple[Location, ...]  # of the inputs, in the order of NAMES
    result: Union[InRegisters, InMemory]
    return_address: Location
    stack_after_return: int  # the stack pointer at return, from the one at entry
    callee_saved: Tuple[str, ...]
    red_zone: int = 0
    caller_area: Tuple[StackArea, ...] = ()
    stack_at_entry: Tuple[int, int] = (16, 0)  # the stack pointer at entry modulo the first is the second

    # --- The state at entry ---

    def argument_registers(self) -> Dict[str, str]:
        """register -> the input whose value is in its low 32 bits."""
        return {location.register: name for name, location in zip(NAMES, self.arguments)
                if isinstance(location, InRegister)}

    def pointer_registers(self, isa: InstructionSet) -> Set[str]:
        """The registers that hold a pointer at entry: the stack pointer, and
        the result object's address or the return address where the
        convention passes them in a register."""
        registers = {isa.stack_pointer}
        for location in (self.result.pointer if isinstance(self.result, InMemory) else None, self.return_address):
            if isinstance(location, InRegister):
                registers.add(location.register)
        return registers

    def state_values(self, isa: InstructionSet) -> List[Tuple[str, int, str]]:
        """The named values the function meets at entry, apart from memory:
        (name, bits, kind) with kind "input", "register", "flag", "pointer"."""
        values = [(name, 32, "input") for name in NAMES]
        arguments = self.argument_registers()
        for register, bits in isa.state_registers():
            if register in self.pointer_registers(isa):
                continue
            if register in arguments and bits > 32:
                values.append((register + "_upper_at_entry", bits - 32, "register"))
            elif register not in arguments:
                values.append((register + "_at_entry", bits, "register"))
        values += [(flag + "_at_entry", 1, "flag") for flag in isa.flag_names]
        values.append(("stack_pointer", isa.bits, "pointer"))
        values.append(("return_address", isa.bits, "pointer"))
        if isinstance(self.result, InMemory):
            values.append(("result_pointer", isa.bits, "pointer"))
        return values

    def memory_windows(self) -> List[Tuple[str, int, int]]:
        """The bytes of memory the concrete model is given, as (region,
        start, end): what the function may use, and more on each side, so
        that an instruction run alone (where the stack pointer is not where
        the function would have moved it) or a planted bug's access beyond
        the convention has bytes to read; such an access is still a broken
        obligation."""
        frame = 512
        windows = [("stack", -frame, max([area.end for area in self.caller_area] + [0]) + 256)]
        if isinstance(self.result, InMemory):
            windows.append(("result", 0, RESULT_SIZE))
        return windows

    def enter(self, isa: InstructionSet, machine: Machine) -> Entry:
        """The state at entry of one run, every value named in state_values."""
        state = State()
        state.pc = machine.address
        values = {name: machine.fresh(name, None if kind == "flag" else bits)
                  for name, bits, kind in self.state_values(isa)}
        arguments = self.argument_registers()
        pointers = self.pointer_registers(isa)
        for register, bits in isa.state_registers():
            if register in pointers:
                continue
            if register not in arguments:
                state.registers[register] = values[register + "_at_entry"]
            elif bits > 32:
                state.registers[register] = z3.Concat(values[register + "_upper_at_entry"],
                                                      values[arguments[register]])
            else:
                state.registers[register] = values[arguments[register]]
        state.flags = {flag: values[flag + "_at_entry"] for flag in isa.flag_names}
        stack_pointer = values["stack_pointer"]
        state.registers[isa.stack_pointer] = stack_pointer
        registers = dict(state.registers)
        self.place(isa, machine, state, self.return_address, values["return_address"])
        result_pointer = values.get("result_pointer")
        regions = [Region("stack", stack_pointer,
                          lambda now, offset, writing: self.stack_allowed(isa, machine, now, offset, writing))]
        if isinstance(self.result, InMemory):
            self.place(isa, machine, state, self.result.pointer, result_pointer)
            regions.append(Region("result", result_pointer, lambda now, offset, writing: 0 <= offset < RESULT_SIZE))
        for name, location in zip(NAMES, self.arguments):
            if isinstance(location, OnStack):
                self.place_bytes(isa, machine, location.offset, values[name])
        return Entry(state, tuple(values[name] for name in NAMES), tuple(regions), stack_pointer,
                     values["return_address"], result_pointer, registers)

    def place(self, isa: InstructionSet, machine: Machine, state: State, location: Location, value: Term) -> None:
        if isinstance(location, InRegister):
            state.registers[location.register] = value
        else:
            self.place_bytes(isa, machine, location.offset, value)

    @staticmethod
    def place_bytes(isa: InstructionSet, machine: Machine, offset: int, value: Term) -> None:
        for i, piece in enumerate(byte_pieces(value, isa.little_endian)):
            machine.initial_memory[("stack", offset + i)] = z3.simplify(piece) if machine.mode == "concrete" else piece

    def stack_allowed(self, isa: InstructionSet, machine: Machine, state: State, offset: int, writing: bool) -> bool:
        now = machine.stack_distance(state)
        if offset < 0:
            # The function's own frame, and the red zone below the current
            # stack pointer.
            return offset >= now - self.red_zone
        return any(area.start <= offset < area.end and (area.writable or not writing) for area in self.caller_area)

    # --- The state at return ---

    def leave(self, machine: Machine, state: State) -> None:
        """The convention's obligations at a return, and the answer."""
        entry = machine.entry
        isa = machine.isa
        # Broken, these two lead the caller astray: the program shows them.
        machine.oblige(state, "it returns to its caller", state.return_address == entry.return_address,
                       program_shows=True)
        machine.oblige(state, "the stack pointer is back where the convention puts it",
                       state.registers[isa.stack_pointer] == entry.stack_pointer + self.stack_after_return,
                       program_shows=True)
        for register in self.callee_saved:
            machine.oblige(state, "%s is as the caller left it" % register,
                           state.registers[register] == entry.registers[register])
        if isinstance(self.result, InMemory) and self.result.returned_in:
            machine.oblige(state, "%s holds the result's address" % self.result.returned_in,
                           state.registers[self.result.returned_in] == entry.result_pointer)
        state.answer = self.answer(machine, state)

    def answer(self, machine: Machine, state: State) -> Tuple[Term, Term, Term]:
        """The engaged flag (8 bits), first and second (32 bits each) that
        the caller reads."""
        if isinstance(self.result, InRegisters):
            if not machine.isa.little_endian:
                raise Unsupported("an answer in the registers of a big-endian instruction set")
            pair = state.registers[self.result.pair]
            return (low_bits(state.registers[self.result.flag], 8), low_bits(pair, 32), extract(pair, 63, 32))
        region = machine.region("result")
        pieces = [machine.read_byte(state, region, offset) for offset in range(9)]

        def word(at: int) -> Term:
            ordered = pieces[at:at + 4]
            if machine.isa.little_endian:
                ordered = list(reversed(ordered))
            return joined(ordered)

        return pieces[8], word(0), word(4)


def in_registers(*registers: str) -> Tuple[Location, ...]:
    return tuple(InRegister(register) for register in registers)


SYSTEM_V_X86_64 = Convention(
    # System V AMD64 psABI: arguments in edi, esi, edx, ecx, r8d; the 12-byte
    # class INTEGER answer in rax (bytes 0-7) and rdx (bytes 8-15); a
    # 128-byte red zone.
    name="x86-64 System V",
    arguments=in_registers("rdi", "rsi", "rdx", "rcx", "r8"),
    result=InRegisters("rax", "rdx"),
    return_address=OnStack(0), stack_after_return=8,
    callee_saved=("rbx", "rbp", "r12", "r13", "r14", "r15"),
    red_zone=128, caller_area=(StackArea(0, 8, False),), stack_at_entry=(16, 8))

MICROSOFT_X64 = Convention(
    # Microsoft x64: the result object's address in rcx, then the arguments
    # in edx, r8d, r9d and the stack slots at 40 and 48; the address comes
    # back in rax. The caller's 32-byte home area (8 to 40) is the callee's
    # to use; there is no red zone.
    name="x64 Microsoft",
    arguments=in_registers("rdx", "r8", "r9") + (OnStack(40), OnStack(48)),
    result=InMemory(InRegister("rcx"), returned_in="rax"),
    return_address=OnStack(0), stack_after_return=8,
    callee_saved=("rbx", "rbp", "rdi", "rsi", "r12", "r13", "r14", "r15"),
    caller_area=(StackArea(0, 8, False), StackArea(8, 56, True)), stack_at_entry=(16, 8))

SYSTEM_V_I386 = Convention(
    # System V i386 psABI: every argument on the stack, the result object's
    # address first (at 4), then the five values; the callee pops that
    # address (ret $4) and returns it in eax.
    name="i386 System V",
    arguments=tuple(OnStack(offset) for offset in (8, 12, 16, 20, 24)),
    result=InMemory(OnStack(4), returned_in="eax"),
    return_address=OnStack(0), stack_after_return=8,
    callee_saved=("ebx", "esi", "edi", "ebp"),
    caller_area=(StackArea(0, 4, False), StackArea(4, 28, True)), stack_at_entry=(16, 12))

# 32-bit Windows cdecl, as MinGW-w64 and Microsoft compile it: as i386
# System V, but the caller pops the result object's address.
WINDOWS_X86 = Convention(
    name="x86 cdecl (Windows)",
    arguments=SYSTEM_V_I386.arguments, result=SYSTEM_V_I386.result,
    return_address=OnStack(0), stack_after_return=4,
    callee_saved=SYSTEM_V_I386.callee_saved, caller_area=SYSTEM_V_I386.caller_area,
    stack_at_entry=SYSTEM_V_I386.stack_at_entry)

AAPCS64 = Convention(
    # Procedure Call Standard for the Arm 64-bit Architecture: arguments in
    # w0-w4; a composite of 12 bytes comes back in x0 (bytes 0-7) and x1
    # (bytes 8-15); x19-x29 and the stack pointer are kept; the return goes
    # to x30 as it was at entry. No red zone.
    name="AAPCS64",
    arguments=in_registers("x0", "x1", "x2", "x3", "x4"),
    result=InRegisters("x0", "x1"),
    return_address=InRegister("x30"), stack_after_return=0,
    callee_saved=tuple("x%d" % i for i in range(19, 30)))

S390X_ELF = Convention(
    # s390x ELF ABI: the result object's address in r2, the arguments in
    # r3-r6 and the stack slot at 160 (an int in its low 4 bytes,
    # big-endian, at 164); the caller's 160-byte register save area is the
    # callee's to use; r6-r13, r15 and f8-f15 are kept; the return goes to
    # r14 as it was at entry.
    name="s390x ELF",
    arguments=in_registers("r3", "r4", "r5", "r6") + (OnStack(164),),
    result=InMemory(InRegister("r2")),
    return_address=InRegister("r14"), stack_after_return=0,
    callee_saved=tuple("r%d" % i for i in range(6, 14)) + tuple("f%d" % i for i in range(8, 16)),
    caller_area=(StackArea(0, 168, True),), stack_at_entry=(8, 0))
