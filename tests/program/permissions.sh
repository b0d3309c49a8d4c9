#!/usr/bin/env bash
# Permissions as an ordinary user sees them. As root the program runs as
# nobody (setpriv), since root may read and write anything.
#
# Usage: permissions.sh [EMULATOR...] PROGRAM   (Linux builds)
# shellcheck source=tests/program/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

as_user=()
if ((EUID == 0)); then
  setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null ||
    harness_skip_all "as root, dropping to the user nobody needs setpriv (Debian: util-linux)"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  program_for_any_user
fi

# name | mode of gorvi.in | mode of gorvi.out, or "absent" | mode of the folder | expected
# "absent" as the expected answer means no gorvi.out may appear.
permission_cases=(
  'read-only-input-is-answered|444|absent|777|1 4'
  'write-only-output-is-answered-and-replaced|444|222|555|1 4'
  'unreadable-input-leaves-output-empty|000|absent|777|'
  'unwritable-folder-gets-nothing-written|444|absent|555|absent'
)
for entry in "${permission_cases[@]}"; do
  IFS='|' read -r name input_mode output_mode folder_mode expected <<<"$entry"
  begin "$name"
  write_input '1 2 3 4 5\n'
  [[ $output_mode == absent ]] || printf 'a stale answer that must go\n' >gorvi.out
  [[ $output_mode == absent ]] || chmod "$output_mode" gorvi.out
  chmod "$input_mode" gorvi.in
  chmod "$folder_mode" .
  run_program_behind "${profile_discarded[@]}" "${as_user[@]}"
  chmod 755 .
  chmod 644 gorvi.in
  [[ -e gorvi.out ]] && chmod 644 gorvi.out
  if [[ $expected == absent ]]; then
    [[ ! -e gorvi.out ]] || fail "gorvi.out was created"
    finish '' none
  else
    finish "$expected"
  fi
done

harness_end
