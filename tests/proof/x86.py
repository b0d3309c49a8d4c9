"""x86 semantics, 32-bit and 64-bit mode, for machine.py: exactly the
instructions and forms that gorvi's builds of computeSplit use (and the
shifts beside shr), as the Intel 64 and IA-32 Architectures Software
Developer's Manual, volume 2, defines them. Anything else stops with its
name and address.

Flags are the manual's for each instruction, written here, not taken from
the disassembler's tables: where the manual leaves a flag undefined (after
idiv all six, AF after a logical operation or a shift, OF after a shift by
more than one) the flag becomes a free value that a proof may not rely on.
Conditions (jcc, setcc, cmovcc) are read from the low four bits of the
opcode, as the manual's condition table numbers them, and the mnemonic must
name the same condition.

idiv is lifted onto rem32 and quot32 (division.faulting_division): the
dividend edx:eax must be the sign extension of eax, which cdq makes (a fact
of its own here). Besides the emulator, the semantics run against this
machine's own processor where it is an x86 one (native_x86.py).
"""

from __future__ import annotations

import functools
from typing import Callable, Dict, List, Optional, Tuple

import capstone
from capstone import x86 as cs_x86
import unicorn
from unicorn import x86_const
import z3

import division
from isa import (ConditionFamily, Fact, InstructionSet, ModelContext, Mutant, Planting, PlantingRule,
                 ProcessorModel, Register, Semantics, Uc, mnemonics, operands)
from machine import (Disassembler, Instruction, Machine, Operand, State, Term, Unsupported, extract, low_bits, sign,
                     where)

FLAGS = ("CF", "PF", "AF", "ZF", "SF", "OF")
FLAG_BITS = {"CF": 0, "PF": 2, "AF": 4, "ZF": 6, "SF": 7, "OF": 11}

# The manual's conditions, by the low four bits of the opcode.
CONDITIONS: Dict[int, Tuple[str, Callable[[Dict[str, Term]], Term]]] = {
    0x0: ("o", lambda f: f["OF"]),
    0x1: ("no", lambda f: z3.Not(f["OF"])),
    0x2: ("b", lambda f: f["CF"]),
    0x3: ("ae", lambda f: z3.Not(f["CF"])),
    0x4: ("e", lambda f: f["ZF"]),
    0x5: ("ne", lambda f: z3.Not(f["ZF"])),
    0x6: ("be", lambda f: z3.Or(f["CF"], f["ZF"])),
    0x7: ("a", lambda f: z3.And(z3.Not(f["CF"]), z3.Not(f["ZF"]))),
    0x8: ("s", lambda f: f["SF"]),
    0x9: ("ns", lambda f: z3.Not(f["SF"])),
    0xA: ("p", lambda f: f["PF"]),
    0xB: ("np", lambda f: z3.Not(f["PF"])),
    0xC: ("l", lambda f: f["SF"] != f["OF"]),
    0xD: ("ge", lambda f: f["SF"] == f["OF"]),
    0xE: ("le", lambda f: z3.Or(f["ZF"], f["SF"] != f["OF"])),
    0xF: ("g", lambda f: z3.And(z3.Not(f["ZF"]), f["SF"] == f["OF"])),
}

# The manual's other names of the conditions.
ALIASES = {"c": "b", "nae": "b", "nb": "ae", "nc": "ae", "z": "e", "nz": "ne", "na": "be", "nbe": "a",
           "pe": "p", "po": "np", "nge": "l", "nl": "ge", "ng": "le", "nle": "g"}
CONDITION_NAMES = [name for name, _ in CONDITIONS.values()] + list(ALIASES)
# The legacy prefixes (lock, rep, segments, operand and address size);
# capstone drops some of them from what it decodes (rep before ret), so the
# first byte is looked at too.
LEGACY_PREFIXES = {0xF0, 0xF2, 0xF3, 0x2E, 0x36, 0x3E, 0x26, 0x64, 0x65, 0x66, 0x67}
# The general registers, in the order of their numbers.
LEGACY = ("ax", "bx", "cx", "dx", "si", "di", "bp", "sp")


def subtraction_shortcut(a: Term, b: Term, name: str) -> Optional[Term]:
    """A condition after sub or cmp of a and b, read from a and b: "l" is
    a < b, signed. None where there is no such reading. Proved equal to the
    manual's condition on the flags, at every operand width (facts)."""
    return {"b": z3.ULT(a, b), "ae": z3.UGE(a, b), "e": a == b, "ne": a != b, "be": z3.ULE(a, b),
            "a": z3.UGT(a, b), "l": a < b, "ge": a >= b, "le": a <= b, "g": a > b}.get(name)


def logical_shortcut(result: Term, name: str) -> Optional[Term]:
    """A condition after test or xor (CF and OF 0), read from the result:
    "le" is result <= 0. None where there is no such reading; proved as the
    subtraction's."""
    return {"b": z3.BoolVal(False), "ae": z3.BoolVal(True), "e": result == 0, "ne": result != 0,
            "be": result == 0, "a": result != 0, "s": result < 0, "ns": result >= 0, "l": result < 0,
            "ge": result >= 0, "le": result <= 0, "g": result > 0, "o": z3.BoolVal(False),
            "no": z3.BoolVal(True)}.get(name)


def parity(value: Term) -> Term:
    """PF: set when the low byte of the result has an even number of ones."""
    ones = z3.Extract(0, 0, value)
    for i in range(1, 8):
        ones = ones ^ z3.Extract(i, i, value)
    return ones == 0


def result_flags(result: Term) -> Dict[str, Term]:
    """SF, ZF and PF of a result."""
    return {"SF": sign(result), "ZF": result == 0, "PF": parity(result)}


def subtraction_flags(a: Term, b: Term, result: Term) -> Dict[str, Term]:
    """The flags of sub and cmp of a and b, result a - b."""
    return dict(result_flags(result), CF=z3.ULT(a, b), OF=z3.And(sign(a) != sign(b), sign(result) != sign(a)),
                AF=z3.Extract(4, 4, a ^ b ^ result) == 1)


def addition_flags(a: Term, b: Term, result: Term) -> Dict[str, Term]:
    """The flags of add of a and b, result a + b."""
    return dict(result_flags(result), CF=z3.ULT(result, a), OF=z3.And(sign(a) == sign(b), sign(result) != sign(a)),
                AF=z3.Extract(4, 4, a ^ b ^ result) == 1)


def logical_flags(result: Term) -> Dict[str, Term]:
    """The flags of test and xor, but AF, which the manual leaves
    undefined."""
    return dict(result_flags(result), CF=z3.BoolVal(False), OF=z3.BoolVal(False))


def eflags(flags: Dict[str, bool]) -> int:
    """EFLAGS holding the flags: bit 1 always set, DF (bit 10) clear, as the
    ABIs require at a call."""
    value = 2
    for flag, bit in FLAG_BITS.items():
        value |= int(flags[flag]) << bit
    return value


def flags_of(value: int) -> Dict[str, bool]:
    """The flags EFLAGS holds."""
    return {flag: bool(value >> bit & 1) for flag, bit in FLAG_BITS.items()}


def conditional_kind(insn: Instruction) -> Tuple[Optional[int], Optional[str]]:
    """Which byte of the opcode holds a condition, and the kind of
    instruction: "j", "set" or "cmov" (its mnemonic's prefix)."""
    opcode = insn.opcode
    if 0x70 <= opcode[0] <= 0x7F:
        return 0, "j"
    if opcode[0] == 0x0F and 0x80 <= opcode[1] <= 0x8F:
        return 1, "j"
    if opcode[0] == 0x0F and 0x90 <= opcode[1] <= 0x9F:
        return 1, "set"
    if opcode[0] == 0x0F and 0x40 <= opcode[1] <= 0x4F:
        return 1, "cmov"
    return None, None


def condition_bits(kind: str) -> Callable[[Instruction], Optional[int]]:
    """The condition in the low four bits of the opcode of a jcc, setcc or
    cmovcc (kind "j", "set", "cmov"); None where the opcode is no such
    instruction."""
    def bits(insn: Instruction) -> Optional[int]:
        index, found = conditional_kind(insn)
        if found != kind or index is None:
            return None
        return insn.opcode[index] & 0xF
    return bits


def inverted_condition(insn: Instruction, description: str) -> Planting:
    """A conditional instruction with its condition inverted (the opcode's
    lowest bit): a short jump's condition is in its first byte, the others'
    in the byte after the 0x0F escape (which may follow a REX prefix)."""
    index, _ = conditional_kind(insn)
    code = bytearray(insn.bytes)
    at = 0 if index == 0 else code.index(0x0F) + 1
    code[at] ^= 1
    return Planting("%s: %s" % (description, where(insn)), insn.address, bytes(code))


class X86(InstructionSet):
    """x86; X86_64 and X86_32 are its two modes."""

    little_endian = True
    flag_names = FLAGS
    alignment = 1
    longest = 15
    unicorn_arch = unicorn.UC_ARCH_X86
    no_op = b"\x90"
    # "x86_64" or "i386": the kind of this machine's programs that run the
    # code (native_x86.py).
    native_kind: str

    def make_disassembler(self) -> Disassembler:
        return capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_64 if self.bits == 64 else capstone.CS_MODE_32)

    def register_table(self) -> Tuple[Register, ...]:
        """The general registers, in the order of their numbers, with their
        parts: eax, ax, al and ah of rax, and so on."""
        table = []
        for name in LEGACY:
            full = ("r" if self.bits == 64 else "e") + name
            parts = [(name, 0, 16)]
            if self.bits == 64:
                parts.append(("e" + name, 0, 32))
            if name.endswith("x"):
                parts += [(name[0] + "l", 0, 8), (name[0] + "h", 8, 8)]
            elif self.bits == 64:
                parts.append((name + "l", 0, 8))
            table.append(Register(full, self.bits, getattr(x86_const, "UC_X86_REG_" + full.upper()), tuple(parts)))
        if self.bits == 64:
            for number in range(8, 16):
                full = "r%d" % number
                table.append(Register(full, 64, getattr(x86_const, "UC_X86_REG_R%d" % number),
                                      ((full + "d", 0, 32), (full + "w", 0, 16), (full + "b", 0, 8))))
        return tuple(table)

    def memory_bases(self, insn: Instruction) -> List[str]:
        if insn.mnemonic == "lea":
            return []
        return [self.views[insn.reg_name(operand.mem.base)][0] for operand in insn.operands
                if operand.type == cs_x86.X86_OP_MEM and operand.mem.base != 0]

    # --- Operands ---

    def read_register(self, state: State, name: str) -> Term:
        if name not in self.views:
            raise Unsupported("register %s" % name)
        full, low, width = self.views[name]
        return extract(state.registers[full], low + width - 1, low)

    def write_register(self, state: State, name: str, value: Term) -> None:
        if name not in self.views:
            raise Unsupported("register %s" % name)
        full, low, width = self.views[name]
        old = state.registers[full]
        if width == old.size():
            new = value
        elif width == 32 and self.bits == 64:
            new = z3.ZeroExt(32, value)  # a 32-bit write clears the upper half
        else:
            parts = []
            if low + width < old.size():
                parts.append(z3.Extract(old.size() - 1, low + width, old))
            parts.append(value)
            if low > 0:
                parts.append(z3.Extract(low - 1, 0, old))
            new = z3.Concat(*parts)
        state.registers[full] = new

    def address(self, state: State, insn: Instruction, operand: Operand) -> Term:
        memory = operand.mem
        if memory.segment != 0:
            raise Unsupported("a segment override in %s" % where(insn))
        terms = []
        if memory.base != 0:
            base = insn.reg_name(memory.base)
            if base in ("rip", "eip"):
                raise Unsupported("an address relative to the instruction pointer in %s" % where(insn))
            terms.append(self.read_register(state, base))
        if memory.index != 0:
            index = self.read_register(state, insn.reg_name(memory.index))
            terms.append(index * memory.scale if memory.scale != 1 else index)
        if memory.disp != 0 or not terms:
            terms.append(z3.BitVecVal(memory.disp, self.bits))
        return functools.reduce(lambda a, b: a + b, terms)

    def read(self, machine: Machine, state: State, insn: Instruction, operand: Operand) -> Term:
        if operand.type == cs_x86.X86_OP_REG:
            return self.read_register(state, insn.reg_name(operand.reg))
        if operand.type == cs_x86.X86_OP_IMM:
            return z3.BitVecVal(operand.imm & ((1 << (8 * operand.size)) - 1), 8 * operand.size)
        if operand.type == cs_x86.X86_OP_MEM:
            return machine.load(state, self.address(state, insn, operand), operand.size)
        raise Unsupported("an operand of %s" % where(insn))

    def write(self, machine: Machine, state: State, insn: Instruction, operand: Operand, value: Term) -> None:
        if operand.type == cs_x86.X86_OP_REG:
            self.write_register(state, insn.reg_name(operand.reg), value)
        elif operand.type == cs_x86.X86_OP_MEM:
            machine.store(state, self.address(state, insn, operand), value)
        else:
            raise Unsupported("a destination of %s" % where(insn))

    def two_operands(self, machine: Machine, state: State, insn: Instruction) -> Tuple[Operand, Term, Term]:
        """The destination operand, its value and the source's value (an
        8-bit immediate sign-extended to the destination's width)."""
        destination, source = operands(insn, 2)
        a = self.read(machine, state, insn, destination)
        b = self.read(machine, state, insn, source)
        if b.size() < a.size():
            if source.type != cs_x86.X86_OP_IMM:
                raise Unsupported("operands of two sizes in %s" % where(insn))
            b = z3.SignExt(a.size() - b.size(), b)
        return destination, a, b

    # --- Semantics ---

    def plain_semantics(self) -> Dict[str, Semantics]:
        return {
            "mov": self.mov, "lea": self.lea, "add": self.add, "sub": self.sub, "cmp": self.cmp, "test": self.test,
            "xor": self.xor, "shl": self.shift, "sal": self.shift, "shr": self.shift, "sar": self.shift,
            "cdq": self.cdq, "idiv": self.idiv, "jmp": self.jmp, "push": self.push, "pop": self.pop, "ret": self.ret,
        }

    def condition_families(self) -> Tuple[ConditionFamily, ...]:
        every = frozenset(CONDITIONS)
        return (
            ConditionFamily("jcc", mnemonics("j", CONDITION_NAMES), self.jump_on_condition, condition_bits("j"),
                            every),
            ConditionFamily("setcc", mnemonics("set", CONDITION_NAMES), self.set_on_condition,
                            condition_bits("set"), every),
            ConditionFamily("cmovcc", mnemonics("cmov", CONDITION_NAMES), self.move_on_condition,
                            condition_bits("cmov"), every),
        )

    def check(self, insn: Instruction) -> None:
        if any(insn.prefix) or insn.bytes[0] in LEGACY_PREFIXES:
            raise Unsupported("a prefix on %s" % where(insn))

    def mov(self, machine: Machine, state: State, insn: Instruction) -> None:
        destination, source = operands(insn, 2)
        value = self.read(machine, state, insn, source)
        if value.size() != 8 * destination.size:
            raise Unsupported("a mov between sizes: %s" % where(insn))
        self.write(machine, state, insn, destination, value)

    def lea(self, machine: Machine, state: State, insn: Instruction) -> None:
        destination, source = operands(insn, 2)
        address = self.address(state, insn, source)
        self.write(machine, state, insn, destination, low_bits(address, 8 * destination.size))

    def add(self, machine: Machine, state: State, insn: Instruction) -> None:
        destination, a, b = self.two_operands(machine, state, insn)
        result = a + b
        state.flags.update(addition_flags(a, b, result))
        state.flag_origin = None
        self.write(machine, state, insn, destination, result)

    def flags_of_subtraction(self, a: Term, b: Term, result: Term) -> Dict[str, Term]:
        return subtraction_flags(a, b, result)

    def subtract(self, machine: Machine, state: State, insn: Instruction, write: bool) -> None:
        destination, a, b = self.two_operands(machine, state, insn)
        result = a - b
        state.flags.update(self.flags_of_subtraction(a, b, result))
        state.flag_origin = lambda name: subtraction_shortcut(a, b, name)
        if write:
            self.write(machine, state, insn, destination, result)

    def sub(self, machine: Machine, state: State, insn: Instruction) -> None:
        self.subtract(machine, state, insn, write=True)

    def cmp(self, machine: Machine, state: State, insn: Instruction) -> None:
        self.subtract(machine, state, insn, write=False)

    def logical(self, machine: Machine, state: State, result: Term) -> None:
        state.flags.update(logical_flags(result))
        state.flags["AF"] = machine.undefined(state, "AF")
        state.flag_origin = lambda name: logical_shortcut(result, name)

    def test(self, machine: Machine, state: State, insn: Instruction) -> None:
        _, a, b = self.two_operands(machine, state, insn)
        # test of a register with itself, the way to test its sign and zero,
        # is of the register.
        self.logical(machine, state, a if a.eq(b) else a & b)

    def xor(self, machine: Machine, state: State, insn: Instruction) -> None:
        destination, a, b = self.two_operands(machine, state, insn)
        # xor of a register with itself, the way to zero it, is 0.
        result = z3.BitVecVal(0, a.size()) if a.eq(b) else a ^ b
        self.logical(machine, state, result)
        self.write(machine, state, insn, destination, result)

    def shift(self, machine: Machine, state: State, insn: Instruction) -> None:
        """shl (sal), shr and sar by an immediate. The count is masked to 5
        bits (6 for a 64-bit operand). A count of 0 changes no flag; the
        destination is written all the same, so a 32-bit register's upper
        half is cleared in 64-bit mode (as the processor does, checked
        natively). A masked count at or beyond an 8- or 16-bit operand's
        width leaves CF undefined in the manual, and is not handled."""
        destination, source = operands(insn, 2)
        if source.type != cs_x86.X86_OP_IMM:
            raise Unsupported("a shift by a register: %s" % where(insn))
        a = self.read(machine, state, insn, destination)
        width = a.size()
        count = source.imm & (0x3F if width == 64 else 0x1F)
        if count >= width:
            raise Unsupported("a shift count beyond the operand's width: %s" % where(insn))
        if count == 0:
            self.write(machine, state, insn, destination, a)
            return
        if insn.mnemonic in ("shl", "sal"):
            result = a << count
            carry = z3.Extract(width - count, width - count, a) == 1
            overflow = sign(result) != carry
        else:
            result = z3.LShR(a, count) if insn.mnemonic == "shr" else a >> count
            carry = z3.Extract(count - 1, count - 1, a) == 1
            overflow = sign(a) if insn.mnemonic == "shr" else z3.BoolVal(False)
        state.flags.update(result_flags(result))
        state.flags["CF"] = carry
        # OF is defined only for a count of 1.
        state.flags["OF"] = overflow if count == 1 else machine.undefined(state, "OF")
        state.flags["AF"] = machine.undefined(state, "AF")
        state.flag_origin = None
        self.write(machine, state, insn, destination, result)

    def cdq(self, machine: Machine, state: State, insn: Instruction) -> None:
        operands(insn, 0)
        self.write_register(state, "edx", self.read_register(state, "eax") >> 31)

    def idiv(self, machine: Machine, state: State, insn: Instruction) -> None:
        """Of edx:eax by a 32-bit operand: the quotient to eax, the
        remainder to edx; a zero divisor or a quotient beyond 32 bits is #DE.
        edx:eax must be the sign extension of eax (the "cdq" fact)."""
        (source,) = operands(insn, 1)
        if source.size != 4:
            raise Unsupported("idiv of %d bytes: %s" % (source.size, where(insn)))
        divisor = self.read(machine, state, insn, source)
        dividend = z3.Concat(self.read_register(state, "edx"), self.read_register(state, "eax"))
        quotient, remainder = division.faulting_division(machine, state, dividend, divisor, 32)
        self.write_register(state, "eax", quotient)
        self.write_register(state, "edx", remainder)
        for flag in FLAGS:  # all six are undefined after idiv
            state.flags[flag] = machine.undefined(state, flag)
        state.flag_origin = None

    def condition(self, machine: Machine, state: State, insn: Instruction, kind: str) -> Term:
        """The condition in the low four bits of the opcode; the mnemonic
        must name the same one (the manual's other names included): a
        decoder that disagreed with the bits would stop the proof."""
        code = condition_bits(kind)(insn)
        if code is None:
            raise Unsupported("the bits of %s are no %scc" % (where(insn), kind))
        name, test = CONDITIONS[code]
        written = insn.mnemonic[len(kind):]
        if ALIASES.get(written, written) != name:
            raise Unsupported("the condition bits of %s say %s" % (where(insn), name))
        return machine.condition(state, name, test(state.flags))

    def jump_on_condition(self, machine: Machine, state: State, insn: Instruction) -> List[State]:
        condition = self.condition(machine, state, insn, "j")
        (target,) = operands(insn, 1)
        return machine.branch(state, condition, target.imm, insn.address + insn.size)

    def set_on_condition(self, machine: Machine, state: State, insn: Instruction) -> None:
        condition = self.condition(machine, state, insn, "set")
        (destination,) = operands(insn, 1)
        self.write(machine, state, insn, destination, z3.If(condition, z3.BitVecVal(1, 8), z3.BitVecVal(0, 8)))

    def move_on_condition(self, machine: Machine, state: State, insn: Instruction) -> None:
        condition = self.condition(machine, state, insn, "cmov")
        destination, source = operands(insn, 2)
        # cmovcc reads its source whether or not it moves, and a 32-bit
        # destination is written (its upper half cleared) either way.
        new = self.read(machine, state, insn, source)
        old = self.read(machine, state, insn, destination)
        self.write(machine, state, insn, destination, z3.If(condition, new, old))

    def jmp(self, machine: Machine, state: State, insn: Instruction) -> List[State]:
        (target,) = operands(insn, 1)
        if target.type != cs_x86.X86_OP_IMM:
            raise Unsupported("an indirect jump: %s" % where(insn))
        state.pc = target.imm
        return [state]

    def push(self, machine: Machine, state: State, insn: Instruction) -> None:
        (source,) = operands(insn, 1)
        if source.type != cs_x86.X86_OP_REG or source.size != self.bits // 8:
            raise Unsupported(where(insn))
        value = self.read(machine, state, insn, source)
        pointer = state.registers[self.stack_pointer] - self.bits // 8
        state.registers[self.stack_pointer] = pointer  # lowered first, then written
        machine.store(state, pointer, value)

    def pop(self, machine: Machine, state: State, insn: Instruction) -> None:
        (destination,) = operands(insn, 1)
        if destination.type != cs_x86.X86_OP_REG or destination.size != self.bits // 8:
            raise Unsupported(where(insn))
        pointer = state.registers[self.stack_pointer]
        value = machine.load(state, pointer, self.bits // 8)
        state.registers[self.stack_pointer] = pointer + self.bits // 8
        self.write(machine, state, insn, destination, value)

    def ret(self, machine: Machine, state: State, insn: Instruction) -> List[State]:
        found = list(insn.operands)
        released = found[0].imm if found else 0
        pointer = state.registers[self.stack_pointer]
        state.return_address = machine.load(state, pointer, self.bits // 8)
        state.registers[self.stack_pointer] = pointer + self.bits // 8 + released
        state.returned = True
        return [state]

    # --- Facts, planted bugs and planted semantics ---

    def facts(self) -> List[Fact]:
        """What idiv's lift needs of cdq; and each shortcut against the
        manual's condition on the flags that sub/cmp and test/xor set, at 8,
        16, 32 and 64 bits."""
        x = z3.BitVec("x", 32)
        facts = [Fact("cdq: edx:eax is the sign extension of eax", z3.Concat(x >> 31, x) == z3.SignExt(32, x))]
        for bits in (8, 16, 32, 64):
            a, b = z3.BitVecs("a%d b%d" % (bits, bits), bits)
            shortcuts: List[Tuple[str, Dict[str, Term], Callable[[str], Optional[Term]]]] = [
                ("cmp/sub", subtraction_flags(a, b, a - b), lambda name: subtraction_shortcut(a, b, name)),
                ("test/xor", logical_flags(a), lambda name: logical_shortcut(a, name))]
            for after, flags, shortcut in shortcuts:
                for name, test in CONDITIONS.values():
                    quick = shortcut(name)
                    if quick is not None:
                        facts.append(Fact("x86, %d bits: %s after %s is read from the operands" % (bits, name, after),
                                          test(flags) == quick))
        return facts

    def planting_rules(self) -> List[PlantingRule]:
        """The first conditional jump and the first conditional set or move
        with their condition inverted (the opcode's lowest bit), and the
        comparison with -1 made one with -2."""
        def jump(insn: Instruction) -> Optional[Planting]:
            if conditional_kind(insn)[1] != "j":
                return None
            return inverted_condition(insn, "a conditional jump inverted")

        def set_or_move(insn: Instruction) -> Optional[Planting]:
            if conditional_kind(insn)[1] not in ("set", "cmov"):
                return None
            return inverted_condition(insn, "a conditional set or move inverted")

        def minus_two(insn: Instruction) -> Optional[Planting]:
            found = list(insn.operands)
            if insn.mnemonic != "cmp" or len(found) != 2 or found[1].type != cs_x86.X86_OP_IMM or \
                    found[1].imm not in (-1, 0xFFFFFFFF) or insn.bytes[-1] != 0xFF:
                return None
            code = bytearray(insn.bytes)
            code[-1] = 0xFE  # the 8-bit immediate, sign-extended: -2
            return Planting("an immediate changed: %s compares with -2" % where(insn), insn.address, bytes(code))

        return [jump, set_or_move, minus_two]

    # --- The emulator and this machine's processor ---

    def write_flags(self, uc: Uc, flags: Dict[str, bool]) -> None:
        uc.reg_write(x86_const.UC_X86_REG_EFLAGS, eflags(flags))

    def read_flags(self, uc: Uc) -> Dict[str, bool]:
        return flags_of(uc.reg_read(x86_const.UC_X86_REG_EFLAGS))

    def debugger_values(self, registers: Dict[str, int]) -> Dict[str, int]:
        values = super().debugger_values(registers)
        values.update({flag: int(held) for flag, held in flags_of(registers["eflags"]).items()})
        return values

    def second_models(self, context: ModelContext) -> List[ProcessorModel]:
        """This machine's own processor, one instruction at a time."""
        import native_x86  # the x86 module's own harness, which reads this one's flags
        return [native_x86.NativeModel(self, context)]


class X86_64(X86):
    name = "x86-64"
    object_machines = ("EM_X86_64", "IMAGE_FILE_MACHINE_AMD64")
    bits = 64
    stack_pointer = "rsp"
    unicorn_mode = unicorn.UC_MODE_64
    unicorn_pc = x86_const.UC_X86_REG_RIP
    native_kind = "x86_64"
    gdb_architecture = "i386:x86-64"

    def mutants(self) -> List[Mutant]:
        return [Mutant("a flag: CF after a subtraction is a > b", CarryWhenAbove()),
                Mutant("a width: a 32-bit register write keeps the upper half", UpperHalfKept())]


class X86_32(X86):
    name = "x86 (32-bit)"
    object_machines = ("EM_386", "IMAGE_FILE_MACHINE_I386")
    bits = 32
    stack_pointer = "esp"
    unicorn_mode = unicorn.UC_MODE_32
    unicorn_pc = x86_const.UC_X86_REG_EIP
    native_kind = "i386"
    gdb_architecture = "i386"

    def mutants(self) -> List[Mutant]:
        return [Mutant("an operand order: sub computes source - destination", SourceLessDestination())]


# --- The semantics planted wrong ---


class CarryWhenAbove(X86_64):
    def flags_of_subtraction(self, a: Term, b: Term, result: Term) -> Dict[str, Term]:
        return dict(subtraction_flags(a, b, result), CF=z3.UGT(a, b))


class UpperHalfKept(X86_64):
    def write_register(self, state: State, name: str, value: Term) -> None:
        full, _, width = self.views.get(name, (name, 0, 0))
        if width == 32:
            state.registers[full] = z3.Concat(z3.Extract(63, 32, state.registers[full]), value)
        else:
            super().write_register(state, name, value)


class SourceLessDestination(X86_32):
    def sub(self, machine: Machine, state: State, insn: Instruction) -> None:
        destination, a, b = self.two_operands(machine, state, insn)
        state.flags.update(subtraction_flags(b, a, b - a))
        self.write(machine, state, insn, destination, b - a)
