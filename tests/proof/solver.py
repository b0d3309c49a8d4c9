"""Where the proofs ask the solvers. A question is a list of assertions;
"unsat" (no way for all of them to hold) is what a proof relies on, "sat"
comes with a model, and anything else stops the proof.

No single solver is trusted: every "unsat" that z3 gives is asked again of
cvc5, a solver written by other people, on the formula as the proof states
it (z3 checks its own simplification of it; cvc5 gets the text that
smtlib.py writes from the formula tree, before any simplification). Only
when both say unsat does the question hold; cvc5 saying anything else, or
failing, or reaching its limit, stops the proof with
"NOT PROVED: QUESTION: cvc5 says ...".

Every check is bounded by a solver's own count of steps (z3's rlimit,
cvc5's --rlimit-per), not by time: the same question gets the same answer
on an idle and on a loaded machine.
"""

from __future__ import annotations

import os
import re
import subprocess
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple

import z3

import smtlib
from machine import ProofError, Term

# A model and a solver of z3's: z3 has no type information.
Model = Any
Z3Solver = Any

# z3's resource limit per check: far above what any of the proofs'
# questions takes (bench/LOG.md), so that reaching it means a question the
# proofs were not written for.
Z3_RLIMIT = 2_000_000_000
# How cvc5 is asked, in turn, each with its resource limit per check: as
# cvc5 does by default (bit-blasting) with a small limit, which decides the
# questions whose bit-vector terms are simple; then with the bit-vectors
# read as integers (--solve-bv-as-int=sum), which decides the remainders and
# sums of the rule in a fraction of a second; then by default again, with a
# limit far above what any question takes (bench/LOG.md has the most each
# took). An answer other than "unknown" ends the turn: "sat" from any is a
# disagreement with z3.
CVC5_CONFIGURATIONS: Tuple[Tuple[List[str], int], ...] = (
    ([], 2_000), (["--solve-bv-as-int=sum"], 75_000), ([], 50_000_000))


class Undecided(ProofError):
    """A solver gave no answer, or not the one the proof needs."""


class Tally:
    """How many questions both solvers answered unsat, and how long each
    took."""

    def __init__(self) -> None:
        self.unsat = 0
        self.z3_seconds = 0.0
        self.cvc5_seconds = 0.0
        # The most resource units a question took cvc5, by how it was asked.
        self.cvc5_units: Dict[str, int] = {}

    def __str__(self) -> str:
        return "%d unsat by z3 and by cvc5 (z3 %.1f s, cvc5 %.1f s)" % (
            self.unsat, self.z3_seconds, self.cvc5_seconds)

    def in_all(self) -> str:
        """The closing figures of a tool: what was asked, and the most
        resource units a question that cvc5 answered took, each way."""
        units = ", ".join("%s %d" % (way, units) for way, units in sorted(self.cvc5_units.items()))
        return "%s; cvc5's resource units at most: %s" % (self, units or "none asked")

    def since(self, start: Tally) -> Tally:
        """The questions asked, and the time taken, since `start` (a copy
        taken then)."""
        done = Tally()
        done.unsat = self.unsat - start.unsat
        done.z3_seconds = self.z3_seconds - start.z3_seconds
        done.cvc5_seconds = self.cvc5_seconds - start.cvc5_seconds
        return done

    def copy(self) -> Tally:
        return self.since(Tally())


def solver() -> Z3Solver:
    """A z3 solver with the resource limit."""
    made = z3.Solver()
    made.set("rlimit", Z3_RLIMIT)
    return made


def normal(formula: Term) -> Term:
    """The formula as z3 checks it: simplified, sums with their terms in one
    order, so that the remainder the steps take and the one the code takes
    are one term."""
    return z3.simplify(formula, bv_sort_ac=True)


def search(assertions: Sequence[Term]) -> Optional[Model]:
    """A model of the assertions, for the search for a counterexample that
    happens; None when there is none or z3 cannot tell (a search, not a
    proof: nothing relies on its "unsat")."""
    check = solver()
    check.add(*assertions)
    return check.model() if check.check() == z3.sat else None


class Solvers:
    """z3, and cvc5 at `cvc5` (a program), asked for one tool's questions:
    the tally of what they answered goes with them."""

    def __init__(self, cvc5: str) -> None:
        self.cvc5 = cvc5
        self.tally = Tally()

    def missing(self) -> Optional[str]:
        """Why cvc5 cannot be asked here, or None."""
        if not self.cvc5 or not os.access(self.cvc5, os.X_OK):
            return "the proof needs cvc5, a second solver, and none was found%s (Debian: apt-get install cvc5)" \
                % (" at %s" % self.cvc5 if self.cvc5 else "")
        return None

    def ask_cvc5(self, name: str, assertions: Sequence[Term]) -> str:
        """cvc5's answer to the question: "unsat", "sat", or what else it
        said."""
        missing = self.missing()
        if missing:
            raise Undecided("%s: %s" % (name, missing))
        text, logic = smtlib.question(assertions)
        answers = []
        for options, limit in CVC5_CONFIGURATIONS:
            started = time.monotonic()
            result = subprocess.run([self.cvc5, "--lang=smt2", "--stats-internal", "--rlimit-per=%d" % limit]
                                    + options, input=text, capture_output=True, text=True)
            self.tally.cvc5_seconds += time.monotonic() - started
            said = result.stdout.strip().splitlines()
            if result.returncode == 0 and said[-1:] in (["unsat"], ["sat"]):
                units = re.search(r"resource::resourceUnitsUsed = (\d+)", result.stderr)
                key = "%s, limit %d" % (" ".join(options) or "default", limit)
                self.tally.cvc5_units[key] = max(self.tally.cvc5_units.get(key, 0),
                                                 int(units.group(1)) if units else 0)
                return said[-1]
            reason = (said + [line for line in result.stderr.strip().splitlines() if "::" not in line]
                      or ["nothing"])[-1]
            answers.append("%s (%s exit status %d)" % (reason, " ".join(options + ["--rlimit-per=%d" % limit]),
                                                       result.returncode))
        return "%s, logic %s" % ("; then ".join(answers), logic)

    def model_of(self, name: str, assertions: Sequence[Term], relied: bool = True) -> Optional[Model]:
        """A model of the assertions, or None when there is none: then z3
        and, where a proof relies on the answer, cvc5 both said unsat, and
        the question `name` holds as the proof needs. Raises Undecided when
        z3 cannot tell, or cvc5 does not agree."""
        check = solver()
        check.add(*[normal(assertion) for assertion in assertions])
        started = time.monotonic()
        outcome = check.check()
        self.tally.z3_seconds += time.monotonic() - started
        if outcome == z3.sat:
            return check.model()
        if outcome != z3.unsat:
            raise Undecided("%s: z3 says %s (%s)" % (name, outcome, check.reason_unknown()))
        if not relied:
            return None
        said = self.ask_cvc5(name, assertions)
        if said != "unsat":
            raise Undecided("%s: z3 says unsat, cvc5 says %s" % (name, said))
        self.tally.unsat += 1
        return None

    def holds(self, name: str, claim: Term, assumptions: Sequence[Term] = ()) -> bool:
        """Whether the claim holds wherever the assumptions do (both
        solvers)."""
        return self.model_of(name, list(assumptions) + [z3.Not(claim)]) is None

    def satisfiable(self, name: str, assertions: Sequence[Term]) -> bool:
        """Whether the assertions can all hold, by both solvers: a proof that
        relies on "sat" (facts that do not contradict each other) needs both
        to say so."""
        check = solver()
        check.add(*assertions)
        if check.check() != z3.sat:
            return False
        said = self.ask_cvc5(name, assertions)
        if said not in ("sat", "unsat"):
            raise Undecided("%s: z3 says sat, cvc5 says %s" % (name, said))
        return said == "sat"
