#!/usr/bin/env bash
# A file-size limit (RLIMIT_FSIZE) below the answer line: the write is cut
# short or fails, SIGXFSZ must not end the process, and gorvi.out is left
# empty, never holding part of a line.
#
# Usage: size_limits.sh [EMULATOR...] PROGRAM   (Linux builds)
# shellcheck source=tests/program/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

command -v prlimit >/dev/null || harness_skip_all "prlimit is needed (Debian: util-linux)"

# name | gorvi.in | limit in bytes | expected gorvi.out
file_size_limit_cases=(
  'file-size-limit-zero|1 2 3 4 5\n|0|'
  'file-size-limit-two-bytes-of-a-long-line|-2147483647 -1 -2147483647 -2147483647 2\n|2|'
  'file-size-limit-one-byte-short|1 2 3 4 5\n|3|'
  'file-size-limit-one-byte-short-of-the-longest-line|-2147483648 2147483647 -2147483648 -1 -2147483648\n|22|'
  'file-size-limit-exactly-the-line|1 2 3 4 5\n|4|1 4'
)
for entry in "${file_size_limit_cases[@]}"; do
  IFS='|' read -r name input limit expected <<<"$entry"
  begin "$name"
  write_input "$input"
  run_program_behind "${profile_discarded[@]}" prlimit --fsize="$limit"
  finish "$expected"
done

harness_end
