"""This machine's own processor as a processor beside the model, for x86
code (x86.py's second model): the harness native_x86.cpp, built for x86-64
or i386, runs one instruction at a time from a given state, at the
function's own address, with the stack, the result object and the return
page where the emulator has them.

The harness is built here, at the first use, by the compiler given for its
kind (CMake finds them: the host's C++ compiler for x86-64, Debian's
i686-linux-gnu-g++ for i386). Where it cannot be built or run, the model
says why (NotRunHere); a kernel that does not execute 32-bit programs is
this machine's own limit, anything else a missing tool.
"""

from __future__ import annotations

import errno
import subprocess
from typing import ContextManager, Dict, FrozenSet, List, Optional, Tuple

from execute import PAGE, RESULT_BASE, RESULT_SIZE, RETURN_BASE, RETURN_SIZE, STACK_BASE, STACK_SIZE
from isa import ModelContext, NotRunHere, ProcessorModel
from machine import Instruction, Machine, ProofError, State
from x86 import X86, eflags, flags_of

SIGNALS = {4: "SIGILL", 5: "SIGTRAP", 7: "SIGBUS", 8: "SIGFPE", 11: "SIGSEGV"}


class HarnessError(ProofError):
    pass


class NativeModel(ProcessorModel):
    """The harness for the instruction set's kind of programs."""

    name = "this machine's processor"
    runs_code = True

    def __init__(self, isa: X86, context: ModelContext) -> None:
        self.isa, self.context, self.kind = isa, context, isa.native_kind
        self.program: Optional[str] = None

    def prepare(self) -> None:
        what = "%s code on this machine's processor" % self.kind
        if not self.context.native_compilers.get(self.kind):
            package = "g++" if self.kind == "x86_64" else "g++-i686-linux-gnu"
            raise NotRunHere("%s: no compiler for the harness was given (Debian: %s)" % (what, package))
        program = self.context.build("native_%s" % self.kind, self.context.native_compilers[self.kind],
                                     "native_x86.cpp", ["-static-pie"], what)
        try:
            probe = subprocess.run([program], input="", capture_output=True, text=True)
        except OSError as error:
            if error.errno == errno.ENOEXEC:
                raise NotRunHere("%s (this kernel does not execute %s programs: executing the harness fails with "
                                 "ENOEXEC)" % (what, self.kind), machine_limit=True)
            raise NotRunHere("%s: the harness does not start: %s" % (what, error.strerror))
        if probe.returncode != 0:
            raise NotRunHere("%s: the harness exits %d" % (what, probe.returncode))
        self.program = program

    def processor(self, code: bytes, address: int) -> ContextManager[NativeX86]:
        if self.program is None:
            raise ProofError("the native harness was not prepared")
        return NativeX86(self.program, [register.name for register in self.isa.registers], code, address)


class NativeX86:
    """The harness as an execute.Processor, for the length of a with block."""

    name = "this processor"

    def __init__(self, program: str, names: List[str], code: bytes, address: int) -> None:
        self.names = names
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        start = address - address % PAGE
        end = address + len(code)
        for base, size in ((start, (end - start + PAGE) // PAGE * PAGE), (STACK_BASE, STACK_SIZE),
                           (RESULT_BASE, RESULT_SIZE), (RETURN_BASE, RETURN_SIZE)):
            self.ask("map %x %x" % (base, size))
        self.ask("write %x %s" % (address, code.hex()))
        self.state: Tuple[int, int, List[int]] = (0, 0, [0] * len(self.names))

    def __enter__(self) -> NativeX86:
        return self

    def __exit__(self, *exception: object) -> None:
        if self.process.stdin:
            self.process.stdin.close()
        self.process.wait()

    def ask(self, command: str) -> str:
        assert self.process.stdin is not None and self.process.stdout is not None
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if not answer or answer.startswith("error"):
            raise HarnessError("the native harness answers %r to %r" % (answer or "nothing", command[:60]))
        return answer

    def set_state(self, registers: Dict[str, int], flags: Dict[str, bool], memory: List[Tuple[int, bytes]],
                  pc: int) -> None:
        self.state = (pc, eflags(flags), [registers[name] for name in self.names])
        for start, data in memory:
            self.ask("write %x %s" % (start, data.hex()))

    def step(self, expected_next: int) -> Optional[str]:
        pc, flags, values = self.state
        answer = self.ask("step %x %x %s" % (pc, flags, " ".join("%x" % value for value in values))).split()
        if answer[0] == "signal":
            number = int(answer[1], 16)
            return "%s at %#x" % (SIGNALS.get(number, "signal %d" % number), int(answer[2], 16))
        fields = [int(field, 16) for field in answer[1:]]
        self.state = (fields[0], fields[1], fields[2:])
        if fields[0] != expected_next:
            return "it is at %#x" % fields[0]
        return None

    def registers(self) -> Dict[str, int]:
        return dict(zip(self.names, self.state[2]))

    def flags(self) -> Dict[str, bool]:
        return flags_of(self.state[1])

    def read(self, address: int, size: int) -> bytes:
        return bytes.fromhex(self.ask("read %x %x" % (address, size)))

    def correct(self, state: State, results: FrozenSet[str]) -> None:
        pass

    def defects(self, machine: Machine, state: State, insn: Instruction) -> FrozenSet[str]:
        return frozenset()
