#!/usr/bin/env python3
"""The proof of the machine code that ships: computeSplit as it is in the
packaged program of one target, for all 2^160 inputs and every value of the
registers, flags and memory it may meet at entry.

    machine_code_proof.py SYSTEM PROCESSOR OBJECT CPACK CPACK_CONFIG BUILD_CONFIG
                          [--needle NEEDLE_OBJECT NEEDLE_PROGRAM EVALUATE]
                          [--line-end crlf] [-- EMULATOR...]

SYSTEM and PROCESSOR name the target (CMake's), which sets the instruction
set and the calling convention; OBJECT is the object file the build
compiled src/split_rule.cpp into; CPACK makes the packages from CPACK_CONFIG,
and the program proved is the one in them. With --needle, a program built
from split_rule.cpp with the needle of needle.txt planted (NEEDLE_PROGRAM,
its object NEEDLE_OBJECT, and EVALUATE, the same program built from the real
rule). EMULATOR is what runs the target's programs here, if anything.

In order:
1. The packages are made; the program in each must be the same, and
   computeSplit's bytes (from the object) occur exactly once in its code.
2. The facts the proof relies on are proved (machine_facts.py).
3. The instruction-set model against real execution (execute.py): the
   function in lockstep on boundary and seeded random inputs, and each of
   its instructions alone from random states.
4. The proof: on every path through the bytes, no fault and no access
   outside what the convention gives, the convention kept, and the answer
   the rule's steps give.
5. Not vacuous: bugs planted in copies of the bytes (a conditional jump, a
   conditional move or set, an immediate), and the needle in the source,
   each rejected with a counterexample, printed as
       counterexample: FIRSTLOW FIRSTHIGH SECONDLOW SECONDHIGH DIVISOR
   which is then run: the planted bytes on the processor (unicorn) from the
   counterexample's state, and the planted program itself where this
   machine runs the target's programs, must answer otherwise than the rule.
Exit status 0 when all holds, 1 when not.
"""

import os
import random
import subprocess
import sys
import tempfile
import time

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

import conventions
import execute
import machine as machines
import machine_facts
import programs
from machine import Machine, Unsupported, memory_name
from split_rule_proof import NAMES, answer_line, steps, steps_answer_line

LOCKSTEP_RUNS = 150
ALONE_RUNS = 40
PINNINGS = 20


def note(text):
    print(text)
    sys.stdout.flush()


# --- The proof -----------------------------------------------------------------


def rule_remainder(a, b):
    """The steps' remainder, with rem32 for the one that 32-bit division
    forms: the same function the code's division is replaced by."""
    return z3.If(b == 0, a, z3.If(b == -1, 0, machines.REM32(a, b)))


def normal(formula):
    """Sums with their terms in one order, so that the remainder the steps
    take and the one the code takes are one term."""
    return z3.simplify(formula, bv_sort_ac=True)


def uninterpreted(formula):
    """The rem32 and quot32 applications in a formula."""
    found, seen, pending = [], set(), [formula]
    while pending:
        term = pending.pop()
        if term.get_id() in seen:
            continue
        seen.add(term.get_id())
        if z3.is_app(term) and term.decl() in (machines.REM32, machines.QUOT32):
            found.append(term)
        pending.extend(term.children())
    return found


def exact_division(a, d, divisor):
    """rem32(a, d) and quot32(a, d) as truncated division defines them, for
    d equal to the constant divisor: a = q*d + r in 64 bits, where nothing
    wraps, |r| < |d|, r 0 or of a's sign. True of the real functions, so a
    counterexample that meets it happens."""
    if divisor == 0 or divisor == 0xFFFFFFFF:
        return z3.BoolVal(True)  # by 0 and by -1 the steps do not take rem32
    q, r = machines.QUOT32(a, d), machines.REM32(a, d)
    wide = lambda x: z3.SignExt(32, x)
    by = machines.signed(divisor, 32)
    return z3.And(wide(a) == wide(q) * by + wide(r), z3.If(r < 0, -wide(r), wide(r)) < abs(by),
                  z3.Or(r == 0, (r < 0) == (a < 0)))


def real_division(formula):
    """The formula with rem32 and quot32 replaced by the bit-vector
    remainder and quotient (truncating, as the rule's), for the search for a
    counterexample that happens."""
    pairs = []
    for term in uninterpreted(formula):
        a, d = term.children()
        real = z3.SRem(a, d) if term.decl() == machines.REM32 else a / d
        pairs.append((term, real))
    return z3.substitute(formula, *pairs) if pairs else formula


def prove(convention, code, address, label):
    """Proves the bytes; returns None when all is proved, else the
    counterexample: (inputs, entry values, what failed)."""
    started = time.monotonic()
    machine = Machine(convention.isa, convention, code, address, "proof")
    paths = machine.run()
    want = steps(*machine.inputs, rule_remainder)
    obligations = 0
    for path in paths:
        engaged, first, second = path.state.answer
        claims = list(path.obligations) + [
            ("the engaged flag is 1 exactly when the steps give a pair, else 0",
             engaged == z3.If(want.exists, z3.BitVecVal(1, 8), z3.BitVecVal(0, 8))),
            ("first and second are the steps' whenever there is a pair",
             z3.Implies(want.exists, z3.And(first == want.first, second == want.second)))]
        obligations += len(claims)
        solver = z3.Solver()
        solver.add(*[normal(fact) for fact in machine.assumptions])
        solver.add(normal(path.condition))
        goal = normal(z3.Not(z3.And([claim for _, claim in claims])))
        solver.add(goal)
        outcome = solver.check()
        if outcome == z3.unsat:
            continue
        if outcome != z3.sat:
            raise SystemExit("z3 could not decide a path of %s: %s" % (label, outcome))
        # The counterexample is run on the concrete model, with the real
        # division: what it shows must happen. One that rests on values of
        # rem32 or quot32 that the real division does not give is dropped,
        # and one is looked for with the real division in their place (the
        # bit-vector division: finding an input is quick where proving that
        # there is none does not finish).
        found = counterexample(machine, solver.model())
        wrong = what_goes_wrong(convention, code, address, found)
        for _ in range(PINNINGS):
            if wrong:
                break
            # The divisors the model rests on are fixed where it put them,
            # and the remainder and quotient by each are given their exact
            # definition: z3 then looks for a counterexample with the real
            # division by those divisors (a multiplication by a constant is
            # cheap). Where there is none, those divisors are excluded and
            # the next are tried.
            model = solver.model()
            fixed, other_divisors = [], []
            for term in uninterpreted(z3.And(solver.assertions())):
                a, d = term.children()
                divisor = model.eval(d, model_completion=True).as_long()
                fixed += [d == divisor, exact_division(a, d, divisor)]
                other_divisors.append(d != divisor)
            solver.push()
            solver.add(*fixed)
            if solver.check() == z3.sat:
                found = counterexample(machine, solver.model())
                wrong = what_goes_wrong(convention, code, address, found)
            solver.pop()
            if not wrong:
                solver.add(z3.Or(other_divisors))
                if solver.check() != z3.sat:
                    break
        if not wrong:
            real = z3.Solver()
            real.set("timeout", 300000)
            real.add(*[real_division(fact) for fact in solver.assertions()])
            if real.check() != z3.sat:
                raise SystemExit("%s: a path is not proved, and no counterexample with the real division "
                                 "was found" % label)
            found = counterexample(machine, real.model())
            wrong = what_goes_wrong(convention, code, address, found)
            if not wrong:
                raise SystemExit("%s: the counterexample with the real division does not go wrong" % label)
        note("NOT PROVED: %s: on the path through %s: %s" % (
            label, " ".join("%#x" % pc for pc in sorted(path.state.visited)), wrong))
        return found
    note("proved: %s: %d paths, %d obligations, %d instructions reached (%.1f s)"
         % (label, len(paths), obligations, len(set().union(*[p.state.visited for p in paths])),
            time.monotonic() - started))
    return None


def runnable(convention, found):
    """A counterexample's entry values, with the stack pointer, the return
    address and the result object's address moved to where the emulator's
    memory is: a model may put them anywhere, even overlapping, and the
    code does not depend on them (the proof has it for every value)."""
    inputs, entry = found
    entry = dict(entry)
    placed = execute.random_entry(convention, random.Random(1), dict(zip(NAMES, inputs)))
    for name in ("stack_pointer", "return_address", "result_pointer"):
        if name in placed:
            entry[name] = placed[name]
    return entry


def what_goes_wrong(convention, code, address, found):
    """What the concrete model, with the real division, does wrong from a
    counterexample's state: a fault, a broken obligation, or an answer that
    is not the rule's; None if nothing does."""
    inputs = found[0]
    machine = Machine(convention.isa, convention, code, address, "concrete", runnable(convention, found))
    try:
        (path,) = machine.run()
    except machines.DivisionFault as fault:
        return "it faults: %s" % fault
    broken = [what for what, claim in path.obligations if not z3.is_true(z3.simplify(claim))]
    if broken:
        return "; ".join(broken)
    engaged, first, second = (z3.simplify(term).as_long() for term in path.state.answer)
    if engaged not in (0, 1):
        return "the engaged flag is %d" % engaged
    line = answer_line(engaged == 1, machines.signed(first, 32), machines.signed(second, 32))
    if line != steps_answer_line(inputs):
        return "it answers %s, the steps %s" % (line, steps_answer_line(inputs))
    return None


def counterexample(machine, model):
    """The inputs, and values for everything else at entry, from a model."""
    entry = {}
    for name, bits, kind in machine.convention.state_values():
        variable = z3.Bool(name) if kind == "flag" else z3.BitVec(name, bits)
        value = model.eval(variable, model_completion=True)
        entry[name] = int(z3.is_true(value)) if kind == "flag" else value.as_long()
    for region, start, end in machine.convention.memory_windows():
        for offset in range(start, end):
            name = memory_name(region, offset)
            entry[name] = model.eval(z3.BitVec(name, 8), model_completion=True).as_long()
    return [machines.signed(entry[name], 32) for name in NAMES], entry


def reached(convention, code, address):
    """The addresses of the instructions some path reaches."""
    machine = Machine(convention.isa, convention, code, address, "proof")
    return sorted(set().union(*[path.state.visited for path in machine.run()]))


# --- The model against execution -----------------------------------------------


def boundary_inputs():
    """The rule's edge cases and inputs made of boundary values."""
    lowest, highest = -2 ** 31, 2 ** 31 - 1
    table = [(1, 2, 3, 4, 5), (6, 10, 0, 4, 5), (7, 10, 0, 4, 5), (4, 9, 2, 3, 4), (0, 10, 0, 10, 7),
             (0, 1, 0, 1, 5), (3, 3, 3, 3, 3), (3, 3, 3, 3, 4), (5, 6, 1, 2, 10), (1, 2, 3, 4, -5),
             (-5, -1, -5, -1, 3), (5, 3, 0, 10, 1), (highest, highest, 0, 1, 2), (0, 5, 0, 5, 0),
             (1, 5, 0, 5, 0), (0, lowest, lowest, 0, -1), (lowest, 0, 0, lowest, -1), (0, 10, 0, 10, lowest),
             (lowest, highest, 0, highest, 1)]
    values = [lowest, lowest + 1, -7, -2, -1, 0, 1, 2, 7, highest - 1, highest]
    rng = random.Random(20261212)
    table += [tuple(rng.choice(values) for _ in range(5)) for _ in range(60)]
    return table


def against_execution(convention, code, address):
    """Lockstep runs and runs of each instruction alone; returns the
    figures, raises Disagreement."""
    rng = random.Random(160)
    inputs = boundary_inputs()
    inputs += [tuple(machines.signed(rng.getrandbits(32), 32) for _ in range(5))
               for _ in range(LOCKSTEP_RUNS - len(inputs))]
    steps_run = 0
    for values in inputs:
        entry = execute.random_entry(convention, rng, dict(zip(NAMES, values)))
        count, answer = execute.lockstep(convention, code, address, entry)
        steps_run += count
        line = "fault" if answer is None else answer_line(answer[0] == 1, machines.signed(answer[1], 32),
                                                          machines.signed(answer[2], 32))
        if answer is None or answer[0] not in (0, 1) or line != steps_answer_line(values):
            raise execute.Disagreement("on %s the code answers %s, the steps %s"
                                       % (" ".join(map(str, values)), line, steps_answer_line(values)))
    alone_runs = faults = 0
    addresses = reached(convention, code, address)
    for pc in addresses:
        for _ in range(ALONE_RUNS):
            entry = execute.random_entry(convention, rng)
            if execute.alone(convention, code, address, pc, entry) == "fault":
                faults += 1
            alone_runs += 1
    return len(inputs), steps_run, len(addresses), alone_runs, faults


# s390x condition codes against qemu-user: each line of the referee program
# (s390x_condition_codes.cpp), "MNEMONIC FIRST SECOND CODE", is one
# instruction with its operands in r1 and r2 (an immediate in the
# instruction), run in the model.
S390X_ENCODINGS = {
    "ark": lambda second: bytes.fromhex("b9f82001"),  # ark r0,r1,r2
    "srk": lambda second: bytes.fromhex("b9f92001"),  # srk r0,r1,r2
    "sr": lambda second: bytes.fromhex("1b12"),  # sr r1,r2
    "cr": lambda second: bytes.fromhex("1912"),  # cr r1,r2
    "ltr": lambda second: bytes.fromhex("1201"),  # ltr r0,r1
    "ltgr": lambda second: bytes.fromhex("b9020001"),  # ltgr r0,r1
    "chi": lambda second: bytes.fromhex("a71e") + (second & 0xFFFF).to_bytes(2, "big"),  # chi r1,I
    "cfi": lambda second: bytes.fromhex("c21d") + (second & 0xFFFFFFFF).to_bytes(4, "big"),  # cfi r1,I
}


def referee_agrees(convention, referee, emulator):
    started = time.monotonic()
    with tempfile.TemporaryDirectory() as folder:
        status, output = run_program(emulator, referee, folder)
    if status == 77:
        note("s390x condition codes against qemu-user: not run here: %s" % output)
        return True
    if status != 0:
        note("FAIL: the condition-code referee exits %d" % status)
        return False
    lines = output.splitlines()
    rng = random.Random(390)
    for line in lines:
        mnemonic, first, second, code = line.split()
        first, second, code = int(first), int(second), int(code)
        instruction = S390X_ENCODINGS[mnemonic](second)
        machine = Machine(convention.isa, convention, instruction, 0x1000, "concrete",
                          execute.random_entry(convention, rng))
        state = machine.state
        state.pc = 0x1000
        bits = 64 if mnemonic == "ltgr" else 32
        for register, value in (("r1", first), ("r2", second)):
            old = z3.simplify(state.registers[register]).as_long()
            new = (old & ~((1 << bits) - 1)) | (value & ((1 << bits) - 1))
            state.registers[register] = z3.BitVecVal(new, 64)
        (state,) = convention.isa.step(machine, state, machine.instructions[0x1000])
        model = z3.simplify(state.registers["cc"]).as_long()
        if model != code:
            note("FAIL: the model and qemu-user disagree: %s: model %d" % (line, model))
            return False
    note("s390x condition codes against qemu-user: %d instructions on boundary operands, every one the same "
         "(%.1f s)" % (len(lines), time.monotonic() - started))
    return True


# --- Running a counterexample --------------------------------------------------


def replay(convention, code, address, found):
    """Runs the (planted) bytes from the counterexample's state on the
    processor, in lockstep with the model; returns what they answer."""
    count, answer = execute.lockstep(convention, code, address, runnable(convention, found))
    if answer is None:
        return "a fault"
    if answer[0] not in (0, 1):
        return "the engaged flag %d" % answer[0]
    return answer_line(answer[0] == 1, machines.signed(answer[1], 32), machines.signed(answer[2], 32))


def run_program(emulator, program, folder, arguments=(), gorvi_in=None):
    """Runs a program here (natively or through the emulator) in folder;
    returns (status, gorvi.out or the standard output)."""
    if gorvi_in is not None:
        with open(os.path.join(folder, "gorvi.in"), "w") as file:
            file.write(gorvi_in)
    result = subprocess.run(list(emulator) + [program] + list(arguments), cwd=folder, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=120)
    if result.returncode == 77 and b"not run here:" in result.stderr:
        return 77, result.stderr.decode().strip()
    if gorvi_in is not None:
        path = os.path.join(folder, "gorvi.out")
        output = open(path, "rb").read().decode() if os.path.exists(path) else "(no gorvi.out)"
    else:
        output = result.stdout.decode()
    return result.returncode, output


def rejected(convention, code, address, what):
    """Bytes with a bug planted in them: the proof must fail, with a
    counterexample that the bytes, run on the processor from its state,
    really answer otherwise than the rule. Returns the counterexample's
    inputs and the rule's answer on them, or None."""
    found = prove(convention, code, address, what)
    if found is None:
        note("FAIL: %s: the planted bug was not rejected" % what)
        return None
    inputs = found[0]
    note("counterexample: %s" % " ".join(map(str, inputs)))
    expected = steps_answer_line(inputs)
    real = replay(convention, code, address, found)
    note("  the rule answers \"%s\"; %s on the processor \"%s\"" % (expected, what, real))
    if real == expected:
        note("FAIL: %s: the counterexample does not really answer otherwise" % what)
        return None
    return inputs, expected


def planted_rejected(convention, address, description, patched_code, program_data, file_offset,
                     emulator, line_end, folder, number):
    """A bug planted in the bytes, rejected; and the patched program itself
    answers otherwise than the rule on a gorvi.in of the counterexample."""
    note("planted: %s" % description)
    found = rejected(convention, patched_code, address, "the planted bytes")
    if found is None:
        return False
    inputs, expected = found
    program = os.path.join(folder, "planted-%d%s" % (number, os.path.splitext(PROGRAM_NAME)[1]))
    data = bytearray(program_data)
    data[file_offset:file_offset + len(patched_code)] = patched_code
    with open(program, "wb") as file:
        file.write(data)
    os.chmod(program, 0o755)
    run_folder = tempfile.mkdtemp(dir=folder)
    status, output = run_program(emulator, program, run_folder, gorvi_in=" ".join(map(str, inputs)) + "\n")
    if status == 77:
        note("  the planted program: not run here: %s" % output)
        return True
    want = expected + line_end
    note("  the planted program writes %r (exit status %d); the rule's line is %r" % (output, status, want))
    if output == want:
        note("FAIL: the planted program does not really answer otherwise")
        return False
    return True


PROGRAM_NAME = "gorvi"


def needle_rejected(convention, needle_object, needle_program, evaluate, emulator):
    """The needle planted in the source, compiled for the target, rejected;
    and the needle program answers otherwise than the rule on the
    counterexample, while the real one answers as the rule."""
    note("planted: the needle in the source (needle.txt)")
    data = open(needle_program, "rb").read()
    function = programs.function_in_object(needle_object)
    offset, address = programs.locate(data, function)
    found = rejected(convention, data[offset:offset + len(function)], address, "the needle's bytes")
    if found is None:
        return False
    inputs, expected = found
    arguments = [str(value) for value in inputs]
    with tempfile.TemporaryDirectory() as folder:
        status, planted = run_program(emulator, needle_program, folder, arguments)
        if status == 77:
            note("  the needle program: not run here: %s" % planted)
            return True
        _, real_line = run_program(emulator, evaluate, folder, arguments)
    note("  the needle program prints %s, the real computeSplit %s" % (planted.strip(), real_line.strip()))
    if planted.strip() == expected or real_line.strip() != expected:
        note("FAIL: the needle program does not really answer otherwise, or the real one not as the rule")
        return False
    return True


# --- The whole test ------------------------------------------------------------


def packaged_program(cpack, config, build_config, folder):
    """The program in the packages CPack makes: the same in each."""
    subprocess.run([cpack, "--config", config, "-C", build_config, "-B", folder], check=True,
                   stdout=subprocess.DEVNULL)
    packages = [os.path.join(folder, name) for name in sorted(os.listdir(folder))
                if name.endswith((".deb", ".tar.gz", ".zip"))]
    found = programs.programs_in_packages(packages)
    if not found or len(set(found.values())) != 1:
        raise programs.NotFound("the packages do not hold one program: %s" % sorted(found))
    note("the program in %s: %d bytes, the same in each" % (", ".join(sorted(found)),
                                                          len(next(iter(found.values())))))
    return next(iter(found.values()))


def main(arguments):
    global PROGRAM_NAME
    emulator = []
    if "--" in arguments:
        emulator = arguments[arguments.index("--") + 1:]
        arguments = arguments[:arguments.index("--")]
    needle = None
    if "--needle" in arguments:
        at = arguments.index("--needle")
        needle = arguments[at + 1:at + 4]
        del arguments[at:at + 4]
    referee = None
    if "--referee" in arguments:
        at = arguments.index("--referee")
        referee = arguments[at + 1]
        del arguments[at:at + 2]
    line_end = "\n"
    if "--line-end" in arguments:
        at = arguments.index("--line-end")
        line_end = {"crlf": "\r\n", "lf": "\n"}[arguments[at + 1]]
        del arguments[at:at + 2]
    if len(arguments) != 6:
        sys.stderr.write(__doc__)
        return 2
    system, processor, object_file, cpack, config, build_config = arguments
    PROGRAM_NAME = "gorvi.exe" if system.lower() == "windows" else "gorvi"
    convention = conventions.for_target(system, processor)
    note("target: %s, %s" % (convention.name, convention.isa.name))
    ok = True
    with tempfile.TemporaryDirectory() as folder:
        started = time.monotonic()
        program = packaged_program(cpack, config, build_config, os.path.join(folder, "packages"))
        function = programs.function_in_object(object_file)
        offset, address = programs.locate(program, function)
        code = program[offset:offset + len(function)]
        note("computeSplit: %d bytes at %#x (file offset %#x), found once in the program's code (%.1f s)"
             % (len(code), address, offset, time.monotonic() - started))

        started = time.monotonic()
        for name, claim, assumptions in machine_facts.facts_for(convention.isa.name):
            solver = z3.Solver()
            solver.add(*assumptions)
            solver.add(z3.Not(claim))
            if solver.check() != z3.unsat:
                note("NOT PROVED: fact: %s" % name)
                ok = False
        note("proved: %d facts the proof relies on (%.1f s)" % (len(machine_facts.facts_for(convention.isa.name)),
                                                               time.monotonic() - started))

        started = time.monotonic()
        try:
            runs, instructions, distinct, alone_runs, faults = against_execution(convention, code, address)
            note("model against execution (unicorn): %d lockstep runs, %d instructions compared after each; "
                 "%d instructions alone, %d runs (%d faults in both); no disagreement%s (%.1f s)"
                 % (runs, instructions, distinct, alone_runs, faults,
                    "; %d condition codes that unicorn is known to get wrong left to qemu-user"
                    % execute.skipped["count"] if execute.skipped["count"] else "",
                    time.monotonic() - started))
        except execute.Disagreement as disagreement:
            note("FAIL: the model and the processor disagree: %s" % disagreement)
            ok = False

        if referee:
            ok &= referee_agrees(convention, referee, emulator)

        ok &= prove(convention, code, address, "computeSplit in the packaged program") is None

        instructions = [machine_instruction(convention, code, address, pc) for pc in reached(convention, code, address)]
        plantings = convention.isa.plantings(instructions)
        if not plantings:
            note("FAIL: no bug to plant in these bytes")
            ok = False
        for number, (description, at, patched) in enumerate(plantings, 1):
            patched_code = code[:at - address] + patched + code[at - address + len(patched):]
            ok &= planted_rejected(convention, address, description, patched_code, program, offset,
                                   emulator, line_end, folder, number)
        if needle:
            ok &= needle_rejected(convention, needle[0], needle[1], needle[2], emulator)
    note("the machine code of computeSplit is proved" if ok else "NOT PROVED")
    return ok


def machine_instruction(convention, code, address, pc):
    return convention.isa.decode(code, address)[pc]


if __name__ == "__main__":
    try:
        sys.exit(0 if main(sys.argv[1:]) else 1)
    except (Unsupported, programs.NotFound) as error:
        # Never skipped: what the lifter cannot read fails the proof.
        print("NOT PROVED: %s" % error)
        sys.exit(1)
