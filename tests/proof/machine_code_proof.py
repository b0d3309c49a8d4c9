#!/usr/bin/env python3
"""The proof of the machine code that ships: computeSplit as it is in the
packaged program of one target, for all 2^160 inputs and every value of the
registers, flags and memory it may meet at entry.

In order:
1. The packages are made; the program in each must be the same, and
   computeSplit's bytes (from the object file) occur exactly once in its
   code (programs.py). The paths through them are found (a loop stops the
   tool here).
2. The facts the proof relies on are proved (machine_facts.py).
3. The proof (proving.py): on every path through the bytes, no fault and
   no access outside what the convention gives, the convention kept, and
   the answer the rule's steps give. Where it fails, the failing path's
   model gives a counterexample, printed as
       counterexample: FIRSTLOW FIRSTHIGH SECONDLOW SECONDHIGH DIVISOR
   and run: the bytes on the processors from its state, and the program
   itself on a gorvi.in of it where this machine runs the target's
   programs.
4. The instruction-set model against real execution (execute.py): the
   function in lockstep on boundary and seeded random inputs, and each of
   its instructions alone from random states, on the emulator and on the
   instruction set's second models (this machine's processor for x86);
   and the second models' own checks (qemu-user's condition codes for
   s390x). cvc5 answers the questions of 2 and 3 meanwhile.
5. Not vacuous: bugs planted in copies of the bytes (a conditional jump, a
   conditional move or set, an immediate), and the needle in the source,
   each refuted so; the planted program must run and answer otherwise than
   the rule, and the real program, run the same way, as the rule
   (running.py).
Every way the tool stops without a proof ends with one line "NOT PROVED:
REASON" and exit status 1; exit status 0 means all of it holds.
"""

from __future__ import annotations

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time
from typing import Optional, Sequence

import tool

tool.require("the machine-code proof", ("z3", "capstone", "unicorn", "elftools", "pefile"))

import machine_facts  # noqa: E402  (after the check for the modules)
import programs  # noqa: E402
import proving  # noqa: E402
import running  # noqa: E402
import targets  # noqa: E402
from execute import Code, Disagreement, Processors, against_processors, lockstep_inputs  # noqa: E402
from isa import ModelContext, NotRunHere  # noqa: E402
from machine import ProofError  # noqa: E402
from proving import Refutation  # noqa: E402
from rule import steps_answer_line  # noqa: E402
from solver import Solvers  # noqa: E402

LOCKSTEP_RUNS = 150
ALONE_RUNS = 40


def packaged_program(arguments: argparse.Namespace, target: targets.Target, folder: str,
                     report: tool.Report) -> running.Shipped:
    """The program in the packages CPack makes (the same in each), and
    computeSplit's bytes in it, found through the object file."""
    started = time.monotonic()
    packages = os.path.join(folder, "packages")
    made = subprocess.run([arguments.cpack, "--config", arguments.cpack_config, "-C", arguments.build_config,
                           "-B", packages], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if made.returncode != 0:
        raise ProofError("CPack makes no packages: %s" % made.stderr.strip()[-300:])
    paths = [os.path.join(packages, name) for name in sorted(os.listdir(packages))
             if name.endswith((".deb", ".tar.gz", ".zip"))]
    found = programs.programs_in_packages(paths)
    if not found or len(set(found.values())) != 1:
        raise programs.NotFound("the packages do not hold one program: %s" % sorted(found))
    data = next(iter(found.values()))
    report.note("the program in %s: %d bytes, the same in each" % (", ".join(sorted(found)), len(data)))
    function = programs.function_in_object(arguments.object, target.isa.object_machines)
    offset, address = programs.locate(data, function)
    path = running.program_with(data, 0, b"", os.path.join(folder, arguments.program_name))
    report.note("computeSplit: %d bytes at %#x (file offset %#x), found once in the program's code (%.1f s)"
                % (len(function), address, offset, time.monotonic() - started))
    return running.Shipped(data, path, offset, Code(target, data[offset:offset + len(function)], address))


def facts_proved(target: targets.Target, solvers: Solvers, report: tool.Report) -> None:
    started = time.monotonic()
    asked = solvers.tally.copy()
    facts = machine_facts.facts_for(target.isa)
    for fact in facts:
        if not solvers.holds("fact: " + fact.name, fact.claim, fact.assumptions):
            report.fail("a fact does not hold: %s" % fact.name)
    report.note("proved: %d facts the proof relies on; %s (%.1f s)"
                % (len(facts), solvers.tally.since(asked), time.monotonic() - started))


def models_ready(processors: Processors, report: tool.Report) -> None:
    """Says which second models cannot run here: a failure where every test
    is required, unless it is the machine's own limit."""
    for reason in processors.not_run:
        report.note("against the second models: %s" % reason)
        if tool.all_tests_required() and not reason.machine_limit:
            report.fail("the model cannot be run against every processor: %s" % reason)


def model_agrees(code: Code, processors: Processors, report: tool.Report) -> None:
    started = time.monotonic()
    try:
        with processors.running(code.code, code.address) as made:
            rng = random.Random(160)
            figures = against_processors(code, made, lockstep_inputs(LOCKSTEP_RUNS, LOCKSTEP_RUNS, rng),
                                         proving.reached(code), ALONE_RUNS, rng, rule=True)
    except Disagreement as disagreement:
        report.fail("the model and a processor disagree: %s" % disagreement)
        return
    report.note("model against execution (%s): %d lockstep runs, %d instructions compared after each; %d "
                "instructions alone, %d runs (%d faults in all); no disagreement%s (%.1f s)"
                % (processors.names(), figures.runs, figures.compared, figures.alone, figures.alone_runs,
                   figures.faults, "; %d steps with a result unicorn is known to get wrong, left to the second "
                   "models" % figures.defects if figures.defects else "", time.monotonic() - started))
    for model in processors.models:
        started = time.monotonic()
        try:
            checked = model.check(code.target.isa, code.target.convention)
        except NotRunHere as reason:
            report.note("%s: %s" % (model.name, reason))
            continue
        except ProofError as error:
            report.fail("%s: %s" % (model.name, error))
            continue
        if checked is not None:
            report.note("%s: %s (%.1f s)" % (model.name, checked, time.monotonic() - started))


def shipped_proved(shipped: running.Shipped, processors: Processors, solvers: Solvers, runner: running.Runner,
                   report: tool.Report) -> None:
    """The packaged bytes proved; where not, their counterexample shown,
    searched from the entry states the program makes at its call, and the
    program run on it."""
    label = "computeSplit in the packaged program"
    outcome = proving.prove(shipped.code, solvers, label)
    report.note(outcome.summary())
    if outcome.refutation is None:
        return
    check = running.Check()

    def shows(refutation: Refutation) -> Optional[bool]:
        inputs = refutation.inputs
        status, output = runner.run(shipped.path, gorvi_in=" ".join(map(str, inputs)) + "\n")
        if status == 77:
            check.say("  the program: not run here: %s" % output)
            return None
        expected = steps_answer_line(inputs)
        check.say("  the program writes %r (exit status %d); the rule's line is %r"
                  % (output, status, expected + runner.line_end))
        return runner.answers(status, output) != expected

    calls = running.CallStates(shipped.code, shipped.path, runner)
    refutation = running.counterexample(shipped.code, label, processors, solvers, calls, check, shows)
    report.notes(check.lines)
    report.fail("computeSplit in the packaged program goes wrong%s: %s"
                % (" on the counterexample %s" % " ".join(map(str, refutation.inputs)) if refutation else "",
                   refutation.wrong if refutation else outcome.refutation.wrong))


def said(check: running.Check, report: tool.Report) -> None:
    report.notes(check.lines)
    if check.failure is not None:
        report.fail(check.failure)


def prove_target(arguments: argparse.Namespace, solvers: Solvers, report: tool.Report) -> str:
    target = targets.for_target(arguments.system, arguments.processor)
    report.note("target: %s, %s" % (target.convention.name, target.isa.name))
    with tempfile.TemporaryDirectory(prefix="gorvi-proof-") as folder:
        runner = running.Runner(arguments.emulator, {"crlf": "\r\n", "lf": "\n"}[arguments.line_end], folder,
                                arguments.gdb)
        context = ModelContext(folder, dict(entry.split("=", 1) for entry in arguments.native_compiler),
                               arguments.target_compiler, lambda program: runner.run(program))
        processors = Processors.prepare(target.isa, context)
        models_ready(processors, report)
        shipped = packaged_program(arguments, target, folder, report)
        # The questions cvc5 is asked come first, so that it answers them
        # while the processors run the model.
        facts_proved(target, solvers, report)
        shipped_proved(shipped, processors, solvers, runner, report)
        model_agrees(shipped.code, processors, report)
        decoded = target.isa.decode(shipped.code.code, shipped.code.address)
        plantings = target.isa.plantings([insn for insn in map(decoded.__getitem__, proving.reached(shipped.code))
                                          if insn is not None])
        if not plantings:
            report.fail("no bug to plant in these bytes")
        for number, planting in enumerate(plantings, 1):
            said(running.planted_rejected(shipped, planting, processors, solvers, runner, number), report)
        if arguments.needle:
            said(running.needle_rejected(target, arguments.needle, processors, solvers, runner), report)
    solvers.settle()
    return "the machine code of computeSplit is proved; in all %s" % solvers.tally.in_all()


def parse(argv: Sequence[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--system", required=True, help="CMake's CMAKE_SYSTEM_NAME of the target")
    parser.add_argument("--processor", required=True, help="CMake's CMAKE_SYSTEM_PROCESSOR of the target")
    parser.add_argument("--object", required=True, help="the object file of src/split_rule.cpp")
    parser.add_argument("--cpack", required=True, help="CPack, which makes the packages")
    parser.add_argument("--cpack-config", required=True, help="the build's CPackConfig.cmake")
    parser.add_argument("--build-config", required=True, help="the build's configuration (Release)")
    parser.add_argument("--program-name", default="gorvi", help="the program's file name (gorvi.exe on Windows)")
    parser.add_argument("--needle", nargs=3, metavar=("OBJECT", "PROGRAM", "EVALUATE"),
                        help="the needle's object and program (split_rule_eval_needle), and split_rule_eval")
    parser.add_argument("--target-compiler", help="the target's C++ compiler, for the second models' programs")
    parser.add_argument("--line-end", choices=("lf", "crlf"), default="lf", help="the programs' line end")
    parser.add_argument("--native-compiler", action="append", default=[], metavar="KIND=COMPILER",
                        help="the compiler of the native harness for x86_64 or i386")
    parser.add_argument("--cvc5", default="", help="cvc5, the second solver")
    parser.add_argument("--gdb", default="", help="gdb-multiarch, which reads the state the program makes at "
                                                  "computeSplit's call")
    parser.add_argument("emulator", nargs=argparse.REMAINDER,
                        help="after --: what runs the target's programs here, if anything")
    arguments = parser.parse_args(argv)
    if arguments.emulator[:1] == ["--"]:
        arguments.emulator = arguments.emulator[1:]
    return arguments


def main(argv: Sequence[str]) -> int:
    arguments = parse(argv)
    solvers = tool.solvers(arguments.cvc5)
    return tool.run(lambda report: prove_target(arguments, solvers, report), tool.Report())


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
