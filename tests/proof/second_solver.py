#!/usr/bin/env python3
"""The second solver, checked both ways.

    second_solver.py logics --cvc5 CVC5
        A question of each logic the proofs write (quantifier-free
        bit-vectors, with uninterpreted functions, linear and non-linear
        integers, and ALL where bit-vectors and integers meet), one that
        holds and one that does not, written as the proofs write them, read
        by the real cvc5 and answered as z3 answers it. And the writer
        (smtlib.py) faithful: names that are SMT-LIB words are written and
        read back (by z3, and by cvc5, which answers as z3) as the same
        formula; two different declarations with one name, a name that
        cannot be quoted, and a real number are refused.

    second_solver.py stand-ins [--answers NAME,...] -- COMMAND...
        Runs a proof (COMMAND, in which the argument STAND_IN_CVC5 stands
        for the cvc5 program) once with each stand-in cvc5 (STAND_INS: one
        that says "sat", one "unknown", one that fails, one that is killed
        in its first way of asking and says unsat in the others, one that
        says two lines, one an error and then unsat, one unsat with exit
        status 1). Each run must fail closed: a non-zero exit status other
        than a skip's 77, and a last line "NOT PROVED: ...: ... cvc5 ..."
        that names what the stand-in did.

Exit status 0 when all holds, 1 when not, 77 when cvc5 is missing for
"logics" (1 with GORVI_REQUIRE_ALL_TESTS=1).
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
from typing import List, Sequence, Tuple

import tool

tool.require("the solver checks", ("z3",))

import z3  # noqa: E402  (after the check for the modules)

import smtlib  # noqa: E402
from division import QUOT32, REM32  # noqa: E402
from machine import Term  # noqa: E402
from solver import Solvers  # noqa: E402

PLACEHOLDER = "STAND_IN_CVC5"
# What each stand-in does, as a shell script (its arguments in "$@"), and
# words its verdict must name.
STAND_INS = {
    "sat": ("echo sat", "cvc5 says sat"),
    "unknown": ("echo unknown", "unknown"),
    "fails": ("echo '(error \"a stand-in that fails\")'; exit 1", "a stand-in that fails"),
    # Killed in the first way of asking, unsat in the others: a crash is
    # never passed over for another way's vote.
    "crashes": ("case \"$*\" in *--solve-bv-as-int*) echo unsat ;; *) kill -ABRT $$ ;; esac", "SIGABRT"),
    "two-lines": ("echo sat; echo unsat", "2 lines"),
    "unknown-then-unsat": ("echo unknown; echo unsat", "2 lines"),
    "error-then-unsat": ("echo '(error \"a parse error\")'; echo unsat", "2 lines"),
    "unsat-exit-1": ("echo unsat; exit 1", "exits 1"),
}


def questions() -> List[Tuple[str, str, List[Term]]]:
    """(logic, what, assertions): of each logic, a question that holds
    (unsat) and one that does not."""
    a, b, c = z3.BitVecs("a b c", 32)
    small, other = z3.BitVecs("small other", 8)
    x, y = z3.Ints("x y")
    return [
        ("QF_BV", "a remainder is smaller than its divisor (8 bits)",
         [other != 0, z3.Not(z3.ULT(z3.URem(small, other), other))]),
        ("QF_BV", "a product of 3 that is 1 (8 bits: 171)", [small * 3 == 1]),
        ("QF_UFBV", "rem32 is a function", [a == c, REM32(a, b) != REM32(c, b)]),
        ("QF_UFBV", "rem32 and quot32 may differ", [REM32(a, b) != QUOT32(a, b)]),
        ("QF_LIA", "no integer lies strictly between 2 and 3", [x > 2, x < 3]),
        ("QF_LIA", "two integers with sum 5, one above the other", [x + y == 5, x > y]),
        ("QF_NIA", "a square is never negative", [x * x < 0]),
        ("QF_NIA", "6 as a product of two factors above 1", [x * y == 6, x > 1, y > 1]),
        ("ALL", "an 8-bit vector read as a natural is below 256", [z3.BV2Int(small) > 255]),
        ("ALL", "an integer above 300 whose last 8 bits are 5", [z3.Int2BV(x, 8) == 5, x > 300]),
    ]


def writer_checks(solvers: Solvers, report: tool.Report) -> None:
    """Names written faithfully, and what cannot be written refused."""
    truth, negation, addition, choice = z3.Bool("true"), z3.Int("not"), z3.BitVec("bvadd", 8), z3.Int("ite")
    words = [z3.Or(truth, negation > 3), addition + 1 == 0, choice == negation, z3.Not(truth)]
    text, _ = smtlib.question(words)
    # Read back by z3, each name with its prefix taken off again.
    renamed = [(z3.Const(smtlib.PREFIX + term.decl().name(), term.sort()), term)
               for term in (truth, negation, addition, choice)]
    back = [z3.substitute(read, *renamed) for read in z3.parse_smt2_string(text)]
    report.check(len(back) == len(words) and all(read.eq(written) for read, written in zip(back, words)),
                 "names that are SMT-LIB words (true, not, bvadd, ite) read back as the same formula")
    by_z3 = z3.Solver()
    by_z3.add(*words)
    said = solvers.ask_cvc5("names that are SMT-LIB words", words)
    report.check(said == str(by_z3.check()), "cvc5 reads them as z3 does: z3 says %s, cvc5 says %s"
                 % (by_z3.check(), said))
    fresh = z3.FreshInt("x")
    named_alike = z3.Int(fresh.decl().name())
    refused = [
        ("two different declarations with one name (a fresh constant and one named like it)",
         [named_alike != fresh]),
        ("an empty name", [z3.Int("") > 0]),
        ("a name holding |", [z3.Int("a|b") > 0]),
        ("a real number", [z3.Real("r") > z3.RealVal("1/2")]),
    ]
    for what, assertions in refused:
        try:
            smtlib.question(assertions)
            said = "written"
        except smtlib.Unwritable as error:
            said = "refused: %s" % error
        report.check(said.startswith("refused"), "the writer, on %s: %s" % (what, said))


def logics(solvers: Solvers, report: tool.Report) -> str:
    writer_checks(solvers, report)
    for logic, what, assertions in questions():
        _, written = smtlib.question(assertions)
        report.check(written == logic, "%s: written with the logic %s (%s)" % (what, written, logic))
        by_z3 = z3.Solver()
        by_z3.add(*assertions)
        z3_says = str(by_z3.check())
        cvc5_says = solvers.ask_cvc5(what, assertions)
        report.check(z3_says in ("sat", "unsat") and cvc5_says == z3_says,
                     "%s: z3 says %s, cvc5 says %s" % (what, z3_says, cvc5_says))
    return "every check holds"


def stand_ins(answers: Sequence[str], command: Sequence[str], report: tool.Report) -> str:
    if PLACEHOLDER not in command:
        report.fail("the command names no %s: %s" % (PLACEHOLDER, " ".join(command)))
        return "every check holds"
    with tempfile.TemporaryDirectory(prefix="gorvi-cvc5-") as folder:
        for answer in answers:
            said, word = STAND_INS[answer]
            program = os.path.join(folder, "cvc5-" + answer)
            with open(program, "w", encoding="ascii") as script:
                script.write("#!/bin/sh\n# A stand-in cvc5: reads the question, then: %s.\ncat >/dev/null\n%s\n"
                             % (answer, said))
            os.chmod(program, 0o700)
            ran = subprocess.run([program if argument == PLACEHOLDER else argument for argument in command],
                                 capture_output=True, text=True, stdin=subprocess.DEVNULL)
            lines = ran.stdout.strip().splitlines() or [""]
            last = lines[-1]
            print("  with a cvc5 that answers %s: exit status %d, %s" % (answer, ran.returncode, last[:300]))
            if ran.returncode not in (0, 1):
                print(ran.stderr[-2000:])
            report.check(ran.returncode not in (0, 77) and last.startswith("NOT PROVED: ") and "cvc5" in last
                         and word in last, "a cvc5 that answers %s: the proof fails closed, naming it" % answer)
    return "every check holds"


def main(argv: Sequence[str]) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    asked = commands.add_parser("logics", help="a question of each logic, answered as z3 answers it")
    asked.add_argument("--cvc5", default="", help="cvc5, the second solver")
    stand = commands.add_parser("stand-ins", help="the proof with stand-in solvers fails closed")
    stand.add_argument("--answers", default=",".join(STAND_INS), help="the stand-ins, of " + ",".join(STAND_INS))
    stand.add_argument("proof", nargs=argparse.REMAINDER, help="-- the proof's command, with " + PLACEHOLDER)
    arguments = parser.parse_args(argv)
    if arguments.command == "logics":
        solvers = tool.solvers(arguments.cvc5)
        return tool.run(lambda report: logics(solvers, report), tool.Report())
    command = arguments.proof[1:] if arguments.proof[:1] == ["--"] else arguments.proof
    return tool.run(lambda report: stand_ins([answer for answer in arguments.answers.split(",") if answer],
                                             command, report), tool.Report())


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
