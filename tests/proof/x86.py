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
"""

from __future__ import annotations

import functools
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import capstone
from capstone import x86 as cs_x86
import unicorn
from unicorn import x86_const
import z3

from isa import Fact, InstructionSet, Planting, family, operands
from machine import Machine, State, Unsupported, extract, low_bits, sign, where

FLAGS = ("CF", "PF", "AF", "ZF", "SF", "OF")
FLAG_BITS = {"CF": 0, "PF": 2, "AF": 4, "ZF": 6, "SF": 7, "OF": 11}

# The manual's conditions, by the low four bits of the opcode.
CONDITIONS: Dict[int, Tuple[str, Callable[[Dict[str, Any]], Any]]] = {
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


def subtraction_shortcut(a: Any, b: Any, name: str) -> Any:
    """A condition after sub or cmp of a and b, read from a and b: "l" is
    a < b, signed. None where there is no such reading. Proved equal to the
    manual's condition on the flags, at every operand width (facts)."""
    return {"b": z3.ULT(a, b), "ae": z3.UGE(a, b), "e": a == b, "ne": a != b, "be": z3.ULE(a, b),
            "a": z3.UGT(a, b), "l": a < b, "ge": a >= b, "le": a <= b, "g": a > b}.get(name)


def logical_shortcut(result: Any, name: str) -> Any:
    """A condition after test or xor (CF and OF 0), read from the result:
    "le" is result <= 0. None where there is no such reading; proved as the
    subtraction's."""
    return {"b": z3.BoolVal(False), "ae": z3.BoolVal(True), "e": result == 0, "ne": result != 0,
            "be": result == 0, "a": result != 0, "s": result < 0, "ns": result >= 0, "l": result < 0,
            "ge": result >= 0, "le": result <= 0, "g": result > 0, "o": z3.BoolVal(False),
            "no": z3.BoolVal(True)}.get(name)


def parity(value: Any) -> Any:
    """PF: set when the low byte of the result has an even number of ones."""
    ones = z3.Extract(0, 0, value)
    for i in range(1, 8):
        ones = ones ^ z3.Extract(i, i, value)
    return ones == 0


def result_flags(result: Any) -> Dict[str, Any]:
    """SF, ZF and PF of a result."""
    return {"SF": sign(result), "ZF": result == 0, "PF": parity(result)}


def subtraction_flags(a: Any, b: Any, result: Any) -> Dict[str, Any]:
    """The flags of sub and cmp of a and b, result a - b."""
    return dict(result_flags(result), CF=z3.ULT(a, b), OF=z3.And(sign(a) != sign(b), sign(result) != sign(a)),
                AF=z3.Extract(4, 4, a ^ b ^ result) == 1)


def addition_flags(a: Any, b: Any, result: Any) -> Dict[str, Any]:
    """The flags of add of a and b, result a + b."""
    return dict(result_flags(result), CF=z3.ULT(result, a), OF=z3.And(sign(a) == sign(b), sign(result) != sign(a)),
                AF=z3.Extract(4, 4, a ^ b ^ result) == 1)


def logical_flags(result: Any) -> Dict[str, Any]:
    """The flags of test and xor, but AF, which the manual leaves
    undefined."""
    return dict(result_flags(result), CF=z3.BoolVal(False), OF=z3.BoolVal(False))


def conditional_kind(insn: Any) -> Tuple[Optional[int], Optional[str]]:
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


class X86(InstructionSet):
    """x86; X86_64 and X86_32 are its two modes."""

    little_endian = True
    flag_names = FLAGS
    alignment = 1
    longest = 15
    unicorn_arch = unicorn.UC_ARCH_X86
    no_op = b"\x90"
    legacy = ["ax", "bx", "cx", "dx", "si", "di", "bp", "sp"]

    def __init__(self) -> None:
        super().__init__()
        prefix = "r" if self.bits == 64 else "e"
        self.registers = [prefix + name for name in self.legacy]
        if self.bits == 64:
            self.registers += ["r%d" % i for i in range(8, 16)]
        self.views = self.register_views()

    def make_disassembler(self) -> Any:
        return capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_64 if self.bits == 64 else capstone.CS_MODE_32)

    def register_views(self) -> Dict[str, Tuple[str, int, int]]:
        """Every register name an operand can use: (full register, low bit,
        width)."""
        views = {}
        for index, name in enumerate(self.legacy):
            full = self.registers[index]
            if self.bits == 64:
                views["r" + name] = (full, 0, 64)
            views["e" + name] = (full, 0, 32)
            views[name] = (full, 0, 16)
        for name in ("a", "b", "c", "d"):
            full = views[name + "x"][0]
            views[name + "l"] = (full, 0, 8)
            views[name + "h"] = (full, 8, 8)
        if self.bits == 64:
            for name in ("si", "di", "bp", "sp"):
                views[name + "l"] = (views[name][0], 0, 8)
            for i in range(8, 16):
                full = "r%d" % i
                views[full] = (full, 0, 64)
                views[full + "d"] = (full, 0, 32)
                views[full + "w"] = (full, 0, 16)
                views[full + "b"] = (full, 0, 8)
        return views

    def state_registers(self) -> List[Tuple[str, int]]:
        return [(register, self.bits) for register in self.registers]

    def memory_bases(self, insn: Any) -> List[str]:
        if insn.mnemonic == "lea":
            return []
        return [self.views[insn.reg_name(operand.mem.base)][0] for operand in insn.operands
                if operand.type == cs_x86.X86_OP_MEM and operand.mem.base != 0]

    # --- Operands ---

    def read_register(self, state: State, name: str) -> Any:
        if name not in self.views:
            raise Unsupported("register %s" % name)
        full, low, width = self.views[name]
        value = state.registers[full]
        return extract(value, low + width - 1, low)

    def write_register(self, state: State, name: str, value: Any) -> None:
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

    def address(self, state: State, insn: Any, operand: Any) -> Any:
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

    def read(self, machine: Machine, state: State, insn: Any, operand: Any) -> Any:
        if operand.type == cs_x86.X86_OP_REG:
            return self.read_register(state, insn.reg_name(operand.reg))
        if operand.type == cs_x86.X86_OP_IMM:
            return z3.BitVecVal(operand.imm & ((1 << (8 * operand.size)) - 1), 8 * operand.size)
        if operand.type == cs_x86.X86_OP_MEM:
            return machine.load(state, self.address(state, insn, operand), operand.size)
        raise Unsupported("an operand of %s" % where(insn))

    def write(self, machine: Machine, state: State, insn: Any, operand: Any, value: Any) -> None:
        if operand.type == cs_x86.X86_OP_REG:
            self.write_register(state, insn.reg_name(operand.reg), value)
        elif operand.type == cs_x86.X86_OP_MEM:
            machine.store(state, self.address(state, insn, operand), value)
        else:
            raise Unsupported("a destination of %s" % where(insn))

    def two_operands(self, machine: Machine, state: State, insn: Any) -> Tuple[Any, Any, Any]:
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

    def check(self, insn: Any) -> None:
        if any(insn.prefix) or insn.bytes[0] in LEGACY_PREFIXES:
            raise Unsupported("a prefix on %s" % where(insn))

    def mov(self, machine: Machine, state: State, insn: Any) -> None:
        destination, source = operands(insn, 2)
        value = self.read(machine, state, insn, source)
        if value.size() != 8 * destination.size:
            raise Unsupported("a mov between sizes: %s" % where(insn))
        self.write(machine, state, insn, destination, value)

    def lea(self, machine: Machine, state: State, insn: Any) -> None:
        destination, source = operands(insn, 2)
        address = self.address(state, insn, source)
        self.write(machine, state, insn, destination, low_bits(address, 8 * destination.size))

    def add(self, machine: Machine, state: State, insn: Any) -> None:
        destination, a, b = self.two_operands(machine, state, insn)
        result = a + b
        state.flags.update(addition_flags(a, b, result))
        state.flag_origin = None
        self.write(machine, state, insn, destination, result)

    def subtract(self, machine: Machine, state: State, insn: Any, write: bool) -> None:
        destination, a, b = self.two_operands(machine, state, insn)
        result = a - b
        state.flags.update(subtraction_flags(a, b, result))
        state.flag_origin = lambda name: subtraction_shortcut(a, b, name)
        if write:
            self.write(machine, state, insn, destination, result)

    def sub(self, machine: Machine, state: State, insn: Any) -> None:
        self.subtract(machine, state, insn, write=True)

    def cmp(self, machine: Machine, state: State, insn: Any) -> None:
        self.subtract(machine, state, insn, write=False)

    def logical(self, machine: Machine, state: State, result: Any) -> None:
        state.flags.update(logical_flags(result))
        state.flags["AF"] = machine.undefined(state, "AF")
        state.flag_origin = lambda name: logical_shortcut(result, name)

    def test(self, machine: Machine, state: State, insn: Any) -> None:
        _, a, b = self.two_operands(machine, state, insn)
        # test of a register with itself, the way to test its sign and zero,
        # is of the register.
        self.logical(machine, state, a if a.eq(b) else a & b)

    def xor(self, machine: Machine, state: State, insn: Any) -> None:
        destination, a, b = self.two_operands(machine, state, insn)
        # xor of a register with itself, the way to zero it, is 0.
        result = z3.BitVecVal(0, a.size()) if a.eq(b) else a ^ b
        self.logical(machine, state, result)
        self.write(machine, state, insn, destination, result)

    def shift(self, machine: Machine, state: State, insn: Any) -> None:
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

    def cdq(self, machine: Machine, state: State, insn: Any) -> None:
        operands(insn, 0)
        self.write_register(state, "edx", self.read_register(state, "eax") >> 31)

    def idiv(self, machine: Machine, state: State, insn: Any) -> None:
        (source,) = operands(insn, 1)
        if source.size != 4:
            raise Unsupported("idiv of %d bytes: %s" % (source.size, where(insn)))
        divisor = self.read(machine, state, insn, source)
        dividend = z3.Concat(self.read_register(state, "edx"), self.read_register(state, "eax"))
        quotient, remainder = machine.signed_division(state, dividend, divisor, 32)
        self.write_register(state, "eax", quotient)
        self.write_register(state, "edx", remainder)
        for flag in FLAGS:  # all six are undefined after idiv
            state.flags[flag] = machine.undefined(state, flag)
        state.flag_origin = None

    def condition(self, machine: Machine, state: State, insn: Any, prefix: str) -> Any:
        """The condition in the low four bits of the opcode; the mnemonic
        must name the same one (the manual's other names included): a
        decoder that disagreed with the bits would stop the proof."""
        index, kind = conditional_kind(insn)
        if kind != prefix or index is None:
            raise Unsupported("the bits of %s are no %scc" % (where(insn), prefix))
        name, test = CONDITIONS[insn.opcode[index] & 0xF]
        written = insn.mnemonic[len(prefix):]
        if ALIASES.get(written, written) != name:
            raise Unsupported("the condition bits of %s say %s" % (where(insn), name))
        return machine.condition(state, name, test(state.flags))

    def jump_on_condition(self, machine: Machine, state: State, insn: Any) -> List[State]:
        condition = self.condition(machine, state, insn, "j")
        (target,) = operands(insn, 1)
        return machine.branch(state, condition, target.imm, insn.address + insn.size)

    def set_on_condition(self, machine: Machine, state: State, insn: Any) -> None:
        condition = self.condition(machine, state, insn, "set")
        (destination,) = operands(insn, 1)
        self.write(machine, state, insn, destination, z3.If(condition, z3.BitVecVal(1, 8), z3.BitVecVal(0, 8)))

    def move_on_condition(self, machine: Machine, state: State, insn: Any) -> None:
        condition = self.condition(machine, state, insn, "cmov")
        destination, source = operands(insn, 2)
        # cmovcc reads its source whether or not it moves, and a 32-bit
        # destination is written (its upper half cleared) either way.
        new = self.read(machine, state, insn, source)
        old = self.read(machine, state, insn, destination)
        self.write(machine, state, insn, destination, z3.If(condition, new, old))

    def jmp(self, machine: Machine, state: State, insn: Any) -> List[State]:
        (target,) = operands(insn, 1)
        if target.type != cs_x86.X86_OP_IMM:
            raise Unsupported("an indirect jump: %s" % where(insn))
        state.pc = target.imm
        return [state]

    def push(self, machine: Machine, state: State, insn: Any) -> None:
        (source,) = operands(insn, 1)
        if source.type != cs_x86.X86_OP_REG or source.size != self.bits // 8:
            raise Unsupported(where(insn))
        value = self.read(machine, state, insn, source)
        pointer = state.registers[self.stack_pointer] - self.bits // 8
        state.registers[self.stack_pointer] = pointer  # lowered first, then written
        machine.store(state, pointer, value)

    def pop(self, machine: Machine, state: State, insn: Any) -> None:
        (destination,) = operands(insn, 1)
        if destination.type != cs_x86.X86_OP_REG or destination.size != self.bits // 8:
            raise Unsupported(where(insn))
        pointer = state.registers[self.stack_pointer]
        value = machine.load(state, pointer, self.bits // 8)
        state.registers[self.stack_pointer] = pointer + self.bits // 8
        self.write(machine, state, insn, destination, value)

    def ret(self, machine: Machine, state: State, insn: Any) -> List[State]:
        found = list(insn.operands)
        released = found[0].imm if found else 0
        pointer = state.registers[self.stack_pointer]
        state.return_address = machine.load(state, pointer, self.bits // 8)
        state.registers[self.stack_pointer] = pointer + self.bits // 8 + released
        state.returned = True
        return [state]

    semantics = {
        "mov": mov, "lea": lea, "add": add, "sub": sub, "cmp": cmp, "test": test, "xor": xor,
        "shl": shift, "sal": shift, "shr": shift, "sar": shift, "cdq": cdq, "idiv": idiv,
        "jmp": jmp, "push": push, "pop": pop, "ret": ret,
        **family("j", CONDITION_NAMES, jump_on_condition),
        **family("set", CONDITION_NAMES, set_on_condition),
        **family("cmov", CONDITION_NAMES, move_on_condition),
    }

    # --- Facts and planted bugs ---

    def facts(self) -> List[Fact]:
        """Each shortcut against the manual's condition on the flags that
        sub/cmp and test/xor set, at 8, 16, 32 and 64 bits."""
        facts = []
        for bits in (8, 16, 32, 64):
            a, b = z3.BitVecs("a%d b%d" % (bits, bits), bits)
            for after, flags, shortcut in (("cmp/sub", subtraction_flags(a, b, a - b),
                                            lambda name: subtraction_shortcut(a, b, name)),
                                           ("test/xor", logical_flags(a), lambda name: logical_shortcut(a, name))):
                for name, test in CONDITIONS.values():
                    quick = shortcut(name)
                    if quick is not None:
                        facts.append(Fact("x86, %d bits: %s after %s is read from the operands" % (bits, name, after),
                                          test(flags) == quick))
        return facts

    def plantings(self, instructions: Sequence[Any]) -> List[Planting]:
        """The first conditional jump and the first conditional set or move
        with their condition inverted (the opcode's lowest bit), and the
        comparison with -1 made one with -2."""
        planted = []
        for kinds, description in ((("j",), "a conditional jump inverted"),
                                   (("set", "cmov"), "a conditional set or move inverted")):
            for insn in instructions:
                index, kind = conditional_kind(insn)
                if kind in kinds:
                    code = bytearray(insn.bytes)
                    # A short jump's condition is in its first byte; the
                    # others' in the byte after the 0x0F escape (which may
                    # follow a REX prefix).
                    at = 0 if index == 0 else code.index(0x0F) + 1
                    code[at] ^= 1
                    planted.append(Planting("%s: %s" % (description, where(insn)), insn.address, bytes(code)))
                    break
        for insn in instructions:
            found = list(insn.operands)
            if insn.mnemonic == "cmp" and len(found) == 2 and found[1].type == cs_x86.X86_OP_IMM and \
                    found[1].imm in (-1, 0xFFFFFFFF) and insn.bytes[-1] == 0xFF:
                code = bytearray(insn.bytes)
                code[-1] = 0xFE  # the 8-bit immediate, sign-extended: -2
                planted.append(Planting("an immediate changed: %s compares with -2" % where(insn), insn.address,
                                        bytes(code)))
                break
        return planted

    # --- The emulator ---

    def unicorn_register(self, name: str) -> int:
        return getattr(x86_const, "UC_X86_REG_" + name.upper())

    def write_flags(self, uc: Any, flags: Dict[str, bool]) -> None:
        eflags = 2  # bit 1 is always set; DF (bit 10) clear, as the ABIs require at a call
        for flag, bit in FLAG_BITS.items():
            eflags |= int(flags[flag]) << bit
        uc.reg_write(x86_const.UC_X86_REG_EFLAGS, eflags)

    def read_flags(self, uc: Any) -> Dict[str, bool]:
        eflags = uc.reg_read(x86_const.UC_X86_REG_EFLAGS)
        return {flag: bool(eflags >> bit & 1) for flag, bit in FLAG_BITS.items()}


class X86_64(X86):
    name = "x86-64"
    object_machines = ("EM_X86_64", "IMAGE_FILE_MACHINE_AMD64")
    bits = 64
    stack_pointer = "rsp"
    unicorn_mode = unicorn.UC_MODE_64
    unicorn_pc = x86_const.UC_X86_REG_RIP
    native = "x86_64"


class X86_32(X86):
    name = "x86 (32-bit)"
    object_machines = ("EM_386", "IMAGE_FILE_MACHINE_I386")
    bits = 32
    stack_pointer = "esp"
    unicorn_mode = unicorn.UC_MODE_32
    unicorn_pc = x86_const.UC_X86_REG_EIP
    native = "i386"
