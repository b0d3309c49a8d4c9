"""What ships, run: the target's programs here (natively, under qemu-user or
under Wine), counterexamples on the processors, and the checks that bugs
planted in the bytes, and the needle planted in the source, are rejected
with an input that the programs really answer otherwise.

Every check returns what it found (a Check: whether it holds, what it
says, and why not): the tools report it.
"""

from __future__ import annotations

import os
import re
import subprocess
import tempfile
from dataclasses import dataclass, field
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

import programs
import proving
from execute import Code, Disagreement, Processors, answer_text, lockstep, placed, window_names
from isa import Planting
from machine import ProofError
from proving import Refutation
from rule import steps_answer_line
from solver import Solvers
from targets import Target

ANSWER = re.compile(r"(-1|-?[0-9]+ -?[0-9]+)")


@dataclass
class Check:
    """What a check found: whether it holds, the lines it says, and why
    not."""
    holds: bool = True
    lines: List[str] = field(default_factory=list)
    failure: Optional[str] = None

    def say(self, text: str) -> None:
        self.lines.append(text)

    def fail(self, reason: str) -> Check:
        self.holds, self.failure = False, reason
        return self


class Runner:
    """Runs the target's programs here: natively, or through the emulator
    the build uses (qemu-user, Wine)."""

    def __init__(self, emulator: Sequence[str], line_end: str, folder: str) -> None:
        self.emulator, self.line_end, self.folder = list(emulator), line_end, folder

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


def program_with(program: bytes, offset: int, code: bytes, path: str) -> str:
    """Writes the program with code at offset to path, executable."""
    data = bytearray(program)
    data[offset:offset + len(code)] = code
    with open(path, "wb") as file:
        file.write(data)
    os.chmod(path, 0o755)
    return path


class Shipped(NamedTuple):
    """The packaged program: its bytes and a copy here, and computeSplit in
    it."""
    data: bytes
    path: str
    offset: int
    code: Code


# --- Counterexamples ---


def replay(code: Code, entry: Dict[str, int], processors: Processors) -> str:
    """What the bytes answer on the processors, in lockstep with the model,
    from an entry state."""
    try:
        with processors.running(code.code, code.address) as made:
            _, answer, _ = lockstep(code, entry, made)
    except Disagreement as disagreement:
        raise ProofError("the model and a processor disagree on the counterexample: %s" % disagreement)
    return answer_text(answer)


def show(code: Code, refutation: Refutation, processors: Processors) -> Tuple[str, List[str]]:
    """The counterexample, run on the processors from its own entry state
    and from a plain one with the same inputs (every other register, upper
    half, flag and byte 0); where only its own goes wrong, says so, with the
    values at entry it needs. Returns what the bytes answer from its own,
    and what to say."""
    lines = ["counterexample: %s" % " ".join(map(str, refutation.inputs))]
    expected = steps_answer_line(refutation.inputs)
    entry = proving.runnable(code, refutation.entry)
    answered = replay(code, entry, processors)
    lines.append("  the rule answers \"%s\"; the bytes on %s, from the counterexample's entry state, \"%s\""
                 % (expected, processors.names(), answered))
    isa, convention = code.target
    at_entry = [name for name, _, kind in convention.state_values(isa) if kind in ("register", "flag")]
    given = dict(entry, **{name: 0 for name in at_entry})
    given.update({name: 0 for name in window_names(convention)})
    given.update(placed(convention))
    if answered != expected and replay(code, given, processors) == expected:
        needed = [name for name in at_entry
                  if entry[name] != 0 and replay(code, dict(entry, **{name: 0}), processors) == expected]
        lines.append("  from a plain entry state with these inputs (every other register, upper half, flag and "
                     "byte 0) they answer as the rule: only an unusual entry state reaches the difference%s"
                     % ("; it needs %s" % ", ".join("%s = %#x" % (name, entry[name]) for name in needed)
                        if needed else ""))
    return answered, lines


def refuted(code: Code, label: str, processors: Processors, solvers: Solvers, check: Check) -> Optional[Refutation]:
    """Bytes with a bug planted in them: the proof must fail, with a
    counterexample that the bytes, on the processors from its state, really
    answer otherwise than the rule."""
    outcome = proving.prove(code, solvers, label, relied=False)
    check.say(outcome.summary())
    refutation = outcome.refutation
    if refutation is None:
        check.fail("%s: the planted bug was not rejected" % label)
        return None
    answered, lines = show(code, refutation, processors)
    check.lines += lines
    if answered == steps_answer_line(refutation.inputs):
        check.fail("%s: the counterexample does not really answer otherwise" % label)
        return None
    return refutation


def planted_rejected(shipped: Shipped, planting: Planting, processors: Processors, solvers: Solvers,
                     runner: Runner, number: int) -> Check:
    """A bug planted in the bytes, refuted; and the patched program itself,
    run on a gorvi.in of the counterexample, exits 0 and writes a
    well-formed answer line other than the rule's, while the real program,
    run the same way, writes the rule's."""
    check = Check(lines=["planted: %s" % planting.description])
    patched = shipped.code.patched(planting.address, planting.code)
    refutation = refuted(patched, "the planted bytes", processors, solvers, check)
    if refutation is None:
        return check
    gorvi_in = " ".join(map(str, refutation.inputs)) + "\n"
    expected = steps_answer_line(refutation.inputs)
    name, extension = os.path.splitext(os.path.basename(shipped.path))
    program = program_with(shipped.data, shipped.offset, patched.code,
                           os.path.join(runner.folder, "%s-planted-%d%s" % (name, number, extension)))
    status, output = runner.run(program, gorvi_in=gorvi_in)
    if status == 77:
        check.say("  the planted program: not run here: %s" % output)
        return check
    control_status, control = runner.run(shipped.path, gorvi_in=gorvi_in)
    check.say("  the planted program writes %r (exit status %d); the real one %r (exit status %d)"
              % (output, status, control, control_status))
    planted_line = runner.answers(status, output)
    if runner.answers(control_status, control) != expected:
        return check.fail("%s: the real program, run the same way, does not write the rule's line %r"
                          % (planting.description, expected))
    if planted_line is None or planted_line == expected:
        return check.fail("%s: the planted program does not run and answer otherwise than the rule"
                          % planting.description)
    return check


def needle_rejected(target: Target, needle: Sequence[str], processors: Processors, solvers: Solvers,
                    runner: Runner) -> Check:
    """The needle planted in the source, compiled for the target, refuted;
    and the needle program answers otherwise than the rule on the
    counterexample, while the real one answers as the rule."""
    needle_object, needle_program, evaluate = needle
    check = Check(lines=["planted: the needle in the source (needle.txt)"])
    with open(needle_program, "rb") as file:
        data = file.read()
    function = programs.function_in_object(needle_object, target.isa.object_machines)
    offset, address = programs.locate(data, function)
    refutation = refuted(Code(target, data[offset:offset + len(function)], address), "the needle's bytes",
                         processors, solvers, check)
    if refutation is None:
        return check
    arguments = [str(value) for value in refutation.inputs]
    expected = steps_answer_line(refutation.inputs)
    status, planted = runner.run(needle_program, arguments)
    if status == 77:
        check.say("  the needle program: not run here: %s" % planted)
        return check
    real_status, real = runner.run(evaluate, arguments)
    check.say("  the needle program prints %r (exit status %d), the real computeSplit %r (exit status %d)"
              % (planted, status, real, real_status))
    planted_line = runner.answers(status, planted)
    if runner.answers(real_status, real) != expected or planted_line is None or planted_line == expected:
        return check.fail("the needle program does not really answer otherwise, or the real one not as the rule")
    return check
