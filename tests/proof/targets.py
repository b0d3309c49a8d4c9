#!/usr/bin/env python3
"""The one table of targets: a target, as CMake names it (CMAKE_SYSTEM_NAME
and CMAKE_SYSTEM_PROCESSOR), selects its instruction set and its calling
convention. The processor is matched by the names CMake and the toolchains
give one instruction set (i686 and i386, x86_64 and AMD64, ...), so that a
new target of a known instruction set and convention needs nothing here.

The table names each instruction set by its module and class, and each
convention by its name in conventions.py, and imports them only when a
proof asks for them: CMake reads the table at configure with any Python 3,
with or without the proof's modules.

    targets.py SYSTEM PROCESSOR
        Says which instruction set and convention the target has, or, with
        exit status 1, that the proof has none and what to add (CMake asks
        this at configure).
"""

from __future__ import annotations

import argparse
import importlib
import re
import sys
from typing import TYPE_CHECKING, List, NamedTuple

if TYPE_CHECKING:
    from conventions import Convention
    from isa import InstructionSet


class Row(NamedTuple):
    """One line of the table: the system, a pattern of processor names
    (matched whole, without regard to case), the instruction set's module
    and class, and the convention's name in conventions.py."""
    system: str
    processors: str
    module: str
    instruction_set: str
    convention: str


TARGETS: List[Row] = [
    Row("linux", r"x86_64|amd64", "x86", "X86_64", "SYSTEM_V_X86_64"),
    Row("linux", r"i[3-6]86|x86", "x86", "X86_32", "SYSTEM_V_I386"),
    Row("linux", r"aarch64|arm64", "aarch64", "AArch64", "AAPCS64"),
    Row("linux", r"s390x", "s390x", "S390x", "S390X_ELF"),
    Row("windows", r"x86_64|amd64|x64", "x86", "X86_64", "MICROSOFT_X64"),
    Row("windows", r"i[3-6]86|x86", "x86", "X86_32", "WINDOWS_X86"),
]


class Target(NamedTuple):
    isa: InstructionSet
    convention: Convention


class UnknownTarget(Exception):
    pass


def row(system: str, processor: str) -> Row:
    for entry in TARGETS:
        if entry.system == system.lower() and re.fullmatch(entry.processors, processor, re.IGNORECASE):
            return entry
    raise UnknownTarget(
        "the machine-code proof knows no instruction set and calling convention for %s %s: add the target to "
        "TARGETS in tests/proof/targets.py, with a convention in tests/proof/conventions.py and, for a new "
        "instruction set, a module of its own (docs/proofs.md, \"Carrying it on\")" % (system, processor))


def for_target(system: str, processor: str) -> Target:
    """The instruction set and the calling convention of a target."""
    entry = row(system, processor)
    module = importlib.import_module(entry.module)
    conventions = importlib.import_module("conventions")
    return Target(getattr(module, entry.instruction_set)(), getattr(conventions, entry.convention))


def main() -> int:
    parser = argparse.ArgumentParser(description="Which instruction set and calling convention a target has.")
    parser.add_argument("system", help="CMake's CMAKE_SYSTEM_NAME")
    parser.add_argument("processor", help="CMake's CMAKE_SYSTEM_PROCESSOR")
    arguments = parser.parse_args()
    try:
        entry = row(arguments.system, arguments.processor)
    except UnknownTarget as error:
        print(error)
        return 1
    print("%s.%s, conventions.%s" % (entry.module, entry.instruction_set, entry.convention))
    return 0


if __name__ == "__main__":
    sys.exit(main())
