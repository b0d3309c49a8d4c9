# shellcheck shell=bash
# The contract every target that ships keeps, checked by .ci/run after the
# target's workflow (and by tests/ci_contract_test.sh on fixture logs).
#
#   required_tests_ran WORKFLOW PACKAGE LOG
#     WORKFLOW  the workflow preset, PACKAGE its package preset or -, LOG
#     the workflow's output. Exit status 0 when every required test was
#     registered and ran, 1 (naming the others) when not.

contract_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# What every target that ships must register and run (passed, or skipped
# only for what this kind of machine cannot do, which the summary names):
# the proof of its machine code, also with a stand-in second solver; the
# check of its executable as a file; its unit tests; every end-to-end group
# (on Linux each tests/program/*.sh; under Wine the groups written below);
# and, with a package preset, the packages. A target that leaves one out,
# however it came to, fails here.
required_tests_ran() {
  local workflow=$1 package=$2 log=$3 binary system required=() missing=() name
  binary=$(sed -n 's/^-- Build files have been written to: //p' "$log" | tail -n 1)
  [[ -n $binary && -d $binary/CMakeFiles ]] || { echo "$workflow: no build folder in its log"; return 1; }
  system=$(sed -n 's/^set(CMAKE_SYSTEM_NAME "\(.*\)")$/\1/p' "$binary"/CMakeFiles/*/CMakeSystem.cmake | head -n 1)
  required=(proof_machine_code proof_machine_code_stand_in_solver)
  case $system in
    Linux)
      required+=(linux_executable)
      for name in "$contract_root"/tests/program/*.sh; do
        name=$(basename "$name" .sh)
        [[ $name == lib ]] || required+=("program_$name")
      done
      ;;
    Windows) required+=(windows_executable program_text program_files program_links) ;;
    *) echo "$workflow: no list of required tests for the system $system (.ci/contract.sh)"; return 1 ;;
  esac
  [[ $package == - ]] || required+=(packages)
  for name in "${required[@]}"; do
    grep -Eq "Test +#[0-9]+: $name \.* *(Passed|\*\*\*Skipped)" "$log" || missing+=("$name")
  done
  grep -Eq 'Test +#[0-9]+: split_rule\..*( +Passed|\*\*\*Skipped)' "$log" || missing+=("the unit tests (split_rule.*)")
  if ((${#missing[@]})); then
    echo "$workflow: these were not registered or did not run: ${missing[*]}"
    return 1
  fi
  echo "$workflow ran every required test: ${required[*]} and the unit tests"
}
