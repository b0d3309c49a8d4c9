"""The state a program really makes at computeSplit's entry: the program is
run here (natively, or under qemu-user through its gdb stub) with a
breakpoint at the function's address, and gdb reads every register, the
flags, and the bytes of the stack and result windows the proof names. A
counterexample is then looked for from that state (proving.py), so that
the program answers it as the bytes do.

Where gdb cannot read the program here (a Windows program, which Wine
runs; no gdb), capture raises NotRunHere with the reason; where gdb runs it
but does not stop at the function, ProofError.
"""

from __future__ import annotations

import os
import re
import socket
import subprocess
import tempfile
from typing import Dict, List, Optional, Sequence, Tuple

from conventions import NAMES, InMemory, InRegister, Location
from execute import Code
from isa import NotRunHere
from machine import ProofError, memory_name

# gdb and qemu-user wait for each other; each run is bounded by this many
# tries to find a port that is free.
PORT_TRIES = 3


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def registers_said(text: str) -> Dict[str, int]:
    """gdb's "info registers": name -> value (a float register's raw bits)."""
    values = {}
    for line in text.splitlines():
        found = re.match(r"^(\w+)\s+(?:0x([0-9a-f]+)|\S.*\(raw 0x([0-9a-f]+)\))", line)
        if found:
            values[found.group(1)] = int(found.group(2) or found.group(3), 16)
    return values


def memory_said(text: str, marker: str) -> bytes:
    """The bytes gdb's x/Nxb printed after a line "marker"."""
    after = text.split(marker, 1)[1] if marker in text else ""
    data = bytearray()
    for line in after.splitlines()[1:]:
        found = re.match(r"^0x[0-9a-f]+(?: <[^>]*>)?:\s+(.*)$", line)
        if not found:
            break
        data += bytes(int(byte, 16) for byte in found.group(1).split())
    return bytes(data)


def location_value(location: Location, registers: Dict[str, int], stack: Dict[int, int], size: int,
                   little_endian: bool) -> int:
    """What a location of the convention holds: a register, or `size` bytes
    at an offset from the stack pointer."""
    if isinstance(location, InRegister):
        return registers[location.register]
    data = bytes(stack[location.offset + i] for i in range(size))
    return int.from_bytes(data, "little" if little_endian else "big")


def capture(code: Code, program: str, gdb: str, emulator: Sequence[str], arguments: Sequence[str] = (),
            gorvi_in: Optional[str] = None) -> Dict[str, int]:
    """The entry state of computeSplit (the bytes of `code`, at their
    address in `program`) when the program runs on gorvi_in (or with the
    arguments), read by gdb (gdb-multiarch): every value the proof names at
    entry. Raises NotRunHere."""
    isa, convention = code.target
    if emulator and "qemu" not in os.path.basename(emulator[0]):
        raise NotRunHere("gdb reads a program's state only natively or under qemu-user, not under %s"
                         % os.path.basename(emulator[0]))
    if not gdb:
        raise NotRunHere("no gdb-multiarch (Debian: gdb-multiarch)")
    windows = convention.memory_windows()
    with tempfile.TemporaryDirectory(prefix="gorvi-entry-") as folder:
        if gorvi_in is not None:
            with open(os.path.join(folder, "gorvi.in"), "w") as file:
                file.write(gorvi_in)
        for _ in range(PORT_TRIES):
            said = run_gdb(gdb, code, program, list(emulator), list(arguments), folder, windows)
            if said is not None:
                break
        else:
            raise ProofError("gdb could not reach %s under %s"
                             % (os.path.basename(program), os.path.basename(emulator[0])))
    pc = re.search(r"^\$1 = (0x[0-9a-f]+)", said, re.MULTILINE)
    if pc is None or int(pc.group(1), 16) != code.address:
        errors = [line for line in said.splitlines() if re.search(r"(?i)error|cannot|not in executable", line)]
        raise ProofError("gdb's run of %s did not stop at computeSplit, %#x%s"
                         % (os.path.basename(program), code.address, ": " + errors[0] if errors else ""))
    registers = isa.debugger_values(registers_said(said))
    stack_pointer = registers[isa.stack_pointer]
    stack_start, stack_end = next((start, end) for region, start, end in windows if region == "stack")
    stack = dict(zip(range(stack_start, stack_end), memory_said(said, "stack window")))
    pointer_size = isa.bits // 8
    entry: Dict[str, int] = {"stack_pointer": stack_pointer,
                             "return_address": location_value(convention.return_address, registers, stack,
                                                              pointer_size, isa.little_endian)}
    result = convention.result
    if isinstance(result, InMemory):
        entry["result_pointer"] = location_value(result.pointer, registers, stack, pointer_size, isa.little_endian)
    for name, location in zip(NAMES, convention.arguments):
        entry[name] = location_value(location, registers, stack, 4, isa.little_endian) & 0xFFFFFFFF
    for name, bits, kind in convention.state_values(isa):
        if kind == "register" and name.endswith("_upper_at_entry"):
            entry[name] = registers[name[:-len("_upper_at_entry")]] >> 32
        elif kind == "register":
            entry[name] = registers[name[:-len("_at_entry")]] & ((1 << bits) - 1)
        elif kind == "flag":
            entry[name] = registers[name[:-len("_at_entry")]]
    for offset, byte in stack.items():
        entry[memory_name("stack", offset)] = byte
    if isinstance(result, InMemory):
        for offset, byte in enumerate(memory_said(said, "result window")):
            entry[memory_name("result", offset)] = byte
    return entry


def run_gdb(gdb: str, code: Code, program: str, emulator: List[str], arguments: List[str], folder: str,
            windows: List[Tuple[str, int, int]]) -> Optional[str]:
    """gdb's output at the breakpoint, or None where the emulator's port was
    taken."""
    isa, convention = code.target
    commands = ["set pagination off", "set confirm off", "set width 0",
                "set architecture %s" % isa.gdb_architecture,
                "set endian %s" % ("little" if isa.little_endian else "big"),
                "break *%#x" % code.address]
    process = None
    if emulator:
        port = free_port()
        process = subprocess.Popen([emulator[0], "-g", str(port), *emulator[1:], program, *arguments], cwd=folder,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        commands[4:4] = ["target remote 127.0.0.1:%d" % port]
        commands.append("continue")
    else:
        # The program meets the environment, the addresses and the
        # arguments a plain run gives it: what its caller leaves on the
        # stack may hold them.
        commands[:0] = ["set startup-with-shell off", "set disable-randomization off"] + [
            "set environment %s=%s" % (name, os.environ[name]) if name in os.environ
            else "unset environment %s" % name for name in ("LINES", "COLUMNS")]
        commands.append("run")
    commands += ["p/x $pc", "info registers"] + ["info registers %s" % group for group in isa.gdb_groups]
    for region, start, end in windows:
        if region == "stack":
            commands += ["echo stack window\\n", "x/%dxb $sp%+d" % (end - start, start)]
        elif isinstance(convention.result, InMemory):
            commands += ["echo result window\\n", "x/%dxb %s" % (end - start, result_pointer(code))]
    commands.append("kill")
    argv = [gdb, "-nx", "-q", "-batch"] + [part for command in commands for part in ("-ex", command)]
    if not emulator:
        argv += ["--args", program, *arguments]
    said = subprocess.run(argv, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if process is not None:
        # Whatever gdb did, the program under qemu is done with: one that
        # gdb never reached would wait for it for ever.
        process.kill()
        _, complaint = process.communicate()
        if b"bind" in complaint:
            return None
    return said.stdout + said.stderr


def result_pointer(code: Code) -> str:
    """gdb's expression for the result object's address at entry."""
    isa, convention = code.target
    result = convention.result
    assert isinstance(result, InMemory)
    location = result.pointer
    if isinstance(location, InRegister):
        return "$%s" % location.register
    kind = "unsigned long long" if isa.bits == 64 else "unsigned int"
    return "*(%s *)($sp%+d)" % (kind, location.offset)
