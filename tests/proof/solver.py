"""Where the proofs ask the solvers. A question is a list of assertions;
"unsat" (no way for all of them to hold) is what a proof relies on, "sat"
comes with a model, and anything else stops the proof.

No single solver is trusted: every "unsat" that z3 gives and a proof relies
on is asked again of cvc5, a solver written by other people, on the formula
as the proof states it (z3 checks its own simplification of it; cvc5 gets
the text that smtlib.py writes from the formula tree, before any
simplification). Only when both say unsat does the question hold.

cvc5's word counts only when it is clean: it exits 0, is killed by no
signal, and says exactly one line, "unsat", "sat" or "unknown". Anything
else (a crash, an exit status, an error, a second line) stops the proof
with "NOT PROVED: QUESTION: cvc5 ...", whatever another way of asking would
have said. cvc5 is asked as CVC5_MODES says, in turn: its default
bit-blasting first, with a limit no question of the proofs comes near,
and only where it says "unknown" (its limit reached) the next way. "sat",
"unknown" after every way, or a stop, and the proof is not proved.

cvc5 runs beside z3: while z3 goes on with the next question, up to
CVC5_WORKERS cvc5 processes answer the earlier ones. A proof holds only
once settle() has seen every answer; a wrong one already in is reported at
the next question.

Every check is bounded by a solver's own count of steps (z3's rlimit,
cvc5's --rlimit-per), not by time: the same question gets the same answer
on an idle and on a loaded machine.
"""

from __future__ import annotations

import os
import re
import signal
import subprocess
import threading
import time
from concurrent.futures import Future, ThreadPoolExecutor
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
# How cvc5 is asked, in turn, each with its resource limit per check
# (bench/LOG.md has what each question took): first by default (lazy
# bit-blasting into CaDiCaL), with a limit four times the most any
# relied-on question takes (250,000); only a clean "unknown" there leads on,
# to the bit-vectors read as integers (--solve-bv-as-int=sum). cvc5 1.0.3's
# default bit-vector solver aborts (CaDiCaL's "can only get value in
# satisfied state") when a limit interrupts it, rather than saying unknown,
# so the default mode is given no limit that a question of the proofs
# reaches; a question that reaches it stops the proof within a minute or
# so, where a limit far above would only make it wait.
CVC5_MODES: Tuple[Tuple[str, Tuple[str, ...], int], ...] = (
    ("default", (), 1_000_000),
    ("bit-vectors as integers", ("--solve-bv-as-int=sum",), 75_000),
)
CVC5_WORKERS = 2
ANSWERS = ("unsat", "sat", "unknown")


class Undecided(ProofError):
    """A solver gave no answer, or not the one the proof needs."""


class Tally:
    """How many questions z3 answered unsat and cvc5 confirmed, and how long
    each took."""

    def __init__(self) -> None:
        self.unsat = 0
        self.confirmed = 0
        self.z3_seconds = 0.0
        self.cvc5_seconds = 0.0
        # The most resource units a question took cvc5, by how it was asked.
        self.cvc5_units: Dict[str, int] = {}

    def __str__(self) -> str:
        return "%d unsat by z3, each asked of cvc5 (z3 %.1f s)" % (self.unsat, self.z3_seconds)

    def in_all(self) -> str:
        """The closing figures of a tool: what was asked, and the most
        resource units a question that cvc5 answered took, each way."""
        units = ", ".join("%s %d" % (way, units) for way, units in sorted(self.cvc5_units.items()))
        return "%d unsat by z3 and by cvc5 (z3 %.1f s, cvc5 %.1f s); cvc5's resource units at most: %s" % (
            self.confirmed, self.z3_seconds, self.cvc5_seconds, units or "none asked")

    def since(self, start: Tally) -> Tally:
        """The questions asked, and the time taken, since `start` (a copy
        taken then)."""
        done = Tally()
        done.unsat = self.unsat - start.unsat
        done.confirmed = self.confirmed - start.confirmed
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


def answer_of(result: subprocess.CompletedProcess, way: str) -> Tuple[Optional[str], str]:
    """cvc5's answer in one run: "unsat", "sat" or "unknown", or None and
    what happened instead: a signal, an exit status, or anything but one
    line of an answer."""
    said = result.stdout.strip().splitlines()
    if result.returncode < 0:
        try:
            name = signal.Signals(-result.returncode).name
        except ValueError:
            name = "signal %d" % -result.returncode
        detail = [line for line in result.stderr.strip().splitlines() if "::" not in line and " = " not in line]
        return None, "is killed by %s (%s)%s" % (name, way, ": " + detail[-1][:200] if detail else "")
    if result.returncode != 0:
        return None, "exits %d (%s): %s" % (result.returncode, way, " / ".join(said)[:300] or "nothing said")
    if len(said) != 1 or said[0] not in ANSWERS:
        return None, "says %d lines (%s): %s" % (len(said), way, " / ".join(said)[:300] or "nothing")
    return said[0], ""


class Solvers:
    """z3, and cvc5 at `cvc5` (a program), asked for one tool's questions:
    the tally of what they answered, and the answers still to come, go with
    them."""

    def __init__(self, cvc5: str) -> None:
        self.cvc5 = cvc5
        self.tally = Tally()
        self.pool = ThreadPoolExecutor(max_workers=CVC5_WORKERS)
        self.lock = threading.Lock()  # the workers' tally
        # (question, the answer it needs, cvc5's answer to come)
        self.pending: List[Tuple[str, str, Future]] = []

    def missing(self) -> Optional[str]:
        """Why cvc5 cannot be asked here, or None."""
        if not self.cvc5 or not os.access(self.cvc5, os.X_OK):
            return "the proof needs cvc5, a second solver, and none was found%s (Debian: apt-get install cvc5)" \
                % (" at %s" % self.cvc5 if self.cvc5 else "")
        return None

    def ask_cvc5(self, name: str, assertions: Sequence[Term]) -> str:
        """cvc5's answer to the question, now: "unsat" or "sat", or what
        else it came to after every way of asking ("unknown"). Raises
        Undecided where cvc5 stops otherwise."""
        return self.answer(name, *self.written(name, assertions))

    def written(self, name: str, assertions: Sequence[Term]) -> Tuple[str, str]:
        """The question as cvc5 reads it, and its logic; Undecided where
        cvc5 cannot be asked here."""
        missing = self.missing()
        if missing:
            raise Undecided("%s: %s" % (name, missing))
        return smtlib.question(assertions)

    def answer(self, name: str, text: str, logic: str) -> str:
        """cvc5's answer to the written question, asked each way in turn
        while it says unknown (run in a worker thread: it touches no z3
        object)."""
        for way, options, limit in CVC5_MODES:
            started = time.monotonic()
            result = subprocess.run([self.cvc5, "--lang=smt2", "--stats-internal", "--rlimit-per=%d" % limit, *options],
                                    input=text, capture_output=True, text=True)
            described = "%s, limit %d" % (way, limit)
            said, happened = answer_of(result, described)
            units = re.search(r"resource::resourceUnitsUsed = (\d+)", result.stderr)
            with self.lock:
                self.tally.cvc5_seconds += time.monotonic() - started
                if said in ("unsat", "sat"):
                    self.tally.cvc5_units[described] = max(self.tally.cvc5_units.get(described, 0),
                                                           int(units.group(1)) if units else 0)
            if said is None:
                raise Undecided("%s: cvc5 %s" % (name, happened))
            if said != "unknown":
                return said
        return "unknown after every way (%s), logic %s" % ("; ".join(way for way, _, _ in CVC5_MODES), logic)

    def confirm(self, name: str, assertions: Sequence[Term], needed: str) -> None:
        """Asks cvc5 the question beside z3; its answer must be `needed`
        (settle waits for it). A wrong answer already in stops the tool now."""
        text, logic = self.written(name, assertions)  # here: z3's objects stay in this thread
        self.heard()
        self.pending.append((name, needed, self.pool.submit(self.answer, name, text, logic)))

    def heard(self, wait: bool = False) -> None:
        """The answers that are in (every one, waiting, where `wait`): each
        must be the one its question needs."""
        still = []
        for name, needed, future in self.pending:
            if not wait and not future.done():
                still.append((name, needed, future))
                continue
            said = future.result()  # raises Undecided where cvc5 stopped otherwise
            if said != needed:
                raise Undecided("%s: z3 says %s, cvc5 says %s" % (name, needed, said))
            if needed == "unsat":
                self.tally.confirmed += 1
        self.pending = still

    def settle(self) -> None:
        """Waits for every answer cvc5 owes; raises Undecided at the first
        that is not the one its question needs."""
        try:
            self.heard(wait=True)
        finally:
            self.close()

    def close(self) -> None:
        """No more questions: answers not yet in are not waited for."""
        self.pool.shutdown(wait=False, cancel_futures=True)

    def model_of(self, name: str, assertions: Sequence[Term], relied: bool = True) -> Optional[Model]:
        """A model of the assertions, or None when z3 finds none: then,
        where a proof relies on the answer, cvc5 is asked too and must say
        unsat (settle), and the question `name` holds as the proof needs.
        Raises Undecided when z3 cannot tell."""
        check = solver()
        check.add(*[normal(assertion) for assertion in assertions])
        started = time.monotonic()
        outcome = check.check()
        self.tally.z3_seconds += time.monotonic() - started
        if outcome == z3.sat:
            return check.model()
        if outcome != z3.unsat:
            raise Undecided("%s: z3 says %s (%s)" % (name, outcome, check.reason_unknown()))
        if relied:
            self.tally.unsat += 1
            self.confirm(name, assertions, "unsat")
        return None

    def holds(self, name: str, claim: Term, assumptions: Sequence[Term] = ()) -> bool:
        """Whether the claim holds wherever the assumptions do (z3 now, cvc5
        by settle)."""
        return self.model_of(name, list(assumptions) + [z3.Not(claim)]) is None

    def satisfiable(self, name: str, assertions: Sequence[Term]) -> bool:
        """Whether the assertions can all hold: where z3 says they can, cvc5
        must say so too (settle), since a proof that relies on "sat" (facts
        that do not contradict each other) needs both."""
        check = solver()
        check.add(*assertions)
        if check.check() != z3.sat:
            return False
        self.confirm(name, assertions, "sat")
        return True
