"""AArch64 semantics for machine.py: exactly the instructions and forms that
gorvi's build of computeSplit uses, as the Arm Architecture Reference Manual
for A-profile (section C6, the A64 base instructions) defines them. Anything
else stops with its name and address.

NZCV is the manual's for each instruction: AddWithCarry for adds, subs and
their aliases cmn and cmp, and for ccmp either that or the instruction's
own four bits. Conditions are read from the encoding (bits 3:0 of b.cond,
bits 15:12 of csel and ccmp), as the manual's ConditionHolds numbers them,
not from the disassembler's tables.
"""

import capstone
from capstone import arm64 as cs_arm64
import z3

from machine import Instructions, Unsupported

FLAGS = ("N", "Z", "C", "V")

# ConditionHolds, by the four condition bits.
CONDITIONS = {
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


def sign(value):
    return z3.Extract(value.size() - 1, value.size() - 1, value) == 1


def subtraction_shortcut(a, b, name):
    """A condition after subs or cmp of a and b, read from a and b; None
    where there is no such form. division_facts.py proves each one equal to
    ConditionHolds on the flags of AddWithCarry(a, NOT b, 1)."""
    return {"eq": a == b, "ne": a != b, "hs": z3.UGE(a, b), "lo": z3.ULT(a, b), "hi": z3.UGT(a, b),
            "ls": z3.ULE(a, b), "ge": a >= b, "lt": a < b, "gt": a > b, "le": a <= b}.get(name)


def flags_from_bits(nzcv):
    return {"N": z3.BoolVal(bool(nzcv & 8)), "Z": z3.BoolVal(bool(nzcv & 4)),
            "C": z3.BoolVal(bool(nzcv & 2)), "V": z3.BoolVal(bool(nzcv & 1))}


class AArch64:
    bits = 64
    name = "AArch64"
    stack_pointer = "sp"
    flag_names = FLAGS

    def __init__(self):
        self.disassembler = capstone.Cs(capstone.CS_ARCH_ARM64, capstone.CS_MODE_ARM)
        self.disassembler.detail = True
        self.registers = ["x%d" % i for i in range(31)] + ["sp"]

    def state_registers(self):
        return [(register, 64) for register in self.registers]

    def memory_bases(self, insn):
        """The registers an instruction reads or writes memory through."""
        return [self.register_name(insn, operand.mem.base) for operand in insn.operands
                if operand.type == cs_arm64.ARM64_OP_MEM]

    def plantings(self, instructions):
        """Bugs to plant in the function's bytes, one instruction each: the
        first b.cond and the first csel or ccmp with their condition
        inverted (its lowest bit), and cmn with 1 made cmn with 2 (its
        12-bit immediate). (description, address, bytes)."""
        planted = []
        for mnemonics, bit, description in ((("b.",), 0, "a conditional jump inverted"),
                                            (("csel", "ccmp"), 12, "a conditional select or compare inverted")):
            for insn in instructions:
                if insn.mnemonic.startswith(mnemonics) and insn.mnemonic != "b":
                    word = self.word(insn) ^ (1 << bit)
                    planted.append(("%s: %s at %#x" % (description, text(insn), insn.address), insn.address,
                                    word.to_bytes(4, "little")))
                    break
        for insn in instructions:
            operands = list(insn.operands)
            if insn.mnemonic == "cmn" and len(operands) == 2 and operands[1].type == cs_arm64.ARM64_OP_IMM and \
                    operands[1].imm == 1 and (self.word(insn) >> 10) & 0xFFF == 1:
                word = self.word(insn) & ~(0xFFF << 10) | 2 << 10
                planted.append(("an immediate changed: %s at %#x compares with -2" % (text(insn), insn.address),
                                insn.address, word.to_bytes(4, "little")))
                break
        return planted

    def decode(self, code, address):
        return Instructions(self.disassembler, code, address, 4, 4)

    # --- Operands ---

    def register_name(self, insn, register):
        name = insn.reg_name(register)
        return {"fp": "x29", "lr": "x30", "wsp": "wsp"}.get(name, name)

    def read_register(self, state, name):
        if name in ("xzr", "wzr"):
            return z3.BitVecVal(0, 64 if name == "xzr" else 32)
        if name == "wsp":
            return z3.Extract(31, 0, state.registers["sp"])
        if name == "sp":
            return state.registers["sp"]
        if name[0] == "x" and name[1:].isdigit():
            return state.registers[name]
        if name[0] == "w" and name[1:].isdigit():
            return z3.simplify(z3.Extract(31, 0, state.registers["x" + name[1:]]))
        raise Unsupported("register %s" % name)

    def write_register(self, state, name, value):
        if name in ("xzr", "wzr"):
            return
        if name == "sp":
            state.registers["sp"] = z3.simplify(value)
        elif name[0] == "x" and name[1:].isdigit():
            state.registers[name] = z3.simplify(value)
        elif name[0] == "w" and name[1:].isdigit():
            state.registers["x" + name[1:]] = z3.simplify(z3.ZeroExt(32, value))  # a W write clears the top
        else:
            raise Unsupported("register %s" % name)

    def value(self, state, insn, operand):
        """A register or immediate operand, shifted as the operand says."""
        if operand.type == cs_arm64.ARM64_OP_REG:
            value = self.read_register(state, self.register_name(insn, operand.reg))
        elif operand.type == cs_arm64.ARM64_OP_IMM:
            value = operand.imm
        else:
            raise Unsupported("an operand of %s at %#x" % (text(insn), insn.address))
        if operand.ext != 0:
            raise Unsupported("an extended register in %s at %#x" % (text(insn), insn.address))
        if operand.shift.type != 0:
            if operand.shift.type != cs_arm64.ARM64_SFT_LSL or operand.type != cs_arm64.ARM64_OP_IMM:
                raise Unsupported("a shifted operand in %s at %#x" % (text(insn), insn.address))
            value = value << operand.shift.value
        return value

    def sized(self, value, bits):
        if isinstance(value, int):
            return z3.BitVecVal(value & ((1 << bits) - 1), bits)
        return value

    def address(self, state, insn, operand):
        memory = operand.mem
        if memory.index != 0 or insn.writeback:
            raise Unsupported("an addressing form of %s at %#x" % (text(insn), insn.address))
        base = self.register_name(insn, memory.base)
        return z3.simplify(self.read_register(state, base) + memory.disp)

    def check_stack_alignment(self, machine, state, insn, operand):
        """An access based on sp needs sp 16-byte aligned: the caller's is
        (the convention), so the function's own changes must keep it."""
        if self.register_name(insn, operand.mem.base) == "sp":
            moved = machine.constant(state.registers["sp"] - machine.stack_base)
            if moved is None or moved % 16:
                machine.oblige(state, "sp is 16-byte aligned when used as a base", z3.BoolVal(False))

    # --- Flags ---

    @staticmethod
    def add_with_carry(a, b, carry_in):
        """The result and NZCV of a + b + carry_in, as AddWithCarry computes
        them."""
        n = a.size()
        result = z3.simplify(a + b + carry_in)
        wide = z3.ZeroExt(1, a) + z3.ZeroExt(1, b) + z3.BitVecVal(carry_in, n + 1)
        return result, {"N": sign(result), "Z": result == 0, "C": z3.Extract(n, n, wide) == 1,
                        "V": z3.And(sign(a) == sign(b), sign(result) != sign(a))}

    def condition(self, machine, state, insn, code):
        name, test = CONDITIONS[code]
        if machine.mode == "proof" and state.flag_origin is not None:
            quick = state.flag_origin(name)
            if quick is not None:
                return z3.simplify(quick)
        return z3.simplify(test(state.flags))

    # --- Instructions ---

    def step(self, machine, state, insn):
        handler = getattr(self, "op_" + insn.mnemonic.replace(".", "_"), None)
        if handler is None:
            raise Unsupported("instruction %s at %#x" % (text(insn), insn.address))
        state.pc = insn.address
        next_address = insn.address + insn.size
        successors = handler(machine, state, insn)
        if successors is None:
            state.pc = next_address
            return [state]
        return successors

    def word(self, insn):
        return int.from_bytes(bytes(insn.bytes), "little")

    def operands(self, insn, count):
        operands = list(insn.operands)
        if len(operands) != count:
            raise Unsupported("%s with %d operands at %#x" % (text(insn), len(operands), insn.address))
        return operands

    def destination_bits(self, insn, operand):
        name = self.register_name(insn, operand.reg)
        return 32 if name[0] == "w" else 64

    def arithmetic(self, machine, state, insn, subtract, set_flags, write=True):
        if write:
            destination, left, right = self.operands(insn, 3)
        else:
            left, right = self.operands(insn, 2)
            destination = left
        bits = self.destination_bits(insn, destination)
        a = self.sized(self.value(state, insn, left), bits)
        b = self.sized(self.value(state, insn, right), bits)
        result = z3.simplify(a - b if subtract else a + b)
        if set_flags:
            if subtract:
                _, flags = self.add_with_carry(a, ~b, 1)
                state.flag_origin = lambda name: subtraction_shortcut(a, b, name)
            else:
                _, flags = self.add_with_carry(a, b, 0)
                state.flag_origin = lambda name: {"eq": result == 0, "ne": result != 0}.get(name)
            state.flags.update(flags)
        if write:
            self.write_register(state, self.register_name(insn, destination.reg), result)

    def op_add(self, machine, state, insn):
        self.arithmetic(machine, state, insn, subtract=False, set_flags=False)

    def op_sub(self, machine, state, insn):
        self.arithmetic(machine, state, insn, subtract=True, set_flags=False)

    def op_subs(self, machine, state, insn):
        self.arithmetic(machine, state, insn, subtract=True, set_flags=True)

    def op_cmp(self, machine, state, insn):
        self.arithmetic(machine, state, insn, subtract=True, set_flags=True, write=False)

    def op_cmn(self, machine, state, insn):
        self.arithmetic(machine, state, insn, subtract=False, set_flags=True, write=False)

    def op_mov(self, machine, state, insn):
        destination, source = self.operands(insn, 2)
        bits = self.destination_bits(insn, destination)
        self.write_register(state, self.register_name(insn, destination.reg),
                            self.sized(self.value(state, insn, source), bits))

    op_movz = op_mov

    def op_movk(self, machine, state, insn):
        """movk: the 16-bit immediate into bits shift+15:shift, the rest kept."""
        destination, immediate = self.operands(insn, 2)
        shift = immediate.shift.value if immediate.shift.type == cs_arm64.ARM64_SFT_LSL else 0
        if immediate.shift.type not in (0, cs_arm64.ARM64_SFT_LSL) or shift % 16:
            raise Unsupported("%s at %#x" % (text(insn), insn.address))
        bits = self.destination_bits(insn, destination)
        name = self.register_name(insn, destination.reg)
        old = self.read_register(state, name)
        field = z3.BitVecVal(0xFFFF << shift, bits)
        self.write_register(state, name, (old & ~field) | z3.BitVecVal((immediate.imm & 0xFFFF) << shift, bits))

    def op_ccmp(self, machine, state, insn):
        """If the condition holds, the flags of cmp a, b; else the
        instruction's own four bits."""
        left, right, bits_operand = self.operands(insn, 3)
        word = self.word(insn)
        held = self.condition(machine, state, insn, (word >> 12) & 0xF)
        nzcv = word & 0xF
        bits = self.destination_bits(insn, left)
        a = self.sized(self.value(state, insn, left), bits)
        b = self.sized(self.value(state, insn, right), bits)
        _, compared = self.add_with_carry(a, ~b, 1)
        given = flags_from_bits(nzcv)
        for flag in FLAGS:
            state.flags[flag] = z3.simplify(z3.If(held, compared[flag], given[flag]))

        def origin(name):
            quick = subtraction_shortcut(a, b, name)
            if quick is None:
                return None
            return z3.If(held, quick, CONDITIONS[code_of(name)][1](given))

        state.flag_origin = origin

    def op_csel(self, machine, state, insn):
        destination, first, second = self.operands(insn, 3)
        held = self.condition(machine, state, insn, (self.word(insn) >> 12) & 0xF)
        bits = self.destination_bits(insn, destination)
        chosen = z3.If(held, self.sized(self.value(state, insn, first), bits),
                       self.sized(self.value(state, insn, second), bits))
        self.write_register(state, self.register_name(insn, destination.reg), chosen)

    def op_sdiv(self, machine, state, insn):
        destination, dividend, divisor = self.operands(insn, 3)
        if self.destination_bits(insn, destination) != 32:
            raise Unsupported("a 64-bit sdiv at %#x" % insn.address)
        quotient = machine.wrapping_quotient(state, self.value(state, insn, dividend),
                                             self.value(state, insn, divisor))
        self.write_register(state, self.register_name(insn, destination.reg), quotient)

    def op_msub(self, machine, state, insn):
        destination, n, m, a = self.operands(insn, 4)
        bits = self.destination_bits(insn, destination)
        values = [self.sized(self.value(state, insn, operand), bits) for operand in (n, m, a)]
        self.write_register(state, self.register_name(insn, destination.reg),
                            values[2] - values[0] * values[1])

    def op_cbz(self, machine, state, insn):
        register, target = self.operands(insn, 2)
        value = self.value(state, insn, register)
        return machine.branch(state, value == 0, target.imm, insn.address + 4)

    def op_cbnz(self, machine, state, insn):
        register, target = self.operands(insn, 2)
        value = self.value(state, insn, register)
        return machine.branch(state, value != 0, target.imm, insn.address + 4)

    def test_bit(self, machine, state, insn, taken_when):
        """tbz and tbnz: branch when bit b5:b40 (bits 31 and 23:19) of the
        register is 0 (tbz) or 1 (tbnz)."""
        register, bit, target = self.operands(insn, 3)
        word = self.word(insn)
        number = (word >> 31) << 5 | (word >> 19) & 0x1F
        if number != bit.imm:
            raise Unsupported("the bit number of %s at %#x is not what its bits say" % (text(insn), insn.address))
        value = self.read_register(state, self.register_name(insn, register.reg))
        held = z3.Extract(number, number, value) == taken_when
        return machine.branch(state, held, target.imm, insn.address + 4)

    def op_tbz(self, machine, state, insn):
        return self.test_bit(machine, state, insn, 0)

    def op_tbnz(self, machine, state, insn):
        return self.test_bit(machine, state, insn, 1)

    def op_b(self, machine, state, insn):
        (target,) = self.operands(insn, 1)
        word = self.word(insn)
        if word >> 24 == 0x54:  # b.cond: the condition in bits 3:0
            name = CONDITIONS[word & 0xF][0]
            if not insn.mnemonic.endswith(name) and not insn.mnemonic.endswith(ALIASES.get(name, name)):
                raise Unsupported("the condition bits of %s at %#x say %s" % (text(insn), insn.address, name))
            held = self.condition(machine, state, insn, word & 0xF)
            return machine.branch(state, held, target.imm, insn.address + 4)
        if word >> 26 != 0b000101:
            raise Unsupported("%s at %#x" % (text(insn), insn.address))
        state.pc = target.imm
        return [state]

    def __getattr__(self, name):
        if name.startswith("op_b_"):  # b.eq, b.ne, ...: the condition comes from the bits
            return self.op_b
        raise AttributeError(name)

    def store(self, machine, state, insn, size, registers, operand):
        self.check_stack_alignment(machine, state, insn, operand)
        address = self.address(state, insn, operand)
        for index, register in enumerate(registers):
            value = self.read_register(state, self.register_name(insn, register.reg))
            machine.store(state, z3.simplify(address + index * size), z3.simplify(z3.Extract(8 * size - 1, 0, value)))

    def op_strb(self, machine, state, insn):
        register, operand = self.operands(insn, 2)
        self.store(machine, state, insn, 1, [register], operand)

    def op_str(self, machine, state, insn):
        register, operand = self.operands(insn, 2)
        self.store(machine, state, insn, self.destination_bits(insn, register) // 8, [register], operand)

    def op_stp(self, machine, state, insn):
        first, second, operand = self.operands(insn, 3)
        self.store(machine, state, insn, self.destination_bits(insn, first) // 8, [first, second], operand)

    def op_ldr(self, machine, state, insn):
        register, operand = self.operands(insn, 2)
        if operand.type != cs_arm64.ARM64_OP_MEM:
            raise Unsupported("a literal load at %#x" % insn.address)
        self.check_stack_alignment(machine, state, insn, operand)
        bits = self.destination_bits(insn, register)
        value = machine.load(state, self.address(state, insn, operand), bits // 8)
        self.write_register(state, self.register_name(insn, register.reg), value)

    def op_ret(self, machine, state, insn):
        operands = list(insn.operands)
        register = self.register_name(insn, operands[0].reg) if operands else "x30"
        state.return_address = self.read_register(state, register)
        state.returned = True
        return [state]


# The manual's other names of the conditions.
ALIASES = {"hs": "cs", "lo": "cc"}


def code_of(name):
    return [code for code, (condition, _) in CONDITIONS.items() if condition == name][0]


def text(insn):
    return ("%s %s" % (insn.mnemonic, insn.op_str)).strip()
