#!/usr/bin/env python3
"""Proofs about the split rule for every input, by two solvers, z3 and cvc5
(rule_proofs.py).

    split_rule_proof.py [--cvc5 CVC5] optimal
        On sensible input the steps give the best pair.
    split_rule_proof.py [--cvc5 CVC5] compiled CLANG OPT SOURCE
        computeSplit in SOURCE, compiled by CLANG to LLVM IR, has no
        undefined behaviour and returns the steps' answer, for all 2^160
        inputs. Two IRs: clang's -O2 output, and the front end's own IR with
        only OPT's inliner and mem2reg run on it.
    split_rule_proof.py [--cvc5 CVC5] not-vacuous CLANG OPT SOURCE EVALUATE EVALUATE_SOURCE
        One-line bugs planted in copies of SOURCE are each rejected, in both
        IRs, with a counterexample. Each counterexample is run through
        EVALUATE (the real computeSplit), which must give the steps' answer,
        and through the bug compiled with EVALUATE_SOURCE under the
        undefined-behaviour sanitizer, which must not: the difference is real.

Exit status 0 when all is proved; 1 when not, the last line "NOT PROVED:
REASON" (a counterexample, what a solver said, or what the translator
cannot read), as for every way the tool stops without its proof; 77
without cvc5 or z3 (1 with GORVI_REQUIRE_ALL_TESTS=1).
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from typing import Sequence

import tool

tool.require("the proof", ("z3",))

import llvm_to_z3  # noqa: E402  (after the check for the modules)
from machine import ProofError  # noqa: E402
from rule_proofs import Claims, prove_compiled, prove_not_vacuous, prove_optimal  # noqa: E402
from solver import Solvers  # noqa: E402


def prove(arguments: argparse.Namespace, solvers: Solvers, report: tool.Report) -> str:
    claims = Claims(solvers, report)
    try:
        if arguments.command == "optimal":
            prove_optimal(claims)
        else:
            include = os.path.dirname(os.path.abspath(arguments.source))
            with tempfile.TemporaryDirectory(prefix="gorvi-proof-") as folder:
                if arguments.command == "compiled":
                    for optimised in (True, False):
                        prove_compiled(claims, arguments.clang, arguments.opt, arguments.source, include, folder,
                                       optimised)
                else:
                    prove_not_vacuous(claims, arguments.clang, arguments.opt, arguments.source, folder,
                                      arguments.evaluate, arguments.evaluate_source)
    except llvm_to_z3.Untranslatable as error:
        # Never skipped: what the translator cannot read fails the proof.
        raise ProofError("the IR holds what the translator does not handle: %s" % error)
    solvers.settle()
    return "in all: %s" % solvers.tally.in_all()


def main(argv: Sequence[str]) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cvc5", default="", help="cvc5, the second solver")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("optimal", help="on sensible input the steps give the best pair")
    for name in ("compiled", "not-vacuous"):
        command = commands.add_parser(name)
        command.add_argument("clang")
        command.add_argument("opt")
        command.add_argument("source")
    commands.choices["not-vacuous"].add_argument("evaluate")
    commands.choices["not-vacuous"].add_argument("evaluate_source")
    arguments = parser.parse_args(argv)
    solvers = tool.solvers(arguments.cvc5)
    return tool.run(lambda report: prove(arguments, solvers, report), tool.Report())


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
