"""The instruction-set models against real execution: the same bytes run on
a processor beside the concrete model (machine.py in "concrete" mode), from
the same state. The processors: the emulator (python3-unicorn, which runs
QEMU's processor models: x86 in 32- and 64-bit mode, AArch64 and s390x, on
every machine), and for x86 this machine's own processor (native_x86.py).

Two kinds of run, on seeded boundary and random inputs:
- lockstep: the whole function from its entry to its return; after every
  instruction every register, every flag the model says is defined, the
  next address and every byte of memory the function may use must be the
  same;
- alone: one instruction from a random state (registers, flags, memory), so
  that it meets values and flags the function itself never gives it;
  including division faults, which must happen in both or in neither.
Every run is bounded by a count of instructions, never by time: the same
bytes get the same verdict on an idle and on a loaded machine. A
disagreement is a failure of the model (or of the processor): it names the
instruction, its address and what differs.
"""


from __future__ import annotations

import contextlib
import functools
import random
from dataclasses import dataclass, field
from typing import Dict, FrozenSet, Iterator, List, NamedTuple, Optional, Protocol, Sequence, Tuple

import unicorn
import z3

from conventions import Convention, InMemory
from isa import InstructionSet, ModelContext, NotRunHere, ProcessorModel, Uc
from machine import DivisionFault, Instruction, Machine, ProofError, State, Unsupported, memory_name, signed, where
from rule import NAMES, answer_line, steps_answer_line
from targets import Target

# Where the emulated memory sits: the stack, the result object, and the
# page the function returns to (execution stops there).
STACK_BASE = 0x7000000
STACK_SIZE = 0x10000
RESULT_BASE = 0x5000000
RESULT_SIZE = 0x1000
RETURN_BASE = 0x3000000
RETURN_SIZE = 0x2000
PAGE = 0x1000
BOUNDARY_32 = [0, 1, 2, 3, 7, 10, 0x7FFFFFFE, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFF9, 0xFFFFFFFE,
               0xFFFFFFFF, 0xFFFF, 0x10000, 0x7F, 0x80, 0xFF]
# No path through a function without loops is longer than its bytes: a run
# that takes more instructions than this went round a loop.
STEPS_PER_BYTE = 1


class Disagreement(ProofError):
    pass


class Code(NamedTuple):
    """Bytes of one target at their address in a program."""
    target: Target
    code: bytes
    address: int

    def instructions(self) -> List[Instruction]:
        """Every instruction, in order from the start."""
        return self.target.isa.decode(self.code, self.address).sequence()

    def patched(self, address: int, code: bytes) -> Code:
        """The same bytes with those at address replaced by code."""
        at = address - self.address
        return self._replace(code=self.code[:at] + code + self.code[at + len(code):])


class Processor(Protocol):
    """What runs the bytes beside the model: set a state, run one
    instruction, read the state back."""
    name: str

    def set_state(self, registers: Dict[str, int], flags: Dict[str, bool], memory: List[Tuple[int, bytes]],
                  pc: int) -> None:
        """The registers, the flags, the memory (runs of bytes at their
        addresses) and the instruction address."""

    def step(self, expected_next: int) -> Optional[str]:
        """Runs the one instruction at the current address; None when it
        ran and the processor is at expected_next, else what happened
        instead (a fault, another address)."""

    def registers(self) -> Dict[str, int]:
        ...

    def flags(self) -> Dict[str, bool]:
        ...

    def read(self, address: int, size: int) -> bytes:
        ...

    def correct(self, state: State, results: FrozenSet[str]) -> None:
        """Puts the model's value of results the processor is known to get
        wrong into it."""

    def defects(self, machine: Machine, state: State, insn: Instruction) -> FrozenSet[str]:
        """The results of this step that the processor is known to get
        wrong, which are not compared."""
        ...


class Emulator:
    """unicorn, for one instruction set, with the function's bytes at their
    address in the program, for the length of a with block."""

    name = "unicorn"

    def __init__(self, isa: InstructionSet, code: bytes, address: int) -> None:
        self.isa = isa
        self.uc = unicorn.Uc(isa.unicorn_arch, isa.unicorn_mode)
        start = address - address % PAGE
        end = address + len(code)
        self.uc.mem_map(start, (end - start + PAGE) // PAGE * PAGE)
        self.uc.mem_write(address, code)
        self.code_start, self.code_end = address, end
        self.uc.mem_map(STACK_BASE, STACK_SIZE)
        self.uc.mem_map(RESULT_BASE, RESULT_SIZE)
        # The emulator decodes ahead from the return address before it stops
        # there: the page and the next are mapped and hold no-ops, and
        # nothing in them runs.
        self.uc.mem_map(RETURN_BASE, RETURN_SIZE)
        self.uc.mem_write(RETURN_BASE, isa.no_op * (RETURN_SIZE // len(isa.no_op)))
        isa.prepare_emulator(self.uc)
        self.executed: List[int] = []
        self.stepping = False
        self.uc.hook_add(unicorn.UC_HOOK_CODE, self.counted)

    def __enter__(self) -> Emulator:
        return self

    def __exit__(self, *exception: object) -> None:
        pass

    def counted(self, uc: Uc, address: int, size: int, data: object) -> None:
        """Each instruction the emulator is about to run: in a step, the
        second stops the run before it runs."""
        if self.stepping:
            self.executed.append(address)
            if len(self.executed) > 1:
                uc.emu_stop()

    def set_state(self, registers: Dict[str, int], flags: Dict[str, bool], memory: List[Tuple[int, bytes]],
                  pc: int) -> None:
        self.isa.write_registers(self.uc, registers)
        self.isa.write_flags(self.uc, flags)
        for start, data in memory:
            self.uc.mem_write(start, data)
        self.uc.reg_write(self.isa.unicorn_pc, pc)

    def step(self, expected_next: int) -> Optional[str]:
        """The run stops at the expected address, before the instruction
        there; the hook stops it before a second instruction wherever it
        went, and also where the expected address is the instruction's own
        (a jump to itself), which the emulator cannot be told to stop at.
        unicorn's own count is not used: its s390x leaves the condition code
        and the instruction address stale after a stop by count."""
        self.executed = []
        start = self.uc.reg_read(self.isa.unicorn_pc)
        # The stop at an address is compiled into the code the emulator
        # translates: what it translated for another stop must go.
        self.uc.ctl_remove_cache(self.code_start, self.code_end)
        self.stepping = True
        try:
            self.uc.emu_start(start, expected_next if expected_next != start else RETURN_BASE + RETURN_SIZE - 2)
        except unicorn.UcError as error:
            return str(error)
        finally:
            self.stepping = False
        now = self.uc.reg_read(self.isa.unicorn_pc)
        if self.executed[:1] != [start] or self.executed[1:] not in ([], [expected_next]) or now != expected_next:
            return "it ran %s and is at %#x" % (" ".join("%#x" % a for a in self.executed), now)
        return None

    def registers(self) -> Dict[str, int]:
        return self.isa.read_registers(self.uc)

    def flags(self) -> Dict[str, bool]:
        return self.isa.read_flags(self.uc)

    def read(self, address: int, size: int) -> bytes:
        return bytes(self.uc.mem_read(address, size))

    def correct(self, state: State, results: FrozenSet[str]) -> None:
        self.isa.correct_emulator(self.uc, state, results)

    def defects(self, machine: Machine, state: State, insn: Instruction) -> FrozenSet[str]:
        return self.isa.emulator_defects(machine, state, insn)


@dataclass
class Processors:
    """The processors that run an instruction set's code here: the emulator,
    and each of the set's second models that could be prepared; those that
    could not, with the reason."""
    isa: InstructionSet
    models: List[ProcessorModel] = field(default_factory=list)
    not_run: List[NotRunHere] = field(default_factory=list)

    @staticmethod
    def prepare(isa: InstructionSet, context: ModelContext, runs_code: bool = False) -> Processors:
        """The processors of an instruction set (only the models that run
        code, where runs_code)."""
        made = Processors(isa)
        for model in isa.second_models(context):
            if runs_code and not model.runs_code:
                continue
            try:
                model.prepare()
                made.models.append(model)
            except NotRunHere as reason:
                made.not_run.append(reason)
        return made

    def names(self) -> str:
        """The processors that run code."""
        return " and ".join(["unicorn"] + [model.name for model in self.models if model.runs_code])

    @contextlib.contextmanager
    def running(self, code: bytes, address: int) -> Iterator[List[Processor]]:
        """Every processor, with the code at its address, for the length of
        a with block."""
        with contextlib.ExitStack() as stack:
            made: List[Processor] = [stack.enter_context(Emulator(self.isa, code, address))]
            for model in self.models:
                processor = model.processor(code, address)
                if processor is not None:
                    made.append(stack.enter_context(processor))
            yield made


# --- Entry states ---


def interesting(rng: random.Random, bits: int) -> int:
    """A value of `bits` bits: a boundary value (sign-extended or not) or a
    random one."""
    mask = (1 << bits) - 1
    if rng.random() < 0.5:
        value = rng.choice(BOUNDARY_32)
        if bits == 64 and rng.random() < 0.5 and value >> 31:
            value |= 0xFFFFFFFF00000000  # sign-extended
        elif bits == 64 and rng.random() < 0.3:
            value |= rng.getrandbits(32) << 32
        return value & mask
    return rng.getrandbits(bits)


def random_entry(isa: InstructionSet, convention: Convention, rng: random.Random,
                 inputs: Optional[Dict[str, int]] = None) -> Dict[str, int]:
    """Values for everything the function meets at entry, the inputs given
    or random, with the stack, the return address and the result object
    where the processors have memory."""
    entry = {}
    for name, bits, kind in convention.state_values(isa):
        if kind == "input":
            entry[name] = rng.getrandbits(32) if inputs is None else inputs[name] & 0xFFFFFFFF
        elif kind == "flag":
            entry[name] = rng.getrandbits(1)
        elif kind == "register":
            entry[name] = interesting(rng, bits)
    entry.update(placed(convention, rng))
    for name in window_names(convention):
        entry[name] = rng.getrandbits(8)
    return entry


def plain_entry(isa: InstructionSet, convention: Convention, inputs: Dict[str, int]) -> Dict[str, int]:
    """The inputs given, every other register, upper half, flag and byte at
    entry 0, and the stack, the return address and the result object where
    the processors have memory (at the first place)."""
    entry = {name: inputs[name] & 0xFFFFFFFF if kind == "input" else 0
             for name, _, kind in convention.state_values(isa) if kind != "pointer"}
    entry.update(placed(convention))
    entry.update({name: 0 for name in window_names(convention)})
    return entry


def placed(convention: Convention, rng: Optional[random.Random] = None) -> Dict[str, int]:
    """The stack pointer, the return address and the result object's
    address, where the processors have memory (at the first place, without
    rng)."""
    def pick(count: int) -> int:
        return rng.randrange(count) if rng else 0

    modulus, remainder = convention.stack_at_entry
    values = {"stack_pointer": STACK_BASE + 0x8000 + modulus * pick(64) + remainder,
              # Not the first bytes of the page: unicorn's s390x raises an
              # exception on a branch to a page's first address.
              "return_address": RETURN_BASE + 0x100 + 16 * pick(128)}
    if isinstance(convention.result, InMemory):
        values["result_pointer"] = RESULT_BASE + 0x100 + 4 * pick(256)
    return values


@functools.lru_cache(maxsize=None)
def window_names(convention: Convention) -> Tuple[str, ...]:
    """The names of the bytes of the convention's memory windows, in order."""
    return tuple(memory_name(region, offset) for region, start, end in convention.memory_windows()
                 for offset in range(start, end))


def boundary_inputs() -> List[Tuple[int, ...]]:
    """The rule's edge cases and inputs made of boundary values."""
    lowest, highest = -2 ** 31, 2 ** 31 - 1
    table: List[Tuple[int, ...]] = [
        (1, 2, 3, 4, 5), (6, 10, 0, 4, 5), (7, 10, 0, 4, 5), (4, 9, 2, 3, 4), (0, 10, 0, 10, 7), (0, 1, 0, 1, 5),
        (3, 3, 3, 3, 3), (3, 3, 3, 3, 4), (5, 6, 1, 2, 10), (1, 2, 3, 4, -5), (-5, -1, -5, -1, 3), (5, 3, 0, 10, 1),
        (highest, highest, 0, 1, 2), (0, 5, 0, 5, 0), (1, 5, 0, 5, 0), (0, lowest, lowest, 0, -1),
        (lowest, 0, 0, lowest, -1), (0, 10, 0, 10, lowest), (lowest, highest, 0, highest, 1)]
    values = [lowest, lowest + 1, -7, -2, -1, 0, 1, 2, 7, highest - 1, highest]
    rng = random.Random(20261212)
    table += [tuple(rng.choice(values) for _ in range(5)) for _ in range(60)]
    return table


def lockstep_inputs(count: int, boundary: int, rng: random.Random) -> List[Tuple[int, ...]]:
    """count inputs for lockstep runs: the first `boundary` of
    boundary_inputs, then seeded random ones."""
    inputs = boundary_inputs()[:boundary]
    return inputs + [tuple(signed(rng.getrandbits(32), 32) for _ in range(5)) for _ in range(count - len(inputs))]


# --- Running beside the model ---


def address_of(machine: Machine, region: str, offset: int) -> int:
    """The processor's address of a byte of a region, in a concrete model."""
    base = machine.entry.stack_pointer if region == "stack" else machine.entry.result_pointer
    return (machine.value(base) + offset) & ((1 << machine.isa.bits) - 1)


def memory_image(machine: Machine, given: Dict[str, int]) -> Dict[int, int]:
    """The bytes of memory at entry: address -> byte."""
    image = {}
    names = iter(window_names(machine.convention))
    for region, start, end in machine.convention.memory_windows():
        first = address_of(machine, region, start)
        for offset in range(start, end):
            name = next(names)
            known = machine.initial_memory.get((region, offset))
            image[first + offset - start] = machine.value(known) if known is not None else given[name]
    return image


class Run:
    """One run of the model beside the processors, from one entry state."""

    def __init__(self, code: Code, given: Dict[str, int], processors: Sequence[Processor]) -> None:
        isa, convention = code.target
        self.machine = Machine(isa, convention, code.code, code.address, "concrete", given)
        self.processors = processors
        self.image = memory_image(self.machine, given)
        # Each window of memory: its region, start, end, address, and bytes
        # at entry.
        self.windows = []
        for region, start, end in convention.memory_windows():
            first = address_of(self.machine, region, start)
            self.windows.append((region, start, end, first, bytes(self.image[first + i] for i in range(end - start))))
        self.defects = 0  # steps with a result a processor is known to get wrong

    def start(self, state: State) -> None:
        registers = {name: self.machine.value(value) for name, value in state.registers.items()}
        flags = {name: bool(z3.is_true(value)) for name, value in state.flags.items()}
        memory = [(first, at_entry) for _, _, _, first, at_entry in self.windows]
        for processor in self.processors:
            processor.set_state(registers, flags, memory, state.pc)

    def compare(self, processor: Processor, state: State, where_: str, unchecked: FrozenSet[str]) -> None:
        """The processor's state against the model's, but for the results
        named in unchecked."""
        differences = []
        real = processor.registers()
        for name, value in state.registers.items():
            if name in unchecked or name not in real:
                continue
            if z3.is_bv_value(value) and value.as_long() != real[name]:
                differences.append("register %s: model %#x, %s %#x"
                                   % (name, value.as_long(), processor.name, real[name]))
        real_flags = processor.flags()
        for name, value in state.flags.items():
            if (z3.is_true(value) or z3.is_false(value)) and z3.is_true(value) != real_flags[name]:
                differences.append("flag %s: model %d, %s %d"
                                   % (name, z3.is_true(value), processor.name, real_flags[name]))
        for region, start, end, first, at_entry in self.windows:
            expected = bytearray(at_entry)
            for (name, offset), value in state.memory.items():
                if name == region and start <= offset < end:
                    expected[offset - start] = value.as_long()
            real_bytes = processor.read(first, end - start)
            if real_bytes != expected:
                differences += ["memory %s%+d: model %#x, %s %#x" % (region, start + i, want, processor.name, got)
                                for i, (want, got) in enumerate(zip(expected, real_bytes)) if want != got]
        if differences:
            raise Disagreement("%s: %s" % (where_, "; ".join(differences[:6])))

    def step(self, state: State, insn: Instruction, where_: str) -> Optional[State]:
        """Runs one instruction in the model and on each processor, from the
        same state, and compares; the model's new state, or None when all
        fault."""
        unchecked = [processor.defects(self.machine, state, insn) for processor in self.processors]
        self.defects += sum(bool(results) for results in unchecked)
        try:
            (state,) = self.machine.step(state)
        except DivisionFault as fault:
            for processor in self.processors:
                if processor.step(insn.address + insn.size) is None:
                    raise Disagreement("%s: the model faults (%s), %s does not" % (where_, fault, processor.name))
            return None
        next_pc = self.machine.value(state.return_address) if state.returned else state.pc
        for processor, results in zip(self.processors, unchecked):
            went = processor.step(next_pc)
            if went is not None:
                raise Disagreement("%s: the model goes on to %#x, %s: %s" % (where_, next_pc, processor.name, went))
            self.compare(processor, state, where_, results)
            processor.correct(state, results)
        return state


Answer = Tuple[int, int, int]


def lockstep(code: Code, given: Dict[str, int], processors: Sequence[Processor]) -> Tuple[int, Optional[Answer], int]:
    """Runs the function from an entry state in the model and on the
    processors, one instruction at a time, comparing after each, for at most
    as many instructions as the function has bytes. Returns the number of
    instructions run, the model's answer (engaged, first, second) or None
    when both fault, and the number of steps not compared in full."""
    run = Run(code, given, processors)
    state = run.machine.state
    run.start(state)
    limit = STEPS_PER_BYTE * len(code.code)
    count = 0
    while not state.returned:
        insn = run.machine.instructions[state.pc]
        if insn is None:
            raise Unsupported("the model left the function at %#x" % state.pc)
        if count == limit:
            raise Unsupported("a loop: %d instructions run from %#x, more than the function has bytes, at %#x"
                              % (count, code.address, state.pc))
        stepped = run.step(state, insn, where(insn))
        if stepped is None:
            return count, None, run.defects
        state = stepped
        count += 1
    code.target.convention.leave(run.machine, state)
    engaged, first, second = (run.machine.value(term) for term in state.answer)
    return count, (engaged, first, second), run.defects


def alone(code: Code, pc: int, given: Dict[str, int], processors: Sequence[Processor]) -> Tuple[str, int]:
    """Runs the one instruction at pc from the state that `given` makes, with
    each register that it uses as a memory base pointing into the stack or
    the result object, in the model and on the processor; compares.
    Returns "fault" when both fault, else "ran", and the number of steps
    not compared in full (0 or 1)."""
    isa, convention = code.target
    run = Run(code, given, processors)
    state = run.machine.state
    insn = run.machine.instructions[pc]
    if insn is None:
        raise Unsupported("no instruction at %#x" % pc)
    for register in isa.memory_bases(insn):
        if register != isa.stack_pointer:
            pointer = run.machine.entry.result_pointer if isinstance(convention.result, InMemory) \
                else run.machine.entry.stack_pointer - 64
            state.registers[register] = z3.BitVecVal(run.machine.value(pointer), isa.bits)
    state.pc = pc
    run.start(state)
    stepped = run.step(state, insn, "%s alone" % where(insn))
    return ("fault" if stepped is None else "ran"), run.defects


def answer_text(answer: Optional[Answer]) -> str:
    """What a run answered, (engaged, first, second) as unsigned integers,
    or None for a fault: the answer line as gorvi writes it, "a fault", or
    the engaged flag when it is neither 0 nor 1."""
    if answer is None:
        return "a fault"
    engaged, first, second = answer
    if engaged not in (0, 1):
        return "the engaged flag %d" % engaged
    return answer_line(engaged == 1, signed(first, 32), signed(second, 32))


class Figures(NamedTuple):
    runs: int
    compared: int
    alone: int
    alone_runs: int
    faults: int
    defects: int


def against_processors(code: Code, processors: Sequence[Processor], inputs: Sequence[Tuple[int, ...]],
                       addresses: Sequence[int], alone_runs: int, rng: random.Random, rule: bool) -> Figures:
    """Lockstep runs of the function on the inputs, each from a random entry
    state, and alone_runs runs of each instruction at addresses alone, on
    every processor; where `rule`, the answer of each lockstep run must be
    the rule's too. Raises Disagreement."""
    isa, convention = code.target
    compared = defects = 0
    for values in inputs:
        entry = random_entry(isa, convention, rng, dict(zip(NAMES, values)))
        count, answer, unchecked = lockstep(code, entry, processors)
        compared += count
        defects += unchecked
        if rule and answer_text(answer) != steps_answer_line(values):
            raise Disagreement("on %s the code answers %s, the steps %s"
                               % (" ".join(map(str, values)), answer_text(answer), steps_answer_line(values)))
    runs = faults = 0
    for pc in addresses:
        for _ in range(alone_runs):
            outcome, unchecked = alone(code, pc, random_entry(isa, convention, rng), processors)
            faults += outcome == "fault"
            defects += unchecked
            runs += 1
    return Figures(len(inputs), compared, len(addresses), runs, faults, defects)
