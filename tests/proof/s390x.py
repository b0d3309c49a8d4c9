"""s390x semantics for machine.py: exactly the instructions and forms that
gorvi's build of computeSplit uses (and the needle's), as the z/Architecture
Principles of Operation defines them. Anything else stops with its name and
address.

Registers are 64 bits. The 32-bit instructions (ark, sr, srk, lr, lhi, ltr,
cr, chi, cfi, st, locr) use and set only the low half (bits 32-63 in the
manual's numbering), and leave the high half as it was. The condition code
is the manual's for each instruction: for a comparison 0 equal, 1 low, 2
high; for a signed addition or subtraction 0 zero, 1 negative, 2 positive,
3 overflow; for a load and test 0 zero, 1 negative, 2 positive. A branch or
load on condition takes its mask from the instruction's bits: mask bit
8 >> cc set means taken, and the mnemonic must name the same mask.

dsgr is lifted onto rem32 and quot32 (division.faulting_division). Beside
unicorn, whose s390x model (QEMU 5.0) misses some overflows, the condition
codes are checked against qemu-user (a newer QEMU) by a referee program
built for the target (s390x_condition_codes.cpp): the second model.
"""

from __future__ import annotations

import random
from typing import Callable, Dict, FrozenSet, List, Optional, Tuple

import capstone
from capstone import systemz as cs_sysz
import unicorn
from unicorn import s390x_const
import z3

import division
import execute
from conventions import Convention
from isa import (ConditionFamily, InstructionSet, ModelContext, Mutant, NotRunHere, Planting, PlantingRule,
                 ProcessorModel, Register, Semantics, Uc, mnemonics, operands)
from machine import (Disassembler, Instruction, Machine, Operand, ProofError, State, Term, Unsupported, low_bits,
                     sign, signed, where)

# The mnemonics' names of the branch masks; 15 is the unconditional one.
MASK_NAMES = {1: "o", 2: "h", 3: "nle", 4: "l", 5: "nhe", 6: "lh", 7: "ne", 8: "e", 9: "nlh", 10: "he",
              11: "nl", 12: "le", 13: "nh", 14: "no", 15: ""}
# Each family: its mnemonics' prefix and suffix around the mask's name, and
# what it writes for mask 0 (never taken).
FAMILY_NAMES = {"brc": ("j", "", "brc"), "bcr": ("b", "r", "bcr"), "locr": ("locr", "", "locr"),
                "locgr": ("locgr", "", "locgr")}

# unicorn 2.0.1 reads and writes no s390x floating-point register, and its
# processor model leaves the additional ones (all but f0, f2, f4, f6)
# switched off: the four are moved through memory by ld and std stubs at
# SCRATCH, and the others are not compared.
FLOATING = (0, 2, 4, 6)
SCRATCH = 0x2000000
ADDRESSING_64_BIT = 0x180000000  # the PSW's EA and BA bits
CC_SHIFT = 44  # the condition code's place in the PSW mask


def cc_of_value(value: Term) -> Term:
    return z3.If(value == 0, z3.BitVecVal(0, 2), z3.If(value < 0, z3.BitVecVal(1, 2), z3.BitVecVal(2, 2)))


def cc_of_comparison(a: Term, b: Term) -> Term:
    return z3.If(a == b, z3.BitVecVal(0, 2), z3.If(a < b, z3.BitVecVal(1, 2), z3.BitVecVal(2, 2)))


def overflow(a: Term, b: Term, result: Term, subtract: bool) -> Term:
    """Whether a signed addition (or subtraction) of a and b overflows, as
    the manual defines it: the result's sign is not the one the operands'
    signs call for."""
    if subtract:
        return z3.And(sign(a) != sign(b), sign(result) != sign(a))
    return z3.And(sign(a) == sign(b), sign(result) != sign(a))


def mask_bits(family: str) -> Callable[[Instruction], Optional[int]]:
    """The mask of an instruction of a family, from its bits: brc's and
    bcr's in bits 8-11, locr's and locgr's in bits 16-19; None where the
    bits are none of the family's."""
    def bits(insn: Instruction) -> Optional[int]:
        code = bytes(insn.bytes)
        if family == "brc" and code[0] == 0xA7 and code[1] & 0xF == 0x4:
            return code[1] >> 4
        if family == "bcr" and code[0] == 0x07:
            return code[1] >> 4
        if (family, code[:2]) in (("locr", b"\xb9\xf2"), ("locgr", b"\xb9\xe2")):
            return code[2] >> 4
        return None
    return bits


def family_mnemonics(family: str) -> Tuple[str, ...]:
    prefix, suffix, mask_zero = FAMILY_NAMES[family]
    return (mask_zero,) + mnemonics(prefix, MASK_NAMES.values(), suffix)


class S390x(InstructionSet):
    name = "s390x"
    object_machines = ("EM_S390",)
    bits = 64
    little_endian = False
    stack_pointer = "r15"
    alignment = 2
    longest = 6
    unicorn_arch = unicorn.UC_ARCH_S390X
    unicorn_mode = unicorn.UC_MODE_BIG_ENDIAN
    unicorn_pc = s390x_const.UC_S390X_REG_PC
    # bcr 0,%r7: no branch. (Zeros are no valid instruction.)
    no_op = bytes.fromhex("0707")
    # gdb reads the condition code as a register "cc" of its own.
    gdb_architecture = "s390:64-bit"
    gdb_groups = ("float",)

    def make_disassembler(self) -> Disassembler:
        return capstone.Cs(capstone.CS_ARCH_SYSZ, capstone.CS_MODE_BIG_ENDIAN)

    def register_table(self) -> Tuple[Register, ...]:
        """The general registers r0 to r15, the floating-point f0 to f15
        (moved to and from the emulator by write_registers and
        read_registers), and the condition code as a register of 2 bits."""
        general = [Register("r%d" % number, 64, getattr(s390x_const, "UC_S390X_REG_R%d" % number))
                   for number in range(16)]
        floating = [Register("f%d" % number, 64, None) for number in range(16)]
        return tuple(general + floating + [Register("cc", 2, None)])

    def memory_bases(self, insn: Instruction) -> List[str]:
        return ["r" + insn.reg_name(operand.mem.base) for operand in insn.operands
                if operand.type == cs_sysz.SYSZ_OP_MEM and operand.mem.base != 0]

    # --- Operands ---

    @staticmethod
    def register_name(insn: Instruction, operand: Operand) -> str:
        name = insn.reg_name(operand.reg)
        return name if name.startswith("f") else "r" + name

    def low(self, state: State, insn: Instruction, operand: Operand) -> Term:
        """The low 32 bits of a register operand."""
        return low_bits(state.registers[self.register_name(insn, operand)], 32)

    def set_low(self, state: State, insn: Instruction, operand: Operand, value: Term) -> None:
        name = self.register_name(insn, operand)
        state.registers[name] = z3.Concat(z3.Extract(63, 32, state.registers[name]), value)

    def set_full(self, state: State, insn: Instruction, operand: Operand, value: Term) -> None:
        state.registers[self.register_name(insn, operand)] = value

    def full(self, state: State, insn: Instruction, operand: Operand) -> Term:
        return state.registers[self.register_name(insn, operand)]

    def address(self, state: State, insn: Instruction, operand: Operand) -> Term:
        memory = operand.mem
        if memory.length != 0:
            raise Unsupported("an operand with a length in %s" % where(insn))
        total = z3.BitVecVal(memory.disp, 64)
        for register in (memory.base, memory.index):
            if register != 0:
                total = total + state.registers["r" + insn.reg_name(register)]
        return total

    @staticmethod
    def mask(insn: Instruction, family: str) -> int:
        """The mask in the instruction's bits; the mnemonic must name it."""
        mask = mask_bits(family)(insn)
        if mask is None:
            raise Unsupported("the bits of %s are no %s" % (where(insn), family))
        prefix, suffix, mask_zero = FAMILY_NAMES[family]
        expected = mask_zero if mask == 0 else prefix + MASK_NAMES[mask] + suffix
        if insn.mnemonic != expected:
            raise Unsupported("the mask bits of %s say %d" % (where(insn), mask))
        return mask

    @staticmethod
    def taken(state: State, mask: int) -> Term:
        """Whether a branch with this mask is taken: mask bit 8 >> cc."""
        if mask == 15:
            return z3.BoolVal(True)
        if mask == 0:
            return z3.BoolVal(False)
        cc = state.registers["cc"]
        return z3.Or([cc == value for value in range(4) if mask & (8 >> value)])

    # --- Semantics ---

    def plain_semantics(self) -> Dict[str, Semantics]:
        return {
            "ark": self.ark, "srk": self.srk, "sr": self.sr, "lgf": self.lgf, "lgfr": self.lgfr, "lgr": self.copy,
            "ldgr": self.copy, "lgdr": self.copy, "lr": self.lr, "lhi": self.lhi, "ltgr": self.ltgr, "ltr": self.ltr,
            "cr": self.cr, "chi": self.compare_immediate, "cfi": self.compare_immediate, "dsgr": self.dsgr,
            "mvi": self.mvi, "st": self.st,
        }

    def condition_families(self) -> Tuple[ConditionFamily, ...]:
        every = frozenset(range(16))
        return (
            ConditionFamily("brc", family_mnemonics("brc"), self.branch_relative, mask_bits("brc"), every),
            # A branch to a register is taken only unconditionally (the
            # return) or never: mask 0 (or register 0).
            ConditionFamily("bcr", family_mnemonics("bcr"), self.branch_register, mask_bits("bcr"),
                            frozenset({0, 15})),
            ConditionFamily("locr", family_mnemonics("locr"), self.load_on_condition, mask_bits("locr"), every),
            ConditionFamily("locgr", family_mnemonics("locgr"), self.load_on_condition, mask_bits("locgr"), every),
        )

    def branch_relative(self, machine: Machine, state: State, insn: Instruction) -> List[State]:
        """brc (j, je, jl, ...): the mask in bits 8-11, a signed halfword
        count in bits 16-31."""
        mask = self.mask(insn, "brc")
        target = insn.address + 2 * int.from_bytes(bytes(insn.bytes[2:4]), "big", signed=True)
        found = list(insn.operands)
        if not found or found[-1].imm != target:
            raise Unsupported("the target of %s is not what its bits say" % where(insn))
        return machine.branch(state, self.taken(state, mask), target, insn.address + 4)

    def branch_register(self, machine: Machine, state: State, insn: Instruction) -> Optional[List[State]]:
        """bcr (br, ...): the mask in bits 8-11, the register in 12-15; a
        mask or register of 0 branches nowhere. Only br, the return, goes
        somewhere."""
        mask, register = self.mask(insn, "bcr"), insn.bytes[1] & 0xF
        if mask == 0 or register == 0:
            return None
        if mask != 15:
            raise Unsupported("a conditional branch to a register: %s" % where(insn))
        state.return_address = state.registers["r%d" % register]
        state.returned = True
        return [state]

    def load_on_condition(self, machine: Machine, state: State, insn: Instruction) -> None:
        """locr (32 bits, the high half kept) and locgr (64 bits): the
        second register into the first when the mask (bits 16-19) matches
        the condition code."""
        code = bytes(insn.bytes)
        whole = code[:2] == b"\xb9\xe2"
        held = self.taken(state, self.mask(insn, "locgr" if whole else "locr"))
        first, second = "r%d" % (code[3] >> 4), "r%d" % (code[3] & 0xF)
        old, new = state.registers[first], state.registers[second]
        if whole:
            state.registers[first] = z3.If(held, new, old)
        else:
            state.registers[first] = z3.Concat(z3.Extract(63, 32, old),
                                               z3.If(held, low_bits(new, 32), low_bits(old, 32)))

    def condition_of_comparison(self, a: Term, b: Term) -> Term:
        return cc_of_comparison(a, b)

    def add_or_subtract(self, state: State, insn: Instruction, destination: Operand, a: Term, b: Term,
                        subtract: bool) -> None:
        result = a - b if subtract else a + b
        self.set_low(state, insn, destination, result)
        state.registers["cc"] = z3.If(overflow(a, b, result, subtract), z3.BitVecVal(3, 2), cc_of_value(result))

    def ark(self, machine: Machine, state: State, insn: Instruction) -> None:
        destination, left, right = operands(insn, 3)
        self.add_or_subtract(state, insn, destination, self.low(state, insn, left), self.low(state, insn, right),
                             subtract=False)

    def srk(self, machine: Machine, state: State, insn: Instruction) -> None:
        destination, left, right = operands(insn, 3)
        self.add_or_subtract(state, insn, destination, self.low(state, insn, left), self.low(state, insn, right),
                             subtract=True)

    def sr(self, machine: Machine, state: State, insn: Instruction) -> None:
        destination, right = operands(insn, 2)
        self.add_or_subtract(state, insn, destination, self.low(state, insn, destination),
                             self.low(state, insn, right), subtract=True)

    def lgf(self, machine: Machine, state: State, insn: Instruction) -> None:
        destination, operand = operands(insn, 2)
        value = machine.load(state, self.address(state, insn, operand), 4)
        self.set_full(state, insn, destination, z3.SignExt(32, value))

    def lgfr(self, machine: Machine, state: State, insn: Instruction) -> None:
        destination, source = operands(insn, 2)
        self.set_full(state, insn, destination, z3.SignExt(32, self.low(state, insn, source)))

    def copy(self, machine: Machine, state: State, insn: Instruction) -> None:
        """lgr, and ldgr and lgdr between general and floating-point
        registers: all 64 bits."""
        destination, source = operands(insn, 2)
        self.set_full(state, insn, destination, self.full(state, insn, source))

    def lr(self, machine: Machine, state: State, insn: Instruction) -> None:
        destination, source = operands(insn, 2)
        self.set_low(state, insn, destination, self.low(state, insn, source))

    def lhi(self, machine: Machine, state: State, insn: Instruction) -> None:
        destination, immediate = operands(insn, 2)
        self.set_low(state, insn, destination, z3.BitVecVal(immediate.imm & 0xFFFFFFFF, 32))

    def ltgr(self, machine: Machine, state: State, insn: Instruction) -> None:
        destination, source = operands(insn, 2)
        value = self.full(state, insn, source)
        self.set_full(state, insn, destination, value)
        state.registers["cc"] = cc_of_value(value)

    def ltr(self, machine: Machine, state: State, insn: Instruction) -> None:
        destination, source = operands(insn, 2)
        value = self.low(state, insn, source)
        self.set_low(state, insn, destination, value)
        state.registers["cc"] = cc_of_value(value)

    def cr(self, machine: Machine, state: State, insn: Instruction) -> None:
        left, right = operands(insn, 2)
        state.registers["cc"] = self.condition_of_comparison(self.low(state, insn, left), self.low(state, insn, right))

    def compare_immediate(self, machine: Machine, state: State, insn: Instruction) -> None:
        """chi (a 16-bit immediate) and cfi (32 bits), both sign-extended to
        32 bits."""
        left, immediate = operands(insn, 2)
        state.registers["cc"] = self.condition_of_comparison(self.low(state, insn, left),
                                                             z3.BitVecVal(immediate.imm & 0xFFFFFFFF, 32))

    def dsgr(self, machine: Machine, state: State, insn: Instruction) -> None:
        """Divide single, 64 bits: the dividend in the odd register of the
        even/odd pair R1, the divisor in R2; the remainder goes to R1, the
        quotient to R1 + 1. A zero divisor or a quotient beyond 64 bits is a
        fixed-point-divide exception."""
        pair, divisor = operands(insn, 2)
        even = self.register_name(insn, pair)
        if int(even[1:]) % 2:
            raise Unsupported("dsgr with an odd first register: %s" % where(insn))
        odd = "r%d" % (int(even[1:]) + 1)
        quotient, remainder = division.faulting_division(machine, state, state.registers[odd],
                                                         self.full(state, insn, divisor), 64)
        state.registers[even] = remainder
        state.registers[odd] = quotient

    def mvi(self, machine: Machine, state: State, insn: Instruction) -> None:
        operand, immediate = operands(insn, 2)
        machine.store(state, self.address(state, insn, operand), z3.BitVecVal(immediate.imm & 0xFF, 8))

    def st(self, machine: Machine, state: State, insn: Instruction) -> None:
        source, operand = operands(insn, 2)
        machine.store(state, self.address(state, insn, operand), self.low(state, insn, source))

    # --- Planted bugs and planted semantics ---

    def planting_rules(self) -> List[PlantingRule]:
        """The first conditional branch with its mask inverted (this build
        has no conditional move), and chi with -1 made chi with -2 (its
        16-bit immediate)."""
        def jump(insn: Instruction) -> Optional[Planting]:
            if mask_bits("brc")(insn) in (None, 0, 15):
                return None
            code = bytearray(insn.bytes)
            code[1] ^= 0xF0
            return Planting("a conditional jump inverted: %s" % where(insn), insn.address, bytes(code))

        def minus_two(insn: Instruction) -> Optional[Planting]:
            code = bytearray(insn.bytes)
            if insn.mnemonic != "chi" or code[2:4] != b"\xff\xff":
                return None
            code[2:4] = b"\xff\xfe"
            return Planting("an immediate changed: %s compares with -2" % where(insn), insn.address, bytes(code))

        return [jump, minus_two]

    def mutants(self) -> List[Mutant]:
        return [Mutant("a flag: a comparison's condition codes 1 and 2 swapped", LowAndHighSwapped()),
                Mutant("a width: lgfr extends with zeros", ZeroExtended())]

    # --- The emulator ---

    def prepare_emulator(self, uc: Uc) -> None:
        """The stubs that move f0, f2, f4 and f6 through memory, and 64-bit
        addressing."""
        uc.mem_map(SCRATCH, 0x2000)
        loads = b"".join(bytes([0x68, f << 4, 0x10, 8 * f]) for f in FLOATING)  # ld fN,8N(r1)
        stores = b"".join(bytes([0x60, f << 4, 0x10, 8 * f]) for f in FLOATING)  # std fN,8N(r1)
        uc.mem_write(SCRATCH, loads + b"\x07\x07")
        uc.mem_write(SCRATCH + 0x100, stores + b"\x07\x07")
        uc.reg_write(s390x_const.UC_S390X_REG_PSWM, ADDRESSING_64_BIT)

    def run_stub(self, uc: Uc, stub: int) -> None:
        """Runs the ld or std stub with r1 at its data, and puts r1 and the
        address back."""
        r1, pc = uc.reg_read(s390x_const.UC_S390X_REG_R1), uc.reg_read(self.unicorn_pc)
        uc.reg_write(s390x_const.UC_S390X_REG_R1, SCRATCH + 0x1000)
        uc.ctl_remove_cache(stub, stub + 4 * len(FLOATING))
        uc.emu_start(stub, stub + 4 * len(FLOATING))
        uc.reg_write(s390x_const.UC_S390X_REG_R1, r1)
        uc.reg_write(self.unicorn_pc, pc)

    def write_registers(self, uc: Uc, values: Dict[str, int]) -> None:
        for name, value in values.items():
            if name == "cc":
                uc.reg_write(s390x_const.UC_S390X_REG_PSWM, ADDRESSING_64_BIT | value << CC_SHIFT)
            elif name.startswith("f"):
                if int(name[1:]) in FLOATING:
                    uc.mem_write(SCRATCH + 0x1000 + 8 * int(name[1:]), value.to_bytes(8, "big"))
            else:
                uc.reg_write(self.unicorn_register(name), value)
        self.run_stub(uc, SCRATCH)

    def read_registers(self, uc: Uc) -> Dict[str, int]:
        """The general registers, the condition code, and f0, f2, f4, f6."""
        values = {"r%d" % i: uc.reg_read(self.unicorn_register("r%d" % i)) for i in range(16)}
        values["cc"] = (uc.reg_read(s390x_const.UC_S390X_REG_PSWM) >> CC_SHIFT) & 3
        self.run_stub(uc, SCRATCH + 0x100)
        for number in FLOATING:
            values["f%d" % number] = int.from_bytes(uc.mem_read(SCRATCH + 0x1000 + 8 * number, 8), "big")
        return values

    def emulator_defects(self, machine: Machine, state: State, insn: Instruction) -> FrozenSet[str]:
        """unicorn 2.0.1's s390x model (QEMU 5.0's cc_calc_add_32 and
        cc_calc_sub_32) tests for the overflow of a 32-bit signed addition
        or subtraction with a > 0, b > 0, r < 0 and the like, and so misses
        the overflows whose first operand or result is 0 (0 - (-2^31),
        -2^31 + -2^31), where the Principles of Operation set condition code
        3. qemu-user 7.2 gets them right, and the model's condition codes are
        compared with it on those operands (the referee)."""
        if insn.mnemonic not in ("ark", "sr", "srk"):
            return frozenset()
        a, b = (signed(machine.value(self.low(state, insn, operand)), 32) for operand in list(insn.operands)[-2:])
        subtract = insn.mnemonic.startswith("s")
        r = signed(a - b if subtract else a + b, 32)
        if subtract:
            manual = (a < 0) != (b < 0) and (r < 0) != (a < 0)
            old = (a > 0 and b < 0 and r < 0) or (a < 0 and b > 0 and r > 0)
        else:
            manual = (a < 0) == (b < 0) and (r < 0) != (a < 0)
            old = (a > 0 and b > 0 and r < 0) or (a < 0 and b < 0 and r > 0)
        return frozenset({"cc"}) if manual != old else frozenset()

    def correct_emulator(self, uc: Uc, state: State, results: FrozenSet[str]) -> None:
        if "cc" in results:
            mask = uc.reg_read(s390x_const.UC_S390X_REG_PSWM) & ~(3 << CC_SHIFT)
            cc = z3.simplify(state.registers["cc"]).as_long()
            uc.reg_write(s390x_const.UC_S390X_REG_PSWM, mask | cc << CC_SHIFT)

    def second_models(self, context: ModelContext) -> List[ProcessorModel]:
        """The referee: the condition codes against qemu-user's."""
        return [Referee(context)]


# --- The referee: condition codes against qemu-user ---

# Each line of the referee program, "MNEMONIC FIRST SECOND CODE", is one
# instruction with its operands in r1 and r2 (an immediate in the
# instruction).
REFEREE_ENCODINGS: Dict[str, Callable[[int], bytes]] = {
    "ark": lambda second: bytes.fromhex("b9f82001"),  # ark r0,r1,r2
    "srk": lambda second: bytes.fromhex("b9f92001"),  # srk r0,r1,r2
    "sr": lambda second: bytes.fromhex("1b12"),  # sr r1,r2
    "cr": lambda second: bytes.fromhex("1912"),  # cr r1,r2
    "ltr": lambda second: bytes.fromhex("1201"),  # ltr r0,r1
    "ltgr": lambda second: bytes.fromhex("b9020001"),  # ltgr r0,r1
    "chi": lambda second: bytes.fromhex("a71e") + (second & 0xFFFF).to_bytes(2, "big"),  # chi r1,I
    "cfi": lambda second: bytes.fromhex("c21d") + (second & 0xFFFFFFFF).to_bytes(4, "big"),  # cfi r1,I
}


class Referee(ProcessorModel):
    """s390x_condition_codes.cpp, built for the target and run here (under
    qemu-user): the condition code of every instruction that sets one in
    gorvi's builds, on boundary operands, against the model's."""

    name = "qemu-user's condition codes"

    def __init__(self, context: ModelContext) -> None:
        self.context = context
        self.program: Optional[str] = None

    def prepare(self) -> None:
        what = "the s390x condition codes against qemu-user"
        if self.context.run_target is None:
            raise NotRunHere("%s: nothing runs the target's programs here" % what)
        self.program = self.context.build("s390x_condition_codes", self.context.target_compiler,
                                          "s390x_condition_codes.cpp", [], what)

    def check(self, isa: InstructionSet, convention: Convention) -> Optional[str]:
        if self.program is None or self.context.run_target is None:
            raise ProofError("the referee was not prepared")
        status, output = self.context.run_target(self.program)
        if status == 77:
            raise NotRunHere("the referee: %s" % output)
        if status != 0:
            raise ProofError("the referee exits %d" % status)
        rng = random.Random(390)
        differing = []
        lines = output.splitlines()
        for line in lines:
            mnemonic, first, second, code = line.split()
            if mnemonic not in REFEREE_ENCODINGS:
                raise Unsupported("the referee names an instruction the model has no encoding for: %s" % line)
            instruction = REFEREE_ENCODINGS[mnemonic](int(second))
            machine = Machine(isa, convention, instruction, 0x1000, "concrete",
                              execute.random_entry(isa, convention, rng))
            state = machine.state
            state.pc = 0x1000
            bits = 64 if mnemonic == "ltgr" else 32
            for register, value in (("r1", int(first)), ("r2", int(second))):
                old = machine.value(state.registers[register])
                state.registers[register] = z3.BitVecVal((old & ~((1 << bits) - 1)) | (value & ((1 << bits) - 1)), 64)
            (state,) = machine.step(state)
            if machine.value(state.registers["cc"]) != int(code):
                differing.append("%s: model %d" % (line, machine.value(state.registers["cc"])))
        if differing:
            raise ProofError("the model and qemu-user disagree: %s" % "; ".join(differing[:4]))
        return "%d instructions on boundary operands, every one as the model" % len(lines)


# --- The semantics planted wrong ---


class LowAndHighSwapped(S390x):
    def condition_of_comparison(self, a: Term, b: Term) -> Term:
        return z3.If(a == b, z3.BitVecVal(0, 2), z3.If(a < b, z3.BitVecVal(2, 2), z3.BitVecVal(1, 2)))


class ZeroExtended(S390x):
    def lgfr(self, machine: Machine, state: State, insn: Instruction) -> None:
        destination, source = operands(insn, 2)
        self.set_full(state, insn, destination, z3.ZeroExt(32, self.low(state, insn, source)))
