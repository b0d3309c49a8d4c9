"""The calling conventions of gorvi's targets, for computeSplit(int, int,
int, int, int) returning std::optional<SplitPair>: 12 bytes, first at byte
0, second at 4, the engaged flag at 8 (libstdc++'s layout, on every target).

Each says, from its ABI document:
- where the five arguments are, and whether the answer comes back in
  registers or in an object whose address the caller passes (and whether
  that address must come back in the return register);
- where the return address is, and where the stack pointer must be after
  the return (with what the callee releases);
- which registers the function must give back as it found them;
- which memory it may use: its own frame below the stack pointer at entry
  (and the red zone below the current stack pointer where there is one),
  the caller's area above it (arguments, a home or register save area; the
  return address is read-only), and the result object.

Everything else the function meets at entry is free: every register,
every flag, the upper halves of the argument registers, the stack pointer
itself and every byte of memory it reads. The names of those values are the
same in a proof (free variables) and in the concrete model (given values),
so that a counterexample can be run as it is.
"""

import z3

from machine import Region, State, Unsupported
import aarch64
import s390x
import x86

NAMES = ("firstLow", "firstHigh", "secondLow", "secondHigh", "divisor")
RESULT_SIZE = 12


class Convention:
    # Set by each convention.
    name = None
    little_endian = True
    argument_registers = {}  # input -> register (its low 32 bits)
    stack_arguments = {}  # input -> offset of its 4 bytes from the stack pointer at entry
    result_pointer = None  # None (in registers), ("register", name) or ("stack", offset)
    returns_result_pointer = None  # the register that must hold it at return, if any
    return_address = ("stack", 0)  # or ("register", name)
    stack_after_return = 0  # the stack pointer at return, from the one at entry
    callee_saved = ()
    red_zone = 0
    caller_area = ()  # (start, end, writable), from the stack pointer at entry
    stack_at_entry = (16, 0)  # the stack pointer at entry modulo the first is the second

    def __init__(self, isa):
        self.isa = isa
        self.word = isa.bits // 8

    # --- The state at entry ---

    def pointer_registers(self):
        """The registers that hold a pointer at entry: the stack pointer, and
        the result object's address or the return address where the
        convention passes them in a register."""
        registers = {self.isa.stack_pointer}
        for kind, at in (self.result_pointer or ("stack", None), self.return_address):
            if kind == "register":
                registers.add(at)
        return registers

    def state_values(self):
        """The named values the function meets at entry, apart from memory:
        (name, bits, kind) with kind "input", "register", "flag", "pointer"."""
        values = [(name, 32, "input") for name in NAMES]
        for register, bits in self.isa.state_registers():
            if register in self.pointer_registers():
                continue
            if register in self.argument_registers.values() and bits > 32:
                values.append((register + "_upper_at_entry", bits - 32, "register"))
            elif register not in self.argument_registers.values():
                values.append((register + "_at_entry", bits, "register"))
        values += [(flag + "_at_entry", 1, "flag") for flag in self.isa.flag_names]
        values.append(("stack_pointer", self.isa.bits, "pointer"))
        values.append(("return_address", self.isa.bits, "pointer"))
        if self.result_pointer:
            values.append(("result_pointer", self.isa.bits, "pointer"))
        return values

    def memory_windows(self):
        """The bytes of memory the concrete model is given, as (region,
        start, end): what the function may use, and more on each side, so
        that an instruction run alone (where the stack pointer is not where
        the function would have moved it) or a planted bug's access beyond
        the convention has bytes to read; such an access is still a broken
        obligation."""
        frame = 512
        windows = [("stack", -frame, max([end for _, end, _ in self.caller_area] + [0]) + 256)]
        if self.result_pointer:
            windows.append(("result", 0, RESULT_SIZE))
        return windows

    def entry(self, machine):
        state = State()
        state.pc = machine.address
        inputs = [machine.fresh(name, 32) for name in NAMES]
        by_name = dict(zip(NAMES, inputs))
        for register, bits in self.isa.state_registers():
            if register in self.pointer_registers():
                continue
            argument = [name for name, used in self.argument_registers.items() if used == register]
            if argument and bits > 32:
                value = z3.Concat(machine.fresh(register + "_upper_at_entry", bits - 32), by_name[argument[0]])
            elif argument:
                value = by_name[argument[0]]
            else:
                value = machine.fresh(register + "_at_entry", bits)
            state.registers[register] = value
        for flag in self.isa.flag_names:
            state.flags[flag] = machine.fresh(flag + "_at_entry")
        stack = machine.fresh("stack_pointer", self.isa.bits)
        state.registers[self.isa.stack_pointer] = stack
        machine.stack_base = stack
        self.entry_registers = dict(state.registers)
        return_address = machine.fresh("return_address", self.isa.bits)
        self.place(machine, state, self.return_address, return_address)
        self.return_address_value = return_address
        regions = [Region("stack", stack, lambda s, offset, writing: self.stack_allowed(machine, s, offset, writing))]
        if self.result_pointer:
            pointer = machine.fresh("result_pointer", self.isa.bits)
            self.place(machine, state, self.result_pointer, pointer)
            self.result_pointer_value = pointer
            regions.append(Region("result", pointer, lambda s, offset, writing: 0 <= offset < RESULT_SIZE))
        for name, offset in self.stack_arguments.items():
            self.place_bytes(machine, offset, by_name[name])
        return state, inputs, regions

    def place(self, machine, state, where, value):
        kind, at = where
        if kind == "register":
            state.registers[at] = value
        else:
            self.place_bytes(machine, at, value)

    def place_bytes(self, machine, offset, value):
        size = value.size() // 8
        pieces = [z3.Extract(8 * i + 7, 8 * i, value) for i in range(size)]
        if not self.little_endian:
            pieces.reverse()
        for i, piece in enumerate(pieces):
            machine.initial_memory[("stack", offset + i)] = z3.simplify(piece)

    def stack_allowed(self, machine, state, offset, writing):
        now = machine.constant(state.registers[self.isa.stack_pointer] - machine.stack_base)
        if now is None:
            raise Unsupported("a stack pointer that is not a known distance from the one at entry")
        now = now - (1 << self.isa.bits) if now >> (self.isa.bits - 1) else now
        if offset < 0:
            # The function's own frame, and the red zone below the current
            # stack pointer.
            return offset >= now - self.red_zone
        for start, end, writable in self.caller_area:
            if start <= offset < end:
                return writable or not writing
        return False

    # --- The state at return ---

    def exit(self, machine, state):
        """The convention's obligations at a return, and the answer."""
        entry = self.entry_registers
        machine.oblige(state, "it returns to its caller", state.return_address == self.return_address_value)
        machine.oblige(state, "the stack pointer is back where the convention puts it",
                       state.registers[self.isa.stack_pointer] == machine.stack_base + self.stack_after_return)
        for register in self.callee_saved:
            machine.oblige(state, "%s is as the caller left it" % register,
                           state.registers[register] == entry[register])
        if self.returns_result_pointer:
            machine.oblige(state, "%s holds the result's address" % self.returns_result_pointer,
                           state.registers[self.returns_result_pointer] == self.result_pointer_value)
        state.answer = self.answer(machine, state)

    def answer(self, machine, state):
        """The engaged flag (8 bits), first and second (32 bits each) that
        the caller reads."""
        region = machine.regions[1]
        pieces = [machine.read_byte(state, region, offset) for offset in range(9)]

        def word(at):
            ordered = pieces[at:at + 4]
            if self.little_endian:
                ordered = list(reversed(ordered))
            return z3.simplify(z3.Concat(*ordered))

        return pieces[8], word(0), word(4)


class SystemVx86_64(Convention):
    """System V AMD64 psABI: arguments in edi, esi, edx, ecx, r8d; the
    12-byte class INTEGER answer in rax (bytes 0-7) and rdx (bytes 8-15); a
    128-byte red zone."""
    stack_at_entry = (16, 8)
    name = "x86-64 System V (Linux)"
    argument_registers = dict(zip(NAMES, ("rdi", "rsi", "rdx", "rcx", "r8")))
    stack_after_return = 8
    callee_saved = ("rbx", "rbp", "r12", "r13", "r14", "r15")
    red_zone = 128
    caller_area = ((0, 8, False),)

    def answer(self, machine, state):
        rax, rdx = state.registers["rax"], state.registers["rdx"]
        return (z3.simplify(z3.Extract(7, 0, rdx)), z3.simplify(z3.Extract(31, 0, rax)),
                z3.simplify(z3.Extract(63, 32, rax)))


class Windows_x64(Convention):
    """Microsoft x64: the result object's address in rcx, then the arguments
    in edx, r8d, r9d and the stack slots at 40 and 48; the address comes back
    in rax. The caller's 32-byte home area (8 to 40) is the callee's to use;
    there is no red zone."""
    stack_at_entry = (16, 8)
    name = "x64 Microsoft (Windows)"
    argument_registers = dict(zip(NAMES[:3], ("rdx", "r8", "r9")))
    stack_arguments = {"secondHigh": 40, "divisor": 48}
    result_pointer = ("register", "rcx")
    returns_result_pointer = "rax"
    stack_after_return = 8
    callee_saved = ("rbx", "rbp", "rdi", "rsi", "r12", "r13", "r14", "r15")
    caller_area = ((0, 8, False), (8, 56, True))


class SystemV_i386(Convention):
    """System V i386 psABI: every argument on the stack, the result object's
    address first (at 4), then the five values; the callee pops that address
    (ret $4) and returns it in eax."""
    stack_at_entry = (16, 12)
    name = "i386 System V (Linux)"
    stack_arguments = dict(zip(NAMES, (8, 12, 16, 20, 24)))
    result_pointer = ("stack", 4)
    returns_result_pointer = "eax"
    stack_after_return = 8
    callee_saved = ("ebx", "esi", "edi", "ebp")
    caller_area = ((0, 4, False), (4, 28, True))


class Windows_x86(SystemV_i386):
    """32-bit Windows cdecl, as MinGW-w64 and Microsoft compile it: as i386
    System V, but the caller pops the result object's address."""
    name = "x86 cdecl (Windows)"
    stack_after_return = 4


class AAPCS64(Convention):
    """Procedure Call Standard for the Arm 64-bit Architecture: arguments in
    w0-w4; a composite of 12 bytes comes back in x0 (bytes 0-7) and x1 (bytes
    8-15); x19-x29 and the stack pointer are kept; the return goes to x30 as
    it was at entry. No red zone."""
    name = "AAPCS64 (Linux)"
    argument_registers = dict(zip(NAMES, ("x0", "x1", "x2", "x3", "x4")))
    return_address = ("register", "x30")
    callee_saved = tuple("x%d" % i for i in range(19, 30))

    def answer(self, machine, state):
        x0, x1 = state.registers["x0"], state.registers["x1"]
        return (z3.simplify(z3.Extract(7, 0, x1)), z3.simplify(z3.Extract(31, 0, x0)),
                z3.simplify(z3.Extract(63, 32, x0)))


class S390x(Convention):
    """s390x ELF ABI: the result object's address in r2, the arguments in
    r3-r6 and the stack slot at 160 (an int in its low 4 bytes, big-endian,
    at 164); the caller's 160-byte register save area is the callee's to
    use; r6-r13, r15 and f8-f15 are kept; the return goes to r14 as it was
    at entry."""
    stack_at_entry = (8, 0)
    name = "s390x ELF (Linux)"
    little_endian = False
    argument_registers = dict(zip(NAMES[:4], ("r3", "r4", "r5", "r6")))
    stack_arguments = {"divisor": 164}
    result_pointer = ("register", "r2")
    return_address = ("register", "r14")
    callee_saved = tuple("r%d" % i for i in range(6, 14)) + tuple("f%d" % i for i in range(8, 16))
    caller_area = ((0, 168, True),)


def for_target(system, processor):
    """The convention of a target, by CMake's CMAKE_SYSTEM_NAME and
    CMAKE_SYSTEM_PROCESSOR."""
    key = (system.lower(), processor.lower())
    table = {
        ("linux", "x86_64"): lambda: SystemVx86_64(x86.X86(64)),
        ("linux", "amd64"): lambda: SystemVx86_64(x86.X86(64)),
        ("linux", "i686"): lambda: SystemV_i386(x86.X86(32)),
        ("linux", "i386"): lambda: SystemV_i386(x86.X86(32)),
        ("windows", "x86"): lambda: Windows_x86(x86.X86(32)),
        ("windows", "amd64"): lambda: Windows_x64(x86.X86(64)),
        ("windows", "x86_64"): lambda: Windows_x64(x86.X86(64)),
        ("linux", "aarch64"): lambda: AAPCS64(aarch64.AArch64()),
        ("linux", "s390x"): lambda: S390x(s390x.S390x()),
    }
    if key not in table:
        raise Unsupported("no calling convention known for %s %s" % (system, processor))
    return table[key]()
