#!/usr/bin/env python3
"""proof_instruction_sets: the machine-code proof's semantics and verdicts,
checked in seconds, without a build, on the fixed machine code of
samples.json. Nothing here names an instruction set or a target: what each
set is checked on is the samples' data, and what each set declares.

1. Every instruction set's model against the processors (the emulator,
   and the set's second models that run code, such as this machine's
   processor for x86): the shipped functions of each target in lockstep
   and each of their instructions alone, and every form the semantics
   handle alone, from seeded random states. Every handler of each
   semantics table must be met, and every condition of each conditional
   family, which must say how many it has; a set's conditional
   instructions must have their conditions read from their bits.
2. Wrong semantics are caught: each set's mutants (a flag, a width or an
   operand order planted wrong) make the runs above disagree.
3. The verdicts: the functions marked so are proved, or refuted with a
   counterexample of their own that the processors really answer
   otherwise; the variants are proved, or refuted with what they say (and,
   where they give the states a program makes at its call, with the
   counterexample from them, shown as they say); and
   the bytes that must stop the tool (a loop, a shift beyond its operand,
   an instruction the semantics do not know) stop it with their reason.
4. The check of a planted program fails closed: a planted program that
   does not run, or a real program that does not answer as the rule, makes
   it fail (stand-in programs, run for real).
5. The check of the conditional families fails closed, on a stand-in
   instruction set: a family that does not say how many conditions it has,
   samples that meet only part of them, and a conditional instruction whose
   condition is not read, are each refused.
Exit status 0 when all holds, 1 when not, 77 when the Python modules are
missing (1 with GORVI_REQUIRE_ALL_TESTS=1).
"""

from __future__ import annotations

import argparse
import json
import os
import random
import sys
import tempfile
import time
import types
from dataclasses import dataclass, field
from typing import Any, Dict, FrozenSet, List, Optional, Sequence, Tuple

import tool

tool.require("the instruction-set checks", ("z3", "capstone", "unicorn"))

import proving  # noqa: E402  (after the check for the modules)
import running  # noqa: E402
import targets  # noqa: E402
from execute import (Code, Disagreement, Processors, against_processors, alone, lockstep,  # noqa: E402
                     lockstep_inputs, plain_entry, random_entry)
from isa import ConditionFamily, InstructionSet, ModelContext, PlantingRule, Register, Semantics  # noqa: E402
from machine import Disassembler, Instruction, Machine, Operand, ProofError, State, Unsupported  # noqa: E402
from rule import NAMES, steps_answer_line  # noqa: E402
from solver import Solvers  # noqa: E402

# A value read from samples.json.
Json = Any
SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "samples.json")
LOCKSTEP_RUNS = 16  # half of them the rule's boundary inputs
ALONE_RUNS = 8  # of each form of instruction; of each instruction of a function, FUNCTION_ALONE_RUNS
FUNCTION_ALONE_RUNS = 3


class Sample:
    """Machine code of one target at its address, with what is asked of
    it."""

    def __init__(self, entry: Dict[str, Json]) -> None:
        self.name: str = entry.get("name") or "%s instructions" % entry["processor"]
        self.target = targets.for_target(entry["system"], entry["processor"])
        self.code = Code(self.target, bytes.fromhex(entry["code"]), int(entry["address"], 16))
        self.verdict: Optional[str] = entry.get("verdict")  # "proved" or "refuted"
        self.entry = entry

    def with_isa(self, isa: InstructionSet) -> Code:
        """The sample's bytes for another model of its instruction set."""
        return self.code._replace(target=targets.Target(isa, self.target.convention))


@dataclass
class Samples:
    functions: List[Sample] = field(default_factory=list)
    instructions: List[Sample] = field(default_factory=list)
    variants: List[Dict[str, Json]] = field(default_factory=list)
    stops: List[Sample] = field(default_factory=list)

    def by_name(self, name: str) -> Sample:
        return next(sample for sample in self.functions if sample.name == name)

    def instruction_sets(self) -> Dict[str, InstructionSet]:
        """Each instruction set of the samples, by name."""
        return {sample.target.isa.name: sample.target.isa for sample in self.functions + self.instructions}


def load() -> Samples:
    with open(SAMPLES) as file:
        data = json.load(file)
    return Samples([Sample(entry) for entry in data["functions"]], [Sample(entry) for entry in data["instructions"]],
                   data["variants"], [Sample(entry) for entry in data["stops"]])


# --- 1. The models against the processors ---------------------------------------


def function_runs(code: Code, processors: Processors, seed: str) -> Tuple[int, int]:
    """Lockstep runs of a function on boundary and random inputs, and each
    instruction it reaches alone; the figures."""
    rng = random.Random(seed)
    inputs = lockstep_inputs(LOCKSTEP_RUNS, LOCKSTEP_RUNS // 2, rng)
    with processors.running(code.code, code.address) as made:
        figures = against_processors(code, made, inputs, proving.reached(code), FUNCTION_ALONE_RUNS, rng, rule=False)
    return figures.compared, figures.alone_runs


def instruction_runs(code: Code, processors: Processors, seed: str) -> int:
    """Each instruction of a sample alone, from random states."""
    isa, convention = code.target
    rng = random.Random(seed)
    runs = 0
    with processors.running(code.code, code.address) as made:
        for insn in code.instructions():
            for _ in range(ALONE_RUNS):
                alone(code, insn.address, random_entry(isa, convention, rng), made)
                runs += 1
    return runs


def family_of(isa: InstructionSet, insn: Instruction) -> Optional[ConditionFamily]:
    return next((family for family in isa.families if insn.mnemonic in family.mnemonics), None)


def coverage(isa: InstructionSet, instructions: Sequence[Instruction]) -> List[str]:
    """What the samples of an instruction set leave unchecked: a handler
    of its table that no instruction meets; a conditional family that does
    not say how many conditions it has, or whose conditions the
    instructions meet only in part; and a conditional instruction whose
    condition its bits do not give."""
    problems = []
    met = set()
    conditions: Dict[str, set] = {family.name: set() for family in isa.families}
    for insn in instructions:
        if insn.mnemonic in isa.semantics:
            met.add(isa.semantics[insn.mnemonic].__name__)
        family = family_of(isa, insn)
        if family is not None:
            bits = family.bits(insn)
            if bits is None:
                problems.append("%s: the condition of %s %s is not read from its bits"
                                % (family.name, insn.mnemonic, insn.op_str))
            else:
                conditions[family.name].add(bits)
    unmet = sorted({handler.__name__ for handler in isa.semantics.values()} - met)
    if unmet:
        problems.append("no sample meets %s" % ", ".join(unmet))
    for family in isa.families:
        if family.conditions is None:
            problems.append("%s does not say how many conditions it has" % family.name)
        elif not family.conditions <= conditions[family.name]:
            problems.append("%s is met with %d of its %d conditions; not with %s"
                            % (family.name, len(family.conditions & conditions[family.name]), len(family.conditions),
                               sorted(family.conditions - conditions[family.name])))
    return problems


def models_against_processors(samples: Samples, processors: Dict[str, Processors], report: tool.Report) -> None:
    started = time.monotonic()
    for sample in samples.functions:
        compared, runs = function_runs(sample.code, processors[sample.target.isa.name], sample.name)
        report.note("%s: %d instructions compared in lockstep, %d runs alone" % (sample.name, compared, runs))
    for sample in samples.instructions:
        runs = instruction_runs(sample.code, processors[sample.target.isa.name], sample.name)
        report.note("%s: %d instructions, %d runs alone" % (sample.name, len(sample.code.instructions()), runs))
    report.note("no disagreement (%.1f s)" % (time.monotonic() - started))
    for name, isa in samples.instruction_sets().items():
        instructions = [insn for sample in samples.functions + samples.instructions
                        if sample.target.isa.name == name for insn in sample.code.instructions()]
        problems = coverage(isa, instructions)
        report.check(not problems, "%s: every handler of the semantics is run, and every condition of each of its "
                                   "%d conditional families%s" % (name, len(isa.families),
                                                                  ": " + "; ".join(problems) if problems else ""))


# --- 2. Wrong semantics are caught ------------------------------------------------


def wrong_semantics_caught(samples: Samples, processors: Dict[str, Processors], report: tool.Report) -> None:
    for name, isa in samples.instruction_sets().items():
        for mutant in isa.mutants():
            found = None
            try:
                for sample in samples.functions + samples.instructions:
                    if sample.target.isa.name != name:
                        continue
                    code = sample.with_isa(mutant.isa)
                    if sample in samples.functions:
                        function_runs(code, processors[name], sample.name)
                    else:
                        instruction_runs(code, processors[name], sample.name)
            except Disagreement as disagreement:
                found = str(disagreement)
            report.check(found is not None, "%s, planted wrong: %s: caught%s"
                         % (name, mutant.description, ": " + found[:160] if found else ""))


# --- 3. Verdicts --------------------------------------------------------------------


def stops(code: Code, solvers: Solvers, reason: str, report: tool.Report) -> None:
    """The tool stops on these bytes with a reason that holds `reason`."""
    try:
        proving.prove(code, solvers, "the bytes", relied=False)
        said = "it went on"
    except ProofError as error:
        said = str(error)
    report.check(reason in said, "stops with \"%s\": %s" % (reason, said[:200]))


def verdicts(samples: Samples, processors: Dict[str, Processors], solvers: Solvers, report: tool.Report) -> None:
    for sample in samples.functions:
        if not sample.verdict:
            continue
        started = time.monotonic()
        outcome = proving.prove(sample.code, solvers, sample.name, relied=sample.verdict == "proved")
        report.note(outcome.summary())
        if sample.verdict == "proved":
            report.check(outcome.refutation is None, "%s: proved (%.1f s)" % (sample.name, time.monotonic() - started))
            continue
        if outcome.refutation is None:
            report.fail("%s: refuted" % sample.name)
            continue
        answered, lines = running.show(sample.code, outcome.refutation, processors[sample.target.isa.name])
        report.notes(lines, "  | ")
        report.check(answered != steps_answer_line(outcome.refutation.inputs),
                     "%s: refuted with a counterexample that the processors answer otherwise (%.1f s)"
                     % (sample.name, time.monotonic() - started))
    for variant in samples.variants:
        shipped = samples.by_name(variant["of"])
        find, replace = bytes.fromhex(variant["find"]), bytes.fromhex(variant["replace"])
        if shipped.code.code.count(find) != 1:
            report.fail("variant %s: %s is not in %s once" % (variant["what"], find.hex(), shipped.name))
            continue
        code = shipped.code.patched(shipped.code.address + shipped.code.code.index(find), replace)
        started = time.monotonic()
        expected = variant["verdict"]
        if expected == "stops":
            stops(code, solvers, variant["says"], report)
            continue
        calls = [call_state(code, call["inputs"], call["values"]) for call in variant.get("calls", [])]
        outcome = proving.prove(code, solvers, variant["what"], relied=expected == "proved", calls=calls)
        if expected == "proved":
            report.check(outcome.refutation is None, "%s with %s, which answers as the rule: proved (%.1f s)"
                         % (shipped.name, variant["what"], time.monotonic() - started))
            continue
        refutation = outcome.refutation
        lines = [outcome.summary()]
        if refutation is not None:
            lines += running.show(code, refutation, processors[shipped.target.isa.name])[1]
        report.notes(lines, "  | ")
        wanted = ["saying %s" % " and ".join(variant["says"])]
        holds = refutation is not None and any(all(word in line for word in variant["says"]) for line in lines)
        if "counterexample" in variant:
            wanted.append("with the counterexample %s" % " ".join(map(str, variant["counterexample"])))
            holds = holds and refutation is not None and refutation.inputs == variant["counterexample"]
        if "shown as" in variant:
            wanted.append("which the program shows as %s" % variant["shown as"])
            holds = holds and refutation is not None and refutation.shown_as == variant["shown as"]
        given = " from the states given at its call" if calls else ""
        report.check(holds, "%s with %s: refuted%s, %s" % (shipped.name, variant["what"], given, ", ".join(wanted)))
    for sample in samples.stops:
        if sample.entry.get("lockstep"):
            try:
                with processors[sample.target.isa.name].running(sample.code.code, sample.code.address) as made:
                    isa, convention = sample.target
                    lockstep(sample.code, random_entry(isa, convention, random.Random(1)), made)
                said = "it went on"
            except Unsupported as error:
                said = str(error)
            report.check(sample.entry["says"] in said, "%s run in lockstep stops within its bound: %s"
                         % (sample.entry["source"], said))
        else:
            stops(sample.code, solvers, sample.entry["says"], report)


def call_state(code: Code, inputs: Sequence[int], values: Dict[str, int]) -> Dict[str, int]:
    """An entry state a program makes at its call, as debugger.py reads
    one: the inputs, the values given, and 0 for every other value at entry
    (the pointers where the processors have memory)."""
    isa, convention = code.target
    state = plain_entry(isa, convention, dict(zip(NAMES, inputs)))
    unknown = set(values) - set(state)
    if unknown:
        raise ProofError("samples.json: no value at entry is named %s" % ", ".join(sorted(unknown)))
    state.update(values)
    return state


# --- 4. The check of a planted program fails closed ----------------------------------


STAND_IN = """#!/bin/sh
# A stand-in program: the real one answers {real}; a planted copy {planted}.
case $0 in
  *-planted-*) {planted_command} ;;
  *) {real_command} ;;
esac
exit 0
"""
RULE = ("{python} -c 'import sys; sys.path.insert(0, \"{folder}\"); from rule import "
        "steps_answer_line; print(steps_answer_line([int(v) for v in open(\"gorvi.in\").read().split()]))' "
        "> gorvi.out")
OTHERWISE = "echo '1 2' > gorvi.out; [ \"$(cat gorvi.out)\" != \"$(" + RULE.replace(" > gorvi.out", "") + \
    ")\" ] || echo '3 4' > gorvi.out"


def stand_in(folder: str, real: str, planted: str, code: Code) -> running.Shipped:
    commands = {"rule": RULE, "otherwise": OTHERWISE, "nothing": "exit 1", "wrong": "echo '9 9' > gorvi.out"}
    here = os.path.dirname(os.path.abspath(__file__))

    def command(kind: str) -> str:
        return commands[kind].format(folder=here, python=sys.executable)

    text = STAND_IN.format(real=real, planted=planted, real_command=command(real),
                           planted_command=command(planted)).encode()
    path = running.program_with(text + code.code, 0, b"", os.path.join(folder, "gorvi"))
    return running.Shipped(text + code.code, path, len(text), code)


def planted_checks(samples: Samples, processors: Dict[str, Processors], solvers: Solvers,
                   report: tool.Report) -> None:
    shipped = next(sample for sample in samples.functions if sample.verdict == "proved")
    planting = shipped.target.isa.plantings(shipped.code.instructions())[0]
    for real, planted, holds in (("rule", "otherwise", True), ("rule", "nothing", False),
                                 ("wrong", "otherwise", False), ("rule", "rule", False)):
        with tempfile.TemporaryDirectory() as folder:
            fake = stand_in(folder, real, planted, shipped.code)
            runner = running.Runner([], "\n", folder)
            check = running.planted_rejected(fake, planting, processors[shipped.target.isa.name], solvers, runner, 1)
        report.notes(check.lines, "  | ")
        report.check(check.holds == holds, "a planted program that answers %s beside a real one that answers %s: "
                                           "the check %s" % (planted, real, "passes" if holds else "fails"))


# --- 5. The check of the conditional families fails closed -------------------------


@dataclass
class StandInInstruction:
    """An instruction of the stand-in set: its mnemonic, and its condition
    in the low bits of its one byte."""
    mnemonic: str
    bytes: bytearray
    address: int = 0
    size: int = 1
    op_str: str = ""
    operands: Sequence[Operand] = ()
    opcode: Sequence[int] = ()
    prefix: Sequence[int] = ()
    writeback: bool = False

    def reg_name(self, register: int) -> str:
        return "r%d" % register


class StandIn(InstructionSet):
    """A stand-in instruction set of one conditional family, "jx" (j0 to
    j3, the condition in the low two bits of the one byte), and one other
    instruction, "nop"."""

    name = "stand-in"
    object_machines = ()
    bits = 8
    little_endian = True
    stack_pointer = "sp"
    alignment = 1
    longest = 1
    unicorn_arch = unicorn_mode = unicorn_pc = 0
    no_op = b"\x00"

    def __init__(self, conditions: Optional[FrozenSet[int]]) -> None:
        self.declared = conditions
        super().__init__()

    def make_disassembler(self) -> Disassembler:
        return types.SimpleNamespace()

    def register_table(self) -> Tuple[Register, ...]:
        return (Register("sp", 8, None),)

    def memory_bases(self, insn: Instruction) -> List[str]:
        return []

    def plain_semantics(self) -> Dict[str, Semantics]:
        return {"nop": self.nop}

    def condition_families(self) -> Tuple[ConditionFamily, ...]:
        def bits(insn: Instruction) -> Optional[int]:
            return insn.bytes[0] & 3 if insn.bytes[0] >> 4 == 0x7 else None
        return (ConditionFamily("jx", ("j0", "j1", "j2", "j3"), self.jump, bits, self.declared),)

    def nop(self, machine: Machine, state: State, insn: Instruction) -> None:
        pass

    def jump(self, machine: Machine, state: State, insn: Instruction) -> None:
        pass

    def planting_rules(self) -> List[PlantingRule]:
        return []


def families_checked(report: tool.Report) -> None:
    def instructions(*codes: int) -> List[StandInInstruction]:
        return [StandInInstruction("nop", bytearray([0]))] + \
            [StandInInstruction("j%d" % (code & 3), bytearray([code])) for code in codes]

    every = frozenset(range(4))
    cases: List[Tuple[str, Optional[FrozenSet[int]], List[StandInInstruction], Optional[str]]] = [
        ("every condition met", every, instructions(0x70, 0x71, 0x72, 0x73), None),
        ("a family that does not say how many conditions it has", None, instructions(0x70, 0x71, 0x72, 0x73),
         "does not say how many conditions"),
        ("samples that meet three of its four conditions", every, instructions(0x70, 0x71, 0x72),
         "met with 3 of its 4 conditions"),
        ("a conditional instruction whose bits are not read", every, instructions(0x70, 0x71, 0x72, 0x73, 0x01),
         "not read from its bits"),
    ]
    for what, declared, sampled, refused in cases:
        problems = coverage(StandIn(declared), sampled)
        if refused is None:
            report.check(not problems, "the family check on a stand-in set, %s: passes%s"
                         % (what, ": " + "; ".join(problems) if problems else ""))
        else:
            report.check(any(refused in problem for problem in problems),
                         "the family check on a stand-in set, %s: fails, saying \"%s\": %s"
                         % (what, refused, "; ".join(problems) or "nothing"))


def check_all(arguments: argparse.Namespace, solvers: Solvers, report: tool.Report) -> str:
    samples = load()
    with tempfile.TemporaryDirectory(prefix="gorvi-instruction-sets-") as folder:
        context = ModelContext(folder, dict(entry.split("=", 1) for entry in arguments.native_compiler))
        processors = {}
        for name, isa in samples.instruction_sets().items():
            made = processors[name] = Processors.prepare(isa, context, runs_code=True)
            report.note("%s: against %s" % (name, made.names()))
            for reason in made.not_run:
                report.note("%s: %s" % (name, reason))
                if tool.all_tests_required() and not reason.machine_limit:
                    report.fail("the model cannot be run against every processor: %s" % reason)
        # The verdicts first: cvc5 answers their questions while the
        # processors run the models.
        verdicts(samples, processors, solvers, report)
        models_against_processors(samples, processors, report)
        wrong_semantics_caught(samples, processors, report)
        planted_checks(samples, processors, solvers, report)
    families_checked(report)
    solvers.settle()
    return "every check holds; in all %s" % solvers.tally.in_all()


def main(argv: Sequence[str]) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--native-compiler", action="append", default=[], metavar="KIND=COMPILER",
                        help="the compiler of the native harness for x86_64 or i386")
    parser.add_argument("--cvc5", default="", help="cvc5, the second solver")
    arguments = parser.parse_args(argv)
    solvers = tool.solvers(arguments.cvc5)
    return tool.run(lambda report: check_all(arguments, solvers, report), tool.Report())


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
