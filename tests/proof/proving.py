"""The proof of bytes, for every input and every value of the registers,
flags and memory they may meet at entry: on every path through them (a run
of machine.py in "proof" mode), no fault and no access outside what the
convention gives, the convention kept, and the answer the rule's steps
give. Where a path may fail, its model gives a counterexample, which the
concrete model (with the real division) must confirm before it is said.

A counterexample is for a person to run, so the one looked for first is one
whose difference the program shows (its answer line, or a fault): among
the program's own runs, each an input and the entry state the program
makes at its call on it (read by debugger.py); then from one of those
entry states on other inputs; then from any entry state, saying which
values at entry it needs; and only then one whose difference the
program's output cannot show (a callee-saved register not kept, the
engaged flag's encoding), saying which.

    prove(code, solvers, label)   the outcome: proved, or a refutation
    reached(code)                 the instructions some path reaches
"""

from __future__ import annotations

import random
import time
from dataclasses import dataclass, replace
from typing import Dict, Iterable, List, Optional, Sequence, Tuple

import z3

import execute
from division import QUOT32, REM32
from execute import Code, window_names
from machine import DivisionFault, Machine, Path, ProofError, Term, memory_name, signed
from rule import NAMES, Answer, answer_line, rule_remainder, steps, steps_answer_line
from solver import Model, Solvers, Tally, Z3Solver, search

PINNINGS = 20
# The search for a counterexample with the real division, the last resort,
# is bounded by z3's resource limit.
REAL_DIVISION_RLIMIT = 400_000_000
# A counterexample the program shows is looked for on every path and from
# every state read at the call, so each of those questions gets less: at
# most this many pinnings, and this much of z3's effort (about 5 s here),
# before the next way is tried; and the whole search at most SHOWN_EFFORT
# (about half a minute; the searches that find one spend at most 2,000,000,
# bench/LOG.md), after which the counterexample is the proof's own.
SHOWN_PINNINGS = 3
SHOWN_RLIMIT = 20_000_000
SHOWN_EFFORT = 100_000_000


class Effort:
    """What is left of z3's effort for the search for a counterexample the
    program shows: z3 counts its own steps, so the bound is the same on any
    machine and under any load."""

    def __init__(self, units: int = SHOWN_EFFORT) -> None:
        self.units = self.left = units

    def check(self, check: Z3Solver, *assumptions: Term) -> z3.CheckSatResult:
        """The check's answer, each bounded by SHOWN_RLIMIT; unknown once
        the effort is spent."""
        if self.left <= 0:
            return z3.unknown
        check.set("rlimit", min(SHOWN_RLIMIT, self.left))
        before = units_spent(check)
        result = check.check(*assumptions)
        self.left -= units_spent(check) - before
        return result

    def search(self, assertions: Sequence[Term]) -> Optional[Model]:
        """A model of the assertions, or None (none, or z3 cannot tell)."""
        check = z3.Solver()
        check.add(*assertions)
        return check.model() if self.check(check) == z3.sat else None


def units_spent(check: Z3Solver) -> int:
    statistics = check.statistics()
    return int(statistics.get_key_value("rlimit count")) if "rlimit count" in statistics.keys() else 0


# How the program shows a counterexample's difference.
ANSWER_LINE = "an answer line"
FAULT = "a fault"
STRAY_RETURN = "a stray return"


@dataclass(frozen=True)
class Refutation:
    """A counterexample: the five inputs and the entry state, what the bytes
    do wrong from it in the concrete model, and how the program shows it
    (`shown_as`): ANSWER_LINE (it writes another well-formed line), FAULT
    (it ends by the fault), STRAY_RETURN (its return leads the caller
    astray: whatever the program then does, it does not just write the
    rule's line), or "" where its output cannot. `called` is the input of the
    run whose entry state at the call it starts from (read from the
    program), where it does: the counterexample's own inputs when that
    state is exactly the one the program makes on them. Where neither
    holds, `needs` says what it needs; `note`, anything else to say of it.
    """
    inputs: List[int]
    entry: Dict[str, int]
    wrong: str
    shown_as: str = ANSWER_LINE
    called: Optional[List[int]] = None
    needs: str = ""
    note: str = ""

    @property
    def visible(self) -> bool:
        return bool(self.shown_as)

    @property
    def as_called(self) -> bool:
        """Whether its entry state is the one the program makes on its own
        inputs."""
        return self.called == self.inputs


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


def prove(code: Code, solvers: Solvers, label: str, relied: bool = True,
          calls: Iterable[Dict[str, int]] = ()) -> Outcome:
    """Proves the bytes: the outcome holds a refutation that the concrete
    model confirms where a path fails (see the module's description; `calls`
    are entry states the program makes at its call, read from its runs on
    some inputs, each holding its inputs). Where
    nothing relies on the proof (bytes with a bug planted in them, which
    must be refuted), z3 alone decides the paths before the one that
    fails."""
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
        effort = Effort()
        # The path that fails first: where it shows, the others need no search.
        failing_first = [path] + [other for other in paths if other is not path]
        refutation = runnable_refutation(code, machine, failing_first, want, calls, effort)
        if refutation is None:
            refutation = happening(code, assertions, model)
            if refutation is not None and effort.left <= 0:
                refutation = replace(refutation, note="the search for one the program shows spent all of z3's "
                                     "effort for it (%s units): this one is the proof's own"
                                     % format(effort.units, ","))
        if refutation is not None and not refutation.visible:
            refutation = replace(refutation, needs="a difference the program's output cannot show: %s"
                                 % refutation.wrong)
        if refutation is None:
            raise ProofError("%s: on the path through %s an obligation may fail, and no counterexample that the "
                             "concrete model confirms was found" % (label, through))
        return Outcome(label, refutation, through, len(paths), obligations, reached, solvers.tally.since(asked),
                       time.monotonic() - started)
    return Outcome(label, None, "", len(paths), obligations, reached, solvers.tally.since(asked),
                   time.monotonic() - started)


def shown(path: Path, want: Answer) -> Term:
    """Where the program shows that the path goes wrong: the caller reads
    the engaged flag as true when it is not 0, and then the pair; or a
    fault, or a return that leads the caller astray."""
    engaged, first, second = path.state.answer
    says_pair = engaged != 0
    return z3.Or(says_pair != want.exists,
                 z3.And(want.exists, says_pair, z3.Or(first != want.first, second != want.second)),
                 *[z3.Not(condition) for condition in path.state.shown_if_broken])


def pinned(code: Code, call: Dict[str, int]) -> Dict[str, Term]:
    """Each register, flag and byte at entry, equal to what the call has:
    name -> the equality. (The inputs are left free, and so are the
    pointers, which the concrete model places where its processors have
    memory.)"""
    isa, convention = code.target
    pins = {}
    for name, bits, kind in convention.state_values(isa):
        if kind in ("register", "flag"):
            variable = z3.Bool(name) if kind == "flag" else z3.BitVec(name, bits)
            pins[name] = variable == (z3.BoolVal(bool(call[name])) if kind == "flag" else call[name])
    for region, start, end in convention.memory_windows():
        for offset in range(start, end):
            name = memory_name(region, offset)
            pins[name] = z3.BitVec(name, 8) == call[name]
    return pins


def inputs_of(entry: Dict[str, int]) -> List[int]:
    return [signed(entry[name], 32) for name in NAMES]


def runnable_refutation(code: Code, machine: Machine, paths: List[Path], want: Answer,
                        calls: Iterable[Dict[str, int]], effort: Effort) -> Optional[Refutation]:
    """A counterexample the program shows, on any path: first one of the
    calls itself, on its own inputs (what the program really meets); then
    one from a call's entry state on other inputs (what earlier calls left
    may differ with the input: the caller checks by running it); then one
    from any entry state, saying what it needs of the first call's. None
    where there is none (or z3 cannot tell within the effort)."""
    for call in calls:
        found = confirmed_entry(code, call, shown=True)
        if found is not None:
            return replace(found, called=found.inputs)
    states: Dict[Tuple[int, ...], Tuple[Dict[str, int], Dict[str, Term]]] = {}
    for call in calls:
        pins = pinned(code, call)
        states.setdefault(tuple(call[name] for name in pins), (call, pins))
    for call, pins in states.values():
        for path in paths:
            assertions = list(machine.assumptions) + [path.condition, shown(path, want)] + list(pins.values())
            model = effort.search(assertions)
            found = happening(code, assertions, model, effort) if model else None
            if found is not None:
                return replace(found, called=inputs_of(call))
    for path in paths:
        assertions = list(machine.assumptions) + [path.condition, shown(path, want)]
        model = effort.search(assertions)
        found = happening(code, assertions, model, effort) if model else None
        if found is not None:
            first = next(iter(states.values()), None)
            return replace(found, needs=needed(assertions, *first, code, effort)) if first else found
    return None


# The values at entry that a counterexample needs are named by removing
# the pins one at a time from z3's unsat core: at most this many tries.
CORE_TRIES = 64


def needed(assertions: List[Term], call: Dict[str, int], pins: Dict[str, Term], code: Code, effort: Effort) -> str:
    """Which values at entry the call has that no difference the program
    shows can start from: a small unsat core of the pins (with the
    remainder any function, so what it rules out the real one does too)."""
    wanted = "other values at entry than the program's run on %s has" % " ".join(map(str, inputs_of(call)))
    switches = {name: z3.Bool("pinned " + name) for name in pins}
    check = z3.Solver()
    check.add(*assertions)
    check.add(*[z3.Implies(switches[name], pin) for name, pin in pins.items()])
    if effort.check(check, *switches.values()) != z3.unsat:
        return wanted
    core = [term.decl().name()[len("pinned "):] for term in check.unsat_core()]
    for name in list(core)[:CORE_TRIES]:
        smaller = [other for other in core if other != name]
        if effort.check(check, *[switches[other] for other in smaller]) == z3.unsat:
            core = smaller
    core.sort(key=lambda name: (name in window_names(code.target.convention), name))
    return "%s: %s%s" % (wanted, ", ".join(value_at_entry(name, call[name]) for name in core[:8]),
                         " and more" if len(core) > 8 else "")


def value_at_entry(name: str, value: int) -> str:
    """A value at entry, as a person reads it: "the stack byte at sp-8 = 5",
    "rbx = 0x7", "the upper half of rdi = 0x1", "flag N = 1"."""
    for region, base in (("stack", "sp"), ("result", "the result object")):
        prefix = "memory_%s_" % region
        if name.startswith(prefix):
            offset = name[len(prefix):]
            return "the %s byte at %s%s = %d" % (
                region, base, "-" + offset[1:] if offset.startswith("m") else "+" + offset, value)
    if name.endswith("_upper_at_entry"):
        return "the upper half of %s = %#x" % (name[:-len("_upper_at_entry")], value)
    return "%s = %#x" % (name[:-len("_at_entry")], value)


def happening(code: Code, assertions: List[Term], model: Model,
              effort: Optional[Effort] = None) -> Optional[Refutation]:
    """A counterexample that the concrete model, with the real division,
    confirms. The model's own comes first; one that rests on values of rem32
    or quot32 that the real division does not give is dropped, and one is
    looked for with the divisions made exact: by fixing the divisors where
    the model put them (a multiplication by a constant is cheap), then, the
    last resort, with the bit-vector division itself, each bounded. Given
    an effort, the counterexample must be one the program shows, and the
    search spends no more than the effort's."""
    shown = effort is not None

    def searched(assertions: Sequence[Term]) -> Optional[Model]:
        return effort.search(assertions) if effort is not None else search(assertions)

    found = confirmed(code, model, shown)
    divisors_tried: List[Term] = []
    for _ in range(SHOWN_PINNINGS if shown else PINNINGS):
        if found is not None:
            return found
        fixed, other = [], []
        for term in uninterpreted(z3.And(assertions)):
            d = term.children()[1]
            divisor = model.eval(d, model_completion=True).as_long()
            fixed += [d == divisor, exact_division(term, divisor)]
            other.append(d != divisor)
        exact = searched(assertions + divisors_tried + fixed)
        if exact is not None:
            found = confirmed(code, exact, shown)
        if found is None:
            divisors_tried.append(z3.Or(other) if other else z3.BoolVal(False))
            model = searched(assertions + divisors_tried)
            if model is None:
                break
    if found is not None:
        return found
    real = z3.Solver()
    real.add(*[real_division(assertion) for assertion in assertions])
    if effort is None:
        real.set("rlimit", REAL_DIVISION_RLIMIT)
    decided = effort.check(real) if effort is not None else real.check()
    return confirmed(code, real.model(), shown) if decided == z3.sat else None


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


def confirmed(code: Code, model: Model, shown: bool = False) -> Optional[Refutation]:
    """The counterexample of a model, if the concrete model with the real
    division goes wrong from it (so that the program shows it, where
    `shown`)."""
    return confirmed_entry(code, entry_of(code, model), shown)


def confirmed_entry(code: Code, entry: Dict[str, int], shown: bool = False) -> Optional[Refutation]:
    """The counterexample of an entry state, if the concrete model with the
    real division goes wrong from it (so that the program shows it, where
    `shown`)."""
    inputs = inputs_of(entry)
    wrong, shown_as = what_goes_wrong(code, runnable(code, entry))
    if not wrong or (shown and not shown_as):
        return None
    return Refutation(inputs, entry, wrong, shown_as)


def runnable(code: Code, entry: Dict[str, int]) -> Dict[str, int]:
    """An entry state with the stack pointer, the return address and the
    result object's address moved to where the processors' memory is: a
    model may put them anywhere, even overlapping, and the code does not
    depend on them (the proof has it for every value)."""
    return dict(entry, **execute.placed(code.target.convention, random.Random(1)))


def what_goes_wrong(code: Code, entry: Dict[str, int]) -> Tuple[str, str]:
    """What the concrete model, with the real division, does wrong from an
    entry state (a fault, a broken obligation, or an answer that is not the
    rule's; "" if nothing does), and how the program shows it (see
    Refutation): a fault, a return that leads the caller astray, or an
    answer line other than the rule's as the caller reads it (the engaged
    flag true when it is not 0); "" where it does not."""
    isa, convention = code.target
    machine = Machine(isa, convention, code.code, code.address, "concrete", entry)
    inputs = [signed(entry[name], 32) for name in NAMES]
    try:
        (path,) = machine.run()
    except DivisionFault as fault:
        return "it faults: %s" % fault, FAULT
    strays = any(not z3.is_true(z3.simplify(claim)) for claim in path.state.shown_if_broken)
    engaged, first, second = (machine.value(term) for term in path.state.answer)
    expected = steps_answer_line(inputs)
    read = answer_line(engaged != 0, signed(first, 32), signed(second, 32))
    wrong = [what for what, claim in path.obligations if not z3.is_true(z3.simplify(claim))]
    line = execute.answer_text((engaged, first, second))
    if line != expected:
        wrong.append("it answers %s, the steps %s" % (line, expected))
    shown_as = STRAY_RETURN if strays else ANSWER_LINE if read != expected else ""
    return "; ".join(wrong), shown_as


def reached(code: Code) -> List[int]:
    """The addresses of the instructions some path reaches."""
    isa, convention = code.target
    machine = Machine(isa, convention, code.code, code.address, "proof")
    return sorted(set().union(*[path.state.visited for path in machine.run()]))
