#!/usr/bin/env python3
"""Proofs about the split rule for every input, by two solvers, z3 and cvc5.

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

A claim is proved by asking for an input that breaks it and being told
"unsat" (there is none) by z3 and by cvc5 (solver.py). Exit status 0 when
all is proved, 1 when not, with the counterexample or what a solver said;
77 without cvc5 (1 with GORVI_REQUIRE_ALL_TESTS=1).
"""

import argparse
import collections
import os
import subprocess
import sys
import tempfile
import time
from typing import Any, List

import z3

import llvm_to_z3
import solver
from machine import REM32, ProofError

WIDTH = 32
NAMES = ("firstLow", "firstHigh", "secondLow", "secondHigh", "divisor")
Answer = collections.namedtuple("Answer", "exists first second")


# --- The rule, written once --------------------------------------------------


def steps(values, rem):
    """The numbered steps of the rule on the five inputs, 32-bit
    bit-vectors whose + and - wrap around and whose < is signed, as the rule
    counts. rem is the remainder: truncating_rem, or the stand-in of the
    optimality proof."""
    first_low, first_high, second_low, second_high, divisor = values
    total = first_high + second_high  # 1
    target = total - rem(total, divisor)  # 2
    rest = target - first_low  # 3
    excess = rest - second_high  # 4
    none = z3.Or(z3.And(excess < 0, rest < second_low), first_high < first_low + excess)  # 5
    return Answer(z3.Not(none),
                  z3.If(excess < 0, first_low, first_low + excess),  # 6, else 7
                  z3.If(excess < 0, rest, second_high))


def truncating_rem(a, b):
    """The remainder of a / b truncated toward zero (z3's SRem), and the two
    that 32-bit division cannot form: by 0 it is a, and by -1 it is 0."""
    return z3.If(b == 0, a, z3.If(b == -1, 0, z3.SRem(a, b)))


def rule_remainder(a, b):
    """The steps' remainder with rem32 (machine.REM32, an uninterpreted
    function) for the one that 32-bit division forms: the same function in
    the compiled code and in the machine code."""
    return z3.If(b == 0, a, z3.If(b == -1, 0, REM32(a, b)))


def inputs():
    return z3.BitVecs(" ".join(NAMES), WIDTH)


# --- Checking a claim --------------------------------------------------------


def prove(name, claim, facts=(), show=None, relied=True):
    """Proves claim under facts. If it does not hold, prints the
    counterexample with the values of the terms in show (a dict), and returns
    the model; if it holds, returns None. Where nothing relies on the claim
    (in a planted bug), z3 alone decides it."""
    asked = solver.tally.copy()
    started = time.monotonic()
    model = solver.model_of(name, list(facts) + [z3.Not(claim)], relied)
    if model is None:
        print("proved: %s (%s)" % (name, solver.tally.since(asked) if relied else
                                   "%.1f s, by z3 alone: nothing relies on it" % (time.monotonic() - started)))
        return None
    print("NOT PROVED: %s: z3 says sat (%.1f s)" % (name, time.monotonic() - started))
    for label, term in (show or {}).items():
        print("  %s = %s" % (label, value_of(model, term)))
    return model


def consistent(name, formulas):
    """Whether formulas can all hold, by both solvers: facts that
    contradicted each other would make every claim follow from them."""
    if solver.satisfiable(name, formulas):
        print("consistent: %s (z3 and cvc5)" % name)
        return True
    print("NOT CONSISTENT: %s" % name)
    return False


def value_of(model, term):
    value = model.eval(term, model_completion=True)
    return value.as_signed_long() if z3.is_bv_value(value) else value


def named(values):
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


def remainder_facts(rem, x, y, d):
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


def prove_remainder_facts():
    """The facts over the integers. Each remainder taken is the r of its own
    Euclid's division. The one nonlinear step, that a multiple k*d of d >= 1
    with k >= 1 is at least d (and with k <= -1 at most -d), is proved on
    its own by z3's nonlinear arithmetic, then given for the differences of
    the quotients; the rest is linear."""
    k, d = z3.Ints("k d")

    def multiples(k, d):
        return z3.Implies(d >= 1, z3.And(z3.Implies(k >= 1, k * d >= d),
                                         z3.Implies(k <= -1, k * d <= -d)))

    proved = prove("integers: a nonzero multiple of d >= 1 is at least d from 0",
                   multiples(k, d)) is None
    x, y = z3.Ints("x y")
    divisions: List[Any] = []
    quotients: List[Any] = []

    def euclid_rem(a, b):
        q, r = z3.Ints("q%d r%d" % (len(quotients), len(quotients)))
        divisions.append(z3.Implies(z3.And(a >= 0, b >= 1), z3.And(a == q * b + r, 0 <= r, r < b)))
        quotients.append(q)
        return r

    facts = remainder_facts(euclid_rem, x, y, d)
    given = divisions + [multiples(p - q, d) for p in quotients for q in quotients if p is not q]
    proved &= consistent("integers: the divisions", given + [x >= 0, y >= 0, d >= 1])
    for number, fact in enumerate(facts, 1):
        proved &= prove("integers: remainder fact %d" % number, fact, given) is None
    # The facts as the 32-bit proof reads them, checked on the real
    # remainder at a width where bit-blasting is quick: a guard against a
    # slip in the bit-vector reading, not a part of the proof.
    x, y, d = z3.BitVecs("x y d", 10)
    for number, fact in enumerate(remainder_facts(truncating_rem, x, y, d), 1):
        proved &= prove("10-bit bit-vectors: remainder fact %d" % number, fact) is None
    return proved


def prove_optimal():
    """On sensible input (both ranges from 0 up and not empty, divisor from
    1 up, firstHigh + secondHigh within 32 bits): the answer is a pair in
    the ranges whose sum is a multiple of the divisor; no pair in the ranges
    has a larger such sum, or the same sum and a larger second amount; and
    the answer is none exactly when no pair qualifies (the answer's own pair
    qualifies whenever there is one)."""
    proved = prove_remainder_facts()
    values = inputs()
    first_low, first_high, second_low, second_high, divisor = values
    first, second = z3.BitVecs("first second", WIDTH)  # any pair
    rem = z3.Function("rem", z3.BitVecSort(WIDTH), z3.BitVecSort(WIDTH), z3.BitVecSort(WIDTH))
    answer = steps(values, rem)

    def qualifies(a, b):
        return z3.And(first_low <= a, a <= first_high, second_low <= b, b <= second_high,
                      rem(a + b, divisor) == 0)

    sensible = z3.And(0 <= first_low, first_low <= first_high, 0 <= second_low,
                      second_low <= second_high, divisor >= 1,
                      z3.BVAddNoOverflow(first_high, second_high, True))
    facts = [sensible] + remainder_facts(rem, first_high + second_high, first + second, divisor)
    show = dict(named(values), first=first, second=second, answer=answer.exists,
                answerFirst=answer.first, answerSecond=answer.second)
    proved &= consistent("sensible input: the facts, with a qualifying pair", facts + [qualifies(first, second)])
    best_sum = answer.first + answer.second
    claims = {
        "the answer is a pair in the ranges with a multiple sum":
            z3.Implies(answer.exists, qualifies(answer.first, answer.second)),
        "no qualifying pair has a larger sum, or the same sum and a larger second":
            z3.Implies(z3.And(answer.exists, qualifies(first, second)),
                       z3.Or(first + second < best_sum,
                             z3.And(first + second == best_sum, second <= answer.second))),
        "the answer is none only when no pair qualifies":
            z3.Implies(z3.Not(answer.exists), z3.Not(qualifies(first, second))),
    }
    for name, claim in claims.items():
        proved &= prove("sensible input: " + name, claim, facts, show) is None
    return proved


# --- The compiled function ---------------------------------------------------

FUNCTION = "_Z12computeSplitiiiii"
# The IR is made for one target, whatever machine runs the proof, so that
# the return value has one known layout.
TARGET = "x86_64-linux-gnu"


def compile_ir(clang, opt, source, include, folder, optimised):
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


def returned_answer(module, function):
    """The engaged flag, first and second of the returned SplitAnswer. On
    the target's ABI a std::optional<SplitPair> (first at byte 0, second at
    4, the engaged flag at 8) comes back as the registers its bytes are
    loaded into, { i64, i8 }: the value is laid out in memory as the IR's
    data layout says, and the fields are read back from those bytes."""
    return_type = module.parse_type(llvm_to_z3.tokenize(function.return_type))
    pieces = function.to_bytes(function.result, return_type)
    if len(pieces) < 9:
        raise llvm_to_z3.Unsupported("a return value of %d bytes" % len(pieces))
    return [function.from_bytes(pieces[offset:], llvm_to_z3.Int(bits))
            for offset, bits in ((8, 8), (0, 32), (4, 32))]


def prove_compiled(clang, opt, source, include, folder, optimised, relied=True):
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
    module = llvm_to_z3.Module(open(compile_ir(clang, opt, source, include, folder, optimised)).read())
    values = inputs()
    function = llvm_to_z3.Function(module, FUNCTION, values, REM32 if relied else z3.SRem)
    engaged, first, second = returned_answer(module, function)
    expected = steps(values, rule_remainder if relied else truncating_rem)
    counterexamples = []
    for what, condition in function.undefined:
        model = prove("%s: no undefined behaviour: %s" % (kind, what), z3.Not(condition),
                      show=named(values), relied=relied)
        if model is not None:
            counterexamples.append(([value_of(model, value) for value in values], None))
    model = prove("%s: the returned SplitAnswer is the steps' answer" % kind,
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
        returned = answer_line(value_of(model, engaged.bits) == 1, value_of(model, first.bits),
                               value_of(model, second.bits))
        counterexamples.append(([value_of(model, value) for value in values], returned))
    return counterexamples


# --- Not vacuous -------------------------------------------------------------

# The needle, written once in needle.txt (the line of split_rule.cpp, then
# what it becomes): this proof and the machine-code proof's needle programs
# (tests/CMakeLists.txt) plant the same one.
NEEDLE = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "needle.txt")).read().splitlines()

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


def plant(source, folder, number, line, replacement):
    """A copy of source with line replaced, and without the static_asserts,
    which would stop some bugs before they reach the IR."""
    text = open(source).read()
    if text.count(line) != 1:
        raise ProofError("planted bug %d: this line is not in %s once: %s" % (number, source, line))
    lines = text.replace(line, replacement).splitlines()
    path = os.path.join(folder, "split_rule_bug%d.cpp" % number)
    with open(path, "w") as file:
        file.write("\n".join(kept for kept in lines if not kept.startswith("static_assert")) + "\n")
    return path


def answer_line(exists, first, second):
    """An answer as gorvi and split_rule_eval write it."""
    return "%d %d" % (first, second) if exists else "-1"


def steps_answer_line(arguments):
    """The steps' answer on five concrete inputs."""
    answer = steps([z3.BitVecVal(a, WIDTH) for a in arguments], truncating_rem)
    return answer_line(z3.is_true(z3.simplify(answer.exists)), z3.simplify(answer.first).as_signed_long(),
                       z3.simplify(answer.second).as_signed_long())


def prove_not_vacuous(clang, opt, source, folder, evaluate, evaluate_source):
    include = os.path.dirname(os.path.abspath(source))
    all_rejected = True
    for number, (name, line, replacement) in enumerate(PLANTED_BUGS, 1):
        print("planted bug %d: %s" % (number, name))
        copy = plant(source, folder, number, line, replacement)
        program = os.path.join(folder, "split_rule_bug%d" % number)
        subprocess.run([clang, "-std=c++20", "-O1", "-fsanitize=undefined", "-fno-sanitize-recover=all",
                        "-I" + include, copy, evaluate_source, "-o", program], check=True)
        for optimised in (True, False):
            counterexamples = prove_compiled(clang, opt, copy, include, folder, optimised, relied=False)
            if not counterexamples:
                print("FAIL: planted bug %d was not rejected" % number)
                all_rejected = False
                continue
            numbers, returned = counterexamples[0]
            arguments = [str(number) for number in numbers]
            expected = steps_answer_line(numbers)
            real = subprocess.run([evaluate] + arguments, capture_output=True, text=True)
            planted = subprocess.run([program] + arguments, capture_output=True, text=True)
            print("  rejected, on %s: the steps give %s, the real computeSplit %s, the planted bug %s" %
                  (" ".join(arguments), expected, real.stdout.strip(),
                   planted.stdout.strip() if planted.returncode == 0 else
                   "stops: " + (planted.stderr.strip().splitlines() or ["?"])[0]))
            if real.returncode != 0 or real.stdout.strip() != expected:
                print("FAIL: the real computeSplit does not give the steps' answer there")
                all_rejected = False
            if planted.returncode == 0 and planted.stdout.strip() == expected:
                print("FAIL: the planted bug gives the steps' answer there: the difference is not real")
                all_rejected = False
            # The translation of the IR against the program built from it.
            if returned is not None and (planted.returncode != 0 or planted.stdout.strip() != returned):
                print("FAIL: the IR, as translated, returns %s there, the compiled bug does not" % returned)
                all_rejected = False
    return all_rejected


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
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
    arguments = parser.parse_args()
    skipped = solver.use_cvc5(arguments.cvc5)
    if skipped is not None:
        return skipped
    try:
        if arguments.command == "optimal":
            proved = prove_optimal()
        else:
            include = os.path.dirname(os.path.abspath(arguments.source))
            with tempfile.TemporaryDirectory() as folder:
                if arguments.command == "compiled":
                    proved = all([not prove_compiled(arguments.clang, arguments.opt, arguments.source, include,
                                                     folder, optimised) for optimised in (True, False)])
                else:
                    proved = prove_not_vacuous(arguments.clang, arguments.opt, arguments.source, folder,
                                               arguments.evaluate, arguments.evaluate_source)
    except llvm_to_z3.Unsupported as error:
        # Never skipped: what the translator cannot read fails the proof.
        print("NOT PROVED: the IR holds what the translator does not handle: %s" % error)
        return 1
    except ProofError as error:
        print("NOT PROVED: %s" % error)
        return 1
    print("in all: %s" % solver.tally.in_all())
    return 0 if proved else 1


if __name__ == "__main__":
    sys.exit(main())
