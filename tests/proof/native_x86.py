"""This machine's own processor as a processor beside the model, for x86
code (execute.py): the harness native_x86.cpp, built for x86-64 or i386,
runs one instruction at a time from a given state, at the function's own
address, with the stack, the result object and the return page where the
emulator has them.

The harness is built here, at the first use, by the compiler given for its
kind (CMake finds them: the host's C++ compiler for x86-64, Debian's
i686-linux-gnu-g++ for i386). Where it cannot be built or run, `harness`
says why in one line that starts with "not run here:"; a kernel that does
not execute 32-bit programs is this machine's own limit, anything else a
missing tool.
"""

from __future__ import annotations

import errno
import os
import subprocess
import tempfile
from typing import Any, Dict, FrozenSet, List, Optional, Tuple

from execute import PAGE, RESULT_BASE, RESULT_SIZE, RETURN_BASE, RETURN_SIZE, STACK_BASE, STACK_SIZE
from machine import Machine, ProofError, State
from x86 import FLAG_BITS

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "native_x86.cpp")
REGISTERS = {"x86_64": ["rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp"] + ["r%d" % i for i in range(8, 16)],
             "i386": ["eax", "ebx", "ecx", "edx", "esi", "edi", "ebp", "esp"]}
SIGNALS = {4: "SIGILL", 5: "SIGTRAP", 7: "SIGBUS", 8: "SIGFPE", 11: "SIGSEGV"}


class CannotRun(Exception):
    """The harness cannot be built or run here; the message starts with
    "not run here:"."""

    def __init__(self, reason: str, machine_limit: bool = False) -> None:
        super().__init__("not run here: " + reason)
        self.machine_limit = machine_limit


class HarnessError(ProofError):
    pass


_built: Dict[str, str] = {}
_folder: Optional[tempfile.TemporaryDirectory] = None


def harness(kind: str, compilers: Dict[str, str]) -> str:
    """The path of the harness of this kind ("x86_64" or "i386"), built
    once per process; raises CannotRun."""
    global _folder
    if kind in _built:
        return _built[kind]
    compiler = compilers.get(kind)
    if not compiler:
        package = "g++" if kind == "x86_64" else "g++-i686-linux-gnu"
        raise CannotRun("%s code on this machine's processor: no compiler for the harness was given "
                        "(Debian: %s)" % (kind, package))
    if _folder is None:
        _folder = tempfile.TemporaryDirectory(prefix="gorvi-native-")
    program = os.path.join(_folder.name, "native_%s" % kind)
    built = subprocess.run([compiler, "-std=c++20", "-O1", "-static-pie", "-o", program, SOURCE],
                           capture_output=True, text=True)
    if built.returncode != 0:
        raise CannotRun("%s code on this machine's processor: %s cannot build the harness: %s"
                        % (kind, compiler, (built.stderr.strip().splitlines() or ["?"])[-1]))
    try:
        probe = subprocess.run([program], input="", capture_output=True, text=True)
    except OSError as error:
        if error.errno == errno.ENOEXEC:
            raise CannotRun("%s code on this machine's processor (this kernel does not execute %s programs: "
                            "executing the harness fails with ENOEXEC)" % (kind, kind), machine_limit=True)
        raise CannotRun("%s code on this machine's processor: the harness does not start: %s"
                        % (kind, error.strerror))
    if probe.returncode != 0:
        raise CannotRun("%s code on this machine's processor: the harness exits %d"
                        % (kind, probe.returncode))
    _built[kind] = program
    return program


class NativeX86:
    """The harness as an execute.Processor."""

    name = "this processor"

    def __init__(self, program: str, kind: str, code: bytes, address: int) -> None:
        self.kind = kind
        self.names = REGISTERS[kind]
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        start = address - address % PAGE
        end = address + len(code)
        for base, size in ((start, (end - start + PAGE) // PAGE * PAGE), (STACK_BASE, STACK_SIZE),
                           (RESULT_BASE, RESULT_SIZE), (RETURN_BASE, RETURN_SIZE)):
            self.ask("map %x %x" % (base, size))
        self.ask("write %x %s" % (address, code.hex()))
        self.state: Tuple[int, int, List[int]] = (0, 0, [0] * len(self.names))

    def ask(self, command: str) -> str:
        assert self.process.stdin is not None and self.process.stdout is not None
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if not answer or answer.startswith("error"):
            raise HarnessError("the native harness answers %r to %r" % (answer or "nothing", command[:60]))
        return answer

    def close(self) -> None:
        if self.process.stdin:
            self.process.stdin.close()
        self.process.wait()

    def set_state(self, registers: Dict[str, int], flags: Dict[str, bool], memory: List[Tuple[int, bytes]],
                  pc: int) -> None:
        eflags = 2
        for flag, bit in FLAG_BITS.items():
            eflags |= int(flags[flag]) << bit
        self.state = (pc, eflags, [registers[name] for name in self.names])
        for start, data in memory:
            self.ask("write %x %s" % (start, data.hex()))

    def step(self, expected_next: int) -> Optional[str]:
        pc, eflags, values = self.state
        answer = self.ask("step %x %x %s" % (pc, eflags, " ".join("%x" % value for value in values))).split()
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
        return {flag: bool(self.state[1] >> bit & 1) for flag, bit in FLAG_BITS.items()}

    def read(self, address: int, size: int) -> bytes:
        return bytes.fromhex(self.ask("read %x %x" % (address, size)))

    def correct(self, state: State, results: FrozenSet[str]) -> None:
        pass

    def defects(self, machine: Machine, state: State, insn: Any) -> FrozenSet[str]:
        return frozenset()
