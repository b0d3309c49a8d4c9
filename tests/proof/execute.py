"""The instruction-set models against real execution: the same bytes run on
an emulated processor (python3-unicorn, which runs QEMU's processor models;
x86 in 32- and 64-bit mode, AArch64 and s390x on every machine), beside the
concrete model (machine.py in "concrete" mode), from the same state.

Two kinds of run, on seeded boundary and random inputs:
- lockstep: the whole function from its entry to its return; after every
  instruction every register, every flag the model says is defined, the
  next address and every byte of memory the function may use must be the
  same;
- alone: each instruction the function executes, from a random state
  (registers, flags, memory), so that it meets values and flags the
  function itself never gives it; including division faults, which must
  happen in both or in neither.
A disagreement is a failure of the model (or of the emulator): it is
reported with the instruction, the state and both results.
"""

import random

import unicorn
from unicorn import arm64_const, s390x_const, x86_const
import z3

import machine as machines
from machine import DivisionFault, Machine, Unsupported, memory_name

# Where the emulated memory sits: the stack, the result object, and the
# page the function returns to (execution stops there).
STACK_BASE = 0x7000000
RESULT_BASE = 0x5000000
RETURN_BASE = 0x3000000
SCRATCH = 0x2000000  # s390x: the stubs that move floating-point registers, and their data
PAGE = 0x1000
# unicorn 2.0.1 reads and writes no s390x floating-point register, and its
# processor model leaves the additional ones (all but f0, f2, f4, f6)
# switched off: the four are moved through memory by ld and std stubs, and
# the others are not compared.
S390X_FLOATING = (0, 2, 4, 6)
S390X_64_BIT_ADDRESSING = 0x180000000  # the PSW's EA and BA bits
X86_FLAG_BITS = {"CF": 0, "PF": 2, "AF": 4, "ZF": 6, "SF": 7, "OF": 11}
NZCV_BITS = {"N": 31, "Z": 30, "C": 29, "V": 28}
BOUNDARY_32 = [0, 1, 2, 3, 7, 10, 0x7FFFFFFE, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFF9, 0xFFFFFFFE,
               0xFFFFFFFF, 0xFFFF, 0x10000, 0x7F, 0x80, 0xFF]


class Disagreement(Exception):
    pass


# How many steps had a result that unicorn is known to get wrong, and so was
# not compared with it (see known_defects).
skipped = {"count": 0}


def known_defects(convention, machine, state, insn):
    """The results of this step that unicorn 2.0.1 is known to compute
    otherwise than the manual, which are then not compared with it. One
    kind: its s390x model (QEMU 5.0's cc_calc_add_32 and cc_calc_sub_32)
    tests for the overflow of a 32-bit signed addition or subtraction with
    a > 0, b > 0, r < 0 and the like, and so misses the overflows whose
    first operand or result is 0 (0 - (-2^31), -2^31 + -2^31), where the
    Principles of Operation set condition code 3. qemu-user 7.2 gets them
    right, and the model's condition codes are compared with it on those
    operands (s390x_condition_codes.cpp); the emulator is then given the
    manual's condition code (Emulator.correct)."""
    if convention.isa.name != "s390x" or insn.mnemonic not in ("ar", "ark", "sr", "srk"):
        return set()
    operands = list(insn.operands)[-2:]
    a, b = (machines.signed(z3.simplify(state.registers[convention.isa.register_name(insn, operand)]).as_long(),
                            32) for operand in operands)
    subtract = insn.mnemonic.startswith("s")
    r = machines.signed(a - b if subtract else a + b, 32)
    if subtract:
        manual = (a < 0) != (b < 0) and (r < 0) != (a < 0)
        old = (a > 0 and b < 0 and r < 0) or (a < 0 and b > 0 and r > 0)
    else:
        manual = (a < 0) == (b < 0) and (r < 0) != (a < 0)
        old = (a > 0 and b > 0 and r < 0) or (a < 0 and b < 0 and r > 0)
    if manual != old:
        skipped["count"] += 1
        return {"cc"}
    return set()


def interesting(rng, bits):
    """A value of `bits` bits: a boundary value (sign-extended or not) or a
    random one."""
    choice = rng.random()
    mask = (1 << bits) - 1
    if choice < 0.5:
        value = rng.choice(BOUNDARY_32)
        if bits == 64 and rng.random() < 0.5 and value >> 31:
            value |= 0xFFFFFFFF00000000  # sign-extended
        elif bits == 64 and rng.random() < 0.3:
            value |= rng.getrandbits(32) << 32
        return value & mask
    return rng.getrandbits(bits)


def random_entry(convention, rng, inputs=None):
    """Values for everything the function meets at entry."""
    entry = {}
    for name, bits, kind in convention.state_values():
        if kind == "input":
            entry[name] = rng.getrandbits(32) if inputs is None else inputs[name] & 0xFFFFFFFF
        elif kind == "flag":
            entry[name] = rng.getrandbits(1)
        elif kind == "register":
            entry[name] = interesting(rng, bits)
    modulus, remainder = convention.stack_at_entry
    entry["stack_pointer"] = STACK_BASE + 0x8000 + modulus * rng.randrange(64) + remainder
    # Not the first bytes of the page: unicorn's s390x raises an exception
    # on a branch to a page's first address.
    entry["return_address"] = RETURN_BASE + 0x100 + 16 * rng.randrange(128)
    if convention.result_pointer:
        entry["result_pointer"] = RESULT_BASE + 0x100 + 4 * rng.randrange(256)
    for region, start, end in convention.memory_windows():
        for offset in range(start, end):
            entry[memory_name(region, offset)] = rng.getrandbits(8)
    return entry


class Emulator:
    """One emulated processor for a convention's instruction set, with the
    function's bytes at their address in the program."""

    def __init__(self, convention, code, address):
        self.convention, self.isa = convention, convention.isa
        isa = self.isa.name
        if isa == "x86-64":
            self.uc = unicorn.Uc(unicorn.UC_ARCH_X86, unicorn.UC_MODE_64)
        elif isa.startswith("x86"):
            self.uc = unicorn.Uc(unicorn.UC_ARCH_X86, unicorn.UC_MODE_32)
        elif isa == "AArch64":
            self.uc = unicorn.Uc(unicorn.UC_ARCH_ARM64, unicorn.UC_MODE_ARM)
        else:
            self.uc = unicorn.Uc(unicorn.UC_ARCH_S390X, unicorn.UC_MODE_BIG_ENDIAN)
        start = address - address % PAGE
        end = address + len(code)
        self.uc.mem_map(start, (end - start + PAGE) // PAGE * PAGE)
        self.uc.mem_write(address, code)
        self.uc.mem_map(STACK_BASE, 0x10000)
        self.uc.mem_map(RESULT_BASE, 0x1000)
        # The emulator decodes ahead from the return address before it stops
        # there: the page and the next are mapped and hold no-ops (zeros are
        # no valid s390x instruction), and nothing in them runs.
        self.uc.mem_map(RETURN_BASE, 0x2000)
        no_op = {"AArch64": bytes.fromhex("1f2003d5"), "s390x": bytes.fromhex("0707")}.get(isa, b"\x90")
        self.uc.mem_write(RETURN_BASE, no_op * (0x2000 // len(no_op)))
        self.executed = []
        self.uc.hook_add(unicorn.UC_HOOK_CODE, lambda uc, at, size, data: self.executed.append(at))
        if self.isa.name == "s390x":
            self.uc.mem_map(SCRATCH, 0x2000)
            self.load_stub = SCRATCH
            self.store_stub = SCRATCH + 0x100
            self.uc.mem_write(self.load_stub, b"".join(bytes([0x68, f << 4, 0x10, 8 * f]) for f in S390X_FLOATING)
                              + b"\x07\x07")
            self.uc.mem_write(self.store_stub, b"".join(bytes([0x60, f << 4, 0x10, 8 * f]) for f in S390X_FLOATING)
                              + b"\x07\x07")
            self.uc.reg_write(s390x_const.UC_S390X_REG_PSWM, S390X_64_BIT_ADDRESSING)

    # --- Registers and flags ---

    def register_id(self, name):
        if self.isa.name.startswith("x86"):
            return getattr(x86_const, "UC_X86_REG_" + name.upper())
        if self.isa.name == "AArch64":
            return getattr(arm64_const, "UC_ARM64_REG_" + name.upper())
        if name == "cc":
            return None
        return getattr(s390x_const, "UC_S390X_REG_" + name.upper())

    def pc_id(self):
        if self.isa.name == "x86-64":
            return x86_const.UC_X86_REG_RIP
        if self.isa.name.startswith("x86"):
            return x86_const.UC_X86_REG_EIP
        if self.isa.name == "AArch64":
            return arm64_const.UC_ARM64_REG_PC
        return s390x_const.UC_S390X_REG_PC

    def run_stub(self, stub):
        """Runs an s390x ld or std stub with r1 at its data, and puts r1 and
        the address back."""
        r1, pc = self.uc.reg_read(s390x_const.UC_S390X_REG_R1), self.pc()
        self.uc.reg_write(s390x_const.UC_S390X_REG_R1, SCRATCH + 0x1000)
        self.uc.emu_start(stub, stub + 4 * len(S390X_FLOATING))
        self.uc.reg_write(s390x_const.UC_S390X_REG_R1, r1)
        self.uc.reg_write(self.pc_id(), pc)

    def set_state(self, state, memory, pc):
        floating = {}
        for name, value in state.registers.items():
            value = z3.simplify(value).as_long()
            if name == "cc":
                self.uc.reg_write(s390x_const.UC_S390X_REG_PSWM, S390X_64_BIT_ADDRESSING | value << 44)
            elif self.isa.name == "s390x" and name.startswith("f"):
                floating[int(name[1:])] = value
            else:
                self.uc.reg_write(self.register_id(name), value)
        if floating:
            for number in S390X_FLOATING:
                self.uc.mem_write(SCRATCH + 0x1000 + 8 * number, floating[number].to_bytes(8, "big"))
            self.run_stub(self.load_stub)
        if self.isa.name.startswith("x86"):
            eflags = 2  # bit 1 is always set; DF (bit 10) clear, as the ABIs require at a call
            for flag, bit in X86_FLAG_BITS.items():
                eflags |= int(z3.is_true(state.flags[flag])) << bit
            self.uc.reg_write(x86_const.UC_X86_REG_EFLAGS, eflags)
        elif self.isa.name == "AArch64":
            nzcv = 0
            for flag, bit in NZCV_BITS.items():
                nzcv |= int(z3.is_true(state.flags[flag])) << bit
            self.uc.reg_write(arm64_const.UC_ARM64_REG_NZCV, nzcv)
        for address, value in memory.items():
            self.uc.mem_write(address, bytes([value]))
        self.uc.reg_write(self.pc_id(), pc)

    def registers(self):
        """The registers the processor lets us read: all but s390x's
        floating-point registers other than f0, f2, f4, f6."""
        values = {}
        for name, bits in self.isa.state_registers():
            if name == "cc":
                values[name] = (self.uc.reg_read(s390x_const.UC_S390X_REG_PSWM) >> 44) & 3
            elif self.isa.name == "s390x" and name.startswith("f"):
                continue
            else:
                values[name] = self.uc.reg_read(self.register_id(name)) & ((1 << bits) - 1)
        if self.isa.name == "s390x":
            self.run_stub(self.store_stub)
            for number in S390X_FLOATING:
                values["f%d" % number] = int.from_bytes(self.uc.mem_read(SCRATCH + 0x1000 + 8 * number, 8), "big")
        return values

    def flags(self):
        if self.isa.name.startswith("x86"):
            eflags = self.uc.reg_read(x86_const.UC_X86_REG_EFLAGS)
            return {flag: bool(eflags >> bit & 1) for flag, bit in X86_FLAG_BITS.items()}
        if self.isa.name == "AArch64":
            nzcv = self.uc.reg_read(arm64_const.UC_ARM64_REG_NZCV)
            return {flag: bool(nzcv >> bit & 1) for flag, bit in NZCV_BITS.items()}
        return {}

    def pc(self):
        return self.uc.reg_read(self.pc_id())

    def correct(self, state, results):
        """Puts the model's value of a result the emulator is known to get
        wrong (see known_defects) into the emulator, so that both go on from
        the state the manual gives."""
        if "cc" in results:
            mask = self.uc.reg_read(s390x_const.UC_S390X_REG_PSWM) & ~(3 << 44)
            self.uc.reg_write(s390x_const.UC_S390X_REG_PSWM,
                              mask | z3.simplify(state.registers["cc"]).as_long() << 44)

    def step(self, expected_next):
        """Runs the instruction at the current address, and stops when the
        processor reaches expected_next (the model's next address). Returns
        None, or what went otherwise: a fault, or the processor running more
        than that one instruction before it got there (or never getting
        there). The stop is made at an address, not by counting
        instructions: unicorn's s390x leaves the condition code and the
        instruction address stale after a stop by count."""
        self.executed = []
        start = self.pc()
        try:
            self.uc.emu_start(start, expected_next, timeout=2000000)
        except unicorn.UcError as error:
            return str(error)
        if self.executed != [start] or self.pc() != expected_next:
            return "it ran %s and is at %#x" % (" ".join("%#x" % a for a in self.executed[:8]), self.pc())
        return None


def address_of(machine, region, offset):
    if not hasattr(machine, "region_bases"):
        machine.region_bases = {
            "stack": machine.constant(machine.stack_base),
            "result": machine.constant(machine.convention.result_pointer_value) if machine.convention.result_pointer
            else None}
    return (machine.region_bases[region] + offset) & ((1 << machine.isa.bits) - 1)


def memory_image(machine, entry):
    """The bytes of memory at entry: address -> byte."""
    image = {}
    for region, start, end in machine.convention.memory_windows():
        for offset in range(start, end):
            placed = machine.initial_memory.get((region, offset))
            value = placed.as_long() if placed is not None else entry[memory_name(region, offset)]
            image[address_of(machine, region, offset)] = value
    return image


def compare(machine, state, emulator, image, where, unchecked=()):
    """The differences between the model's state and the processor's, but
    for the results named in unchecked."""
    differences = []
    real = emulator.registers()
    for name, value in state.registers.items():
        value = z3.simplify(value)
        if name in unchecked:
            continue
        if name in real and z3.is_bv_value(value) and value.as_long() != real[name]:
            differences.append("%s: model %#x, processor %#x" % (name, value.as_long(), real[name]))
    real_flags = emulator.flags()
    for name, value in state.flags.items():
        value = z3.simplify(value)
        if (z3.is_true(value) or z3.is_false(value)) and z3.is_true(value) != real_flags[name]:
            differences.append("flag %s: model %d, processor %d" % (name, z3.is_true(value), real_flags[name]))
    for region, start, end in machine.convention.memory_windows():
        real_bytes = emulator.uc.mem_read(address_of(machine, region, start), end - start)
        for offset in range(start, end):
            model = state.memory.get((region, offset))
            model = image[address_of(machine, region, offset)] if model is None else model.as_long()
            if model != real_bytes[offset - start]:
                differences.append("memory %s%+d: model %#x, processor %#x"
                                   % (region, offset, model, real_bytes[offset - start]))
    if differences:
        raise Disagreement("%s: %s" % (where, "; ".join(differences[:6])))


def step_both(convention, machine, state, insn, emulator, image, where):
    """Runs one instruction in the model and on the processor, from the
    same state, and compares; the model's new state, or None when both
    fault."""
    unchecked = known_defects(convention, machine, state, insn)
    try:
        (state,) = convention.isa.step(machine, state, insn)
    except DivisionFault as fault:
        if emulator.step(insn.address + insn.size) is None:
            raise Disagreement("%s: the model faults (%s), the processor does not" % (where, fault))
        return None
    next_pc = z3.simplify(state.return_address).as_long() if state.returned else state.pc
    went = emulator.step(next_pc)
    if went is not None:
        raise Disagreement("%s: the model goes on to %#x, the processor: %s" % (where, next_pc, went))
    compare(machine, state, emulator, image, where, unchecked)
    emulator.correct(state, unchecked)
    return state


def lockstep(convention, code, address, entry):
    """Runs the function from entry in the model and on the processor, one
    instruction at a time, comparing after each. Returns the number of
    instructions run and the model's answer (engaged, first, second), or
    None for it when both fault."""
    machine = Machine(convention.isa, convention, code, address, "concrete", entry)
    emulator = Emulator(convention, code, address)
    image = memory_image(machine, entry)
    state = machine.state
    emulator.set_state(state, image, state.pc)
    count = 0
    while not state.returned:
        insn = machine.instructions[state.pc]
        if insn is None:
            raise Unsupported("the model left the function at %#x" % state.pc)
        state = step_both(convention, machine, state, insn, emulator, image, "%s at %#x" % (text(insn), insn.address))
        if state is None:
            return count, None
        count += 1
    convention.exit(machine, state)
    return count, tuple(z3.simplify(term).as_long() for term in state.answer)


def alone(convention, code, address, pc, entry):
    """Runs the one instruction at pc from the state that entry gives, with
    each register that it uses as a memory base pointing into the stack or
    the result object, in the model and on the processor; compares.
    Returns "fault" when both fault, else "ran"."""
    machine = Machine(convention.isa, convention, code, address, "concrete", entry)
    emulator = Emulator(convention, code, address)
    image = memory_image(machine, entry)
    state = machine.state
    insn = machine.instructions[pc]
    for register in convention.isa.memory_bases(insn):
        if register != convention.isa.stack_pointer:
            target = convention.result_pointer_value if convention.result_pointer else machine.stack_base - 64
            state.registers[register] = z3.BitVecVal(machine.constant(target), convention.isa.bits)
    state.pc = pc
    emulator.set_state(state, image, pc)
    state = step_both(convention, machine, state, insn, emulator, image, "%s at %#x alone" % (text(insn), pc))
    return "fault" if state is None else "ran"


def text(insn):
    return ("%s %s" % (insn.mnemonic, insn.op_str)).strip()
