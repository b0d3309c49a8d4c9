"""Executes a Wine loader with execve itself, for wine-run.sh, so that a
failure is seen with its own error number: a shell, and execvp, would take
a program the kernel refuses (ENOEXEC) for a shell script and run it as one.

    wine_exec.py LOADER PROGRAM [ARGUMENT...]

Where the loader cannot be executed it says why in one line on stderr that
starts with "not run here:": exit status 77 where the kernel refuses it
(ENOEXEC: this kernel does not run programs of the loader's kind), else 77,
or 1 with GORVI_REQUIRE_ALL_TESTS=1.
"""

import errno
import os
import sys


def main() -> int:
    loader = sys.argv[1]
    try:
        os.execv(loader, sys.argv[1:])
    except OSError as error:
        if error.errno == errno.ENOEXEC:
            with open(loader, "rb") as file:
                header = file.read(20)
            # ELF, 32-bit, little-endian, machine 3 (Intel 80386).
            x86_32 = header[:6] == b"\x7fELF\x01\x01" and header[18:20] == b"\x03\x00"
            kind = "32-bit x86" if x86_32 else "these"
            sys.stderr.write("not run here: %sWindows programs (this kernel does not execute %s programs: "
                             "executing %s fails with ENOEXEC)\n" % ("32-bit " if x86_32 else "", kind, loader))
            return 77
        sys.stderr.write("not run here: Windows programs through %s: executing it fails: %s\n"
                         % (loader, error.strerror))
        return 1 if os.environ.get("GORVI_REQUIRE_ALL_TESTS") == "1" else 77
    return 1  # not reached: execv returns only by raising


if __name__ == "__main__":
    sys.exit(main())
