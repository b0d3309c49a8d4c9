#!/usr/bin/env bash
# Two runs at once in one folder, with gorvi.in changed between them: the
# first run's write is held back two seconds, the second's three. The first
# holds its lock on gorvi.out until it ends, so the second empties and
# writes gorvi.out only after it: gorvi.out holds one whole answer line.
#
# Usage: concurrency.sh [EMULATOR...] PROGRAM   (Linux builds)
# shellcheck source=tests/program/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

strace_works || harness_skip_all "$strace_missing"

begin two-runs-at-once-leave-one-whole-line
write_input '0 10 0 10 7\n'
# shellcheck disable=SC2046 # calls_on gives several words
ASAN_OPTIONS="${ASAN_OPTIONS-}:detect_leaks=0" timeout 60 strace -qq -o "$dir.first.trace" \
  $(calls_on gorvi.out) -e inject=write:delay_enter=2000000 "${program[@]}" </dev/null \
  >"$dir.first.stdout" 2>"$dir.first.stderr" &
sleep 0.5
printf '1 2 3 4 5\n' >gorvi.in
cp gorvi.in "$dir.in-before"
# shellcheck disable=SC2046 # calls_on gives several words
run_program_under_strace $(calls_on gorvi.out) -e inject=write:delay_enter=3000000
wait
for trace in "$dir.first.trace" "$dir.trace"; do
  grep -q '^write(.*(DELAYED)' "$trace" || fail "a write was not held back: $(cat "$trace")"
done
case $(od -An -c gorvi.out | tr -s ' ') in
  ' 4 1 0 \n' | ' 1 4 \n') ;;
  *) fail "gorvi.out is $(od -An -c gorvi.out), want one whole line: 4 10 or 1 4" ;;
esac
sed -i '/^strace: Requested path ".*" resolved into ".*"$/d' "$dir.first.stderr"
[[ ! -s $dir.first.stdout && ! -s $dir.first.stderr ]] || fail "the first run printed: $(cat "$dir.first.stdout" "$dir.first.stderr")"
finish '' none

harness_end
