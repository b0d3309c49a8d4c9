#!/usr/bin/env bash
# FIFOs: gorvi.in a FIFO that gorvi.out links to, and gorvi.out a FIFO whose
# reader has gone.
#
# Usage: fifos.sh [EMULATOR...] PROGRAM   (Linux builds)
# shellcheck source=tests/program/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# gorvi.in a FIFO, and gorvi.out a link to it: the comparison of the open
# files sees one file, so gorvi reads nothing and writes nothing into it,
# and ends at once, whatever the writer sent. The writer writes its input
# and leaves; the test keeps the FIFO open read-write meanwhile, so that what
# is in it afterwards can be read back. name | link | input
fifo_cases=(
  'fifo-input-symbolic-link-output-whole-line|ln -s gorvi.in gorvi.out|1 2 3 4 5\n'
  'fifo-input-symbolic-link-output-no-final-line-break|ln -s gorvi.in gorvi.out|1 2 3 4 5'
  'fifo-input-symbolic-link-output-short-input|ln -s gorvi.in gorvi.out|1 2 3'
  'fifo-input-hard-link-output-whole-line|ln gorvi.in gorvi.out|1 2 3 4 5\n'
  'fifo-input-hard-link-output-no-final-line-break|ln gorvi.in gorvi.out|1 2 3 4 5'
  'fifo-input-hard-link-output-short-input|ln gorvi.in gorvi.out|1 2 3'
)
for entry in "${fifo_cases[@]}"; do
  IFS='|' read -r name link input <<<"$entry"
  begin "$name"
  mkfifo gorvi.in
  $link
  # shellcheck disable=SC2059 # the input is a printf format: its escapes make the bytes
  printf "$input" >"$dir.sent"
  cat "$dir.sent" >gorvi.in &
  exec 3<>gorvi.in
  wait
  timeout 20 "${program[@]}" </dev/null >"$dir.stdout" 2>"$dir.stderr"
  status=$?
  ((status != 124)) || fail "still running after 20 s"
  # What is left in the FIFO, read to its end: a second descriptor reads,
  # and once the test's own read-write one is closed no writer is left, so
  # the read ends where the bytes do.
  exec 4<gorvi.in
  exec 3<&-
  cat <&4 >"$dir.left"
  exec 4<&-
  cmp -s "$dir.left" "$dir.sent" ||
    fail "the FIFO holds $(od -An -c "$dir.left"), want the input as sent, untouched"
  finish '' none
done

# gorvi.out a FIFO whose reader has gone by the time the answer is written:
# the write fails with EPIPE, and SIGPIPE must not end the process. strace
# stops the program (SIGSTOP) once its open of the FIFO has returned, which
# needs the reader's open; the reader closes the FIFO and ends; only then is
# the program let go on, to its write.
begin output-is-a-pipe-whose-reader-went-away
if strace_works; then
  write_input '1 2 3 4 5\n'
  mkfifo gorvi.out
  (exec 3<gorvi.out) &
  reader=$!
  # shellcheck disable=SC2046 # calls_on gives several words
  run_program_under_strace $(calls_on gorvi.out) -e inject=openat:signal=SIGSTOP:when=1 &
  run=$!
  wait "$reader"
  if wait_until stopped_in_trace "$dir.trace" && stopped=$(traced_program_here); then
    kill -CONT "$stopped"
  else
    fail "the program never stopped after opening the FIFO: $(cat "$dir.trace")"
  fi
  wait "$run"
  status=$?
  grep -q 'EPIPE' "$dir.trace" || fail "the write did not meet a closed pipe: $(grep write "$dir.trace")"
  finish '' none
else
  skip_case "$strace_missing"
fi

harness_end
