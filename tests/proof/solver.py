"""Where the machine-code proof asks a solver. A question is a list of
assertions; "unsat" (no way for all of them to hold) is what a proof
relies on, "sat" comes with a model, and anything else stops the proof.

Every check is bounded by z3's resource limit, a count of the solver's own
steps, not by time: the same question gets the same answer on an idle and
on a loaded machine.
"""

from __future__ import annotations

import time
from typing import Any, List, Optional, Sequence

import z3

from machine import ProofError

# z3's resource limit per check: far above what any of the proof's
# questions takes (bench/LOG.md), so that reaching it means a question the
# proof was not written for.
RLIMIT = 2_000_000_000


class Undecided(ProofError):
    """A solver gave no answer."""


class Tally:
    """How many questions a proof asked, and how long the solver took."""

    def __init__(self) -> None:
        self.unsat = 0
        self.seconds = 0.0

    def __str__(self) -> str:
        return "%d unsat by z3 (%.1f s)" % (self.unsat, self.seconds)


tally = Tally()


def solver() -> Any:
    """A z3 solver with the resource limit."""
    made = z3.Solver()
    made.set("rlimit", RLIMIT)
    return made


def normal(formula: Any) -> Any:
    """The formula as z3 checks it: simplified, sums with their terms in one
    order, so that the remainder the steps take and the one the code takes
    are one term."""
    return z3.simplify(formula, bv_sort_ac=True)


def model_of(name: str, assertions: Sequence[Any]) -> Optional[Any]:
    """A model of the assertions, or None when there is none (unsat): the
    question `name` then holds as the proof needs. Raises Undecided when
    the solver cannot tell."""
    check = solver()
    check.add(*[normal(assertion) for assertion in assertions])
    started = time.monotonic()
    outcome = check.check()
    tally.seconds += time.monotonic() - started
    if outcome == z3.unsat:
        tally.unsat += 1
        return None
    if outcome == z3.sat:
        return check.model()
    raise Undecided("%s: z3 says %s (%s)" % (name, outcome, check.reason_unknown()))


def holds(name: str, claim: Any, assumptions: Sequence[Any] = ()) -> bool:
    """Whether the claim holds wherever the assumptions do."""
    return model_of(name, list(assumptions) + [z3.Not(claim)]) is None


def search(assertions: List[Any]) -> Optional[Any]:
    """A model of the assertions, for the search for a counterexample that
    happens; None when there is none or the solver cannot tell (a search,
    not a proof: nothing relies on its "unsat")."""
    check = solver()
    check.add(*assertions)
    return check.model() if check.check() == z3.sat else None
