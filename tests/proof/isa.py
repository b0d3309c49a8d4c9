"""What an instruction set provides to the machine-code proof: one class per
instruction set (x86.py, aarch64.py, s390x.py) holds everything about it,
so that the proof (machine.py), the runs against the processor (execute.py)
and the facts (machine_facts.py) ask it and never branch on its name.

An instruction set says:
- how its code is decoded (a capstone disassembler, the instruction
  boundary, the longest instruction);
- its semantics: one explicit table from mnemonic to handler, condition-code
  families (x86's jcc, setcc and cmovcc, AArch64's b.cond, s390x's brc, bcr
  and locr) declared as families of mnemonics, every other mnemonic
  unsupported;
- its registers, flags, stack pointer and byte order;
- the facts its semantics rely on (the conditions read from compared
  operands), proved before each proof;
- the bugs to plant in its code to show that a proof is not vacuous;
- what the emulator (unicorn) needs to run it: architecture, mode,
  register ids, how flags are packed, a no-op, and what the emulator is
  known to get wrong;
- whether this machine's own processor runs it (native).
"""

from __future__ import annotations

import abc
from typing import Any, Callable, ClassVar, Dict, FrozenSet, Iterable, List, NamedTuple, Optional, Sequence, Tuple

from machine import Instructions, Machine, State, Unsupported, where

# A handler: the semantics of one instruction. It changes the state and
# returns None (the next instruction follows) or the successor states, each
# with its address set.
Handler = Callable[[Any, Machine, State, Any], Optional[List[State]]]


class Fact(NamedTuple):
    """Something the proof relies on, proved before each proof: the claim
    holds wherever the assumptions hold."""
    name: str
    claim: Any
    assumptions: Tuple[Any, ...] = ()


class Planting(NamedTuple):
    """A bug to plant: what it is, the address of the instruction changed,
    and the instruction's new bytes."""
    description: str
    address: int
    code: bytes


def family(prefix: str, names: Iterable[str], handler: Handler, suffix: str = "") -> Dict[str, Handler]:
    """The mnemonics of a condition-code family, prefix + condition +
    suffix for each name given, all to one handler, which reads the
    condition from the instruction's bits."""
    return {prefix + name + suffix: handler for name in names}


def operands(insn: Any, count: int) -> list:
    """The instruction's operands, which must be `count`."""
    found = list(insn.operands)
    if len(found) != count:
        raise Unsupported("%s with %d operands" % (where(insn), len(found)))
    return found


class InstructionSet(abc.ABC):
    """One instruction set; see the module's description."""

    name: ClassVar[str]
    # The machines of its object files: ELF's e_machine, COFF's as pefile
    # names it.
    object_machines: ClassVar[Tuple[str, ...]]
    bits: ClassVar[int]
    little_endian: ClassVar[bool]
    stack_pointer: ClassVar[str]
    flag_names: ClassVar[Tuple[str, ...]] = ()
    alignment: ClassVar[int]  # instructions start at multiples of this
    longest: ClassVar[int]  # bytes of the longest instruction
    # mnemonic -> handler; every mnemonic not here is unsupported.
    semantics: ClassVar[Dict[str, Handler]]
    # The emulator: unicorn's architecture, mode and instruction address
    # register, and one instruction that does nothing (the page the function
    # returns to is filled with it).
    unicorn_arch: ClassVar[int]
    unicorn_mode: ClassVar[int]
    unicorn_pc: ClassVar[int]
    no_op: ClassVar[bytes]
    # "x86_64" or "i386" where this machine's processor can run the code
    # itself (native_x86.py), else None.
    native: ClassVar[Optional[str]] = None

    def __init__(self) -> None:
        self.disassembler = self.make_disassembler()
        self.disassembler.detail = True

    # --- Decoding ---

    @abc.abstractmethod
    def make_disassembler(self) -> Any:
        """capstone's disassembler for the instruction set."""

    def decode(self, code: bytes, address: int) -> Instructions:
        return Instructions(self.disassembler, code, address, self.alignment, self.longest)

    # --- Registers and memory ---

    @abc.abstractmethod
    def state_registers(self) -> List[Tuple[str, int]]:
        """Every register the semantics keep, with its width."""

    @abc.abstractmethod
    def memory_bases(self, insn: Any) -> List[str]:
        """The registers an instruction reads or writes memory through."""

    # --- Semantics ---

    def check(self, insn: Any) -> None:
        """Refuses a form of instruction that no handler reads (a prefix,
        say), before its handler runs."""

    def step(self, machine: Machine, state: State, insn: Any) -> List[State]:
        """The successors of one instruction: its handler, from the table."""
        self.check(insn)
        handler = self.semantics.get(insn.mnemonic)
        if handler is None:
            raise Unsupported("instruction %s" % where(insn))
        state.pc = insn.address
        successors = handler(self, machine, state, insn)
        if successors is None:
            state.pc = insn.address + insn.size
            return [state]
        return successors

    def facts(self) -> List[Fact]:
        """The facts the semantics rely on beyond division's
        (machine_facts.py): each condition read from compared operands."""
        return []

    @abc.abstractmethod
    def plantings(self, instructions: Sequence[Any]) -> List[Planting]:
        """Bugs to plant in the function, one instruction each."""

    # --- The emulator ---

    @abc.abstractmethod
    def unicorn_register(self, name: str) -> int:
        """unicorn's id of a register."""

    def prepare_emulator(self, uc: Any) -> None:
        """Anything the emulator needs before a run."""

    def write_registers(self, uc: Any, values: Dict[str, int]) -> None:
        for name, value in values.items():
            uc.reg_write(self.unicorn_register(name), value)

    def read_registers(self, uc: Any) -> Dict[str, int]:
        """Every register the emulator lets us read."""
        return {name: uc.reg_read(self.unicorn_register(name)) & ((1 << bits) - 1)
                for name, bits in self.state_registers()}

    def write_flags(self, uc: Any, flags: Dict[str, bool]) -> None:
        """The flags, where the instruction set has them apart from its
        registers."""

    def read_flags(self, uc: Any) -> Dict[str, bool]:
        return {}

    def emulator_defects(self, machine: Machine, state: State, insn: Any) -> FrozenSet[str]:
        """The results of this step that the emulator is known to compute
        otherwise than the manual: they are not compared, and the emulator
        is given the model's values after the step (correct_emulator)."""
        return frozenset()

    def correct_emulator(self, uc: Any, state: State, results: FrozenSet[str]) -> None:
        """Puts the model's values of those results into the emulator."""
