"""What the proof's command-line tools share (machine_code_proof.py,
instruction_sets.py, split_rule_proof.py, second_solver.py): the check for
the Python modules they need, the skip with a reason, and the report.

A tool says everything through a Report, and ends with one verdict line:
its success line and exit status 0 when every check held; else, like every
other way it can stop without its proof (a ProofError, or anything
unforeseen), one line "NOT PROVED: REASON" and exit status 1. A tool that
cannot run here says "not run here: REASON" in one line and exits 77, which
CTest reports as skipped; where every test is required
(GORVI_REQUIRE_ALL_TESTS=1, as CI sets it), 1.
"""

from __future__ import annotations

import importlib
import os
import sys
import traceback
from typing import TYPE_CHECKING, Callable, List, NoReturn, Sequence

if TYPE_CHECKING:
    from solver import Solvers

DEBIAN = "python3-z3 python3-capstone python3-unicorn python3-pyelftools python3-pefile"


def all_tests_required() -> bool:
    """Whether every test must run here (GORVI_REQUIRE_ALL_TESTS=1)."""
    return os.environ.get("GORVI_REQUIRE_ALL_TESTS") == "1"


def skip(reason: str) -> NoReturn:
    """Ends the tool: it cannot run here, for this reason."""
    print("not run here: %s" % reason, flush=True)
    sys.exit(1 if all_tests_required() else 77)


def require(what: str, modules: Sequence[str]) -> None:
    """The tool needs these modules: where one is missing, it is skipped
    with the reason. Called before the tool imports the proof's modules."""
    for module in modules:
        try:
            importlib.import_module(module)
        except ImportError as missing:
            skip("%s needs %s (Debian: apt-get install %s, for /usr/bin/python3)" % (what, missing.name, DEBIAN))


def solvers(cvc5: str) -> Solvers:
    """z3 and the cvc5 program given: where cvc5 cannot be asked, the tool
    is skipped with the reason."""
    from solver import Solvers
    made = Solvers(cvc5)
    missing = made.missing()
    if missing is not None:
        skip(missing)
    return made


class Report:
    """What a tool says, line by line, and the checks that failed."""

    def __init__(self) -> None:
        self.failures: List[str] = []

    def note(self, text: str) -> None:
        print(text, flush=True)

    def notes(self, lines: Sequence[str], prefix: str = "") -> None:
        for line in lines:
            self.note(prefix + line)

    def fail(self, reason: str) -> bool:
        """Says that something does not hold, and keeps it for the verdict."""
        self.failures.append(reason)
        self.note("FAIL: %s" % reason)
        return False

    def check(self, holds: bool, what: str) -> bool:
        """Says whether something holds; a failure is kept for the verdict."""
        if holds:
            self.note("ok: %s" % what)
            return True
        return self.fail(what)

    def verdict(self, success: str) -> int:
        """The last line, and the exit status."""
        if self.failures:
            self.note("NOT PROVED: %s" % "; ".join(self.failures)[:4000])
            return 1
        self.note(success)
        return 0


def run(body: Callable[[Report], str], report: Report) -> int:
    """Runs a tool's body, which returns its success line: every way it
    stops is one verdict line and an exit status."""
    from machine import ProofError  # the proof's modules are there by now (require)
    from targets import UnknownTarget
    try:
        success = body(report)
    except (ProofError, UnknownTarget) as error:
        report.note("NOT PROVED: %s" % error)
        return 1
    except Exception as error:  # noqa: BLE001: every way the tool stops is a verdict
        frame = traceback.extract_tb(error.__traceback__)[-1]
        report.note("NOT PROVED: the proof tool failed: %s: %s (%s:%s)"
                    % (type(error).__name__, error, os.path.basename(frame.filename), frame.lineno))
        return 1
    return report.verdict(success)
