#!/usr/bin/env bash
# The files around the run: a stale gorvi.out, a missing or odd gorvi.in, a
# gorvi.out that is a folder or a full device.
#
# Usage: files.sh [--crlf] [EMULATOR...] PROGRAM
# shellcheck source=tests/program/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

begin longer-stale-output-replaced
write_input '1 2 3 4 5\n'
printf 'an earlier, much longer answer\nover two lines\n' >gorvi.out
run_program
finish '1 4'

begin stale-output-emptied-on-bad-input
write_input '1 2 x\n'
printf '7 7\n' >gorvi.out
run_program
finish ''

begin input-missing
run_program
finish ''

begin input-missing-stale-output-emptied
printf '7 7\n' >gorvi.out
run_program
finish ''

begin input-is-a-folder
mkdir gorvi.in
run_program
finish ''

begin output-is-a-folder
write_input '1 2 3 4 5\n'
mkdir gorvi.out
run_program
[[ -d gorvi.out && -z $(ls -A gorvi.out) ]] || fail "the gorvi.out folder was touched"
finish '' none

# Every write fails (disk full): still silent and exit 0.
begin output-on-a-full-device
write_input '1 2 3 4 5\n'
ln -s /dev/full gorvi.out
run_program
finish '' none

harness_end
