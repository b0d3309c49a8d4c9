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
3. The instruction-set model against real execution (execute.py): the
   function in lockstep on boundary and seeded random inputs, and each of
   its instructions alone from random states, on the emulator and, for x86,
   on this machine's processor; on s390x the condition codes also against
   qemu-user (the referee).
4. The proof: on every path through the bytes, no fault and no access
   outside what the convention gives, the convention kept, and the answer
   the rule's steps give. Where it fails, the failing path's model gives a
   counterexample, printed as
       counterexample: FIRSTLOW FIRSTHIGH SECONDLOW SECONDHIGH DIVISOR
   and run: the bytes on the processors from its state, and the program
   itself on a gorvi.in of it where this machine runs the target's
   programs.
5. Not vacuous: bugs planted in copies of the bytes (a conditional jump, a
   conditional move or set, an immediate), and the needle in the source,
   each refuted so; the planted program must run and answer otherwise than
   the rule, and the real program, run the same way, as the rule.
Every way the tool stops without a proof ends with one line "NOT PROVED:
REASON" and exit status 1; exit status 0 means all of it holds.
"""

from __future__ import annotations

import argparse
import os
import random
import re
import subprocess
import sys
import tempfile
import time
import traceback
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

try:
    import capstone  # noqa: F401
    import elftools  # noqa: F401
    import pefile  # noqa: F401
    import unicorn  # noqa: F401
    import z3
except ImportError as missing:
    print("not run here: the machine-code proof needs %s (Debian: apt-get install python3-z3 python3-capstone "
          "python3-unicorn python3-pyelftools python3-pefile, for /usr/bin/python3)" % missing.name)
    sys.exit(1 if os.environ.get("GORVI_REQUIRE_ALL_TESTS") == "1" else 77)

import execute  # noqa: E402  (after the check for the modules)
import machine_facts  # noqa: E402
import native_x86  # noqa: E402
import programs  # noqa: E402
import solver  # noqa: E402
import targets  # noqa: E402
from conventions import NAMES  # noqa: E402
from machine import QUOT32, REM32, DivisionFault, Machine, ProofError, memory_name, signed  # noqa: E402
from split_rule_proof import answer_line, rule_remainder, steps, steps_answer_line  # noqa: E402

LOCKSTEP_RUNS = 150
ALONE_RUNS = 40
PINNINGS = 20
# The search for a counterexample with the real division, the last resort,
# is bounded by z3's resource limit.
REAL_DIVISION_RLIMIT = 400_000_000
ANSWER = re.compile(r"(-1|-?[0-9]+ -?[0-9]+)")


def note(text: str) -> None:
    print(text)
    sys.stdout.flush()


failures: List[str] = []


def fail(reason: str) -> bool:
    """Says that something does not hold, and keeps it for the verdict."""
    failures.append(reason)
    note("FAIL: %s" % reason)
    return False


class Code(NamedTuple):
    """Bytes to prove, for one target, at their address in a program."""
    target: targets.Target
    code: bytes
    address: int


# --- The proof -----------------------------------------------------------------


def uninterpreted(formula: Any) -> List[Any]:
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


def exact_division(term: Any, divisor: int) -> Any:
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

    def wide(x: Any) -> Any:
        return z3.SignExt(32, x)

    return z3.And(wide(a) == wide(quotient) * by + wide(remainder),
                  z3.If(remainder < 0, -wide(remainder), wide(remainder)) < abs(by),
                  z3.Or(remainder == 0, (remainder < 0) == (a < 0)))


def real_division(formula: Any) -> Any:
    """The formula with rem32 and quot32 replaced by the bit-vector
    remainder and quotient (truncating, as the rule's)."""
    pairs = []
    for term in uninterpreted(formula):
        a, d = term.children()
        pairs.append((term, z3.SRem(a, d) if term.decl().name() == "rem32" else a / d))
    return z3.substitute(formula, *pairs) if pairs else formula


class Refutation(NamedTuple):
    """A counterexample: the five inputs and the entry state, and what the
    bytes do wrong from it in the concrete model."""
    inputs: List[int]
    entry: Dict[str, int]
    wrong: str


def prove(code: Code, label: str, relied: bool = True) -> Optional[Refutation]:
    """Proves the bytes; returns None when all is proved, else a refutation
    that the concrete model confirms. Where nothing relies on the proof
    (bytes with a bug planted in them, which must be refuted), z3 alone
    decides the paths before the one that fails."""
    started = time.monotonic()
    asked = solver.tally.copy()
    isa, convention = code.target
    machine = Machine(isa, convention, code.code, code.address, "proof")
    paths = machine.run()
    want = steps(machine.inputs, rule_remainder)
    obligations = 0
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
        model = solver.model_of("%s: the path through %s" % (label, through), assertions, relied)
        if model is None:
            continue
        refutation = happening(code, machine, assertions, model)
        if refutation is None:
            raise ProofError("%s: on the path through %s an obligation may fail, and no counterexample that the "
                             "concrete model confirms was found" % (label, through))
        note("refuted: %s: on the path through %s: %s" % (label, through, refutation.wrong))
        return refutation
    note("proved: %s: %d paths, %d obligations, %d instructions reached; %s (%.1f s)"
         % (label, len(paths), obligations, len(set().union(*[p.state.visited for p in paths])),
            solver.tally.since(asked), time.monotonic() - started))
    return None


def happening(code: Code, machine: Machine, assertions: List[Any], model: Any) -> Optional[Refutation]:
    """A counterexample that the concrete model, with the real division,
    confirms. The model's own comes first; one that rests on values of rem32
    or quot32 that the real division does not give is dropped, and one is
    looked for with the divisions made exact: by fixing the divisors where
    the model put them (a multiplication by a constant is cheap), then, the
    last resort, with the bit-vector division itself, each bounded."""
    found = confirmed(code, machine, model)
    divisors_tried: List[Any] = []
    for _ in range(PINNINGS):
        if found is not None:
            return found
        fixed, other = [], []
        for term in uninterpreted(z3.And(assertions)):
            d = term.children()[1]
            divisor = model.eval(d, model_completion=True).as_long()
            fixed += [d == divisor, exact_division(term, divisor)]
            other.append(d != divisor)
        pinned = solver.search(assertions + divisors_tried + fixed)
        if pinned is not None:
            found = confirmed(code, machine, pinned)
        if found is None:
            divisors_tried.append(z3.Or(other) if other else z3.BoolVal(False))
            model = solver.search(assertions + divisors_tried)
            if model is None:
                break
    if found is not None:
        return found
    real = z3.Solver()
    real.set("rlimit", REAL_DIVISION_RLIMIT)
    real.add(*[real_division(assertion) for assertion in assertions])
    return confirmed(code, machine, real.model()) if real.check() == z3.sat else None


def confirmed(code: Code, machine: Machine, model: Any) -> Optional[Refutation]:
    """The counterexample of a model, if the concrete model with the real
    division goes wrong from it."""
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
    line = answer_text((engaged, first, second))
    if line != steps_answer_line(inputs):
        return "it answers %s, the steps %s" % (line, steps_answer_line(inputs))
    return None


def reached(code: Code) -> List[int]:
    """The addresses of the instructions some path reaches."""
    isa, convention = code.target
    machine = Machine(isa, convention, code.code, code.address, "proof")
    return sorted(set().union(*[path.state.visited for path in machine.run()]))


# --- Processors ------------------------------------------------------------------


class Processors:
    """The processors that run the target's bytes here: the emulator, and
    this machine's processor where the instruction set is x86 and the
    harness can be built and run."""

    def __init__(self, isa: Any, compilers: Dict[str, str]) -> None:
        self.isa = isa
        self.compilers = compilers
        self.native: Optional[str] = None
        self.not_run: Optional[str] = None
        if isa.native:
            try:
                self.native = native_x86.harness(isa.native, compilers)
            except native_x86.CannotRun as reason:
                self.not_run = str(reason)
                if not reason.machine_limit and os.environ.get("GORVI_REQUIRE_ALL_TESTS") == "1":
                    raise ProofError("the model cannot be run against this machine's processor: %s" % reason)

    def names(self) -> str:
        return "unicorn and this machine's processor" if self.native else "unicorn"

    def make(self, code: bytes, address: int) -> List[Any]:
        made: List[Any] = [execute.Emulator(self.isa, code, address)]
        if self.native and self.isa.native:
            made.append(native_x86.NativeX86(self.native, self.isa.native, code, address))
        return made


def close(processors: Sequence[Any]) -> None:
    for processor in processors:
        if hasattr(processor, "close"):
            processor.close()


# --- The model against execution -----------------------------------------------


def boundary_inputs() -> List[Tuple[int, ...]]:
    """The rule's edge cases and inputs made of boundary values."""
    lowest, highest = -2 ** 31, 2 ** 31 - 1
    table: List[Tuple[int, ...]] = [
        (1, 2, 3, 4, 5), (6, 10, 0, 4, 5), (7, 10, 0, 4, 5), (4, 9, 2, 3, 4), (0, 10, 0, 10, 7), (0, 1, 0, 1, 5),
        (3, 3, 3, 3, 3), (3, 3, 3, 3, 4), (5, 6, 1, 2, 10), (1, 2, 3, 4, -5), (-5, -1, -5, -1, 3), (5, 3, 0, 10, 1),
        (highest, highest, 0, 1, 2), (0, 5, 0, 5, 0), (1, 5, 0, 5, 0), (0, lowest, lowest, 0, -1),
        (lowest, 0, 0, lowest, -1), (0, 10, 0, 10, lowest), (lowest, highest, 0, highest, 1)]
    values = [lowest, lowest + 1, -7, -2, -1, 0, 1, 2, 7, highest - 1, highest]
    rng = random.Random(20261212)
    table += [tuple(rng.choice(values) for _ in range(5)) for _ in range(60)]
    return table


class Figures(NamedTuple):
    runs: int
    compared: int
    alone: int
    alone_runs: int
    faults: int
    defects: int


def against_execution(code: Code, addresses: List[int], processors: List[Any]) -> Figures:
    """Lockstep runs of the function, and runs of each instruction at
    addresses alone, on every processor; raises Disagreement."""
    isa, convention = code.target
    rng = random.Random(160)
    inputs = boundary_inputs()
    inputs += [tuple(signed(rng.getrandbits(32), 32) for _ in range(5)) for _ in range(LOCKSTEP_RUNS - len(inputs))]
    compared = defects = 0
    for values in inputs:
        entry = execute.random_entry(isa, convention, rng, dict(zip(NAMES, values)))
        count, answer, unchecked = execute.lockstep(isa, convention, code.code, code.address, entry, processors)
        compared += count
        defects += unchecked
        line = answer_text(answer)
        if line != steps_answer_line(values):
            raise execute.Disagreement("on %s the code answers %s, the steps %s"
                                       % (" ".join(map(str, values)), line, steps_answer_line(values)))
    alone_runs = faults = 0
    for pc in addresses:
        for _ in range(ALONE_RUNS):
            entry = execute.random_entry(isa, convention, rng)
            outcome, unchecked = execute.alone(isa, convention, code.code, code.address, pc, entry, processors)
            faults += outcome == "fault"
            defects += unchecked
            alone_runs += 1
    return Figures(len(inputs), compared, len(addresses), alone_runs, faults, defects)


# --- Running a counterexample --------------------------------------------------


def answer_text(answer: Optional[Tuple[int, int, int]]) -> str:
    """What a run answered, (engaged, first, second) as unsigned integers,
    or None for a fault: the answer line as gorvi writes it, "a fault", or
    the engaged flag when it is neither 0 nor 1."""
    if answer is None:
        return "a fault"
    engaged, first, second = answer
    if engaged not in (0, 1):
        return "the engaged flag %d" % engaged
    return answer_line(engaged == 1, signed(first, 32), signed(second, 32))


def replay(code: Code, entry: Dict[str, int], processors: List[Any]) -> str:
    """What the bytes answer on the processors, in lockstep with the model,
    from an entry state."""
    try:
        _, answer, _ = execute.lockstep(code.target.isa, code.target.convention, code.code, code.address, entry,
                                        processors)
    except execute.Disagreement as disagreement:
        raise ProofError("the model and a processor disagree on the counterexample: %s" % disagreement)
    return answer_text(answer)


class Runner:
    """Runs the target's programs here: natively, or through the emulator
    the build uses (qemu-user, Wine)."""

    def __init__(self, emulator: List[str], line_end: str, folder: str) -> None:
        self.emulator, self.line_end, self.folder = emulator, line_end, folder

    def run(self, program: str, arguments: Sequence[str] = (), gorvi_in: Optional[str] = None) -> Tuple[int, str]:
        """Runs a program in a fresh folder (on a gorvi.in there, if given);
        returns its exit status and gorvi.out or its standard output. 77
        with the reason when the emulator says it cannot run it here."""
        folder = tempfile.mkdtemp(dir=self.folder)
        if gorvi_in is not None:
            with open(os.path.join(folder, "gorvi.in"), "w") as file:
                file.write(gorvi_in)
        result = subprocess.run(self.emulator + [program] + list(arguments), cwd=folder, stdin=subprocess.DEVNULL,
                                capture_output=True)
        if result.returncode == 77 and b"not run here:" in result.stderr:
            return 77, result.stderr.decode(errors="replace").strip()
        if gorvi_in is None:
            return result.returncode, result.stdout.decode(errors="replace")
        path = os.path.join(folder, "gorvi.out")
        if not os.path.exists(path):
            return result.returncode, "(no gorvi.out)"
        with open(path, "rb") as file:
            return result.returncode, file.read().decode(errors="replace")

    def answers(self, status: int, output: str) -> Optional[str]:
        """The answer line a run wrote: None unless it exited 0 and wrote
        one well-formed line."""
        if status != 0 or not output.endswith(self.line_end):
            return None
        line = output[:-len(self.line_end)]
        return line if ANSWER.fullmatch(line) else None


def show(code: Code, refutation: Refutation, processors: List[Any]) -> str:
    """Prints the counterexample and runs it on the processors, from its
    own entry state and from a plain one with the same inputs (every other
    register, upper half, flag and byte 0); where only its own goes wrong,
    says so, with the values at entry it needs. Returns what the bytes
    answer from its own."""
    note("counterexample: %s" % " ".join(map(str, refutation.inputs)))
    expected = steps_answer_line(refutation.inputs)
    entry = runnable(code, refutation.entry)
    answered = replay(code, entry, processors)
    names = " and ".join(processor.name for processor in processors)
    note("  the rule answers \"%s\"; the bytes on %s, from the counterexample's entry state, \"%s\""
         % (expected, names, answered))
    isa, convention = code.target
    given = dict(entry, **{name: 0 for name, _, kind in convention.state_values(isa) if kind in ("register", "flag")})
    given.update({name: 0 for name in execute.window_names(convention)})
    given.update(execute.placed(convention))
    if answered != expected and replay(code, given, processors) == expected:
        needed = [name for name, _, kind in convention.state_values(isa) if kind in ("register", "flag")
                  and entry[name] != 0 and replay(code, dict(entry, **{name: 0}), processors) == expected]
        note("  from a plain entry state with these inputs (every other register, upper half, flag and byte 0) "
             "they answer as the rule: only an unusual entry state reaches the difference%s"
             % ("; it needs %s" % ", ".join("%s = %#x" % (name, entry[name]) for name in needed) if needed else ""))
    return answered


def program_with(program: bytes, offset: int, code: bytes, path: str) -> str:
    """Writes the program with code at offset to path, executable."""
    data = bytearray(program)
    data[offset:offset + len(code)] = code
    with open(path, "wb") as file:
        file.write(data)
    os.chmod(path, 0o755)
    return path


# --- The whole test ------------------------------------------------------------


class Shipped(NamedTuple):
    """The packaged program: its bytes and a copy here, and computeSplit in
    it."""
    data: bytes
    path: str
    offset: int
    code: Code


def packaged_program(arguments: argparse.Namespace, target: targets.Target, folder: str) -> Shipped:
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
    note("the program in %s: %d bytes, the same in each" % (", ".join(sorted(found)), len(data)))
    function = programs.function_in_object(arguments.object, target.isa.object_machines)
    offset, address = programs.locate(data, function)
    path = program_with(data, 0, b"", os.path.join(folder, arguments.program_name))
    note("computeSplit: %d bytes at %#x (file offset %#x), found once in the program's code (%.1f s)"
         % (len(function), address, offset, time.monotonic() - started))
    return Shipped(data, path, offset, Code(target, data[offset:offset + len(function)], address))


def facts_proved(isa: Any) -> bool:
    started = time.monotonic()
    asked = solver.tally.copy()
    facts = machine_facts.facts_for(isa)
    ok = True
    for fact in facts:
        if not solver.holds("fact: " + fact.name, fact.claim, fact.assumptions):
            ok = fail("a fact does not hold: %s" % fact.name)
    note("proved: %d facts the proof relies on; %s (%.1f s)"
         % (len(facts), solver.tally.since(asked), time.monotonic() - started))
    return ok


def model_agrees(code: Code, processors: Processors) -> bool:
    started = time.monotonic()
    made = processors.make(code.code, code.address)
    try:
        figures = against_execution(code, reached(code), made)
    except execute.Disagreement as disagreement:
        return fail("the model and a processor disagree: %s" % disagreement)
    finally:
        close(made)
    note("model against execution (%s): %d lockstep runs, %d instructions compared after each; %d instructions "
         "alone, %d runs (%d faults in all); no disagreement%s (%.1f s)"
         % (processors.names(), figures.runs, figures.compared, figures.alone, figures.alone_runs, figures.faults,
            "; %d steps with a result unicorn is known to get wrong, left to the referee" % figures.defects
            if figures.defects else "", time.monotonic() - started))
    if processors.not_run:
        note("against this machine's processor: %s" % processors.not_run)
    return True


def referee_agrees(target: targets.Target, referee: str, runner: Runner) -> bool:
    """The referee program's condition codes, run here (under qemu-user),
    against the model's."""
    started = time.monotonic()
    status, output = runner.run(referee)
    if status == 77:
        note("the referee: not run here: %s" % output)
        return True
    if status != 0:
        return fail("the referee exits %d" % status)
    count, differing = target.isa.check_referee(target.convention, output, execute_entry(target))
    if differing:
        return fail("the model and qemu-user disagree: %s" % "; ".join(differing[:4]))
    note("the referee (qemu-user): %d instructions on boundary operands, every one as the model (%.1f s)"
         % (count, time.monotonic() - started))
    return True


def execute_entry(target: targets.Target) -> Any:
    def given(convention: Any, rng: random.Random) -> Dict[str, int]:
        return execute.random_entry(target.isa, convention, rng)
    return given


def shipped_proved(shipped: Shipped, processors: Processors, runner: Runner) -> bool:
    """The packaged bytes proved; where not, their counterexample shown."""
    refutation = prove(shipped.code, "computeSplit in the packaged program")
    if refutation is None:
        return True
    made = processors.make(shipped.code.code, shipped.code.address)
    try:
        show(shipped.code, refutation, made)
    finally:
        close(made)
    status, output = runner.run(shipped.path, gorvi_in=" ".join(map(str, refutation.inputs)) + "\n")
    if status == 77:
        note("  the program: not run here: %s" % output)
    else:
        note("  the program writes %r (exit status %d); the rule's line is %r"
             % (output, status, steps_answer_line(refutation.inputs) + runner.line_end))
    return fail("computeSplit in the packaged program goes wrong on the counterexample %s: %s"
                % (" ".join(map(str, refutation.inputs)), refutation.wrong))


def refuted(code: Code, label: str, processors: Processors) -> Optional[Refutation]:
    """Bytes with a bug planted in them: the proof must fail, with a
    counterexample that the bytes, on the processors from its state, really
    answer otherwise than the rule."""
    refutation = prove(code, label, relied=False)
    if refutation is None:
        fail("%s: the planted bug was not rejected" % label)
        return None
    made = processors.make(code.code, code.address)
    try:
        answered = show(code, refutation, made)
    finally:
        close(made)
    if answered == steps_answer_line(refutation.inputs):
        fail("%s: the counterexample does not really answer otherwise" % label)
        return None
    return refutation


def planted_rejected(shipped: Shipped, planting: Any, processors: Processors, runner: Runner, number: int) -> bool:
    """A bug planted in the bytes, refuted; and the patched program itself,
    run on a gorvi.in of the counterexample, exits 0 and writes a
    well-formed answer line other than the rule's, while the real program,
    run the same way, writes the rule's."""
    note("planted: %s" % planting.description)
    code = shipped.code
    at = planting.address - code.address
    patched = code.code[:at] + planting.code + code.code[at + len(planting.code):]
    refutation = refuted(Code(code.target, patched, code.address), "the planted bytes", processors)
    if refutation is None:
        return False
    gorvi_in = " ".join(map(str, refutation.inputs)) + "\n"
    expected = steps_answer_line(refutation.inputs)
    name, extension = os.path.splitext(os.path.basename(shipped.path))
    program = program_with(shipped.data, shipped.offset, patched,
                           os.path.join(runner.folder, "%s-planted-%d%s" % (name, number, extension)))
    status, output = runner.run(program, gorvi_in=gorvi_in)
    if status == 77:
        note("  the planted program: not run here: %s" % output)
        return True
    control_status, control = runner.run(shipped.path, gorvi_in=gorvi_in)
    note("  the planted program writes %r (exit status %d); the real one %r (exit status %d)"
         % (output, status, control, control_status))
    planted_line = runner.answers(status, output)
    if runner.answers(control_status, control) != expected:
        return fail("%s: the real program, run the same way, does not write the rule's line %r"
                    % (planting.description, expected))
    if planted_line is None or planted_line == expected:
        return fail("%s: the planted program does not run and answer otherwise than the rule" % planting.description)
    return True


def needle_rejected(target: targets.Target, needle: List[str], processors: Processors, runner: Runner) -> bool:
    """The needle planted in the source, compiled for the target, refuted;
    and the needle program answers otherwise than the rule on the
    counterexample, while the real one answers as the rule."""
    needle_object, needle_program, evaluate = needle
    note("planted: the needle in the source (needle.txt)")
    with open(needle_program, "rb") as file:
        data = file.read()
    function = programs.function_in_object(needle_object, target.isa.object_machines)
    offset, address = programs.locate(data, function)
    refutation = refuted(Code(target, data[offset:offset + len(function)], address), "the needle's bytes",
                         processors)
    if refutation is None:
        return False
    arguments = [str(value) for value in refutation.inputs]
    expected = steps_answer_line(refutation.inputs)
    status, planted = runner.run(needle_program, arguments)
    if status == 77:
        note("  the needle program: not run here: %s" % planted)
        return True
    real_status, real = runner.run(evaluate, arguments)
    note("  the needle program prints %r (exit status %d), the real computeSplit %r (exit status %d)"
         % (planted, status, real, real_status))
    planted_line = runner.answers(status, planted)
    if runner.answers(real_status, real) != expected or planted_line is None or planted_line == expected:
        return fail("the needle program does not really answer otherwise, or the real one not as the rule")
    return True


def prove_target(arguments: argparse.Namespace) -> bool:
    target = targets.for_target(arguments.system, arguments.processor)
    note("target: %s, %s" % (target.convention.name, target.isa.name))
    compilers = dict(entry.split("=", 1) for entry in arguments.native_compiler)
    processors = Processors(target.isa, compilers)
    with tempfile.TemporaryDirectory(prefix="gorvi-proof-") as folder:
        runner = Runner(arguments.emulator, {"crlf": "\r\n", "lf": "\n"}[arguments.line_end], folder)
        shipped = packaged_program(arguments, target, folder)
        ok = facts_proved(target.isa)
        ok &= model_agrees(shipped.code, processors)
        if arguments.referee:
            ok &= referee_agrees(target, arguments.referee, runner)
        ok &= shipped_proved(shipped, processors, runner)
        decoded = target.isa.decode(shipped.code.code, shipped.code.address)
        plantings = target.isa.plantings([decoded[pc] for pc in reached(shipped.code)])
        if not plantings:
            ok = fail("no bug to plant in these bytes")
        for number, planting in enumerate(plantings, 1):
            ok &= planted_rejected(shipped, planting, processors, runner, number)
        if arguments.needle:
            ok &= needle_rejected(target, arguments.needle, processors, runner)
    return ok


def parse(argv: Sequence[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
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
    parser.add_argument("--referee", help="s390x: the condition-code program, run under qemu-user")
    parser.add_argument("--line-end", choices=("lf", "crlf"), default="lf", help="the programs' line end")
    parser.add_argument("--native-compiler", action="append", default=[], metavar="KIND=COMPILER",
                        help="the compiler of the native harness for x86_64 or i386")
    parser.add_argument("--cvc5", default="", help="cvc5, the second solver")
    parser.add_argument("emulator", nargs=argparse.REMAINDER,
                        help="after --: what runs the target's programs here, if anything")
    arguments = parser.parse_args(argv)
    if arguments.emulator[:1] == ["--"]:
        arguments.emulator = arguments.emulator[1:]
    return arguments


def main(argv: Sequence[str]) -> int:
    arguments = parse(argv)
    skipped = solver.use_cvc5(arguments.cvc5)
    if skipped is not None:
        return skipped
    try:
        ok = prove_target(arguments)
    except (ProofError, targets.UnknownTarget) as error:
        note("NOT PROVED: %s" % error)
        return 1
    except Exception as error:  # noqa: BLE001: every way the tool stops is a verdict
        frame = traceback.extract_tb(error.__traceback__)[-1]
        note("NOT PROVED: the proof tool failed: %s: %s (%s:%s)"
             % (type(error).__name__, error, os.path.basename(frame.filename), frame.lineno))
        return 1
    if ok and not failures:
        note("the machine code of computeSplit is proved; in all %s" % solver.tally.in_all())
        return 0
    note("NOT PROVED: %s" % "; ".join(failures or ["see above"]))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
