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
"""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Sequence, Tuple

import capstone
from capstone import arm64 as cs_arm64
import unicorn
from unicorn import arm64_const
import z3

from isa import Fact, InstructionSet, Planting, family, operands
from machine import Machine, State, Unsupported, low_bits, sign, where

FLAGS = ("N", "Z", "C", "V")
NZCV_BITS = {"N": 31, "Z": 30, "C": 29, "V": 28}

# ConditionHolds, by the four condition bits.
CONDITIONS: Dict[int, Tuple[str, Callable[[Dict[str, Any]], Any]]] = {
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


def subtraction_shortcut(a: Any, b: Any, name: str) -> Any:
    """A condition after subs or cmp of a and b, read from a and b (mi and
    pl from their difference); None where there is no such reading. Proved
    equal to ConditionHolds on the flags of AddWithCarry(a, NOT b, 1)
    (facts)."""
    return {"eq": a == b, "ne": a != b, "hs": z3.UGE(a, b), "lo": z3.ULT(a, b), "hi": z3.UGT(a, b),
            "ls": z3.ULE(a, b), "ge": a >= b, "lt": a < b, "gt": a > b, "le": a <= b, "mi": a - b < 0,
            "pl": a - b >= 0}.get(name)


def addition_shortcut(result: Any, name: str) -> Any:
    """eq and ne after cmn, read from the result; None for the others.
    Proved as the subtraction's."""
    return {"eq": result == 0, "ne": result != 0}.get(name)


def add_with_carry(a: Any, b: Any, carry_in: int) -> Tuple[Any, Dict[str, Any]]:
    """The result and NZCV of a + b + carry_in, as AddWithCarry computes
    them."""
    n = a.size()
    result = a + b + carry_in
    wide = z3.ZeroExt(1, a) + z3.ZeroExt(1, b) + z3.BitVecVal(carry_in, n + 1)
    return result, {"N": sign(result), "Z": result == 0, "C": z3.Extract(n, n, wide) == 1,
                    "V": z3.And(sign(a) == sign(b), sign(result) != sign(a))}


def subtraction_flags(a: Any, b: Any) -> Dict[str, Any]:
    """NZCV of subs, cmp and ccmp of a and b: AddWithCarry(a, NOT b, 1),
    written with the difference a - b (proved equal, at 32 and 64 bits:
    facts), so that the conditions read from N and Z are about the same term
    as the result."""
    result = a - b
    return {"N": sign(result), "Z": result == 0, "C": z3.UGE(a, b),
            "V": z3.And(sign(a) != sign(b), sign(result) != sign(a))}


def flags_from_bits(nzcv: int) -> Dict[str, Any]:
    return {"N": z3.BoolVal(bool(nzcv & 8)), "Z": z3.BoolVal(bool(nzcv & 4)),
            "C": z3.BoolVal(bool(nzcv & 2)), "V": z3.BoolVal(bool(nzcv & 1))}


def code_of(name: str) -> int:
    return [code for code, (condition, _) in CONDITIONS.items() if condition == name][0]


def word(insn: Any) -> int:
    """The instruction's 32 bits."""
    return int.from_bytes(bytes(insn.bytes), "little")


class AArch64(InstructionSet):
    name = "AArch64"
    object_machines = ("EM_AARCH64",)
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

    def make_disassembler(self) -> Any:
        return capstone.Cs(capstone.CS_ARCH_ARM64, capstone.CS_MODE_ARM)

    def state_registers(self) -> List[Tuple[str, int]]:
        return [("x%d" % i, 64) for i in range(31)] + [("sp", 64)]

    def memory_bases(self, insn: Any) -> List[str]:
        return [self.register_name(insn, operand.mem.base) for operand in insn.operands
                if operand.type == cs_arm64.ARM64_OP_MEM]

    # --- Operands ---

    @staticmethod
    def register_name(insn: Any, register: int) -> str:
        name = insn.reg_name(register)
        return {"fp": "x29", "lr": "x30"}.get(name, name)

    @staticmethod
    def read_register(state: State, name: str) -> Any:
        if name in ("xzr", "wzr"):
            return z3.BitVecVal(0, 64 if name == "xzr" else 32)
        if name == "wsp":
            return low_bits(state.registers["sp"], 32)
        if name == "sp" or (name[0] == "x" and name[1:].isdigit()):
            return state.registers[name]
        if name[0] == "w" and name[1:].isdigit():
            return low_bits(state.registers["x" + name[1:]], 32)
        raise Unsupported("register %s" % name)

    @staticmethod
    def write_register(state: State, name: str, value: Any) -> None:
        if name in ("xzr", "wzr"):
            return
        if name == "sp" or (name[0] == "x" and name[1:].isdigit()):
            state.registers[name] = value
        elif name[0] == "w" and name[1:].isdigit():
            state.registers["x" + name[1:]] = z3.ZeroExt(32, value)  # a W write clears the top
        else:
            raise Unsupported("register %s" % name)

    def width(self, insn: Any, operand: Any) -> int:
        """32 for a W register operand, else 64."""
        return 32 if self.register_name(insn, operand.reg)[0] == "w" else 64

    def value(self, state: State, insn: Any, operand: Any, bits: int) -> Any:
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

    def address(self, machine: Machine, state: State, insn: Any, operand: Any) -> Any:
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

    def condition(self, machine: Machine, state: State, code: int) -> Any:
        name, test = CONDITIONS[code]
        return machine.condition(state, name, test(state.flags))

    def arithmetic(self, machine: Machine, state: State, insn: Any, subtract: bool, set_flags: bool,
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
            state.flags.update(subtraction_flags(a, b) if subtract else add_with_carry(a, b, 0)[1])
            if subtract:
                state.flag_origin = lambda name: subtraction_shortcut(a, b, name)
            else:
                state.flag_origin = lambda name: addition_shortcut(result, name)
        if write:
            self.write_register(state, self.register_name(insn, destination.reg), result)

    def add(self, machine: Machine, state: State, insn: Any) -> None:
        self.arithmetic(machine, state, insn, subtract=False, set_flags=False)

    def sub(self, machine: Machine, state: State, insn: Any) -> None:
        self.arithmetic(machine, state, insn, subtract=True, set_flags=False)

    def subs(self, machine: Machine, state: State, insn: Any) -> None:
        self.arithmetic(machine, state, insn, subtract=True, set_flags=True)

    def cmp(self, machine: Machine, state: State, insn: Any) -> None:
        self.arithmetic(machine, state, insn, subtract=True, set_flags=True, write=False)

    def cmn(self, machine: Machine, state: State, insn: Any) -> None:
        self.arithmetic(machine, state, insn, subtract=False, set_flags=True, write=False)

    def mov(self, machine: Machine, state: State, insn: Any) -> None:
        destination, source = operands(insn, 2)
        self.write_register(state, self.register_name(insn, destination.reg),
                            self.value(state, insn, source, self.width(insn, destination)))

    def movk(self, machine: Machine, state: State, insn: Any) -> None:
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

    def ccmp(self, machine: Machine, state: State, insn: Any) -> None:
        """If the condition holds, the flags of cmp a, b; else the
        instruction's own four bits."""
        left, right, given_bits = operands(insn, 3)
        encoding = word(insn)
        nzcv = encoding & 0xF
        if given_bits.type != cs_arm64.ARM64_OP_IMM or given_bits.imm != nzcv:
            raise Unsupported("the flags operand of %s is not what its bits say (%d)" % (where(insn), nzcv))
        held = self.condition(machine, state, (encoding >> 12) & 0xF)
        bits = self.width(insn, left)
        a = self.value(state, insn, left, bits)
        b = self.value(state, insn, right, bits)
        compared = subtraction_flags(a, b)
        given = flags_from_bits(nzcv)
        for flag in FLAGS:
            state.flags[flag] = z3.If(held, compared[flag], given[flag])

        def origin(name: str) -> Any:
            quick = subtraction_shortcut(a, b, name)
            if quick is None:
                return None
            return z3.If(held, quick, CONDITIONS[code_of(name)][1](given))

        state.flag_origin = origin

    def csel(self, machine: Machine, state: State, insn: Any) -> None:
        destination, first, second = operands(insn, 3)
        held = self.condition(machine, state, (word(insn) >> 12) & 0xF)
        bits = self.width(insn, destination)
        chosen = z3.If(held, self.value(state, insn, first, bits), self.value(state, insn, second, bits))
        self.write_register(state, self.register_name(insn, destination.reg), chosen)

    def sdiv(self, machine: Machine, state: State, insn: Any) -> None:
        destination, dividend, divisor = operands(insn, 3)
        if self.width(insn, destination) != 32:
            raise Unsupported("a 64-bit sdiv: %s" % where(insn))
        quotient = machine.wrapping_quotient(state, self.value(state, insn, dividend, 32),
                                             self.value(state, insn, divisor, 32))
        self.write_register(state, self.register_name(insn, destination.reg), quotient.term)

    def msub(self, machine: Machine, state: State, insn: Any) -> None:
        """a - n * m; where n is a quotient of a by m (or m of a by n) that
        sdiv made, the remainder of that division (Machine.remainder_from)."""
        destination, n, m, a = operands(insn, 4)
        bits = self.width(insn, destination)
        left, right, minuend = (self.value(state, insn, operand, bits) for operand in (n, m, a))
        result = machine.remainder_from(minuend, left, right) if bits == 32 else None
        if result is None:
            result = minuend - left * right
        self.write_register(state, self.register_name(insn, destination.reg), result)

    def compare_and_branch(self, machine: Machine, state: State, insn: Any) -> List[State]:
        """cbz and cbnz: branch when the register is 0 (cbz) or not."""
        register, target = operands(insn, 2)
        value = self.value(state, insn, register, self.width(insn, register))
        held = value == 0 if insn.mnemonic == "cbz" else value != 0
        return machine.branch(state, held, target.imm, insn.address + 4)

    def test_bit_and_branch(self, machine: Machine, state: State, insn: Any) -> List[State]:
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

    def branch(self, machine: Machine, state: State, insn: Any) -> List[State]:
        (target,) = operands(insn, 1)
        if word(insn) >> 26 != 0b000101:
            raise Unsupported("the bits of %s are no b" % where(insn))
        state.pc = target.imm
        return [state]

    def branch_on_condition(self, machine: Machine, state: State, insn: Any) -> List[State]:
        """b.cond: the condition in bits 3:0, which the mnemonic must name."""
        (target,) = operands(insn, 1)
        encoding = word(insn)
        if encoding >> 24 != 0x54 or encoding & 0x10:
            raise Unsupported("the bits of %s are no b.cond" % where(insn))
        name = CONDITIONS[encoding & 0xF][0]
        written = insn.mnemonic[2:]
        if ALIASES.get(written, written) != name:
            raise Unsupported("the condition bits of %s say %s" % (where(insn), name))
        held = self.condition(machine, state, encoding & 0xF)
        return machine.branch(state, held, target.imm, insn.address + 4)

    def store(self, machine: Machine, state: State, insn: Any, size: int, registers: Sequence[Any],
              operand: Any) -> None:
        address = self.address(machine, state, insn, operand)
        for index, register in enumerate(registers):
            value = self.read_register(state, self.register_name(insn, register.reg))
            machine.store(state, address + index * size, z3.Extract(8 * size - 1, 0, value))

    def store_byte(self, machine: Machine, state: State, insn: Any) -> None:
        register, operand = operands(insn, 2)
        self.store(machine, state, insn, 1, [register], operand)

    def store_register(self, machine: Machine, state: State, insn: Any) -> None:
        register, operand = operands(insn, 2)
        self.store(machine, state, insn, self.width(insn, register) // 8, [register], operand)

    def store_pair(self, machine: Machine, state: State, insn: Any) -> None:
        first, second, operand = operands(insn, 3)
        self.store(machine, state, insn, self.width(insn, first) // 8, [first, second], operand)

    def load_register(self, machine: Machine, state: State, insn: Any) -> None:
        register, operand = operands(insn, 2)
        if operand.type != cs_arm64.ARM64_OP_MEM:
            raise Unsupported("a literal load: %s" % where(insn))
        value = machine.load(state, self.address(machine, state, insn, operand), self.width(insn, register) // 8)
        self.write_register(state, self.register_name(insn, register.reg), value)

    def ret(self, machine: Machine, state: State, insn: Any) -> List[State]:
        found = list(insn.operands)
        register = self.register_name(insn, found[0].reg) if found else "x30"
        state.return_address = self.read_register(state, register)
        state.returned = True
        return [state]

    semantics = {
        "add": add, "sub": sub, "subs": subs, "cmp": cmp, "cmn": cmn, "mov": mov, "movz": mov, "movk": movk,
        "ccmp": ccmp, "csel": csel, "sdiv": sdiv, "msub": msub, "cbz": compare_and_branch,
        "cbnz": compare_and_branch, "tbz": test_bit_and_branch, "tbnz": test_bit_and_branch, "b": branch,
        "strb": store_byte, "str": store_register, "stp": store_pair, "ldr": load_register, "ret": ret,
        **family("b.", CONDITION_NAMES, branch_on_condition),
    }

    # --- Facts and planted bugs ---

    def facts(self) -> List[Fact]:
        """The flags of a subtraction as the semantics write them against
        AddWithCarry(a, NOT b, 1); and each shortcut against ConditionHolds
        on AddWithCarry's flags, for subs/cmp (a + NOT b + 1) and cmn
        (a + b); at 32 and 64 bits."""
        facts = []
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

    def plantings(self, instructions: Sequence[Any]) -> List[Planting]:
        """The first b.cond and the first csel or ccmp with their condition
        inverted (its lowest bit), and cmn with 1 made cmn with 2 (its
        12-bit immediate)."""
        planted = []
        for mnemonics, bit, description in ((("b.",), 0, "a conditional jump inverted"),
                                            (("csel", "ccmp"), 12, "a conditional select or compare inverted")):
            for insn in instructions:
                if insn.mnemonic.startswith(mnemonics):
                    planted.append(Planting("%s: %s" % (description, where(insn)), insn.address,
                                            (word(insn) ^ (1 << bit)).to_bytes(4, "little")))
                    break
        for insn in instructions:
            found = list(insn.operands)
            if insn.mnemonic == "cmn" and len(found) == 2 and found[1].type == cs_arm64.ARM64_OP_IMM and \
                    found[1].imm == 1 and (word(insn) >> 10) & 0xFFF == 1:
                changed = word(insn) & ~(0xFFF << 10) | 2 << 10
                planted.append(Planting("an immediate changed: %s compares with -2" % where(insn), insn.address,
                                        changed.to_bytes(4, "little")))
                break
        return planted

    # --- The emulator ---

    def unicorn_register(self, name: str) -> int:
        return getattr(arm64_const, "UC_ARM64_REG_" + name.upper())

    def write_flags(self, uc: Any, flags: Dict[str, bool]) -> None:
        nzcv = 0
        for flag, bit in NZCV_BITS.items():
            nzcv |= int(flags[flag]) << bit
        uc.reg_write(arm64_const.UC_ARM64_REG_NZCV, nzcv)

    def read_flags(self, uc: Any) -> Dict[str, bool]:
        nzcv = uc.reg_read(arm64_const.UC_ARM64_REG_NZCV)
        return {flag: bool(nzcv >> bit & 1) for flag, bit in NZCV_BITS.items()}
