#!/bin/sh
# Runs a Windows program through a Wine loader: the cross-compiling emulator
# that the MinGW-w64 toolchain files set.
#
# Usage: wine-run.sh LOADER PROGRAM [ARGUMENT...]
#   LOADER   /usr/lib/wine/wine for 32-bit programs, /usr/lib/wine/wine64 for 64-bit
#
# Where the programs cannot run, it says why in one line on stderr that
# starts with "not run here:", and exits 77, which the tests report as
# skipped. The reasons are told apart:
#   - The loader is installed and the kernel refuses to execute it (execve
#     fails with ENOEXEC): this machine's kernel does not run programs of the
#     loader's kind, 32-bit x86 ones say, and no package changes that. The
#     exit status is 77 in every case.
#   - The loader is not installed, or fails to start in any other way: with
#     GORVI_REQUIRE_ALL_TESTS=1 (as CI sets it) the exit status is 1, a
#     failure; otherwise 77.
loader=$1
shift

cannot_run() {
  echo "not run here: $1" >&2
  if [ "${GORVI_REQUIRE_ALL_TESTS-}" = 1 ]; then
    exit 1
  fi
  exit 77
}

if [ ! -x "$loader" ]; then
  case $loader in
    *64) install="apt-get install wine64" ;;
    *) install="dpkg --add-architecture i386 && apt-get update && apt-get install wine32:i386" ;;
  esac
  cannot_run "Windows programs through $loader: it is not installed (Debian: $install)"
fi

# Python executes the loader with execve itself (wine_exec.py says why).
# The system's own interpreter first: it starts fastest, with no user set-up.
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3) ||
  cannot_run "Windows programs through $loader: python3 is needed to run them (Debian: apt-get install python3)"
exec "$python" -I -S "$(dirname "$0")/wine_exec.py" "$loader" "$@"
