"""The proofs about the split rule for every input, by two solvers: on
sensible input the steps give the best pair; clang's IR of computeSplit has
no undefined behaviour and returns the steps' answer; and one-line bugs
planted in the source are rejected with counterexamples that the compiled
bugs really answer otherwise. split_rule_proof.py runs them.

A claim is proved by asking for an input that breaks it and being told
"unsat" (there is none) by z3 and by cvc5 (solver.py). Each proof says what
it proved and reports, through the tool's Report, what does not hold.
"""

from __future__ import annotations

import os
import subprocess
from typing import Dict, List, Optional, Sequence, Tuple

import z3

import llvm_to_z3
from division import REM32
from machine import ProofError, Term
from rule import WIDTH, NAMES, Remainder, answer_line, inputs, rule_remainder, steps, steps_answer_line, \
    truncating_rem
from solver import Model, Solvers
from tool import Report


class Claims:
    """Claims asked of the solvers for one tool, said to its report."""

    def __init__(self, solvers: Solvers, report: Report) -> None:
        self.solvers, self.report = solvers, report

    def prove(self, name: str, claim: Term, facts: Sequence[Term] = (), show: Optional[Dict[str, Term]] = None,
              relied: bool = True) -> Optional[Model]:
        """Proves claim under facts: None when it holds. Where it does not,
        the model, its values of the terms in show said; a claim relied on
        that does not hold is a failure of the proof. Where nothing relies
        on the claim (in a planted bug, which must be refuted), z3 alone
        decides it."""
        asked = self.solvers.tally.copy()
        model = self.solvers.model_of(name, list(facts) + [z3.Not(claim)], relied)
        if model is None:
            self.report.note("proved: %s (%s)" % (name, self.solvers.tally.since(asked) if relied else
                                                  "by z3 alone: nothing relies on it"))
            return None
        if relied:
            self.report.fail("%s: z3 says sat" % name)
        else:
            self.report.note("refuted: %s (z3)" % name)
        for label, term in (show or {}).items():
            self.report.note("  %s = %s" % (label, value_of(model, term)))
        return model

    def consistent(self, name: str, formulas: Sequence[Term]) -> bool:
        """Whether formulas can all hold, by both solvers: facts that
        contradicted each other would make every claim follow from them."""
        if self.solvers.satisfiable(name, formulas):
            self.report.note("consistent: %s (z3, and asked of cvc5)" % name)
            return True
        return self.report.fail("not consistent: %s" % name)


def value_of(model: Model, term: Term) -> str:
    """A term's value in a model, as said: a bit-vector as a signed
    number."""
    value = model.eval(term, model_completion=True)
    return str(value.as_signed_long() if z3.is_bv_value(value) else value)


def number_of(model: Model, term: Term) -> int:
    """A bit-vector's value in a model, signed."""
    return int(model.eval(term, model_completion=True).as_signed_long())


def named(values: Sequence[Term]) -> Dict[str, Term]:
    return dict(zip(NAMES, values))


# --- Optimality on sensible input --------------------------------------------
#
# Bit-blasting the 32-bit division does not finish, so in this proof the
# remainder is a free function `rem`, constrained only by facts that are true
# of the real remainder and proved below over the integers. What is proved
# for every function that meets the facts holds for the real remainder,
# which is one of them: the encoding can make a true claim unprovable, never
# a false one provable.
#
# The facts are written once and read two ways. Over the integers they are
# proved for all x >= 0 and d >= 1, with rem(x, d) the r of Euclid's
# division x = q*d + r, 0 <= r < d (q and r exist and are unique; for such x
# and d that r is the truncating remainder). On 32-bit bit-vectors they are
# assumed for the remainder of 0 <= x and 1 <= d, and there they say the
# same: the signed values are those integers, their remainder is the integer
# one, and no operation in the facts wraps (x - rem(x, d) lies in [0, x] by
# the first fact).


def remainder_facts(rem: Remainder, x: Term, y: Term, d: Term) -> List[Term]:
    """Of the remainder of x >= 0 by d >= 1: it lies in [0, d) and not above
    x; x less it is a multiple of d; and that is the largest multiple of d
    not above x (no y in [0, x] with remainder 0 lies above it)."""
    r = rem(x, d)
    given = z3.And(x >= 0, d >= 1)
    return [
        z3.Implies(given, z3.And(0 <= r, r < d, r <= x)),
        z3.Implies(given, rem(x - r, d) == 0),
        z3.Implies(z3.And(given, 0 <= y, y <= x, rem(y, d) == 0), y <= x - r),
    ]


def multiples(k: Term, d: Term) -> Term:
    """A multiple k*d of d >= 1 with k >= 1 is at least d (and with k <= -1
    at most -d)."""
    return z3.Implies(d >= 1, z3.And(z3.Implies(k >= 1, k * d >= d), z3.Implies(k <= -1, k * d <= -d)))


def prove_remainder_facts(claims: Claims) -> None:
    """The facts over the integers. Each remainder taken is the r of its own
    Euclid's division. The one nonlinear step, that a multiple k*d of d >= 1
    with k >= 1 is at least d (and with k <= -1 at most -d), is proved on
    its own by z3's nonlinear arithmetic, then given for the differences of
    the quotients; the rest is linear."""
    k, d = z3.Ints("k d")
    claims.prove("integers: a nonzero multiple of d >= 1 is at least d from 0", multiples(k, d))
    x, y = z3.Ints("x y")
    divisions: List[Term] = []
    quotients: List[Term] = []

    def euclid_rem(a: Term, b: Term) -> Term:
        q, r = z3.Ints("q%d r%d" % (len(quotients), len(quotients)))
        divisions.append(z3.Implies(z3.And(a >= 0, b >= 1), z3.And(a == q * b + r, 0 <= r, r < b)))
        quotients.append(q)
        return r

    facts = remainder_facts(euclid_rem, x, y, d)
    given = divisions + [multiples(p - q, d) for p in quotients for q in quotients if p is not q]
    claims.consistent("integers: the divisions", given + [x >= 0, y >= 0, d >= 1])
    for number, fact in enumerate(facts, 1):
        claims.prove("integers: remainder fact %d" % number, fact, given)
    # The facts as the 32-bit proof reads them, checked on the real
    # remainder at a width where bit-blasting is quick: a guard against a
    # slip in the bit-vector reading, not a part of the proof.
    x, y, d = z3.BitVecs("x y d", 10)
    for number, fact in enumerate(remainder_facts(truncating_rem, x, y, d), 1):
        claims.prove("10-bit bit-vectors: remainder fact %d" % number, fact)


def prove_optimal(claims: Claims) -> None:
    """On sensible input (both ranges from 0 up and not empty, divisor from
    1 up, firstHigh + secondHigh within 32 bits): the answer is a pair in
    the ranges whose sum is a multiple of the divisor; no pair in the ranges
    has a larger such sum, or the same sum and a larger second amount; and
    the answer is none exactly when no pair qualifies (the answer's own pair
    qualifies whenever there is one)."""
    prove_remainder_facts(claims)
    values = inputs()
    first_low, first_high, second_low, second_high, divisor = values
    first, second = z3.BitVecs("first second", WIDTH)  # any pair
    rem = z3.Function("rem", z3.BitVecSort(WIDTH), z3.BitVecSort(WIDTH), z3.BitVecSort(WIDTH))
    answer = steps(values, rem)

    def qualifies(a: Term, b: Term) -> Term:
        return z3.And(first_low <= a, a <= first_high, second_low <= b, b <= second_high,
                      rem(a + b, divisor) == 0)

    sensible = z3.And(0 <= first_low, first_low <= first_high, 0 <= second_low,
                      second_low <= second_high, divisor >= 1,
                      z3.BVAddNoOverflow(first_high, second_high, True))
    facts = [sensible] + remainder_facts(rem, first_high + second_high, first + second, divisor)
    show = dict(named(values), first=first, second=second, answer=answer.exists,
                answerFirst=answer.first, answerSecond=answer.second)
    claims.consistent("sensible input: the facts, with a qualifying pair", facts + [qualifies(first, second)])
    best_sum = answer.first + answer.second
    chosen = z3.And(answer.exists, qualifies(first, second))
    # Each claim on its own, one of a cause or a part of the answer: the
    # steps give none only when no pair qualifies (step 5's two ways); no
    # qualifying pair has a larger sum, or the same sum and a larger second
    # amount; the answer is a pair in the ranges with a multiple sum. The
    # ones cvc5 takes longest over come first, so that it answers them
    # while z3 goes on.
    stated = [
        ("the steps give none only when no pair qualifies, where the second amount falls below its range",
         z3.Implies(answer.second_too_low, z3.Not(qualifies(first, second)))),
        ("the steps give none only when no pair qualifies, where the first amount rises above its range",
         z3.Implies(answer.first_too_high, z3.Not(qualifies(first, second)))),
        ("no qualifying pair has a larger sum", z3.Implies(chosen, first + second <= best_sum)),
        ("no qualifying pair has the same sum and a larger second amount",
         z3.Implies(z3.And(chosen, first + second == best_sum), second <= answer.second)),
        ("the answer's first amount is in its range",
         z3.Implies(answer.exists, z3.And(first_low <= answer.first, answer.first <= first_high))),
        ("the answer's second amount is in its range",
         z3.Implies(answer.exists, z3.And(second_low <= answer.second, answer.second <= second_high))),
        ("the answer's sum is a multiple of the divisor",
         z3.Implies(answer.exists, rem(answer.first + answer.second, divisor) == 0)),
    ]
    for name, claim in stated:
        claims.prove("sensible input: " + name, claim, facts, show)


# --- The compiled function ---------------------------------------------------

FUNCTION = "_Z12computeSplitiiiii"
# The IR is made for one target, whatever machine runs the proof, so that
# the return value has one known layout.
TARGET = "x86_64-linux-gnu"


def compile_ir(clang: str, opt: str, source: str, include: str, folder: str, optimised: bool) -> str:
    """LLVM IR of source: clang's -O2 output, or the front end's own IR (no
    LLVM pass run, so none that exploits undefined behaviour) with only the
    inliner and mem2reg applied."""
    base = os.path.join(folder, os.path.basename(source))
    command = [clang, "--target=" + TARGET, "-std=c++20", "-O2", "-I" + include, "-S", "-emit-llvm",
               source]
    if optimised:
        subprocess.run(command + ["-o", base + ".O2.ll"], check=True)
        return base + ".O2.ll"
    subprocess.run(command + ["-Xclang", "-disable-llvm-passes", "-o", base + ".front.ll"], check=True)
    subprocess.run([opt, "-S", "-passes=always-inline,inline,mem2reg", base + ".front.ll",
                    "-o", base + ".inlined.ll"], check=True)
    return base + ".inlined.ll"


def returned_answer(module: llvm_to_z3.Module, function: llvm_to_z3.Function) -> List[llvm_to_z3.Value]:
    """The engaged flag, first and second of the returned SplitAnswer. On
    the target's ABI a std::optional<SplitPair> (first at byte 0, second at
    4, the engaged flag at 8) comes back as the registers its bytes are
    loaded into, { i64, i8 }: the value is laid out in memory as the IR's
    data layout says, and the fields are read back from those bytes."""
    return_type = module.parse_type(llvm_to_z3.tokenize(function.return_type))
    pieces = function.to_bytes(function.result, return_type)
    if len(pieces) < 9:
        raise llvm_to_z3.Untranslatable("a return value of %d bytes" % len(pieces))
    fields = []
    for offset, bits in ((8, 8), (0, 32), (4, 32)):
        field = function.from_bytes(pieces[offset:], llvm_to_z3.Int(bits))
        if not isinstance(field, llvm_to_z3.Value):
            raise llvm_to_z3.Untranslatable("a field of the return value that is not an integer")
        fields.append(field)
    return fields


Counterexample = Tuple[List[int], Optional[str]]


def prove_compiled(claims: Claims, clang: str, opt: str, source: str, include: str, folder: str, optimised: bool,
                   relied: bool = True) -> List[Counterexample]:
    """No undefined behaviour and the steps' answer, for all inputs. Returns
    the counterexamples found, an empty list when all is proved: each the
    five inputs and, where the IR has no undefined behaviour on them, the
    answer it returns ("-1" or the pair).

    Where the proof is relied on, the IR's srem and the steps' remainder
    are one uninterpreted function, rem32: what holds for every function
    holds for the real remainder, and the solvers compare no divider bit by
    bit. Where it is not (a planted bug, which must be rejected), both are
    the real remainder, so that a counterexample happens; what the real
    remainder rejects, rem32 rejects too, since it is one of the functions
    rem32 stands for."""
    kind = "clang -O2 IR" if optimised else "front-end IR"
    with open(compile_ir(clang, opt, source, include, folder, optimised)) as file:
        module = llvm_to_z3.Module(file.read())
    values = inputs()
    function = llvm_to_z3.Function(module, FUNCTION, values, REM32 if relied else z3.SRem)
    engaged, first, second = returned_answer(module, function)
    expected = steps(values, rule_remainder if relied else truncating_rem)
    counterexamples: List[Counterexample] = []
    for what, condition in function.undefined:
        model = claims.prove("%s: no undefined behaviour: %s" % (kind, what), z3.Not(condition),
                             show=named(values), relied=relied)
        if model is not None:
            counterexamples.append(([number_of(model, value) for value in values], None))
    model = claims.prove("%s: the returned SplitAnswer is the steps' answer" % kind,
                         z3.And(z3.Not(engaged.poison),
                                z3.Or(engaged.bits == 0, engaged.bits == 1),
                                (engaged.bits == 1) == expected.exists,
                                z3.Implies(expected.exists,
                                           z3.And(z3.Not(first.poison), z3.Not(second.poison),
                                                  first.bits == expected.first,
                                                  second.bits == expected.second))),
                         show=dict(named(values), engaged=engaged.bits, first=first.bits,
                                   second=second.bits, stepsAnswer=expected.exists,
                                   stepsFirst=expected.first, stepsSecond=expected.second), relied=relied)
    if model is not None:
        returned = answer_line(number_of(model, engaged.bits) == 1, number_of(model, first.bits),
                               number_of(model, second.bits))
        counterexamples.append(([number_of(model, value) for value in values], returned))
    return counterexamples


# --- Not vacuous -------------------------------------------------------------

# The needle, written once in needle.txt (the line of split_rule.cpp, then
# what it becomes): this proof and the machine-code proof's needle programs
# (tests/CMakeLists.txt) plant the same one.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "needle.txt")) as needle_file:
    NEEDLE = needle_file.read().splitlines()

# One-line bugs: what it is, a line of split_rule.cpp, what it becomes.
PLANTED_BUGS = [
    ("a needle: a wrong second amount for one divisor and one firstLow, 1 in 2^64 inputs",
     NEEDLE[0], NEEDLE[1]),
    ("step 5 compares with <= instead of <",
     "if ((excess < 0 && rest < secondLow) || firstHigh < firstForSecondHigh) {",
     "if ((excess < 0 && rest <= secondLow) || firstHigh < firstForSecondHigh) {"),
    ("step 1 adds with signed overflow",
     "const std::int32_t sum = wrappingAdd(firstHigh, secondHigh);",
     "const std::int32_t sum = firstHigh + secondHigh;"),
    ("the minimum by -1 is left to %, which overflows",
     "  if (b == -1) {",
     "  if (b == -1 && a > 0) {"),
]


def plant(source: str, folder: str, number: int, line: str, replacement: str) -> str:
    """A copy of source with line replaced, and without the static_asserts,
    which would stop some bugs before they reach the IR."""
    with open(source) as file:
        text = file.read()
    if text.count(line) != 1:
        raise ProofError("planted bug %d: this line is not in %s once: %s" % (number, source, line))
    lines = text.replace(line, replacement).splitlines()
    path = os.path.join(folder, "split_rule_bug%d.cpp" % number)
    with open(path, "w") as file:
        file.write("\n".join(kept for kept in lines if not kept.startswith("static_assert")) + "\n")
    return path


def prove_not_vacuous(claims: Claims, clang: str, opt: str, source: str, folder: str, evaluate: str,
                      evaluate_source: str) -> None:
    """Each planted bug rejected in both IRs, with a counterexample that the
    real computeSplit answers as the steps and the compiled bug (under the
    undefined-behaviour sanitizer) does not; where the IR has no undefined
    behaviour on it, the translated IR's answer is the compiled bug's."""
    report = claims.report
    include = os.path.dirname(os.path.abspath(source))
    for number, (name, line, replacement) in enumerate(PLANTED_BUGS, 1):
        report.note("planted bug %d: %s" % (number, name))
        copy = plant(source, folder, number, line, replacement)
        program = os.path.join(folder, "split_rule_bug%d" % number)
        subprocess.run([clang, "-std=c++20", "-O1", "-fsanitize=undefined", "-fno-sanitize-recover=all",
                        "-I" + include, copy, evaluate_source, "-o", program], check=True)
        for optimised in (True, False):
            counterexamples = prove_compiled(claims, clang, opt, copy, include, folder, optimised, relied=False)
            if not counterexamples:
                report.fail("planted bug %d was not rejected" % number)
                continue
            numbers, returned = counterexamples[0]
            arguments = [str(value) for value in numbers]
            expected = steps_answer_line(numbers)
            real = subprocess.run([evaluate] + arguments, capture_output=True, text=True)
            planted = subprocess.run([program] + arguments, capture_output=True, text=True)
            report.note("  rejected, on %s: the steps give %s, the real computeSplit %s, the planted bug %s" %
                        (" ".join(arguments), expected, real.stdout.strip(),
                         planted.stdout.strip() if planted.returncode == 0 else
                         "stops: " + (planted.stderr.strip().splitlines() or ["?"])[0]))
            if real.returncode != 0 or real.stdout.strip() != expected:
                report.fail("planted bug %d: the real computeSplit does not give the steps' answer there" % number)
            if planted.returncode == 0 and planted.stdout.strip() == expected:
                report.fail("planted bug %d gives the steps' answer there: the difference is not real" % number)
            # The translation of the IR against the program built from it.
            if returned is not None and (planted.returncode != 0 or planted.stdout.strip() != returned):
                report.fail("planted bug %d: the IR, as translated, returns %s there, the compiled bug does not"
                            % (number, returned))
