"""AArch64 semantics for machine.py: exactly the instructions and forms that
gorvi's build of computeSplit uses (and the needle's), as the Arm
Architecture Reference Manual for A-profile (section C6, the A64 base
instructions) defines them. Anything else stops with its name and address.

NZCV is the manual's for each instruction: AddWithCarry for subs and its
aliases cmp and cmn, and for ccmp either that or the instruction's own four
bits. Conditions are read from the encoding (bits 3:0 of b.cond, bits 15:12
of csel and ccmp), as the manual's ConditionHolds numbers them, not from the
disassembler's tables; where the disassembler also writes an operand that
the encoding holds (ccmp's flags, tbz's bit number), the two must agree.

Division: sdiv of 32-bit values never faults (0 for a zero divisor, the
minimum for the minimum by -1), and the code takes the remainder from its
quotient with msub. sdiv is lifted onto quot32 and remembered along the
path; an msub of that quotient and divisor from that dividend is the
remainder, rem32 (division.py), with no product left to the solvers; the
"msub after sdiv" fact says why.
"""

from __future__ import annotations

from typing import Callable, Dict, List, Optional, Sequence, Tuple

import capstone
from capstone import arm64 as cs_arm64
import unicorn
from unicorn import arm64_const
import z3

import division
from division import MIN32, QUOT32, REM32
from isa import (ConditionFamily, Fact, InstructionSet, Mutant, Planting, PlantingRule, Register, Semantics, Uc,
                 mnemonics, operands)
from machine import (Disassembler, Instruction, Machine, Operand, State, Term, Unsupported, low_bits, sign, signed,
                     where)

FLAGS = ("N", "Z", "C", "V")
NZCV_BITS = {"N": 31, "Z": 30, "C": 29, "V": 28}

# ConditionHolds, by the four condition bits.
CONDITIONS: Dict[int, Tuple[str, Callable[[Dict[str, Term]], Term]]] = {
    0x0: ("eq", lambda f: f["Z"]),
    0x1: ("ne", lambda f: z3.Not(f["Z"])),
    0x2: ("hs", lambda f: f["C"]),
    0x3: ("lo", lambda f: z3.Not(f["C"])),
    0x4: ("mi", lambda f: f["N"]),
    0x5: ("pl", lambda f: z3.Not(f["N"])),
    0x6: ("vs", lambda f: f["V"]),
    0x7: ("vc", lambda f: z3.Not(f["V"])),
    0x8: ("hi", lambda f: z3.And(f["C"], z3.Not(f["Z"]))),
    0x9: ("ls", lambda f: z3.Not(z3.And(f["C"], z3.Not(f["Z"])))),
    0xA: ("ge", lambda f: f["N"] == f["V"]),
    0xB: ("lt", lambda f: f["N"] != f["V"]),
    0xC: ("gt", lambda f: z3.And(z3.Not(f["Z"]), f["N"] == f["V"])),
    0xD: ("le", lambda f: z3.Not(z3.And(z3.Not(f["Z"]), f["N"] == f["V"]))),
    0xE: ("al", lambda f: z3.BoolVal(True)),
    0xF: ("nv", lambda f: z3.BoolVal(True)),
}

# The manual's other names of the conditions.
ALIASES = {"cs": "hs", "cc": "lo"}
CONDITION_NAMES = [name for name, _ in CONDITIONS.values()] + list(ALIASES)


def subtraction_shortcut(a: Term, b: Term, name: str) -> Optional[Term]:
    """A condition after subs or cmp of a and b, read from a and b (mi and
    pl from their difference); None where there is no such reading. Proved
    equal to ConditionHolds on the flags of AddWithCarry(a, NOT b, 1)
    (facts)."""
    return {"eq": a == b, "ne": a != b, "hs": z3.UGE(a, b), "lo": z3.ULT(a, b), "hi": z3.UGT(a, b),
            "ls": z3.ULE(a, b), "ge": a >= b, "lt": a < b, "gt": a > b, "le": a <= b, "mi": a - b < 0,
            "pl": a - b >= 0}.get(name)


def addition_shortcut(result: Term, name: str) -> Optional[Term]:
    """eq and ne after cmn, read from the result; None for the others.
    Proved as the subtraction's."""
    return {"eq": result == 0, "ne": result != 0}.get(name)


def add_with_carry(a: Term, b: Term, carry_in: int) -> Tuple[Term, Dict[str, Term]]:
    """The result and NZCV of a + b + carry_in, as AddWithCarry computes
    them."""
    n = a.size()
    result = a + b + carry_in
    wide = z3.ZeroExt(1, a) + z3.ZeroExt(1, b) + z3.BitVecVal(carry_in, n + 1)
    return result, {"N": sign(result), "Z": result == 0, "C": z3.Extract(n, n, wide) == 1,
                    "V": z3.And(sign(a) == sign(b), sign(result) != sign(a))}


def subtraction_flags(a: Term, b: Term) -> Dict[str, Term]:
    """NZCV of subs, cmp and ccmp of a and b: AddWithCarry(a, NOT b, 1),
    written with the difference a - b (proved equal, at 32 and 64 bits:
    facts), so that the conditions read from N and Z are about the same term
    as the result."""
    result = a - b
    return {"N": sign(result), "Z": result == 0, "C": z3.UGE(a, b),
            "V": z3.And(sign(a) != sign(b), sign(result) != sign(a))}


def flags_from_bits(nzcv: int) -> Dict[str, Term]:
    return {"N": z3.BoolVal(bool(nzcv & 8)), "Z": z3.BoolVal(bool(nzcv & 4)),
            "C": z3.BoolVal(bool(nzcv & 2)), "V": z3.BoolVal(bool(nzcv & 1))}


def code_of(name: str) -> int:
    return [code for code, (condition, _) in CONDITIONS.items() if condition == name][0]


def word(insn: Instruction) -> int:
    """The instruction's 32 bits."""
    return int.from_bytes(bytes(insn.bytes), "little")


def branch_condition(insn: Instruction) -> Optional[int]:
    """b.cond's condition, bits 3:0; None where the bits are no b.cond."""
    encoding = word(insn)
    return None if encoding >> 24 != 0x54 or encoding & 0x10 else encoding & 0xF


def select_condition(insn: Instruction) -> Optional[int]:
    """csel's condition, bits 15:12 (op 0, S 0, opcode2 00)."""
    encoding = word(insn)
    return (encoding >> 12) & 0xF if encoding & 0x7FE00C00 == 0x1A800000 else None


def compare_condition(insn: Instruction) -> Optional[int]:
    """ccmp's condition, bits 15:12 (op 1, S 1, register or immediate)."""
    encoding = word(insn)
    return (encoding >> 12) & 0xF if encoding & 0x7FE00410 == 0x7A400000 else None


class Quotient:
    """What sdiv made, remembered along the path: the quotient's term and
    what it is the quotient of."""

    def __init__(self, term: Term, dividend: Term, divisor: Term) -> None:
        self.term, self.dividend, self.divisor = term, dividend, divisor


class AArch64(InstructionSet):
    name = "AArch64"
    object_machines = ("EM_AARCH64", "IMAGE_FILE_MACHINE_ARM64")
    bits = 64
    little_endian = True
    stack_pointer = "sp"
    flag_names = FLAGS
    alignment = 4
    longest = 4
    unicorn_arch = unicorn.UC_ARCH_ARM64
    unicorn_mode = unicorn.UC_MODE_ARM
    unicorn_pc = arm64_const.UC_ARM64_REG_PC
    no_op = bytes.fromhex("1f2003d5")
    gdb_architecture = "aarch64"

    def make_disassembler(self) -> Disassembler:
        return capstone.Cs(capstone.CS_ARCH_ARM64, capstone.CS_MODE_ARM)

    def register_table(self) -> Tuple[Register, ...]:
        """x0 to x30 with their 32-bit halves w0 to w30 (x29 also fp, x30 lr),
        and sp with wsp."""
        aliases = {29: ("fp",), 30: ("lr",)}
        table = [Register("x%d" % number, 64, getattr(arm64_const, "UC_ARM64_REG_X%d" % number),
                          (("w%d" % number, 0, 32),), aliases.get(number, ())) for number in range(31)]
        table.append(Register("sp", 64, arm64_const.UC_ARM64_REG_SP, (("wsp", 0, 32),)))
        return tuple(table)

    def memory_bases(self, insn: Instruction) -> List[str]:
        return [self.register_name(insn, operand.mem.base) for operand in insn.operands
                if operand.type == cs_arm64.ARM64_OP_MEM]

    # --- Operands ---

    def register_name(self, insn: Instruction, register: int) -> str:
        """The register an operand names, by the table's name for it: x29
        for fp, w1 as written."""
        name = insn.reg_name(register)
        full, low, width = self.views.get(name, (name, 0, 0))
        return full if width == 64 else name

    def read_register(self, state: State, name: str) -> Term:
        if name in ("xzr", "wzr"):
            return z3.BitVecVal(0, 64 if name == "xzr" else 32)
        if name not in self.views:
            raise Unsupported("register %s" % name)
        full, low, width = self.views[name]
        return low_bits(state.registers[full], width)

    def write_register(self, state: State, name: str, value: Term) -> None:
        if name in ("xzr", "wzr"):
            return
        if name not in self.views:
            raise Unsupported("register %s" % name)
        full, _, width = self.views[name]
        state.registers[full] = value if width == 64 else z3.ZeroExt(32, value)  # a W write clears the top

    def width(self, insn: Instruction, operand: Operand) -> int:
        """32 for a W register operand, else 64."""
        return 32 if self.register_name(insn, operand.reg)[0] == "w" else 64

    def value(self, state: State, insn: Instruction, operand: Operand, bits: int) -> Term:
        """A register or immediate operand of `bits` bits, shifted as the
        operand says (an immediate only, by LSL)."""
        if operand.ext != 0:
            raise Unsupported("an extended register in %s" % where(insn))
        if operand.type == cs_arm64.ARM64_OP_REG:
            if operand.shift.type != 0:
                raise Unsupported("a shifted register in %s" % where(insn))
            return self.read_register(state, self.register_name(insn, operand.reg))
        if operand.type != cs_arm64.ARM64_OP_IMM:
            raise Unsupported("an operand of %s" % where(insn))
        value = operand.imm
        if operand.shift.type != 0:
            if operand.shift.type != cs_arm64.ARM64_SFT_LSL:
                raise Unsupported("a shifted operand in %s" % where(insn))
            value = value << operand.shift.value
        return z3.BitVecVal(value & ((1 << bits) - 1), bits)

    def address(self, machine: Machine, state: State, insn: Instruction, operand: Operand) -> Term:
        """The address of a memory operand: a base and an offset, no index,
        no writeback; an access through sp needs sp 16-byte aligned, which
        the caller's is (the convention), so the function's own changes must
        keep it."""
        memory = operand.mem
        if memory.index != 0 or insn.writeback:
            raise Unsupported("an addressing form of %s" % where(insn))
        base = self.register_name(insn, memory.base)
        if base == "sp" and machine.stack_distance(state) % 16:
            machine.oblige(state, "sp is 16-byte aligned when used as a base", z3.BoolVal(False))
        return self.read_register(state, base) + memory.disp

    # --- Semantics ---

    def plain_semantics(self) -> Dict[str, Semantics]:
        return {
            "add": self.add, "sub": self.sub, "subs": self.subs, "cmp": self.cmp, "cmn": self.cmn, "mov": self.mov,
            "movz": self.mov, "movk": self.movk, "sdiv": self.sdiv, "msub": self.msub,
            "cbz": self.compare_and_branch, "cbnz": self.compare_and_branch, "tbz": self.test_bit_and_branch,
            "tbnz": self.test_bit_and_branch, "b": self.branch, "strb": self.store_byte, "str": self.store_register,
            "stp": self.store_pair, "ldr": self.load_register, "ret": self.ret,
        }

    def condition_families(self) -> Tuple[ConditionFamily, ...]:
        every = frozenset(CONDITIONS)
        return (
            ConditionFamily("b.cond", mnemonics("b.", CONDITION_NAMES), self.branch_on_condition, branch_condition,
                            every),
            ConditionFamily("csel", ("csel",), self.csel, select_condition, every),
            ConditionFamily("ccmp", ("ccmp",), self.ccmp, compare_condition, every),
        )

    def condition(self, machine: Machine, state: State, code: int) -> Term:
        name, test = CONDITIONS[code]
        return machine.condition(state, name, test(state.flags))

    def flags_of_addition(self, a: Term, b: Term) -> Dict[str, Term]:
        return add_with_carry(a, b, 0)[1]

    def arithmetic(self, machine: Machine, state: State, insn: Instruction, subtract: bool, set_flags: bool,
                   write: bool = True) -> None:
        if write:
            destination, left, right = operands(insn, 3)
        else:
            left, right = operands(insn, 2)
            destination = left
        bits = self.width(insn, destination)
        a = self.value(state, insn, left, bits)
        b = self.value(state, insn, right, bits)
        # The result as a - b, not AddWithCarry's a + NOT b + 1: the same
        # value, but the term the rule's steps have. AddWithCarry gives the
        # flags.
        result = a - b if subtract else a + b
        if set_flags:
            state.flags.update(subtraction_flags(a, b) if subtract else self.flags_of_addition(a, b))
            if subtract:
                state.flag_origin = lambda name: subtraction_shortcut(a, b, name)
            else:
                state.flag_origin = lambda name: addition_shortcut(result, name)
        if write:
            self.write_register(state, self.register_name(insn, destination.reg), result)

    def add(self, machine: Machine, state: State, insn: Instruction) -> None:
        self.arithmetic(machine, state, insn, subtract=False, set_flags=False)

    def sub(self, machine: Machine, state: State, insn: Instruction) -> None:
        self.arithmetic(machine, state, insn, subtract=True, set_flags=False)

    def subs(self, machine: Machine, state: State, insn: Instruction) -> None:
        self.arithmetic(machine, state, insn, subtract=True, set_flags=True)

    def cmp(self, machine: Machine, state: State, insn: Instruction) -> None:
        self.arithmetic(machine, state, insn, subtract=True, set_flags=True, write=False)

    def cmn(self, machine: Machine, state: State, insn: Instruction) -> None:
        self.arithmetic(machine, state, insn, subtract=False, set_flags=True, write=False)

    def mov(self, machine: Machine, state: State, insn: Instruction) -> None:
        destination, source = operands(insn, 2)
        self.write_register(state, self.register_name(insn, destination.reg),
                            self.value(state, insn, source, self.width(insn, destination)))

    def movk(self, machine: Machine, state: State, insn: Instruction) -> None:
        """The 16-bit immediate into bits shift+15:shift, the rest kept."""
        destination, immediate = operands(insn, 2)
        shift = immediate.shift.value if immediate.shift.type == cs_arm64.ARM64_SFT_LSL else 0
        if immediate.shift.type not in (0, cs_arm64.ARM64_SFT_LSL) or shift % 16:
            raise Unsupported(where(insn))
        bits = self.width(insn, destination)
        name = self.register_name(insn, destination.reg)
        field = z3.BitVecVal(0xFFFF << shift, bits)
        self.write_register(state, name, (self.read_register(state, name) & ~field)
                            | z3.BitVecVal((immediate.imm & 0xFFFF) << shift, bits))

    def ccmp(self, machine: Machine, state: State, insn: Instruction) -> None:
        """If the condition holds, the flags of cmp a, b; else the
        instruction's own four bits."""
        left, right, given_bits = operands(insn, 3)
        code = compare_condition(insn)
        if code is None:
            raise Unsupported("the bits of %s are no ccmp" % where(insn))
        nzcv = word(insn) & 0xF
        if given_bits.type != cs_arm64.ARM64_OP_IMM or given_bits.imm != nzcv:
            raise Unsupported("the flags operand of %s is not what its bits say (%d)" % (where(insn), nzcv))
        held = self.condition(machine, state, code)
        bits = self.width(insn, left)
        a = self.value(state, insn, left, bits)
        b = self.value(state, insn, right, bits)
        compared = subtraction_flags(a, b)
        given = flags_from_bits(nzcv)
        for flag in FLAGS:
            state.flags[flag] = z3.If(held, compared[flag], given[flag])

        def origin(name: str) -> Optional[Term]:
            quick = subtraction_shortcut(a, b, name)
            if quick is None:
                return None
            return z3.If(held, quick, CONDITIONS[code_of(name)][1](given))

        state.flag_origin = origin

    def csel(self, machine: Machine, state: State, insn: Instruction) -> None:
        destination, first, second = operands(insn, 3)
        code = select_condition(insn)
        if code is None:
            raise Unsupported("the bits of %s are no csel" % where(insn))
        held = self.condition(machine, state, code)
        bits = self.width(insn, destination)
        chosen = z3.If(held, self.value(state, insn, first, bits), self.value(state, insn, second, bits))
        self.write_register(state, self.register_name(insn, destination.reg), chosen)

    def sdiv(self, machine: Machine, state: State, insn: Instruction) -> None:
        """The quotient of 32-bit values rounded toward zero, 0 for a zero
        divisor, the minimum for the minimum by -1; it never faults. In a
        proof it is quot32(a, d) within those bounds, remembered along the
        path with what it is the quotient of, for the msub that takes the
        remainder from it."""
        destination, dividend_operand, divisor_operand = operands(insn, 3)
        if self.width(insn, destination) != 32:
            raise Unsupported("a 64-bit sdiv: %s" % where(insn))
        dividend = self.value(state, insn, dividend_operand, 32)
        divisor = self.value(state, insn, divisor_operand, 32)
        if machine.mode == "concrete":
            a, d = (signed(machine.value(value), 32) for value in (dividend, divisor))
            quotient = z3.BitVecVal(0 if d == 0 else division.truncated_division(a, d)[0] & 0xFFFFFFFF, 32)
        else:
            division.by_one(machine, dividend, divisor)
            quotient = z3.If(divisor == 0, z3.BitVecVal(0, 32),
                             z3.If(z3.And(dividend == MIN32, divisor == -1), z3.BitVecVal(MIN32, 32),
                                   QUOT32(dividend, divisor)))
            state.remembered = state.remembered + (Quotient(quotient, dividend, divisor),)
        self.write_register(state, self.register_name(insn, destination.reg), quotient)

    def msub(self, machine: Machine, state: State, insn: Instruction) -> None:
        """a - n * m. In a proof, where n is a quotient of a by m (or m of a
        by n) that sdiv made on this path, the remainder of that division,
        written as the rule's steps write it: by 0 the quotient is 0 and the
        result the dividend; by -1 the quotient is -a (or, of the minimum,
        the minimum) and the result 0; otherwise it is rem32 (the "msub
        after sdiv" fact, and division.py's by -1)."""
        destination, n, m, a = operands(insn, 4)
        bits = self.width(insn, destination)
        left, right, minuend = (self.value(state, insn, operand, bits) for operand in (n, m, a))
        result = minuend - left * right
        if machine.mode == "proof" and bits == 32:
            for quotient in state.remembered:
                factors = {left.get_id(), right.get_id()}
                if isinstance(quotient, Quotient) and minuend.eq(quotient.dividend) and \
                        factors == {quotient.term.get_id(), quotient.divisor.get_id()}:
                    d = quotient.divisor
                    result = z3.If(d == 0, minuend, z3.If(d == -1, z3.BitVecVal(0, 32), REM32(minuend, d)))
                    break
        self.write_register(state, self.register_name(insn, destination.reg), result)

    def compare_and_branch(self, machine: Machine, state: State, insn: Instruction) -> List[State]:
        """cbz and cbnz: branch when the register is 0 (cbz) or not."""
        register, target = operands(insn, 2)
        value = self.value(state, insn, register, self.width(insn, register))
        held = value == 0 if insn.mnemonic == "cbz" else value != 0
        return machine.branch(state, held, target.imm, insn.address + 4)

    def test_bit_and_branch(self, machine: Machine, state: State, insn: Instruction) -> List[State]:
        """tbz and tbnz: branch when bit b5:b40 (bits 31 and 23:19) of the
        register is 0 (tbz) or 1 (tbnz)."""
        register, bit, target = operands(insn, 3)
        encoding = word(insn)
        number = (encoding >> 31) << 5 | (encoding >> 19) & 0x1F
        if number != bit.imm:
            raise Unsupported("the bit number of %s is not what its bits say" % where(insn))
        value = self.read_register(state, self.register_name(insn, register.reg))
        held = z3.Extract(number, number, value) == (0 if insn.mnemonic == "tbz" else 1)
        return machine.branch(state, held, target.imm, insn.address + 4)

    def branch(self, machine: Machine, state: State, insn: Instruction) -> List[State]:
        (target,) = operands(insn, 1)
        if word(insn) >> 26 != 0b000101:
            raise Unsupported("the bits of %s are no b" % where(insn))
        state.pc = target.imm
        return [state]

    def branch_on_condition(self, machine: Machine, state: State, insn: Instruction) -> List[State]:
        """b.cond: the condition in bits 3:0, which the mnemonic must name."""
        (target,) = operands(insn, 1)
        code = branch_condition(insn)
        if code is None:
            raise Unsupported("the bits of %s are no b.cond" % where(insn))
        name = CONDITIONS[code][0]
        written = insn.mnemonic[2:]
        if ALIASES.get(written, written) != name:
            raise Unsupported("the condition bits of %s say %s" % (where(insn), name))
        held = self.condition(machine, state, code)
        return machine.branch(state, held, target.imm, insn.address + 4)

    def store(self, machine: Machine, state: State, insn: Instruction, size: int, registers: Sequence[Operand],
              operand: Operand) -> None:
        address = self.address(machine, state, insn, operand)
        for index, register in enumerate(registers):
            value = self.read_register(state, self.register_name(insn, register.reg))
            machine.store(state, address + index * size, z3.Extract(8 * size - 1, 0, value))

    def store_byte(self, machine: Machine, state: State, insn: Instruction) -> None:
        register, operand = operands(insn, 2)
        self.store(machine, state, insn, 1, [register], operand)

    def store_register(self, machine: Machine, state: State, insn: Instruction) -> None:
        register, operand = operands(insn, 2)
        self.store(machine, state, insn, self.width(insn, register) // 8, [register], operand)

    def store_pair(self, machine: Machine, state: State, insn: Instruction) -> None:
        first, second, operand = operands(insn, 3)
        self.store(machine, state, insn, self.width(insn, first) // 8, [first, second], operand)

    def load_register(self, machine: Machine, state: State, insn: Instruction) -> None:
        register, operand = operands(insn, 2)
        if operand.type != cs_arm64.ARM64_OP_MEM:
            raise Unsupported("a literal load: %s" % where(insn))
        value = machine.load(state, self.address(machine, state, insn, operand), self.width(insn, register) // 8)
        self.write_register(state, self.register_name(insn, register.reg), value)

    def ret(self, machine: Machine, state: State, insn: Instruction) -> List[State]:
        found = list(insn.operands)
        register = self.register_name(insn, found[0].reg) if found else "x30"
        state.return_address = self.read_register(state, register)
        state.returned = True
        return [state]

    # --- Facts, planted bugs and planted semantics ---

    def facts(self) -> List[Fact]:
        """msub after sdiv; the flags of a subtraction as the semantics
        write them against AddWithCarry(a, NOT b, 1); and each shortcut
        against ConditionHolds on AddWithCarry's flags, for subs/cmp
        (a + NOT b + 1) and cmn (a + b); at 32 and 64 bits."""
        facts = [msub_fact()]
        for bits in (32, 64):
            a, b = z3.BitVecs("a%d b%d" % (bits, bits), bits)
            _, subtracted = add_with_carry(a, ~b, 1)
            result, added = add_with_carry(a, b, 0)
            written = subtraction_flags(a, b)
            for flag in FLAGS:
                facts.append(Fact("AArch64, %d bits: %s of a subtraction is AddWithCarry(a, NOT b, 1)'s"
                                  % (bits, flag), written[flag] == subtracted[flag]))
            for name, test in CONDITIONS.values():
                for after, quick, flags in (("subs/cmp", subtraction_shortcut(a, b, name), subtracted),
                                            ("cmn", addition_shortcut(result, name), added)):
                    if quick is not None:
                        facts.append(Fact("AArch64, %d bits: %s after %s is read from the operands"
                                          % (bits, name, after), test(flags) == quick))
        return facts

    def planting_rules(self) -> List[PlantingRule]:
        """The first b.cond and the first csel or ccmp with their condition
        inverted (its lowest bit), and cmn with 1 made cmn with 2 (its
        12-bit immediate)."""
        def inverted(kinds: Tuple[str, ...], bit: int, description: str) -> PlantingRule:
            def rule(insn: Instruction) -> Optional[Planting]:
                if not insn.mnemonic.startswith(kinds):
                    return None
                return Planting("%s: %s" % (description, where(insn)), insn.address,
                                (word(insn) ^ (1 << bit)).to_bytes(4, "little"))
            return rule

        def minus_two(insn: Instruction) -> Optional[Planting]:
            found = list(insn.operands)
            if insn.mnemonic != "cmn" or len(found) != 2 or found[1].type != cs_arm64.ARM64_OP_IMM or \
                    found[1].imm != 1 or (word(insn) >> 10) & 0xFFF != 1:
                return None
            changed = word(insn) & ~(0xFFF << 10) | 2 << 10
            return Planting("an immediate changed: %s compares with -2" % where(insn), insn.address,
                            changed.to_bytes(4, "little"))

        return [inverted(("b.",), 0, "a conditional jump inverted"),
                inverted(("csel", "ccmp"), 12, "a conditional select or compare inverted"), minus_two]

    def mutants(self) -> List[Mutant]:
        return [Mutant("a flag: V is the result's sign", OverflowIsSign()),
                Mutant("an operand order: csel picks the second when the condition holds", SecondWhenHeld())]

    # --- The emulator and the debugger ---

    def debugger_values(self, registers: Dict[str, int]) -> Dict[str, int]:
        values = super().debugger_values(registers)
        values.update({flag: registers["cpsr"] >> bit & 1 for flag, bit in NZCV_BITS.items()})
        return values

    def write_flags(self, uc: Uc, flags: Dict[str, bool]) -> None:
        nzcv = 0
        for flag, bit in NZCV_BITS.items():
            nzcv |= int(flags[flag]) << bit
        uc.reg_write(arm64_const.UC_ARM64_REG_NZCV, nzcv)

    def read_flags(self, uc: Uc) -> Dict[str, bool]:
        nzcv = uc.reg_read(arm64_const.UC_ARM64_REG_NZCV)
        return {flag: bool(nzcv >> bit & 1) for flag, bit in NZCV_BITS.items()}


def msub_fact() -> Fact:
    """msub after sdiv: a = q*d + r over the integers, so a - q*d is r
    modulo 2^32, whatever the 32-bit forms of q*d wrap to: ua, uq, ud, ur
    are the unsigned 32-bit forms (bit-vectors as the integers they stand
    for, modulo 2^32)."""
    a, q, d, r = z3.Ints("a q d r")
    m = 2 ** 32
    ka, kq, kd, kr = z3.Ints("ka kq kd kr")
    ua, uq, ud, ur = a - m * ka, q - m * kq, d - m * kd, r - m * kr
    return Fact("a - q*d in 32 bits is the remainder's 32-bit form (AArch64's msub after sdiv)",
                (ua - (uq * ud) % m) % m == ur,
                tuple([a == q * d + r] + [z3.And(u >= 0, u < m) for u in (ua, uq, ud, ur)]))


# --- The semantics planted wrong ---


class OverflowIsSign(AArch64):
    def flags_of_addition(self, a: Term, b: Term) -> Dict[str, Term]:
        result, flags = add_with_carry(a, b, 0)
        return dict(flags, V=z3.Extract(a.size() - 1, a.size() - 1, result) == 1)


class SecondWhenHeld(AArch64):
    def csel(self, machine: Machine, state: State, insn: Instruction) -> None:
        destination, first, second = operands(insn, 3)
        held = self.condition(machine, state, (word(insn) >> 12) & 0xF)
        bits = self.width(insn, destination)
        self.write_register(state, self.register_name(insn, destination.reg),
                            z3.If(held, self.value(state, insn, second, bits), self.value(state, insn, first, bits)))
