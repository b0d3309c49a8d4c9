#!/usr/bin/env bash
# The contract every shipping target keeps fails closed (.ci/contract.sh):
# on fixture workflow logs beside a fixture build folder, a target whose
# workflow left out or did not run a required test fails, naming it; one
# that ran them all, or skipped one for the machine's own limit, passes.
# And a shipping build of a processor nobody described stops at configure,
# naming the file to edit.
#
# Usage: ci_contract_test.sh CMAKE SOURCE_DIR [PYTHON]
# shellcheck source=tests/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"

cmake=$1 source_dir=$2 python=${3-}
# shellcheck source=.ci/contract.sh
source "$source_dir/.ci/contract.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

linux_groups=()
for group in "$source_dir"/tests/program/*.sh; do
  group=$(basename "$group" .sh)
  [[ $group == lib ]] || linux_groups+=("program_$group")
done
linux=(split_rule.SplitRule.Case proof_machine_code proof_machine_code_stand_in_solver linux_executable
       "${linux_groups[@]}")
windows=(split_rule.SplitRule.Case proof_machine_code proof_machine_code_stand_in_solver windows_executable
         program_text program_files program_links)

# Writes a workflow log as CTest words it, for a build folder of SYSTEM:
# each argument NAME passed, or NAME=Skipped / NAME=Not Run.
workflow_log() {
  local system=$1 build=$scratch/build-$1 number=0 entry name outcome
  shift
  mkdir -p "$build/CMakeFiles/3.25.1"
  echo "set(CMAKE_SYSTEM_NAME \"$system\")" >"$build/CMakeFiles/3.25.1/CMakeSystem.cmake"
  echo "-- Build files have been written to: $build"
  for entry in "$@"; do
    number=$((number + 1))
    name=${entry%%=*}
    outcome=Passed
    [[ $entry == *=* ]] && outcome=${entry#*=}
    [[ $outcome == NotRun ]] && outcome="Not Run"
    if [[ $outcome == Passed ]]; then
      printf '%2d/%d Test #%d: %s ........   Passed    0.01 sec\n' "$number" "$#" "$number" "$name"
    else
      printf '%2d/%d Test #%d: %s ........***%s   0.01 sec\n' "$number" "$#" "$number" "$name" "$outcome"
    fi
  done
}

# The names given, with NAME's outcome made OUTCOME (Skipped, NotRun,
# Failed).
with_outcome() {
  local name
  for name in "${@:3}"; do
    if [[ $name == "$1" ]]; then echo "$1=$2"; else echo "$name"; fi
  done
}

# The names given but NAME.
without() {
  local left=() name
  for name in "${@:2}"; do
    [[ $name == "$1" ]] || left+=("$name")
  done
  printf '%s\n' "${left[@]}"
}

# name | system | package preset | tests of the log (one word each) | expected: pass, or fail and a word of the verdict
cases=(
  "linux-all-ran|Linux|-|${linux[*]}|pass"
  "linux-package-all-ran|Linux|pkg|${linux[*]} packages|pass"
  "linux-group-skipped-for-the-machine|Linux|-|$(with_outcome program_fifos Skipped "${linux[@]}" | paste -sd ' ' -)|pass"
  "linux-proof-turned-off|Linux|-|$(without proof_machine_code "${linux[@]}" | paste -sd ' ' -)|fail proof_machine_code"
  "linux-proof-not-run|Linux|-|$(with_outcome proof_machine_code NotRun "${linux[@]}" | paste -sd ' ' -)|fail proof_machine_code"
  "linux-stand-in-left-out|Linux|-|$(without proof_machine_code_stand_in_solver "${linux[@]}" | paste -sd ' ' -)|fail proof_machine_code_stand_in_solver"
  "linux-executable-unchecked|Linux|-|$(without linux_executable "${linux[@]}" | paste -sd ' ' -)|fail linux_executable"
  "linux-group-failed|Linux|-|$(with_outcome program_text Failed "${linux[@]}" | paste -sd ' ' -)|fail program_text"
  "linux-package-untested|Linux|pkg|${linux[*]}|fail packages"
  "linux-no-unit-tests|Linux|-|$(without split_rule.SplitRule.Case "${linux[@]}" | paste -sd ' ' -)|fail unit"
  "windows-all-ran|Windows|pkg|${windows[*]} packages|pass"
  "windows-skipped-on-a-kernel-without-32-bit|Windows|pkg|split_rule.SplitRule.Case=Skipped proof_machine_code proof_machine_code_stand_in_solver windows_executable program_text=Skipped program_files=Skipped program_links=Skipped packages=Skipped|pass"
  "windows-unit-tests-failed|Windows|-|$(with_outcome split_rule.SplitRule.Case Failed "${windows[@]}" | paste -sd ' ' -)|fail unit"
  "windows-group-left-out|Windows|-|$(without program_links "${windows[@]}" | paste -sd ' ' -)|fail program_links"
  "unknown-system|Darwin|-|${linux[*]}|fail Darwin"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name system package tests expected <<<"$entry"
  case_begin "$name"
  read -ra words <<<"$tests"
  workflow_log "$system" "${words[@]}" >"$scratch/$name.log"
  verdict=$(required_tests_ran "$name" "$package" "$scratch/$name.log")
  status=$?
  if [[ $expected == pass ]]; then
    ((status == 0)) || fail "the contract fails: $verdict"
  elif ((status == 0)); then
    fail "the contract passes: $verdict"
  elif [[ $verdict != *"${expected#fail }"* ]]; then
    fail "the verdict does not name ${expected#fail }: $verdict"
  fi
  case_end
done

# A shipping build (the machine-code proof on) for a processor with no ELF
# machine and no proof model stops at configure where every test is
# required, naming the file to edit (without the proof's tools, and not
# required, it goes on: user_build_test.sh).
case_begin configure-stops-for-an-undescribed-processor
configured=$(GORVI_REQUIRE_ALL_TESTS=1 "$cmake" -S "$source_dir" -B "$scratch/riscv64" -DCMAKE_SYSTEM_NAME=Linux \
  -DCMAKE_SYSTEM_PROCESSOR=riscv64 -DCMAKE_CROSSCOMPILING_EMULATOR=/bin/true -DGORVI_PROVE_MACHINE_CODE=ON 2>&1)
status=$?
# CMake folds a long message over lines: read it as one.
configured=$(tr -s ' \n' '  ' <<<"$configured")
((status != 0)) || fail "configure went on"
[[ $configured == *"No ELF machine known for riscv64"*"elf_machines in $source_dir/tests/CMakeLists.txt"* ]] ||
  fail "configure says: $(tail -c 400 <<<"$configured")"
case_end

case_begin the-proof-table-names-what-to-add
if [[ -z $python ]]; then
  skip "targets.py needs Python 3 (Debian: python3)"
else
  said=$("$python" -B "$source_dir/tests/proof/targets.py" Linux riscv64 2>&1)
  status=$?
  ((status == 1)) || fail "targets.py exits $status"
  [[ $said == *"no instruction set and calling convention for Linux riscv64"*"tests/proof/targets.py"* ]] ||
    fail "targets.py says: $said"
  case_end
fi

harness_end
