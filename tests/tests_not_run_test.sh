#!/usr/bin/env bash
# The report CTest makes after each run (cmake/tests-not-run.cmake) speaks of
# that run: on a fixture project wired as this one is, with one test that
# skips itself with a reason when told to, two runs in a row each way (a
# skip then none, none then a skip, each from a fresh build), and a
# `ctest -N` after them, which reports nothing.
#
# Usage: tests_not_run_test.sh CMAKE CTEST SOURCE_DIR
# shellcheck source=tests/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
cmake=$1 ctest=$2 source_dir=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

mkdir "$scratch/project"
cat >"$scratch/project/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(fixture NONE)
enable_testing()
include("$source_dir/cmake/report-tests-not-run.cmake")
gorvi_report_tests_not_run()
# Skips itself, saying why, while the build folder holds a file "skip".
add_test(NAME sometimes_skips COMMAND sh -c
  "if [ -e '\${CMAKE_BINARY_DIR}/skip' ]; then echo 'not run here: the fixture was told to skip'; exit 77; fi")
add_test(NAME always_runs COMMAND sh -c "echo ran")
set_tests_properties(sometimes_skips always_runs PROPERTIES SKIP_RETURN_CODE 77)
EOF

named='sometimes_skips: not run here: the fixture was told to skip'
in_full='Every test ran in full'

# Runs CTest in a build folder, the skip wanted or not; the report's lines
# (what follows CTest's own summary) in $report.
run() {
  local build=$1 skip=$2
  if [[ $skip == skip ]]; then touch "$build/skip"; else rm -f "$build/skip"; fi
  report=$("$ctest" --test-dir "$build" 2>&1 | sed -n '/tests passed/,$p')
  echo "ctest, $skip:"
  awk '{ print "  | " $0 }' <<<"$report"
}

for order in "skip none" "none skip"; do
  build=$scratch/build-${order// /-}
  "$cmake" -S "$scratch/project" -B "$build" >/dev/null || { echo "the fixture does not configure"; exit 1; }
  for skip in $order; do
    if [[ $skip == skip ]]; then
      case_begin "runs $order: the run that skips names the test with its reason"
    else
      case_begin "runs $order: the run that skips nothing says every test ran in full"
    fi
    run "$build" "$skip"
    if [[ $skip == skip ]]; then
      grep -qF "$named" <<<"$report" || fail "the skipped test is not named with its reason"
      grep -qF "$in_full" <<<"$report" && fail "it says every test ran in full"
    else
      grep -qF "sometimes_skips" <<<"$report" && fail "it names a skip of another run"
      grep -qF "$in_full" <<<"$report" || fail "it does not say that every test ran in full"
    fi
    case_end
  done
  case_begin "runs $order: ctest -N reports nothing"
  listed=$("$ctest" --test-dir "$build" -N 2>&1)
  if grep -qF -e "$in_full" -e "not run here" -e "Left out" <<<"$listed"; then
    fail "ctest -N reports: $listed"
  fi
  case_end
done
harness_end
