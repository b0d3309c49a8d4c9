"""What an instruction set provides to the machine-code proof: one class per
instruction set (x86.py, aarch64.py, s390x.py) holds everything about it,
so that the shared modules (the symbolic run in machine.py, the runs against
the processors in execute.py, the facts, the proof and its checks) ask it
and never name it. Only targets.py names the sets.

An instruction set says:
- how its code is decoded (a capstone disassembler, the instruction
  boundary, the longest instruction);
- its registers, as one table: each register's name, width, the names of
  its parts (x86's eax within rax, AArch64's w0 within x0), other names
  for it, and the emulator's id; and its flags, stack pointer and byte
  order;
- its semantics: one explicit table from mnemonic to handler, and its
  conditional families (x86's jcc, setcc and cmovcc, AArch64's b.cond, csel
  and ccmp, s390x's brc, bcr, locr and locgr), each with its mnemonics, the
  condition bits of each instruction, read from the encoding, and the
  conditions its handler takes; every other mnemonic is unsupported;
- its division lift (division.py gives the shared pieces) and every fact
  its semantics rely on beyond division's: the conditions read from
  compared operands, and its own division's;
- the bugs to plant in its code to show that a proof is not vacuous, and
  its semantics planted wrong, to show that the runs against the
  processors catch them;
- what the emulator (unicorn) needs to run it, and what the emulator is
  known to get wrong;
- its second processor models beside the emulator (this machine's own
  processor for x86, qemu-user's condition codes for s390x), through one
  hook.
"""

from __future__ import annotations

import abc
import os
import subprocess
from dataclasses import dataclass, field
from typing import (TYPE_CHECKING, Any, Callable, ClassVar, ContextManager, Dict, FrozenSet, Iterable, List,
                    NamedTuple, Optional, Sequence, Tuple)

from machine import Disassembler, Instruction, Instructions, Machine, Operand, State, Term, Unsupported, where

if TYPE_CHECKING:
    from conventions import Convention
    from execute import Processor

# unicorn's emulator object: unicorn has no type information.
Uc = Any

# A handler: the semantics of one instruction, a method of the instruction
# set. It changes the state and returns None (the next instruction follows)
# or the successor states, each with its address set.
Semantics = Callable[[Machine, State, Instruction], Optional[List[State]]]


class Fact(NamedTuple):
    """Something the proof relies on, proved before each proof: the claim
    holds wherever the assumptions hold."""
    name: str
    claim: Term
    assumptions: Tuple[Term, ...] = ()


@dataclass(frozen=True)
class Planting:
    """A bug to plant: what it is, the address of the instruction changed,
    and the instruction's new bytes."""
    description: str
    address: int
    code: bytes


# A rule of planting: for an instruction, the bug it plants there, or None
# where it does not apply. The first instruction it applies to gets it.
PlantingRule = Callable[[Instruction], Optional[Planting]]


@dataclass(frozen=True)
class Register:
    """A register of the table: its name and width; its parts as (name, low
    bit, width); other names for the whole register; and the emulator's id
    (None where the instruction set moves it to and from the emulator
    itself)."""
    name: str
    bits: int
    unicorn: Optional[int]
    parts: Tuple[Tuple[str, int, int], ...] = ()
    aliases: Tuple[str, ...] = ()


@dataclass(frozen=True)
class ConditionFamily:
    """Conditional instructions of one kind: their mnemonics and handler,
    `bits` (the condition an instruction's encoding holds, None where the
    encoding is not of the family; the handler reads it so too), and the
    conditions the handler takes. A family that leaves `conditions` None has
    not said how many it has, which the instruction-set check refuses."""
    name: str
    mnemonics: Tuple[str, ...]
    handler: Semantics
    bits: Callable[[Instruction], Optional[int]]
    conditions: Optional[FrozenSet[int]]


def mnemonics(prefix: str, names: Iterable[str], suffix: str = "") -> Tuple[str, ...]:
    """The mnemonics of a family: prefix + condition + suffix for each name."""
    return tuple(prefix + name + suffix for name in names)


@dataclass(frozen=True)
class Mutant:
    """The instruction set with its semantics planted wrong in one place."""
    description: str
    isa: InstructionSet


def operands(insn: Instruction, count: int) -> List[Operand]:
    """The instruction's operands, which must be `count`."""
    found = list(insn.operands)
    if len(found) != count:
        raise Unsupported("%s with %d operands" % (where(insn), len(found)))
    return found


# --- Second processor models ---


class NotRunHere(Exception):
    """A processor model that cannot be built or run here. machine_limit:
    the machine cannot, whatever is installed (a kernel that does not
    execute 32-bit programs); otherwise a tool is missing."""

    def __init__(self, reason: str, machine_limit: bool = False) -> None:
        super().__init__("not run here: " + reason)
        self.reason, self.machine_limit = reason, machine_limit


@dataclass
class ModelContext:
    """What the second processor models may use here: the compilers of
    this machine's own programs (by kind: x86_64, i386), the target's
    compiler, what runs the target's programs (it returns the exit status
    and the standard output; 77 when it says it cannot run them here), and
    a folder for what they build. Each program is built once per context."""
    folder: str
    native_compilers: Dict[str, str] = field(default_factory=dict)
    target_compiler: Optional[str] = None
    run_target: Optional[Callable[[str], Tuple[int, str]]] = None
    built: Dict[str, str] = field(default_factory=dict)

    def build(self, name: str, compiler: Optional[str], source: str, options: Sequence[str], what: str) -> str:
        """The program `name`, compiled from `source` (a file beside this
        one) by the compiler; raises NotRunHere, saying what it is for."""
        if name in self.built:
            return self.built[name]
        if not compiler:
            raise NotRunHere("%s: no compiler for it was given" % what)
        program = os.path.join(self.folder, name)
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), source)
        made = subprocess.run([compiler, "-std=c++20", "-O1", *options, "-o", program, path],
                              capture_output=True, text=True)
        if made.returncode != 0:
            raise NotRunHere("%s: %s cannot build %s: %s"
                             % (what, compiler, source, (made.stderr.strip().splitlines() or ["?"])[-1]))
        self.built[name] = program
        return program


class ProcessorModel(abc.ABC):
    """A second model of the processor beside the emulator: one that runs
    the function's code one instruction at a time (processor), or one that
    checks some results of the semantics on its own (check), or both."""

    name: str
    runs_code: ClassVar[bool] = False  # whether processor() gives one

    @abc.abstractmethod
    def prepare(self) -> None:
        """Builds and starts what the model needs; raises NotRunHere."""

    def processor(self, code: bytes, address: int) -> Optional[ContextManager[Processor]]:
        """A processor that runs the code at its address beside the model,
        or None when the model does not run code so."""
        return None

    def check(self, isa: InstructionSet, convention: Convention) -> Optional[str]:
        """The model's own check of the semantics: what it checked, or None
        when it has none; raises ProofError where they disagree."""
        return None


class InstructionSet(abc.ABC):
    """One instruction set; see the module's description."""

    name: ClassVar[str]
    # The machines of its object files: ELF's e_machine and COFF's, as
    # pyelftools and pefile name them.
    object_machines: ClassVar[Tuple[str, ...]]
    bits: ClassVar[int]
    little_endian: ClassVar[bool]
    stack_pointer: ClassVar[str]
    flag_names: ClassVar[Tuple[str, ...]] = ()
    alignment: ClassVar[int]  # instructions start at multiples of this
    longest: ClassVar[int]  # bytes of the longest instruction
    # The emulator: unicorn's architecture, mode and instruction address
    # register, and one instruction that does nothing (the page the function
    # returns to is filled with it).
    unicorn_arch: ClassVar[int]
    unicorn_mode: ClassVar[int]
    unicorn_pc: ClassVar[int]
    no_op: ClassVar[bytes]
    # gdb's name of the architecture, and the groups of registers beyond
    # "info registers" that hold registers of the table (debugger.py).
    gdb_architecture: ClassVar[str]
    gdb_groups: ClassVar[Tuple[str, ...]] = ()

    def __init__(self) -> None:
        self.disassembler = self.make_disassembler()
        self.disassembler.detail = True
        self.registers: Tuple[Register, ...] = self.register_table()
        # Every name an operand can use: (register, low bit, width).
        self.views: Dict[str, Tuple[str, int, int]] = {}
        for register in self.registers:
            for name in (register.name,) + register.aliases:
                self.views[name] = (register.name, 0, register.bits)
            for name, low, width in register.parts:
                self.views[name] = (register.name, low, width)
        self.families: Tuple[ConditionFamily, ...] = self.condition_families()
        # mnemonic -> handler; every mnemonic not here is unsupported.
        self.semantics: Dict[str, Semantics] = dict(self.plain_semantics())
        for family in self.families:
            self.semantics.update({mnemonic: family.handler for mnemonic in family.mnemonics})

    # --- Decoding ---

    @abc.abstractmethod
    def make_disassembler(self) -> Disassembler:
        """capstone's disassembler for the instruction set."""

    def decode(self, code: bytes, address: int) -> Instructions:
        return Instructions(self.disassembler, code, address, self.alignment, self.longest)

    # --- Registers and memory ---

    @abc.abstractmethod
    def register_table(self) -> Tuple[Register, ...]:
        """Every register the semantics keep."""

    def state_registers(self) -> List[Tuple[str, int]]:
        """Every register the semantics keep, with its width."""
        return [(register.name, register.bits) for register in self.registers]

    @abc.abstractmethod
    def memory_bases(self, insn: Instruction) -> List[str]:
        """The registers an instruction reads or writes memory through."""

    # --- Semantics ---

    @abc.abstractmethod
    def plain_semantics(self) -> Dict[str, Semantics]:
        """The handlers of the instructions that are in no conditional
        family, by mnemonic."""

    def condition_families(self) -> Tuple[ConditionFamily, ...]:
        """The conditional families."""
        return ()

    def check(self, insn: Instruction) -> None:
        """Refuses a form of instruction that no handler reads (a prefix,
        say), before its handler runs."""

    def step(self, machine: Machine, state: State, insn: Instruction) -> List[State]:
        """The successors of one instruction: its handler, from the table."""
        self.check(insn)
        handler = self.semantics.get(insn.mnemonic)
        if handler is None:
            raise Unsupported("instruction %s" % where(insn))
        state.pc = insn.address
        successors = handler(machine, state, insn)
        if successors is None:
            state.pc = insn.address + insn.size
            return [state]
        return successors

    def facts(self) -> List[Fact]:
        """The facts the semantics rely on beyond division.py's: each
        condition read from compared operands, and the instruction set's own
        division lift's."""
        return []

    # --- Planted bugs and planted semantics ---

    @abc.abstractmethod
    def planting_rules(self) -> List[PlantingRule]:
        """The rules of the bugs to plant in the function."""

    def plantings(self, instructions: Sequence[Instruction]) -> List[Planting]:
        """Bugs to plant in the function, one instruction each: each rule's,
        at the first instruction it applies to."""
        planted = []
        for rule in self.planting_rules():
            for insn in instructions:
                planting = rule(insn)
                if planting is not None:
                    planted.append(planting)
                    break
        return planted

    def mutants(self) -> List[Mutant]:
        """The instruction set with its semantics planted wrong, each in one
        place (a flag, a width, an operand order): the runs against the
        processors must catch every one."""
        return []

    # --- The emulator and the other processor models ---

    def unicorn_register(self, name: str) -> int:
        """unicorn's id of a register."""
        register = next((register for register in self.registers if register.name == name), None)
        if register is None or register.unicorn is None:
            raise Unsupported("no emulator register for %s" % name)
        return register.unicorn

    def prepare_emulator(self, uc: Uc) -> None:
        """Anything the emulator needs before a run."""

    def write_registers(self, uc: Uc, values: Dict[str, int]) -> None:
        for name, value in values.items():
            uc.reg_write(self.unicorn_register(name), value)

    def read_registers(self, uc: Uc) -> Dict[str, int]:
        """Every register the emulator lets us read."""
        return {register.name: uc.reg_read(self.unicorn_register(register.name)) & ((1 << register.bits) - 1)
                for register in self.registers}

    def write_flags(self, uc: Uc, flags: Dict[str, bool]) -> None:
        """The flags, where the instruction set has them apart from its
        registers."""

    def read_flags(self, uc: Uc) -> Dict[str, bool]:
        return {}

    def emulator_defects(self, machine: Machine, state: State, insn: Instruction) -> FrozenSet[str]:
        """The results of this step that the emulator is known to compute
        otherwise than the manual: they are not compared, and the emulator
        is given the model's values after the step (correct_emulator)."""
        return frozenset()

    def correct_emulator(self, uc: Uc, state: State, results: FrozenSet[str]) -> None:
        """Puts the model's values of those results into the emulator."""

    def second_models(self, context: ModelContext) -> List[ProcessorModel]:
        """The processor models beside the emulator."""
        return []

    def debugger_values(self, registers: Dict[str, int]) -> Dict[str, int]:
        """The table's registers and the flags, by name, from gdb's
        registers by its names (debugger.py)."""
        return {register.name: registers[register.name] for register in self.registers}
