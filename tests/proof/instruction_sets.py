#!/usr/bin/env python3
"""proof_instruction_sets: the machine-code proof's semantics and verdicts,
checked in seconds, without a build, on the fixed machine code of
samples.json.

1. Every instruction set's model against the processors (the emulator,
   and for x86 this machine's processor): the shipped functions of each
   target in lockstep and each of their instructions alone, and every form
   the semantics handle alone, from seeded random states. Every handler of
   each semantics table, and every condition of each family, must be met.
2. Wrong semantics are caught: a flag, a width or an operand order planted
   wrong in each instruction set makes the runs above disagree.
3. The verdicts: the shipped functions are proved; the needle's bytes are
   refuted with a counterexample of their own that the processors really
   answer otherwise; variants of the AArch64 bytes that answer as the rule
   are proved; a loop, a shift beyond its operand and an instruction the
   semantics do not know each stop the tool with the reason.
4. The check of a planted program fails closed: a planted program that
   does not run, or a real program that does not answer as the rule, makes
   it fail (stand-in programs, run for real).
Exit status 0 when all holds, 1 when not, 77 when the Python modules are
missing (1 with GORVI_REQUIRE_ALL_TESTS=1).
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import random
import sys
import tempfile
import time
from typing import Any, Dict, Iterator, List, Optional, Tuple

try:
    import capstone  # noqa: F401
    import unicorn  # noqa: F401
    import z3
except ImportError as missing:
    print("not run here: the instruction-set checks need %s (Debian: apt-get install python3-z3 python3-capstone "
          "python3-unicorn, for /usr/bin/python3)" % missing.name)
    sys.exit(1 if os.environ.get("GORVI_REQUIRE_ALL_TESTS") == "1" else 77)

import aarch64  # noqa: E402  (after the check for the modules)
import execute  # noqa: E402
import machine_code_proof as driver  # noqa: E402
import s390x  # noqa: E402
import solver  # noqa: E402
import targets  # noqa: E402
import x86  # noqa: E402
from conventions import NAMES  # noqa: E402
from isa import Planting, operands  # noqa: E402
from machine import Machine, ProofError, Unsupported, signed  # noqa: E402
from split_rule_proof import steps_answer_line  # noqa: E402

SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "samples.json")
LOCKSTEP_RUNS = 16
ALONE_RUNS = 8  # of each form of instruction; of each instruction of a function, FUNCTION_ALONE_RUNS
FUNCTION_ALONE_RUNS = 3

failures: List[str] = []


def note(text: str) -> None:
    print(text)
    sys.stdout.flush()


def check(holds: bool, what: str) -> None:
    note(("ok: " if holds else "FAIL: ") + what)
    if not holds:
        failures.append(what)


class Sample:
    """Machine code of one target at its address."""

    def __init__(self, entry: Dict[str, Any]) -> None:
        self.name = entry.get("name") or "%s instructions" % entry["processor"]
        self.target = targets.for_target(entry["system"], entry["processor"])
        self.code = driver.Code(self.target, bytes.fromhex(entry["code"]), int(entry["address"], 16))

    def instructions(self) -> List[Any]:
        """Every instruction, in order from the start."""
        decoded, pc, found = self.target.isa.decode(self.code.code, self.code.address), self.code.address, []
        while decoded[pc] is not None:
            found.append(decoded[pc])
            pc += decoded[pc].size
        return found


def load() -> Tuple[List[Sample], List[Sample]]:
    with open(SAMPLES) as file:
        data = json.load(file)
    return [Sample(entry) for entry in data["functions"]], [Sample(entry) for entry in data["instructions"]]


# --- 1. The models against the processors ---------------------------------------


class Runs:
    """The runs of part 1, on the processors made for each sample."""

    def __init__(self, processors: Dict[str, driver.Processors]) -> None:
        self.processors = processors

    def of(self, sample: Sample) -> driver.Processors:
        return self.processors[sample.target.isa.name]

    def function(self, sample: Sample) -> Tuple[int, int]:
        """Lockstep runs of a function on boundary and random inputs, and
        each instruction it reaches alone; the figures."""
        isa, convention = sample.target
        rng = random.Random(sample.name)
        made = self.of(sample).make(sample.code.code, sample.code.address)
        compared = alone = 0
        try:
            inputs = driver.boundary_inputs()[:LOCKSTEP_RUNS // 2]
            inputs += [tuple(signed(rng.getrandbits(32), 32) for _ in range(5))
                       for _ in range(LOCKSTEP_RUNS - len(inputs))]
            for values in inputs:
                entry = execute.random_entry(isa, convention, rng, dict(zip(NAMES, values)))
                count, _, _ = execute.lockstep(isa, convention, sample.code.code, sample.code.address, entry, made)
                compared += count
            for pc in driver.reached(sample.code):
                for _ in range(FUNCTION_ALONE_RUNS):
                    execute.alone(isa, convention, sample.code.code, sample.code.address, pc,
                                  execute.random_entry(isa, convention, rng), made)
                    alone += 1
        finally:
            driver.close(made)
        return compared, alone

    def instructions(self, sample: Sample) -> int:
        """Each instruction of a sample alone, from random states."""
        isa, convention = sample.target
        rng = random.Random(sample.name)
        made = self.of(sample).make(sample.code.code, sample.code.address)
        runs = 0
        try:
            for insn in sample.instructions():
                for _ in range(ALONE_RUNS):
                    execute.alone(isa, convention, sample.code.code, sample.code.address, insn.address,
                                  execute.random_entry(isa, convention, rng), made)
                    runs += 1
        finally:
            driver.close(made)
        return runs


def condition_of(isa: Any, insn: Any) -> Optional[Tuple[str, int]]:
    """The family and the condition bits of a conditional instruction."""
    code = bytes(insn.bytes)
    if isinstance(isa, x86.X86):
        index, kind = x86.conditional_kind(insn)
        return (kind, insn.opcode[index] & 0xF) if kind and index is not None else None
    if isinstance(isa, aarch64.AArch64):
        word = aarch64.word(insn)
        if insn.mnemonic.startswith("b."):
            return "b.cond", word & 0xF
        if insn.mnemonic in ("csel", "ccmp"):
            return insn.mnemonic, (word >> 12) & 0xF
        return None
    if code[0] == 0xA7 and code[1] & 0xF == 4:
        return "brc", code[1] >> 4
    return None


def coverage(isa: Any, samples: List[Sample]) -> None:
    """Every handler of the instruction set's table met by some sample, and
    every condition of each family."""
    met = set()
    conditions: Dict[str, set] = {}
    for sample in samples:
        for insn in sample.instructions():
            if insn.mnemonic in isa.semantics:
                met.add(isa.semantics[insn.mnemonic])
            found = condition_of(isa, insn)
            if found:
                conditions.setdefault(found[0], set()).add(found[1])
    unmet = sorted({handler.__name__ for handler in isa.semantics.values()} - {handler.__name__ for handler in met})
    check(not unmet, "%s: every handler of the semantics is run%s" % (isa.name, ": not %s" % unmet if unmet else ""))
    wanted = {"j": 16, "set": 16, "cmov": 16, "b.cond": 14, "csel": 14, "brc": 16}
    for family, codes in sorted(conditions.items()):
        check(len(codes) >= wanted.get(family, len(codes)),
              "%s: %s is run with %d of its conditions" % (isa.name, family, len(codes)))


# --- 2. Wrong semantics are caught ------------------------------------------------


@contextlib.contextmanager
def replaced(owner: Any, name: str, value: Any) -> Iterator[None]:
    """owner.name is value for a while (a dictionary's entry, or an
    attribute)."""
    if isinstance(owner, dict):
        old = owner[name]
        owner[name] = value
        try:
            yield
        finally:
            owner[name] = old
    else:
        old = getattr(owner, name)
        setattr(owner, name, value)
        try:
            yield
        finally:
            setattr(owner, name, old)


def wrong_semantics() -> List[Tuple[str, str, Any, str, Any]]:
    """Wrong semantics to plant: the instruction set's name, what is wrong,
    and where it is planted (owner, name, replacement)."""
    subtraction_flags = x86.subtraction_flags
    write_register = x86.X86.write_register
    add_with_carry = aarch64.add_with_carry

    def carry_when_above(a: Any, b: Any, result: Any) -> Dict[str, Any]:
        return dict(subtraction_flags(a, b, result), CF=z3.UGT(a, b))

    def keep_upper_half(self: Any, state: Any, name: str, value: Any) -> None:
        full, _, width = self.views[name]
        if width == 32 and self.bits == 64:
            state.registers[full] = z3.Concat(z3.Extract(63, 32, state.registers[full]), value)
        else:
            write_register(self, state, name, value)

    def source_less_destination(self: Any, machine: Machine, state: Any, insn: Any) -> None:
        destination, a, b = self.two_operands(machine, state, insn)
        state.flags.update(subtraction_flags(b, a, b - a))
        self.write(machine, state, insn, destination, b - a)

    def overflow_is_sign(a: Any, b: Any, carry_in: int) -> Tuple[Any, Dict[str, Any]]:
        result, flags = add_with_carry(a, b, carry_in)
        return result, dict(flags, V=z3.Extract(a.size() - 1, a.size() - 1, result) == 1)

    def second_when_held(self: Any, machine: Machine, state: Any, insn: Any) -> None:
        destination, first, second = operands(insn, 3)
        held = self.condition(machine, state, (aarch64.word(insn) >> 12) & 0xF)
        bits = self.width(insn, destination)
        self.write_register(state, self.register_name(insn, destination.reg),
                            z3.If(held, self.value(state, insn, second, bits), self.value(state, insn, first, bits)))

    def low_and_high_swapped(a: Any, b: Any) -> Any:
        return z3.If(a == b, z3.BitVecVal(0, 2), z3.If(a < b, z3.BitVecVal(2, 2), z3.BitVecVal(1, 2)))

    def zero_extended(self: Any, machine: Machine, state: Any, insn: Any) -> None:
        destination, source = operands(insn, 2)
        self.set_full(state, insn, destination, z3.ZeroExt(32, self.low(state, insn, source)))

    return [
        ("x86-64", "a flag: CF after a subtraction is a > b", x86, "subtraction_flags", carry_when_above),
        ("x86-64", "a width: a 32-bit register write keeps the upper half", x86.X86, "write_register",
         keep_upper_half),
        ("x86 (32-bit)", "an operand order: sub computes source - destination", x86.X86.semantics, "sub",
         source_less_destination),
        ("AArch64", "a flag: V is the result's sign", aarch64, "add_with_carry", overflow_is_sign),
        ("AArch64", "an operand order: csel picks the second when the condition holds", aarch64.AArch64.semantics,
         "csel", second_when_held),
        ("s390x", "a flag: a comparison's condition codes 1 and 2 swapped", s390x, "cc_of_comparison",
         low_and_high_swapped),
        ("s390x", "a width: lgfr extends with zeros", s390x.S390x.semantics, "lgfr", zero_extended),
    ]


def caught(runs: Runs, functions: List[Sample], instructions: List[Sample], isa_name: str) -> Optional[str]:
    """The first disagreement that the runs of one instruction set find."""
    try:
        for sample in functions + instructions:
            if sample.target.isa.name != isa_name:
                continue
            if sample in functions:
                runs.function(sample)
            else:
                runs.instructions(sample)
    except execute.Disagreement as disagreement:
        return str(disagreement)
    return None


def wrong_semantics_caught(runs: Runs, functions: List[Sample], instructions: List[Sample]) -> None:
    for isa_name, what, owner, name, replacement in wrong_semantics():
        with replaced(owner, name, replacement):
            found = caught(runs, functions, instructions, isa_name)
        check(found is not None, "%s, planted wrong: %s: caught%s"
              % (isa_name, what, ": " + found[:160] if found else ""))


# --- 3. Verdicts --------------------------------------------------------------------


def patched(sample: Sample, address: int, code: bytes) -> driver.Code:
    at = address - sample.code.address
    return driver.Code(sample.target, sample.code.code[:at] + code + sample.code.code[at + len(code):],
                       sample.code.address)


def stops(code: driver.Code, reason: str) -> None:
    """The tool stops on these bytes with a reason that holds `reason`."""
    try:
        driver.prove(code, "the bytes", relied=False)
        said = "it went on"
    except ProofError as error:
        said = str(error)
    check(reason in said, "stops with \"%s\": %s" % (reason, said[:200]))


# The functions proved and refuted here; each target's own workflow proves
# its shipped bytes and refutes its needle (proof_machine_code).
VERDICT_TARGETS = ("linux-x86-64", "linux-i686", "linux-aarch64")


def verdicts(functions: List[Sample], processors: Dict[str, driver.Processors]) -> None:
    by_name = {sample.name: sample for sample in functions}
    for sample in functions:
        if not sample.name.startswith(VERDICT_TARGETS):
            continue
        started = time.monotonic()
        if sample.name.endswith("computeSplit"):
            check(driver.prove(sample.code, sample.name) is None,
                  "%s: proved (%.1f s)" % (sample.name, time.monotonic() - started))
            continue
        refutation = driver.prove(sample.code, sample.name, relied=False)
        if refutation is None:
            check(False, "%s: refuted" % sample.name)
            continue
        made = processors[sample.target.isa.name].make(sample.code.code, sample.code.address)
        try:
            answered = driver.show(sample.code, refutation, made)
        finally:
            driver.close(made)
        check(answered != steps_answer_line(refutation.inputs),
              "%s: refuted with a counterexample that the processors answer otherwise (%.1f s)"
              % (sample.name, time.monotonic() - started))
    # AArch64: the divisor compared in 64 bits where the code divides in 32
    # (cmn w4,#1 made cmn x4,#1; cbz w4 made cbz x4): the upper half may then
    # send a divisor of -1 or 0 to sdiv, which still gives the rule's
    # remainder.
    shipped = by_name["linux-aarch64 computeSplit"]
    for word, what in ((0xB100049F, "cmn x4, #1 for cmn w4, #1"), (0xB40000C4, "cbz x4 for cbz w4")):
        at = next(insn.address for insn in shipped.instructions()
                  if aarch64.word(insn) == word & 0x7FFFFFFF)
        started = time.monotonic()
        check(driver.prove(patched(shipped, at, word.to_bytes(4, "little")), what) is None,
              "AArch64 with %s, which answers as the rule: proved (%.1f s)" % (what, time.monotonic() - started))
    # x86-64: the divisor tested for 0 in 64 bits where the code divides in
    # 32 (test r8d, r8d made test r8, r8): wrong only where the caller
    # leaves the register's upper half other than 0, which gorvi's main
    # does not; the tool must say so.
    x86_shipped = by_name["linux-x86-64 computeSplit"]
    test = next(insn for insn in x86_shipped.instructions() if bytes(insn.bytes) == bytes.fromhex("4585c0"))
    variant = patched(x86_shipped, test.address, bytes.fromhex("4d85c0"))
    said: List[str] = []

    def heard(text: str) -> None:
        said.append(text)
        note("  | " + text)

    with replaced(driver, "note", heard):
        refutation = driver.prove(variant, "test r8, r8 for test r8d, r8d", relied=False)
        if refutation is not None:
            made = processors["x86-64"].make(variant.code, variant.address)
            try:
                driver.show(variant, refutation, made)
            finally:
                driver.close(made)
    check(refutation is not None and any("only an unusual entry state" in text and "r8_upper_at_entry" in text
                                         for text in said),
          "x86-64 with test r8, r8 for test r8d, r8d: refuted, with a difference only an unusual entry state (the "
          "upper half of r8) reaches")
    # A branch turned back into a loop: b.ge to the function's entry.
    branch = next(insn for insn in shipped.instructions() if insn.mnemonic == "b.ge")
    back = (shipped.code.address - branch.address) // 4
    loop = 0x54000000 | (back & 0x7FFFF) << 5 | 0xA
    stops(patched(shipped, branch.address, loop.to_bytes(4, "little")), "a loop at")
    x86_64 = targets.for_target("Linux", "x86_64")
    made = processors["x86-64"].make(b"\xeb\xfe", 0x100000)
    try:
        given = execute.random_entry(x86_64.isa, x86_64.convention, random.Random(1))
        execute.lockstep(x86_64.isa, x86_64.convention, b"\xeb\xfe", 0x100000, given, made)
        stopped = "it went on"
    except Unsupported as error:
        stopped = str(error)
    finally:
        driver.close(made)
    check("a loop" in stopped, "jmp to itself run in lockstep stops within its bound: %s" % stopped)
    stops(driver.Code(x86_64, b"\xc0\xe8\x09\xc3", 0x100000), "a shift count beyond the operand's width")
    stops(driver.Code(x86_64, b"\x0f\xa2\xc3", 0x100000), "instruction cpuid")
    stops(driver.Code(x86_64, b"\xf3\xc3", 0x100000), "a prefix on ret")


# --- 4. The check of a planted program fails closed ----------------------------------


STAND_IN = """#!/bin/sh
# A stand-in program: the real one answers {real}; a planted copy {planted}.
case $0 in
  *-planted-*) {planted_command} ;;
  *) {real_command} ;;
esac
exit 0
"""
RULE = ("/usr/bin/python3 -c 'import sys; sys.path.insert(0, \"{folder}\"); from split_rule_proof import "
        "steps_answer_line; print(steps_answer_line([int(v) for v in open(\"gorvi.in\").read().split()]))' "
        "> gorvi.out")
OTHERWISE = "echo '1 2' > gorvi.out; [ \"$(cat gorvi.out)\" != \"$(" + RULE.replace(" > gorvi.out", "") + \
    ")\" ] || echo '3 4' > gorvi.out"


def stand_in(folder: str, real: str, planted: str, code: bytes) -> driver.Shipped:
    commands = {"rule": RULE, "otherwise": OTHERWISE, "nothing": "exit 1", "wrong": "echo '9 9' > gorvi.out"}
    here = os.path.dirname(os.path.abspath(__file__))
    text = STAND_IN.format(real=real, planted=planted, real_command=commands[real].format(folder=here),
                           planted_command=commands[planted].format(folder=here)).encode()
    path = os.path.join(folder, "gorvi")
    return driver.Shipped(text + code, path, len(text), driver.Code(targets.for_target("Linux", "x86_64"), code, 0))


def planted_checks(functions: List[Sample], processors: Dict[str, driver.Processors]) -> None:
    shipped = next(sample for sample in functions if sample.name == "linux-x86-64 computeSplit")
    planting = shipped.target.isa.plantings(shipped.instructions())[0]
    for real, planted, holds in (("rule", "otherwise", True), ("rule", "nothing", False),
                                 ("wrong", "otherwise", False), ("rule", "rule", False)):
        with tempfile.TemporaryDirectory() as folder:
            fake = stand_in(folder, real, planted, shipped.code.code)
            fake = fake._replace(code=shipped.code)
            driver.program_with(fake.data, 0, b"", fake.path)
            runner = driver.Runner([], "\n", folder)
            before = len(driver.failures)
            # What the check itself says, set apart: its failures are what
            # is tested here.
            with replaced(driver, "note", lambda text: note("  | " + text)):
                outcome = driver.planted_rejected(fake, Planting(planting.description, planting.address,
                                                                 planting.code), processors["x86-64"], runner, 1)
            del driver.failures[before:]
        check(outcome == holds, "a planted program that answers %s beside a real one that answers %s: the check "
                                "%s" % (planted, real, "passes" if holds else "fails"))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--native-compiler", action="append", default=[], metavar="KIND=COMPILER",
                        help="the compiler of the native harness for x86_64 or i386")
    parser.add_argument("--cvc5", default="", help="cvc5, the second solver")
    arguments = parser.parse_args()
    skipped = solver.use_cvc5(arguments.cvc5)
    if skipped is not None:
        return skipped
    compilers = dict(entry.split("=", 1) for entry in arguments.native_compiler)
    try:
        functions, instructions = load()
        processors = {}
        for sample in functions + instructions:
            isa = sample.target.isa
            if isa.name not in processors:
                made = processors[isa.name] = driver.Processors(isa, compilers)
                note("%s: against %s%s" % (isa.name, made.names(),
                                           "; this machine's processor: " + made.not_run if made.not_run else ""))
        runs = Runs(processors)
        started = time.monotonic()
        for sample in functions:
            compared, alone = runs.function(sample)
            note("%s: %d instructions compared in lockstep, %d runs alone" % (sample.name, compared, alone))
        for sample in instructions:
            count = runs.instructions(sample)
            note("%s: %d instructions, %d runs alone" % (sample.name, len(sample.instructions()), count))
        note("no disagreement (%.1f s)" % (time.monotonic() - started))
        for isa in {sample.target.isa.name: sample.target.isa for sample in functions}.values():
            coverage(isa, [sample for sample in functions + instructions if sample.target.isa.name == isa.name])
        wrong_semantics_caught(runs, functions, instructions)
        verdicts(functions, processors)
        planted_checks(functions, processors)
    except (ProofError, targets.UnknownTarget) as error:
        failures.append(str(error))
        note("FAIL: %s" % error)
    if failures:
        note("NOT PROVED: %d checks fail: %s" % (len(failures), "; ".join(failures)[:2000]))
        return 1
    note("every check holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
