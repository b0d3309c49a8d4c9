"""s390x semantics for machine.py: exactly the instructions and forms that
gorvi's build of computeSplit uses, as the z/Architecture Principles of
Operation defines them. Anything else stops with its name and address.

Registers are 64 bits. The 32-bit instructions (ar, sr, ark, srk, lr, lhi,
ltr, cr, chi, st) use and set only the low half (bits 32-63 in the manual's
numbering), and leave the high half as it was. The condition code is the
manual's for each instruction: for a comparison 0 equal, 1 low, 2 high; for
a signed addition or subtraction 0 zero, 1 negative, 2 positive, 3
overflow; for a load and test 0 zero, 1 negative, 2 positive. A branch on
condition takes its mask from the instruction's bits 8-11: mask bit 8 >> cc
set means taken.
"""

import capstone
from capstone import systemz as cs_sysz
import z3

from machine import Instructions, Unsupported


def cc_of_value(value):
    return z3.If(value == 0, z3.BitVecVal(0, 2), z3.If(value < 0, z3.BitVecVal(1, 2), z3.BitVecVal(2, 2)))


def cc_of_comparison(a, b):
    return z3.If(a == b, z3.BitVecVal(0, 2), z3.If(a < b, z3.BitVecVal(1, 2), z3.BitVecVal(2, 2)))


def sign(value):
    return z3.Extract(value.size() - 1, value.size() - 1, value) == 1


class S390x:
    bits = 64
    name = "s390x"
    stack_pointer = "r15"
    flag_names = ()

    def __init__(self):
        self.disassembler = capstone.Cs(capstone.CS_ARCH_SYSZ, capstone.CS_MODE_BIG_ENDIAN)
        self.disassembler.detail = True
        self.registers = ["r%d" % i for i in range(16)]
        self.floating = ["f%d" % i for i in range(16)]

    def state_registers(self):
        return [(register, 64) for register in self.registers + self.floating] + [("cc", 2)]

    def memory_bases(self, insn):
        """The registers an instruction reads or writes memory through."""
        return ["r" + insn.reg_name(operand.mem.base) for operand in insn.operands
                if operand.type == cs_sysz.SYSZ_OP_MEM and operand.mem.base != 0]

    def plantings(self, instructions):
        """Bugs to plant in the function's bytes, one instruction each: the
        first conditional branch with its mask inverted (s390x has no
        conditional move here), and chi with -1 made chi with -2 (its 16-bit
        immediate). (description, address, bytes)."""
        planted = []
        for insn in instructions:
            opcode = bytearray(insn.bytes)
            if opcode[0] == 0xA7 and opcode[1] & 0xF == 0x4 and opcode[1] >> 4 not in (0, 15):
                opcode[1] ^= 0xF0
                planted.append(("a conditional jump inverted: %s at %#x" % (text(insn), insn.address),
                                insn.address, bytes(opcode)))
                break
        for insn in instructions:
            opcode = bytearray(insn.bytes)
            if insn.mnemonic == "chi" and opcode[2:4] == b"\xff\xff":
                opcode[2:4] = b"\xff\xfe"
                planted.append(("an immediate changed: %s at %#x compares with -2" % (text(insn), insn.address),
                                insn.address, bytes(opcode)))
                break
        return planted

    def decode(self, code, address):
        return Instructions(self.disassembler, code, address, 2, 6)

    # --- Operands ---

    def register_name(self, insn, operand):
        name = insn.reg_name(operand.reg)
        return name if name.startswith("f") else "r" + name

    def low(self, state, name):
        return z3.simplify(z3.Extract(31, 0, state.registers[name]))

    def set_low(self, state, name, value):
        state.registers[name] = z3.simplify(z3.Concat(z3.Extract(63, 32, state.registers[name]), value))

    def address(self, state, insn, operand):
        memory = operand.mem
        total = z3.BitVecVal(memory.disp, 64)
        for register in (memory.base, memory.index):
            if register != 0:
                total = total + state.registers["r" + insn.reg_name(register)]
        if memory.length != 0:
            raise Unsupported("an operand with a length in %s at %#x" % (text(insn), insn.address))
        return z3.simplify(total)

    def operands(self, insn, count):
        operands = list(insn.operands)
        if len(operands) != count:
            raise Unsupported("%s with %d operands at %#x" % (text(insn), len(operands), insn.address))
        return operands

    # --- Instructions ---

    def step(self, machine, state, insn):
        handler = getattr(self, "op_" + insn.mnemonic, None)
        opcode = bytes(insn.bytes)
        if opcode[0] == 0xA7 and opcode[1] & 0xF == 0x4:
            handler = self.branch_relative  # brc: j, je, jl, jh, jle, ...
        elif opcode[0] == 0x07:
            handler = self.branch_register  # bcr: br, nopr, ...
        elif opcode[:2] in (b"\xb9\xf2", b"\xb9\xe2"):
            handler = self.load_on_condition  # locr, locgr: locre, locrne, ...
        if handler is None:
            raise Unsupported("instruction %s at %#x" % (text(insn), insn.address))
        state.pc = insn.address
        successors = handler(machine, state, insn)
        if successors is None:
            state.pc = insn.address + insn.size
            return [state]
        return successors

    def taken(self, state, mask):
        """Whether a branch with this mask is taken: mask bit 8 >> cc."""
        if mask == 15:
            return z3.BoolVal(True)
        if mask == 0:
            return z3.BoolVal(False)
        cc = state.registers["cc"]
        return z3.simplify(z3.Or([cc == value for value in range(4) if mask & (8 >> value)]))

    def branch_relative(self, machine, state, insn):
        opcode = bytes(insn.bytes)
        mask = opcode[1] >> 4
        offset = int.from_bytes(opcode[2:4], "big", signed=True)
        target = insn.address + 2 * offset
        (operand,) = self.operands(insn, 1)
        if operand.imm != target:
            raise Unsupported("the target of %s at %#x is not what its bits say" % (text(insn), insn.address))
        return machine.branch(state, self.taken(state, mask), target, insn.address + 4)

    def branch_register(self, machine, state, insn):
        opcode = bytes(insn.bytes)
        mask, register = opcode[1] >> 4, opcode[1] & 0xF
        if mask == 0 or register == 0:
            return None  # no branch
        if mask != 15:
            raise Unsupported("a conditional branch to a register at %#x" % insn.address)
        state.return_address = state.registers["r%d" % register]
        state.returned = True
        return [state]

    def load_on_condition(self, machine, state, insn):
        """locr (32 bits, the high half kept) and locgr (64 bits): the second
        register into the first when the mask (bits 16-19) matches the
        condition code."""
        opcode = bytes(insn.bytes)
        mask, first, second = opcode[2] >> 4, "r%d" % (opcode[3] >> 4), "r%d" % (opcode[3] & 0xF)
        held = self.taken(state, mask)
        if opcode[1] == 0xF2:
            self.set_low(state, first, z3.If(held, self.low(state, second), self.low(state, first)))
        else:
            state.registers[first] = z3.simplify(z3.If(held, state.registers[second], state.registers[first]))

    def add_or_subtract(self, state, destination, a, b, subtract):
        result = z3.simplify(a - b if subtract else a + b)
        if subtract:
            overflow = z3.And(sign(a) != sign(b), sign(result) != sign(a))
        else:
            overflow = z3.And(sign(a) == sign(b), sign(result) != sign(a))
        self.set_low(state, destination, result)
        state.registers["cc"] = z3.simplify(z3.If(overflow, z3.BitVecVal(3, 2), cc_of_value(result)))

    def op_ark(self, machine, state, insn):
        destination, left, right = self.operands(insn, 3)
        self.add_or_subtract(state, self.register_name(insn, destination), self.low(state, self.register_name(insn, left)),
                             self.low(state, self.register_name(insn, right)), subtract=False)

    def op_srk(self, machine, state, insn):
        destination, left, right = self.operands(insn, 3)
        self.add_or_subtract(state, self.register_name(insn, destination), self.low(state, self.register_name(insn, left)),
                             self.low(state, self.register_name(insn, right)), subtract=True)

    def op_sr(self, machine, state, insn):
        destination, right = self.operands(insn, 2)
        name = self.register_name(insn, destination)
        self.add_or_subtract(state, name, self.low(state, name), self.low(state, self.register_name(insn, right)),
                             subtract=True)

    def op_lgf(self, machine, state, insn):
        destination, operand = self.operands(insn, 2)
        value = machine.load(state, self.address(state, insn, operand), 4)
        state.registers[self.register_name(insn, destination)] = z3.simplify(z3.SignExt(32, value))

    def op_lgfr(self, machine, state, insn):
        destination, source = self.operands(insn, 2)
        state.registers[self.register_name(insn, destination)] = z3.simplify(
            z3.SignExt(32, self.low(state, self.register_name(insn, source))))

    def op_lgr(self, machine, state, insn):
        destination, source = self.operands(insn, 2)
        state.registers[self.register_name(insn, destination)] = state.registers[self.register_name(insn, source)]

    def op_lr(self, machine, state, insn):
        destination, source = self.operands(insn, 2)
        self.set_low(state, self.register_name(insn, destination), self.low(state, self.register_name(insn, source)))

    def op_lhi(self, machine, state, insn):
        destination, immediate = self.operands(insn, 2)
        self.set_low(state, self.register_name(insn, destination), z3.BitVecVal(immediate.imm & 0xFFFFFFFF, 32))

    def op_ldgr(self, machine, state, insn):
        destination, source = self.operands(insn, 2)
        state.registers[self.register_name(insn, destination)] = state.registers[self.register_name(insn, source)]

    op_lgdr = op_ldgr

    def op_ltgr(self, machine, state, insn):
        destination, source = self.operands(insn, 2)
        value = state.registers[self.register_name(insn, source)]
        state.registers[self.register_name(insn, destination)] = value
        state.registers["cc"] = z3.simplify(cc_of_value(value))

    def op_ltr(self, machine, state, insn):
        destination, source = self.operands(insn, 2)
        value = self.low(state, self.register_name(insn, source))
        self.set_low(state, self.register_name(insn, destination), value)
        state.registers["cc"] = z3.simplify(cc_of_value(value))

    def op_cr(self, machine, state, insn):
        left, right = self.operands(insn, 2)
        state.registers["cc"] = z3.simplify(cc_of_comparison(self.low(state, self.register_name(insn, left)),
                                                             self.low(state, self.register_name(insn, right))))

    def op_chi(self, machine, state, insn):
        left, immediate = self.operands(insn, 2)
        state.registers["cc"] = z3.simplify(cc_of_comparison(self.low(state, self.register_name(insn, left)),
                                                             z3.BitVecVal(immediate.imm & 0xFFFFFFFF, 32)))

    def op_cfi(self, machine, state, insn):
        left, immediate = self.operands(insn, 2)
        state.registers["cc"] = z3.simplify(cc_of_comparison(self.low(state, self.register_name(insn, left)),
                                                             z3.BitVecVal(immediate.imm & 0xFFFFFFFF, 32)))

    def op_dsgr(self, machine, state, insn):
        """Divide single, 64 bits: the dividend in the odd register of the
        even/odd pair R1, the divisor in R2; the remainder goes to R1, the
        quotient to R1 + 1. A zero divisor or a quotient beyond 64 bits is a
        fixed-point-divide exception."""
        pair, divisor = self.operands(insn, 2)
        even = self.register_name(insn, pair)
        if int(even[1:]) % 2:
            raise Unsupported("dsgr with an odd first register at %#x" % insn.address)
        odd = "r%d" % (int(even[1:]) + 1)
        quotient, remainder = machine.signed_division(state, state.registers[odd],
                                                      state.registers[self.register_name(insn, divisor)], 64)
        state.registers[even] = z3.simplify(remainder)
        state.registers[odd] = z3.simplify(quotient)

    def op_mvi(self, machine, state, insn):
        operand, immediate = self.operands(insn, 2)
        machine.store(state, self.address(state, insn, operand), z3.BitVecVal(immediate.imm & 0xFF, 8))

    def op_st(self, machine, state, insn):
        source, operand = self.operands(insn, 2)
        machine.store(state, self.address(state, insn, operand), self.low(state, self.register_name(insn, source)))


def text(insn):
    return ("%s %s" % (insn.mnemonic, insn.op_str)).strip()
