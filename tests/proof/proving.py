"""The proof of bytes, for every input and every value of the registers,
flags and memory they may meet at entry: on every path through them (a run
of machine.py in "proof" mode), no fault and no access outside what the
convention gives, the convention kept, and the answer the rule's steps
give. Where a path may fail, its model gives a counterexample, which the
concrete model (with the real division) must confirm before it is said.

    prove(code, solvers, label)   the outcome: proved, or a refutation
    reached(code)                 the instructions some path reaches
"""

from __future__ import annotations

import random
import time
from dataclasses import dataclass
from typing import Dict, List, Optional

import z3

import execute
from division import QUOT32, REM32
from execute import Code
from machine import DivisionFault, Machine, ProofError, Term, memory_name, signed
from rule import NAMES, rule_remainder, steps, steps_answer_line
from solver import Model, Solvers, Tally, search

PINNINGS = 20
# The search for a counterexample with the real division, the last resort,
# is bounded by z3's resource limit.
REAL_DIVISION_RLIMIT = 400_000_000


@dataclass(frozen=True)
class Refutation:
    """A counterexample: the five inputs and the entry state, and what the
    bytes do wrong from it in the concrete model."""
    inputs: List[int]
    entry: Dict[str, int]
    wrong: str


@dataclass(frozen=True)
class Outcome:
    """What a proof of bytes came to: its refutation (None when proved),
    the path it is on, and the figures."""
    label: str
    refutation: Optional[Refutation]
    through: str
    paths: int
    obligations: int
    instructions: int
    tally: Tally
    seconds: float

    def summary(self) -> str:
        if self.refutation is not None:
            return "refuted: %s: on the path through %s: %s" % (self.label, self.through, self.refutation.wrong)
        return "proved: %s: %d paths, %d obligations, %d instructions reached; %s (%.1f s)" % (
            self.label, self.paths, self.obligations, self.instructions, self.tally, self.seconds)


def uninterpreted(formula: Term) -> List[Term]:
    """The rem32 and quot32 applications in a formula."""
    found, seen, pending = [], set(), [formula]
    while pending:
        term = pending.pop()
        if term.get_id() in seen:
            continue
        seen.add(term.get_id())
        if z3.is_app(term) and term.decl().name() in ("rem32", "quot32"):
            found.append(term)
        pending.extend(term.children())
    return found


def exact_division(term: Term, divisor: int) -> Term:
    """A rem32 or quot32 application, with its divisor equal to the constant
    divisor, as truncated division defines it (a = q*d + r in 64 bits,
    where nothing wraps, |r| < |d|, r 0 or of a's sign; by -1 the remainder
    0 and the quotient -a where that fits). True of the real functions, so
    a counterexample that meets it happens."""
    a, d = term.children()
    by = signed(divisor, 32)
    if by == 0:
        return z3.BoolVal(True)  # by 0 the steps do not take rem32, and the code must not divide
    remainder, quotient = REM32(a, d), QUOT32(a, d)
    if by == -1:
        return z3.And(remainder == 0, z3.Implies(a != 1 << 31, quotient == -a))

    def wide(x: Term) -> Term:
        return z3.SignExt(32, x)

    return z3.And(wide(a) == wide(quotient) * by + wide(remainder),
                  z3.If(remainder < 0, -wide(remainder), wide(remainder)) < abs(by),
                  z3.Or(remainder == 0, (remainder < 0) == (a < 0)))


def real_division(formula: Term) -> Term:
    """The formula with rem32 and quot32 replaced by the bit-vector
    remainder and quotient (truncating, as the rule's)."""
    pairs = []
    for term in uninterpreted(formula):
        a, d = term.children()
        pairs.append((term, z3.SRem(a, d) if term.decl().name() == "rem32" else a / d))
    return z3.substitute(formula, *pairs) if pairs else formula


def prove(code: Code, solvers: Solvers, label: str, relied: bool = True) -> Outcome:
    """Proves the bytes: the outcome holds a refutation that the concrete
    model confirms where a path fails. Where nothing relies on the proof
    (bytes with a bug planted in them, which must be refuted), z3 alone
    decides the paths before the one that fails."""
    started = time.monotonic()
    asked = solvers.tally.copy()
    isa, convention = code.target
    machine = Machine(isa, convention, code.code, code.address, "proof")
    paths = machine.run()
    want = steps(machine.inputs, rule_remainder)
    obligations = 0
    reached = len(set().union(*[path.state.visited for path in paths]))
    for path in paths:
        engaged, first, second = path.state.answer
        claims = list(path.obligations) + [
            ("the engaged flag is 1 exactly when the steps give a pair, else 0",
             engaged == z3.If(want.exists, z3.BitVecVal(1, 8), z3.BitVecVal(0, 8))),
            ("first and second are the steps' whenever there is a pair",
             z3.Implies(want.exists, z3.And(first == want.first, second == want.second)))]
        obligations += len(claims)
        through = " ".join("%#x" % pc for pc in sorted(path.state.visited))
        assertions = list(machine.assumptions) + [path.condition, z3.Not(z3.And([claim for _, claim in claims]))]
        model = solvers.model_of("%s: the path through %s" % (label, through), assertions, relied)
        if model is None:
            continue
        refutation = happening(code, assertions, model)
        if refutation is None:
            raise ProofError("%s: on the path through %s an obligation may fail, and no counterexample that the "
                             "concrete model confirms was found" % (label, through))
        return Outcome(label, refutation, through, len(paths), obligations, reached, solvers.tally.since(asked),
                       time.monotonic() - started)
    return Outcome(label, None, "", len(paths), obligations, reached, solvers.tally.since(asked),
                   time.monotonic() - started)


def happening(code: Code, assertions: List[Term], model: Model) -> Optional[Refutation]:
    """A counterexample that the concrete model, with the real division,
    confirms. The model's own comes first; one that rests on values of rem32
    or quot32 that the real division does not give is dropped, and one is
    looked for with the divisions made exact: by fixing the divisors where
    the model put them (a multiplication by a constant is cheap), then, the
    last resort, with the bit-vector division itself, each bounded."""
    found = confirmed(code, model)
    divisors_tried: List[Term] = []
    for _ in range(PINNINGS):
        if found is not None:
            return found
        fixed, other = [], []
        for term in uninterpreted(z3.And(assertions)):
            d = term.children()[1]
            divisor = model.eval(d, model_completion=True).as_long()
            fixed += [d == divisor, exact_division(term, divisor)]
            other.append(d != divisor)
        pinned = search(assertions + divisors_tried + fixed)
        if pinned is not None:
            found = confirmed(code, pinned)
        if found is None:
            divisors_tried.append(z3.Or(other) if other else z3.BoolVal(False))
            model = search(assertions + divisors_tried)
            if model is None:
                break
    if found is not None:
        return found
    real = z3.Solver()
    real.set("rlimit", REAL_DIVISION_RLIMIT)
    real.add(*[real_division(assertion) for assertion in assertions])
    return confirmed(code, real.model()) if real.check() == z3.sat else None


def entry_of(code: Code, model: Model) -> Dict[str, int]:
    """The entry state a model gives: every value the function meets."""
    entry = {}
    isa, convention = code.target
    for name, bits, kind in convention.state_values(isa):
        variable = z3.Bool(name) if kind == "flag" else z3.BitVec(name, bits)
        value = model.eval(variable, model_completion=True)
        entry[name] = int(z3.is_true(value)) if kind == "flag" else value.as_long()
    for region, start, end in convention.memory_windows():
        for offset in range(start, end):
            name = memory_name(region, offset)
            entry[name] = model.eval(z3.BitVec(name, 8), model_completion=True).as_long()
    return entry


def confirmed(code: Code, model: Model) -> Optional[Refutation]:
    """The counterexample of a model, if the concrete model with the real
    division goes wrong from it."""
    entry = entry_of(code, model)
    inputs = [signed(entry[name], 32) for name in NAMES]
    wrong = what_goes_wrong(code, runnable(code, entry))
    return Refutation(inputs, entry, wrong) if wrong else None


def runnable(code: Code, entry: Dict[str, int]) -> Dict[str, int]:
    """An entry state with the stack pointer, the return address and the
    result object's address moved to where the processors' memory is: a
    model may put them anywhere, even overlapping, and the code does not
    depend on them (the proof has it for every value)."""
    return dict(entry, **execute.placed(code.target.convention, random.Random(1)))


def what_goes_wrong(code: Code, entry: Dict[str, int]) -> Optional[str]:
    """What the concrete model, with the real division, does wrong from an
    entry state: a fault, a broken obligation, or an answer that is not the
    rule's; None if nothing does."""
    isa, convention = code.target
    machine = Machine(isa, convention, code.code, code.address, "concrete", entry)
    inputs = [signed(entry[name], 32) for name in NAMES]
    try:
        (path,) = machine.run()
    except DivisionFault as fault:
        return "it faults: %s" % fault
    broken = [what for what, claim in path.obligations if not z3.is_true(z3.simplify(claim))]
    if broken:
        return "; ".join(broken)
    engaged, first, second = (machine.value(term) for term in path.state.answer)
    line = execute.answer_text((engaged, first, second))
    if line != steps_answer_line(inputs):
        return "it answers %s, the steps %s" % (line, steps_answer_line(inputs))
    return None


def reached(code: Code) -> List[int]:
    """The addresses of the instructions some path reaches."""
    isa, convention = code.target
    machine = Machine(isa, convention, code.code, code.address, "proof")
    return sorted(set().union(*[path.state.visited for path in machine.run()]))
