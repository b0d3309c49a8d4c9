#!/usr/bin/env python3
"""The one table of targets: a target, as CMake names it (CMAKE_SYSTEM_NAME
and CMAKE_SYSTEM_PROCESSOR), selects its instruction set and its calling
convention. The processor is matched by the names CMake and the toolchains
give one instruction set (i686 and i386, x86_64 and AMD64, ...), so that a
new target of a known instruction set and convention needs nothing here.

    targets.py SYSTEM PROCESSOR
        Says which instruction set and convention the target has, or, with
        exit status 1, that the proof has none and what to add (CMake asks
        this at configure).
"""

from __future__ import annotations

import argparse
import re
import sys
from typing import Any, Callable, List, NamedTuple, Tuple

import conventions
from conventions import Convention


class Target(NamedTuple):
    isa: Any  # an isa.InstructionSet
    convention: Convention


def x86_64() -> Any:
    import x86
    return x86.X86_64()


def x86_32() -> Any:
    import x86
    return x86.X86_32()


def aarch64() -> Any:
    import aarch64 as module
    return module.AArch64()


def s390x() -> Any:
    import s390x as module
    return module.S390x()


# (system, processor pattern, instruction set, convention); the patterns
# are matched whole, without regard to case.
TARGETS: List[Tuple[str, str, Callable[[], Any], Convention]] = [
    ("linux", r"x86_64|amd64", x86_64, conventions.SYSTEM_V_X86_64),
    ("linux", r"i[3-6]86|x86", x86_32, conventions.SYSTEM_V_I386),
    ("linux", r"aarch64|arm64", aarch64, conventions.AAPCS64),
    ("linux", r"s390x", s390x, conventions.S390X_ELF),
    ("windows", r"x86_64|amd64|x64", x86_64, conventions.MICROSOFT_X64),
    ("windows", r"i[3-6]86|x86", x86_32, conventions.WINDOWS_X86),
]


class UnknownTarget(Exception):
    pass


def row(system: str, processor: str) -> Tuple[str, str, Callable[[], Any], Convention]:
    for entry in TARGETS:
        if entry[0] == system.lower() and re.fullmatch(entry[1], processor, re.IGNORECASE):
            return entry
    raise UnknownTarget(
        "the machine-code proof knows no instruction set and calling convention for %s %s: add the target to "
        "TARGETS in tests/proof/targets.py, with a convention in tests/proof/conventions.py and, for a new "
        "instruction set, a module of its own (DEVELOPING.md, \"Adding an instruction set\")" % (system, processor))


def for_target(system: str, processor: str) -> Target:
    """The instruction set and the calling convention of a target."""
    _, _, isa, convention = row(system, processor)
    return Target(isa(), convention)


def main() -> int:
    parser = argparse.ArgumentParser(description="Which instruction set and calling convention a target has.")
    parser.add_argument("system", help="CMake's CMAKE_SYSTEM_NAME")
    parser.add_argument("processor", help="CMake's CMAKE_SYSTEM_PROCESSOR")
    arguments = parser.parse_args()
    try:
        target = for_target(arguments.system, arguments.processor)
    except UnknownTarget as error:
        print(error)
        return 1
    print("%s, %s" % (target.isa.name, target.convention.name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
