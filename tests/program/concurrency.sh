#!/usr/bin/env bash
# Two runs at once in one folder, with gorvi.in changed between them. The
# first run is stopped (SIGSTOP, injected by strace at its write) while it
# holds its lock on gorvi.out; the second starts only then, and is seen
# waiting for that lock in /proc/locks before the first goes on. The second
# empties and writes gorvi.out only after the first ends: gorvi.out holds
# the second run's whole answer line.
#
# Usage: concurrency.sh [EMULATOR...] PROGRAM   (Linux builds)
# shellcheck source=tests/program/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

strace_works || harness_skip_all "$strace_missing"

begin two-runs-at-once-leave-one-whole-line
write_input '0 10 0 10 7\n'
# shellcheck disable=SC2046 # calls_on gives several words
ASAN_OPTIONS="${ASAN_OPTIONS-}:detect_leaks=0" timeout 60 strace -qq -o "$dir.first.trace" \
  $(calls_on gorvi.out) -e inject=write:signal=SIGSTOP:when=1 "${program[@]}" </dev/null \
  >"$dir.first.stdout" 2>"$dir.first.stderr" &
first=$!
holder=
if ! wait_until stopped_in_trace "$dir.first.trace"; then
  fail "the first run never stopped at its write: $(cat "$dir.first.trace")"
elif ! holder=$(wait_until lock_on gorvi.out held); then
  fail "the first run, stopped, holds no lock on gorvi.out: $(cat /proc/locks)"
fi
printf '1 2 3 4 5\n' >gorvi.in
cp gorvi.in "$dir.in-before"
# shellcheck disable=SC2046 # calls_on gives several words
run_program_under_strace $(calls_on gorvi.out) &
second=$!
wait_until lock_on gorvi.out waiting >/dev/null ||
  fail "the second run was never seen waiting for the first's lock: $(cat /proc/locks)"
[[ -z $holder ]] || kill -CONT "$holder"
wait "$second"
status=$?
wait "$first" || fail "the first run's exit status is $?"
sed -i '/^strace: Requested path ".*" resolved into ".*"$/d' "$dir.first.stderr" "$dir.stderr"
[[ ! -s $dir.first.stdout && ! -s $dir.first.stderr ]] || fail "the first run printed: $(cat "$dir.first.stdout" "$dir.first.stderr")"
finish '1 4'

harness_end
