"""x86 semantics, 32-bit and 64-bit mode, for machine.py: exactly the
instructions and forms that gorvi's builds of computeSplit use, as the Intel
64 and IA-32 Architectures Software Developer's Manual, volume 2, defines
them. Anything else stops with its name and address.

Flags are the manual's for each instruction, written here, not taken from
the disassembler's tables: where the manual leaves a flag undefined (after
idiv all six, AF after a logical operation, OF after a shift by more than
one) the flag becomes a free value that a proof may not rely on.
Conditions (jcc, setcc, cmovcc) are read from the low four bits of the
opcode, as the manual's condition table numbers them.
"""

import capstone
from capstone import x86 as cs_x86
import z3

from machine import Instructions, Unsupported

FLAGS = ("CF", "PF", "AF", "ZF", "SF", "OF")

# The manual's conditions, by the low four bits of the opcode.
CONDITIONS = {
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


def shortcut(origin, name):
    """A condition read from the operands of the instruction that set the
    flags, where it has such a form: after a subtraction or comparison of a
    and b, "l" is a < b, signed; after a logical operation with result r,
    "le" is r <= 0. None where there is none (the exact flags are used).
    division_facts.py proves each one equal to the manual's condition on the
    flags that instruction sets, at every operand width."""
    if origin is None:
        return None
    kind, a, b = origin
    if kind == "sub":
        table = {"b": z3.ULT(a, b), "ae": z3.UGE(a, b), "e": a == b, "ne": a != b, "be": z3.ULE(a, b),
                 "a": z3.UGT(a, b), "l": a < b, "ge": a >= b, "le": a <= b, "g": a > b}
    else:  # "logic": a is the result, CF and OF are 0
        table = {"b": z3.BoolVal(False), "ae": z3.BoolVal(True), "e": a == 0, "ne": a != 0, "be": a == 0,
                 "a": a != 0, "s": a < 0, "ns": a >= 0, "l": a < 0, "ge": a >= 0, "le": a <= 0, "g": a > 0,
                 "o": z3.BoolVal(False), "no": z3.BoolVal(True)}
    return table.get(name)


def parity(value):
    """PF: set when the low byte of the result has an even number of ones."""
    low = z3.Extract(7, 0, value)
    ones = z3.Extract(0, 0, low)
    for i in range(1, 8):
        ones = ones ^ z3.Extract(i, i, low)
    return ones == 0


def sign(value):
    return z3.Extract(value.size() - 1, value.size() - 1, value) == 1


class X86:
    def __init__(self, bits):
        self.bits = bits
        self.name = "x86-64" if bits == 64 else "x86 (32-bit)"
        self.disassembler = capstone.Cs(capstone.CS_ARCH_X86,
                                        capstone.CS_MODE_64 if bits == 64 else capstone.CS_MODE_32)
        self.disassembler.detail = True
        if bits == 64:
            self.registers = ["rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp"] + \
                             ["r%d" % i for i in range(8, 16)]
        else:
            self.registers = ["eax", "ebx", "ecx", "edx", "esi", "edi", "ebp", "esp"]
        self.stack_pointer = self.registers[7]
        self.flag_names = FLAGS
        self.views = self._views()

    def _views(self):
        """Every register name an operand can use: (full register, low bit,
        width)."""
        views = {}
        legacy = ["ax", "bx", "cx", "dx", "si", "di", "bp", "sp"]
        for index, name in enumerate(legacy):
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

    def state_registers(self):
        """Every register the semantics keep, with its width."""
        return [(register, self.bits) for register in self.registers]

    def memory_bases(self, insn):
        """The registers an instruction reads memory through."""
        if insn.mnemonic == "lea":
            return []
        return [self.views[insn.reg_name(operand.mem.base)][0] for operand in insn.operands
                if operand.type == cs_x86.X86_OP_MEM and operand.mem.base != 0]

    def plantings(self, instructions):
        """Bugs to plant in the function's bytes, one instruction each: the
        first conditional jump and the first conditional set or move with
        their condition inverted (the opcode's lowest bit), and the
        comparison with -1 made one with -2. (description, address, bytes)."""
        planted = []
        for kinds, description in ((("jump",), "a conditional jump inverted"),
                                   (("set", "move"), "a conditional set or move inverted")):
            for insn in instructions:
                index, kind = self.conditional_kind(insn)
                if kind in kinds:
                    code = bytearray(insn.bytes)
                    # A short jump's condition is in its first byte; the
                    # others' in the byte after the 0x0F escape (which may
                    # follow a REX prefix).
                    at = 0 if index == 0 else code.index(0x0F) + 1
                    code[at] ^= 1
                    planted.append(("%s: %s at %#x" % (description, text(insn), insn.address), insn.address,
                                    bytes(code)))
                    break
        for insn in instructions:
            operands = list(insn.operands)
            if insn.mnemonic == "cmp" and len(operands) == 2 and operands[1].type == cs_x86.X86_OP_IMM and \
                    operands[1].imm in (-1, 0xFFFFFFFF) and insn.bytes[-1] == 0xFF:
                code = bytearray(insn.bytes)
                code[-1] = 0xFE  # the 8-bit immediate, sign-extended: -2
                planted.append(("an immediate changed: %s at %#x compares with -2" % (text(insn), insn.address),
                                insn.address, bytes(code)))
                break
        return planted

    # --- Decoding ---

    def decode(self, code, address):
        return Instructions(self.disassembler, code, address, 1, 15)

    # --- Operands ---

    def read_register(self, state, name):
        if name not in self.views:
            raise Unsupported("register %s" % name)
        full, low, width = self.views[name]
        value = state.registers[full]
        return value if width == value.size() else z3.simplify(z3.Extract(low + width - 1, low, value))

    def write_register(self, state, name, value):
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
        state.registers[full] = z3.simplify(new)

    def address(self, state, insn, operand):
        memory = operand.mem
        if memory.segment != 0:
            raise Unsupported("a segment override in %s at %#x" % (text(insn), insn.address))
        total = z3.BitVecVal(memory.disp, self.bits)
        if memory.base != 0:
            base = insn.reg_name(memory.base)
            if base in ("rip", "eip"):
                raise Unsupported("an address relative to the instruction pointer in %s at %#x"
                                  % (text(insn), insn.address))
            total = total + self.read_register(state, base)
        if memory.index != 0:
            total = total + self.read_register(state, insn.reg_name(memory.index)) * memory.scale
        return z3.simplify(total)

    def read(self, machine, state, insn, operand, bits=None):
        if operand.type == cs_x86.X86_OP_REG:
            return self.read_register(state, insn.reg_name(operand.reg))
        if operand.type == cs_x86.X86_OP_IMM:
            return z3.BitVecVal(operand.imm & ((1 << (8 * operand.size)) - 1), 8 * operand.size)
        if operand.type == cs_x86.X86_OP_MEM:
            return machine.load(state, self.address(state, insn, operand), operand.size)
        raise Unsupported("an operand of %s at %#x" % (text(insn), insn.address))

    def write(self, machine, state, insn, operand, value):
        if operand.type == cs_x86.X86_OP_REG:
            self.write_register(state, insn.reg_name(operand.reg), value)
        elif operand.type == cs_x86.X86_OP_MEM:
            machine.store(state, self.address(state, insn, operand), value)
        else:
            raise Unsupported("a destination of %s at %#x" % (text(insn), insn.address))

    # --- Flags ---

    def set_result_flags(self, state, result):
        state.flags["SF"] = sign(result)
        state.flags["ZF"] = result == 0
        state.flags["PF"] = parity(result)

    def arithmetic_flags(self, state, a, b, result, subtract):
        self.set_result_flags(state, result)
        state.flag_origin = ("sub", a, b) if subtract else None
        if subtract:
            state.flags["CF"] = z3.ULT(a, b)
            state.flags["OF"] = z3.And(sign(a) != sign(b), sign(result) != sign(a))
        else:
            state.flags["CF"] = z3.ULT(result, a)
            state.flags["OF"] = z3.And(sign(a) == sign(b), sign(result) != sign(a))
        state.flags["AF"] = z3.Extract(4, 4, a ^ b ^ result) == 1

    def logical_flags(self, machine, state, result):
        self.set_result_flags(state, result)
        state.flag_origin = ("logic", result, None)
        state.flags["CF"] = z3.BoolVal(False)
        state.flags["OF"] = z3.BoolVal(False)
        state.flags["AF"] = machine.undefined(state, "AF")

    # --- Instructions ---

    def step(self, machine, state, insn):
        if any(insn.prefix):
            raise Unsupported("a prefix on %s at %#x" % (text(insn), insn.address))
        handler = getattr(self, "op_" + insn.mnemonic, None)
        if handler is None:
            raise Unsupported("instruction %s at %#x" % (text(insn), insn.address))
        next_address = insn.address + insn.size
        state.pc = insn.address
        successors = handler(machine, state, insn)
        if successors is None:
            state.pc = next_address
            return [state]
        for successor in successors:
            if successor.pc is None:
                successor.pc = next_address
        return successors

    def operands(self, insn, count):
        operands = list(insn.operands)
        if len(operands) != count:
            raise Unsupported("%s with %d operands at %#x" % (text(insn), len(operands), insn.address))
        return operands

    def op_mov(self, machine, state, insn):
        destination, source = self.operands(insn, 2)
        value = self.read(machine, state, insn, source)
        if value.size() != 8 * destination.size:
            raise Unsupported("a mov between sizes at %#x" % insn.address)
        self.write(machine, state, insn, destination, value)

    def op_lea(self, machine, state, insn):
        destination, source = self.operands(insn, 2)
        address = self.address(state, insn, source)
        self.write(machine, state, insn, destination, z3.simplify(z3.Extract(8 * destination.size - 1, 0, address)))

    def binary(self, machine, state, insn):
        destination, source = self.operands(insn, 2)
        a = self.read(machine, state, insn, destination)
        b = self.read(machine, state, insn, source)
        if b.size() < a.size():  # an 8-bit immediate, sign-extended
            if source.type != cs_x86.X86_OP_IMM:
                raise Unsupported("operands of two sizes in %s at %#x" % (text(insn), insn.address))
            b = z3.SignExt(a.size() - b.size(), b)
        return destination, a, z3.simplify(b)

    def op_add(self, machine, state, insn):
        destination, a, b = self.binary(machine, state, insn)
        result = z3.simplify(a + b)
        self.arithmetic_flags(state, a, b, result, subtract=False)
        self.write(machine, state, insn, destination, result)

    def op_sub(self, machine, state, insn):
        destination, a, b = self.binary(machine, state, insn)
        result = z3.simplify(a - b)
        self.arithmetic_flags(state, a, b, result, subtract=True)
        self.write(machine, state, insn, destination, result)

    def op_cmp(self, machine, state, insn):
        destination, a, b = self.binary(machine, state, insn)
        self.arithmetic_flags(state, a, b, z3.simplify(a - b), subtract=True)

    def op_test(self, machine, state, insn):
        destination, a, b = self.binary(machine, state, insn)
        self.logical_flags(machine, state, z3.simplify(a & b))

    def op_xor(self, machine, state, insn):
        destination, a, b = self.binary(machine, state, insn)
        result = z3.simplify(a ^ b)
        self.logical_flags(machine, state, result)
        self.write(machine, state, insn, destination, result)

    def op_shr(self, machine, state, insn):
        destination, source = self.operands(insn, 2)
        if source.type != cs_x86.X86_OP_IMM:
            raise Unsupported("a shift by a register at %#x" % insn.address)
        a = self.read(machine, state, insn, destination)
        count = source.imm & (0x3F if a.size() == 64 else 0x1F)
        if count == 0:
            return  # no change, flags included
        result = z3.simplify(z3.LShR(a, count))
        self.set_result_flags(state, result)
        state.flag_origin = None
        state.flags["CF"] = z3.Extract(count - 1, count - 1, a) == 1  # the last bit shifted out
        # OF is defined only for a shift by 1: the operand's top bit.
        state.flags["OF"] = sign(a) if count == 1 else machine.undefined(state, "OF")
        state.flags["AF"] = machine.undefined(state, "AF")
        self.write(machine, state, insn, destination, result)

    def op_cdq(self, machine, state, insn):
        self.operands(insn, 0)
        eax = self.read_register(state, "eax")
        self.write_register(state, "edx", z3.simplify(eax >> 31))

    def op_idiv(self, machine, state, insn):
        (source,) = self.operands(insn, 1)
        if source.size != 4:
            raise Unsupported("idiv of %d bytes at %#x" % (source.size, insn.address))
        divisor = self.read(machine, state, insn, source)
        dividend = z3.Concat(self.read_register(state, "edx"), self.read_register(state, "eax"))
        quotient, remainder = machine.signed_division(state, dividend, divisor, 32)
        self.write_register(state, "eax", z3.simplify(quotient))
        self.write_register(state, "edx", z3.simplify(remainder))
        for flag in FLAGS:  # all six are undefined after idiv
            state.flags[flag] = machine.undefined(state, flag)
        state.flag_origin = None

    def condition(self, machine, state, insn, opcode_index, kind):
        """The condition in the low four bits of the opcode. The mnemonic
        must name the same one (the manual's other names included): a
        decoder that disagreed with the bits would stop the proof. A proof
        reads it from the compared operands where it can (shortcut); the
        concrete model always from the flags, as the manual defines it."""
        code = insn.opcode[opcode_index] & 0xF
        name, test = CONDITIONS[code]
        written = insn.mnemonic[len({"jump": "j", "set": "set", "move": "cmov"}[kind]):]
        if ALIASES.get(written, written) != name:
            raise Unsupported("the condition bits of %s at %#x say %s" % (text(insn), insn.address, name))
        if machine.mode == "proof":
            quick = shortcut(getattr(state, "flag_origin", None), name)
            if quick is not None:
                return z3.simplify(quick)
        return z3.simplify(test(state.flags))

    def conditional_kind(self, insn):
        """Which byte of the opcode holds the condition, and the kind."""
        opcode = insn.opcode
        if 0x70 <= opcode[0] <= 0x7F:
            return 0, "jump"
        if opcode[0] == 0x0F and 0x80 <= opcode[1] <= 0x8F:
            return 1, "jump"
        if opcode[0] == 0x0F and 0x90 <= opcode[1] <= 0x9F:
            return 1, "set"
        if opcode[0] == 0x0F and 0x40 <= opcode[1] <= 0x4F:
            return 1, "move"
        return None, None

    def step_conditional(self, machine, state, insn):
        index, kind = self.conditional_kind(insn)
        if kind is None:
            raise Unsupported("instruction %s at %#x" % (text(insn), insn.address))
        condition = self.condition(machine, state, insn, index, kind)
        if kind == "jump":
            (target,) = self.operands(insn, 1)
            return machine.branch(state, condition, target.imm, insn.address + insn.size)
        if kind == "set":
            (destination,) = self.operands(insn, 1)
            self.write(machine, state, insn, destination,
                       z3.simplify(z3.If(condition, z3.BitVecVal(1, 8), z3.BitVecVal(0, 8))))
            return None
        destination, source = self.operands(insn, 2)
        # cmovcc reads its source whether or not it moves, and a 32-bit
        # destination is written (its upper half cleared) either way.
        new = self.read(machine, state, insn, source)
        old = self.read(machine, state, insn, destination)
        self.write(machine, state, insn, destination, z3.simplify(z3.If(condition, new, old)))
        return None

    def op_jmp(self, machine, state, insn):
        (target,) = self.operands(insn, 1)
        if target.type != cs_x86.X86_OP_IMM:
            raise Unsupported("an indirect jump at %#x" % insn.address)
        state.pc = target.imm
        return [state]

    def op_push(self, machine, state, insn):
        (source,) = self.operands(insn, 1)
        if source.type != cs_x86.X86_OP_REG or source.size != self.bits // 8:
            raise Unsupported("%s at %#x" % (text(insn), insn.address))
        value = self.read(machine, state, insn, source)
        pointer = z3.simplify(state.registers[self.stack_pointer] - self.bits // 8)
        state.registers[self.stack_pointer] = pointer  # lowered first, then written
        machine.store(state, pointer, value)

    def op_pop(self, machine, state, insn):
        (destination,) = self.operands(insn, 1)
        if destination.type != cs_x86.X86_OP_REG or destination.size != self.bits // 8:
            raise Unsupported("%s at %#x" % (text(insn), insn.address))
        pointer = state.registers[self.stack_pointer]
        value = machine.load(state, pointer, self.bits // 8)
        state.registers[self.stack_pointer] = z3.simplify(pointer + self.bits // 8)
        self.write(machine, state, insn, destination, value)

    def op_ret(self, machine, state, insn):
        operands = list(insn.operands)
        released = operands[0].imm if operands else 0
        pointer = state.registers[self.stack_pointer]
        state.return_address = machine.load(state, pointer, self.bits // 8)
        state.registers[self.stack_pointer] = z3.simplify(pointer + self.bits // 8 + released)
        state.returned = True
        return [state]

    def __getattr__(self, name):
        # jcc, setcc and cmovcc, whatever their mnemonic: the condition comes
        # from the opcode (see condition).
        if name.startswith("op_j") or name.startswith("op_set") or name.startswith("op_cmov"):
            return self.step_conditional
        raise AttributeError(name)


def text(insn):
    return ("%s %s" % (insn.mnemonic, insn.op_str)).strip()
