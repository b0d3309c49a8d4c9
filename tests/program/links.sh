#!/usr/bin/env bash
# gorvi.out the same file as gorvi.in, however linked: emptying it would
# destroy the input, so neither file is touched.
#
# Usage: links.sh [--crlf] [EMULATOR...] PROGRAM
# shellcheck source=tests/program/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# name | how gorvi.out is made (a command, run in the case's folder)
# shellcheck disable=SC2016 # the commands expand when they run
same_file_cases=(
  'output-is-a-symbolic-link-to-input|ln -s gorvi.in gorvi.out'
  'output-is-a-hard-link-to-input|ln gorvi.in gorvi.out'
  'input-is-a-symbolic-link-to-output|mv gorvi.in gorvi.out && ln -s gorvi.out gorvi.in'
  'output-is-a-symbolic-link-by-a-longer-path|ln -s "$PWD/../$case_name/./gorvi.in" gorvi.out'
)
for entry in "${same_file_cases[@]}"; do
  IFS='|' read -r name link <<<"$entry"
  begin "$name"
  write_input '1 2 3 4 5\n'
  eval "$link"
  run_program
  finish '' none
done

harness_end
