#!/usr/bin/env bash
# After a failed open of either file, no read or write system call is made
# on the standard input or output: a stream whose file did not open is
# never read, and the answer never goes to the console instead.
#
# Usage: failed_open.sh [EMULATOR...] PROGRAM   (Linux builds)
# shellcheck source=tests/program/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

strace_works || harness_skip_all "$strace_missing"

# name | set-up | expected gorvi.out ("folder": the folder stays empty)
failed_open_cases=(
  'input-missing-nothing-read|printf "7 7\n" >gorvi.out|'
  'output-is-a-folder-nothing-read-or-written|printf "1 2 3 4 5\n" >gorvi.in; mkdir gorvi.out|folder'
)
for entry in "${failed_open_cases[@]}"; do
  IFS='|' read -r name setup expected <<<"$entry"
  begin "$name"
  eval "$setup"
  [[ -e gorvi.in ]] && cp gorvi.in "$dir.in-before"
  # -y names each descriptor's file: a read or write on fd 0 or 1 that is
  # closed (no name) or is one of the data files fails the case; a coverage
  # build's profile, written at exit on whatever descriptor is free, does not.
  run_program_under_strace -y \
    -e trace=read,readv,pread64,preadv,preadv2,write,writev,pwrite64,pwritev,pwritev2
  on_the_streams='^[a-z0-9]+\((0|1)(<[^>]*/gorvi\.(in|out)>)?,'
  if grep -q -E "$on_the_streams" "$dir.trace"; then
    fail "a read or write on a stream whose file did not open: $(grep -E "$on_the_streams" "$dir.trace" | head -3)"
  fi
  if [[ $expected == folder ]]; then
    [[ -d gorvi.out && -z $(ls -A gorvi.out) ]] || fail "the gorvi.out folder was touched"
    finish '' none
  else
    finish "$expected"
  fi
done

harness_end
