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
from typing import Callable, Dict, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Tuple

import debugger
import programs
import proving
from execute import Code, Disagreement, Processors, answer_text, lockstep, plain_entry
from isa import NotRunHere, Planting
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
    the build uses (qemu-user, Wine); and reads their state at a call with
    gdb, where given."""

    def __init__(self, emulator: Sequence[str], line_end: str, folder: str, gdb: str = "") -> None:
        self.emulator, self.line_end, self.folder, self.gdb = list(emulator), line_end, folder, gdb

    def run(self, program: str, arguments: Sequence[str] = (), gorvi_in: Optional[str] = None) -> Tuple[int, str]:
        """Runs a program in a fresh folder (on a gorvi.in there, if given);
        returns its exit status and gorvi.out or its standard output. 77
        with the reason (what follows "not run here: ") when the emulator
        says it cannot run it here."""
        folder = tempfile.mkdtemp(dir=self.folder)
        if gorvi_in is not None:
            with open(os.path.join(folder, "gorvi.in"), "w") as file:
                file.write(gorvi_in)
        result = subprocess.run(self.emulator + [program] + list(arguments), cwd=folder, stdin=subprocess.DEVNULL,
                                capture_output=True)
        if result.returncode == 77 and b"not run here:" in result.stderr:
            said = result.stderr.decode(errors="replace").strip()
            return 77, said.split("not run here: ", 1)[1]
        if gorvi_in is None:
            return result.returncode, result.stdout.decode(errors="replace")
        path = os.path.join(folder, "gorvi.out")
        if not os.path.exists(path):
            return result.returncode, "(no gorvi.out)"
        with open(path, "rb") as file:
            return result.returncode, file.read().decode(errors="replace")

    def answers_otherwise(self, status: int, output: str, refutation: Refutation) -> bool:
        """Whether a run on the counterexample shows its difference: a
        well-formed answer line other than the rule's; or, where the
        counterexample's difference is a fault or a stray return, anything
        but the rule's line (a crash, say)."""
        line = self.answers(status, output)
        expected = steps_answer_line(refutation.inputs)
        return line != expected and (line is not None or refutation.shown_as != proving.ANSWER_LINE)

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
    """The counterexample, run on the processors from its own entry state;
    where it is not from the entry state the program makes at its call,
    what it needs (the values at entry, or a difference the program's
    output cannot show), and, without the call's state, whether a plain one
    with the same inputs (every other register, upper half, flag and byte
    0) answers as the rule. Returns what the bytes answer from its own, and
    what to say."""
    lines = ["counterexample: %s" % " ".join(map(str, refutation.inputs))]
    expected = steps_answer_line(refutation.inputs)
    entry = proving.runnable(code, refutation.entry)
    answered = replay(code, entry, processors)
    lines.append("  the rule answers \"%s\"; the bytes on %s, from the counterexample's entry state, \"%s\""
                 % (expected, processors.names(), answered))
    if refutation.shown_as == proving.STRAY_RETURN:
        lines.append("  its return leads the caller astray: whatever the program then does, it does not just write "
                     "the rule's line")
    if refutation.note:
        lines.append("  " + refutation.note)
    if refutation.as_called:
        lines.append("  that entry state is the one the program makes at its call on these inputs")
    elif refutation.called is not None:
        lines.append("  that entry state is the one the program makes at its call on %s, with these inputs"
                     % " ".join(map(str, refutation.called)))
    if refutation.needs:
        lines.append("  no input shows a difference from the entry states the program makes at its call: it needs "
                     "%s" % refutation.needs if refutation.visible else "  it needs %s" % refutation.needs)
        return answered, lines
    if refutation.called is not None:
        return answered, lines
    isa, convention = code.target
    at_entry = [name for name, _, kind in convention.state_values(isa) if kind in ("register", "flag")]
    if answered != expected and replay(code, plain_entry(isa, convention, entry), processors) == expected:
        needed = [name for name in at_entry
                  if entry[name] != 0 and replay(code, dict(entry, **{name: 0}), processors) == expected]
        lines.append("  from a plain entry state with these inputs (every other register, upper half, flag and "
                     "byte 0) they answer as the rule: only an unusual entry state reaches the difference%s"
                     % ("; it needs %s" % ", ".join("%s = %#x" % (name, entry[name]) for name in needed)
                        if needed else ""))
    return answered, lines


def refuted(code: Code, label: str, processors: Processors, solvers: Solvers, check: Check,
            calls: Iterable[Dict[str, int]] = ()) -> Optional[Refutation]:
    """Bytes with a bug planted in them: the proof must fail, with a
    counterexample that the bytes, on the processors from its state, really
    answer otherwise than the rule (from an entry state the program makes
    at its call, one of `calls`, wherever that can be)."""
    outcome = proving.prove(code, solvers, label, relied=False, calls=calls)
    check.say(outcome.summary())
    refutation = outcome.refutation
    if refutation is None:
        check.fail("%s: the planted bug was not rejected" % label)
        return None
    answered, lines = show(code, refutation, processors)
    check.lines += lines
    if answered == steps_answer_line(refutation.inputs) and refutation.shown_as != proving.STRAY_RETURN:
        check.fail("%s: the counterexample does not really answer otherwise" % label)
        return None
    return refutation


# The inputs the program is first run on to read its state at the call,
# one for each way the rule's steps answer: a pair from step 6 and from
# step 7, none because the second is too low or the first too high, the
# divisor 0 and -1, and a sum that wraps around. What earlier calls leave
# on the stack may differ with the input (a byte of the last number read,
# say), so a bug that reads it may show on some of them only.
CALL_INPUTS = ((1, 2, 3, 9, 4), (1, 2, 3, 4, 5), (3, 3, 3, 3, 4), (-3, -3, 0, 0, 2), (1, 2, 3, 4, 0),
               (-5, 5, -5, 5, -1), (2147483647, 2147483647, 2147483647, 2147483647, 3))
# A counterexample searched from the entry state of one input is run on its
# own; where the program does not show it there, its state at the call on
# that input is read too, and the search made again, at most this many
# times in all.
SEARCHES = 3


@dataclass
class CallStates:
    """The entry states a program makes at the call of computeSplit (the
    bytes of `code`), read by gdb from its runs, each on one input (in
    gorvi.in, or as the arguments where `arguments`): each of CALL_INPUTS
    in turn, read only when it is first wanted (a bug is mostly shown on
    the first), then any read since. Where they cannot be read here,
    `unread` says why."""
    code: Code
    program: str
    runner: Runner
    arguments: bool = False
    states: List[Dict[str, int]] = field(default_factory=list)
    unread: str = ""
    called: int = 0

    def __iter__(self) -> Iterator[Dict[str, int]]:
        index = 0
        while index < len(self.states) or self.read_next():
            yield self.states[index]
            index += 1

    def read_next(self) -> bool:
        """Reads the state on the next of CALL_INPUTS; False where none is
        left or it cannot be read."""
        if self.called == len(CALL_INPUTS):
            return False
        self.called += 1
        return self.read(CALL_INPUTS[self.called - 1])

    def read(self, inputs: Sequence[int]) -> bool:
        """Reads the state on one more input; False where it cannot be."""
        if self.unread:
            return False
        text = [str(value) for value in inputs]
        try:
            self.states.append(debugger.capture(self.code, self.program, self.runner.gdb, self.runner.emulator,
                                                text if self.arguments else (),
                                                None if self.arguments else " ".join(text) + "\n"))
        except NotRunHere as reason:
            self.unread = reason.reason
            return False
        return True

    def said(self, check: Check) -> None:
        """Says how many states were read, or why they are not."""
        if self.unread:
            check.say("  the entry state at the call is not read: %s" % self.unread)
        else:
            check.say("  the entry states at the call: read by gdb from %d runs of the program" % len(self.states))


def counterexample(code: Code, label: str, processors: Processors, solvers: Solvers, calls: CallStates,
                   check: Check, shows: Callable[[Refutation], Optional[bool]]) -> Optional[Refutation]:
    """Bytes that must be refuted, refuted, with a counterexample that
    shows(it) says the program answers otherwise than the rule, where
    one can be found from the entry states the program makes at its call;
    shows says None where the program cannot be run here. None, with the
    check failed, where the bytes are not refuted or the program does not
    show the counterexample."""
    for _ in range(SEARCHES):
        refutation = refuted(code, label, processors, solvers, check, calls)
        calls.said(check)
        if refutation is None:
            return None
        showing = shows(refutation)
        if showing is None or showing:
            return refutation
        if refutation.called is None or refutation.as_called or not calls.read(refutation.inputs):
            break
        check.say("  the program's state at the call on these inputs is another: it is read, and the search "
                  "made again")
    check.fail("%s: the program does not show the counterexample's difference%s"
               % (label, "" if refutation is not None and refutation.visible else ": its output cannot"))
    return None


def planted_rejected(shipped: Shipped, planting: Planting, processors: Processors, solvers: Solvers,
                     runner: Runner, number: int) -> Check:
    """A bug planted in the bytes, refuted with a counterexample searched
    from the entry states the patched program makes at its call (its
    caller is the real one's; the states are read from the program that is
    run, since they may differ with its path); and the patched program
    itself, run on a gorvi.in of the counterexample, exits 0 and writes a
    well-formed answer line other than the rule's (or, where the
    counterexample's return leads the caller astray, anything but the
    rule's line), while the real program, run the same way, writes the
    rule's."""
    check = Check(lines=["planted: %s" % planting.description])
    patched = shipped.code.patched(planting.address, planting.code)
    name, extension = os.path.splitext(os.path.basename(shipped.path))
    program = program_with(shipped.data, shipped.offset, patched.code,
                           os.path.join(runner.folder, "%s-planted-%d%s" % (name, number, extension)))
    calls = CallStates(shipped.code, program, runner)

    def shows(refutation: Refutation) -> Optional[bool]:
        gorvi_in = " ".join(map(str, refutation.inputs)) + "\n"
        status, output = runner.run(program, gorvi_in=gorvi_in)
        if status == 77:
            check.say("  the planted program: not run here: %s" % output)
            return None
        control_status, control = runner.run(shipped.path, gorvi_in=gorvi_in)
        check.say("  the planted program writes %r (exit status %d); the real one %r (exit status %d)"
                  % (output, status, control, control_status))
        expected = steps_answer_line(refutation.inputs)
        if runner.answers(control_status, control) != expected:
            check.fail("the real program, run the same way, does not write the rule's line %r" % expected)
            return True
        return runner.answers_otherwise(status, output, refutation)

    counterexample(patched, "the planted bytes", processors, solvers, calls, check, shows)
    if check.failure is not None:
        check.failure = "%s: %s" % (planting.description, check.failure)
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
    code = Code(target, data[offset:offset + len(function)], address)
    calls = CallStates(code, needle_program, runner, arguments=True)

    def shows(refutation: Refutation) -> Optional[bool]:
        arguments = [str(value) for value in refutation.inputs]
        expected = steps_answer_line(refutation.inputs)
        status, planted = runner.run(needle_program, arguments)
        if status == 77:
            check.say("  the needle program: not run here: %s" % planted)
            return None
        real_status, real = runner.run(evaluate, arguments)
        check.say("  the needle program prints %r (exit status %d), the real computeSplit %r (exit status %d)"
                  % (planted, status, real, real_status))
        if runner.answers(real_status, real) != expected:
            check.fail("the real computeSplit does not answer %r as the rule" % expected)
            return True
        return runner.answers_otherwise(status, planted, refutation)

    counterexample(code, "the needle's bytes", processors, solvers, calls, check, shows)
    return check
