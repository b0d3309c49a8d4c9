#!/usr/bin/env bash
# Tests of cmake/wine-run.sh, the wrapper that runs Windows programs through
# a Wine loader: that it passes a run through untouched, and that it tells a
# kernel that refuses the loader (a skip on every machine) from a loader that
# is missing or broken (a failure where every test is required). The kernel's
# refusal is made real: strace makes the wrapper's execve of the loader fail
# with ENOEXEC, as a kernel without 32-bit support does.
#
# Usage: wine_run_test.sh WINE_RUN
# shellcheck source=tests/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
wine_run=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

strace -o /dev/null true 2>/dev/null ||
  harness_skip_all "strace with working system-call tracing is needed (Debian: strace)"

# Loaders: a stand-in that prints its arguments and exits 5, and files that
# begin as a 32-bit x86 and a 64-bit x86 ELF program do.
printf '#!/bin/sh\nprintf "[%%s]" "$@"\nexit 5\n' >"$scratch/echo-loader"
elf_header() {  # $1: class byte, $2: machine byte, as octal escapes
  printf '\177ELF%b\001\001\000\000\000\000\000\000\000\000\000\002\000%b\000' "$1" "$2"
}
elf_header '\001' '\003' >"$scratch/loader-x86-32"
elf_header '\002' '\076' >"$scratch/loader-x86-64"
chmod +x "$scratch"/*loader*

# Runs the wrapper; $1 is how: plain, or an error that execve of the loader
# meets ("ENOEXEC"), made by strace. Sets status, out and err.
run_wrapper() {
  local how=$1
  shift
  if [[ $how == plain ]]; then
    "$wine_run" "$@" >"$scratch/out" 2>"$scratch/err"
  else
    strace -f -qq -o /dev/null -P "$1" -e trace=execve -e inject=execve:error="$how" \
      "$wine_run" "$@" >"$scratch/out" 2>"$scratch/err"
  fi
  status=$?
  out=$(cat "$scratch/out")
  err=$(cat "$scratch/err")
}

# name | GORVI_REQUIRE_ALL_TESTS | how | loader | expected status | expected stderr (a pattern)
cases=(
  "passes-arguments-and-status-through|1|plain|echo-loader|5|"
  "kernel-refuses-32-bit-x86|1|ENOEXEC|loader-x86-32|77|^not run here: 32-bit Windows programs (this kernel does not execute 32-bit x86 programs: executing .*loader-x86-32 fails with ENOEXEC)\$"
  "kernel-refuses-other-kind|1|ENOEXEC|loader-x86-64|77|^not run here: Windows programs (this kernel does not execute these programs"
  "kernel-refuses-is-a-skip-also-when-not-required|0|ENOEXEC|loader-x86-32|77|this kernel does not execute 32-bit x86"
  "other-exec-error-fails-where-required|1|EACCES|loader-x86-32|1|^not run here: Windows programs through .*: executing it fails: Permission denied\$"
  "other-exec-error-skips-where-not-required|0|EACCES|loader-x86-32|77|executing it fails"
  "missing-loader-fails-where-required|1|plain|no-such-loader|1|^not run here: .*no-such-loader: it is not installed (Debian: dpkg --add-architecture i386"
  "missing-loader-skips-where-not-required|0|plain|no-such-loader|77|it is not installed"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name require how loader want_status want_err <<<"$entry"
  case_begin "$name"
  GORVI_REQUIRE_ALL_TESTS=$require run_wrapper "$how" "$scratch/$loader" 'one argument' two
  ((status == want_status)) || fail "exit status $status, want $want_status"
  if [[ -z $want_err ]]; then
    [[ -z $err ]] || fail "stderr: $err"
    [[ $out == "[one argument][two]" ]] || fail "stdout: $out"
  else
    grep -q -e "$want_err" <<<"$err" || fail "stderr: $err"
    [[ -z $out ]] || fail "stdout: $out"
  fi
  case_end
done
harness_end
