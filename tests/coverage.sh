#!/usr/bin/env bash
# Builds with clang's source-based coverage, runs every test, and reports the
# line and branch coverage of src/. Fails unless every line and every branch
# of src/ is covered; then it shows where.
#
# Usage: tests/coverage.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/coverage

# The LLVM tools of the clang that builds: Debian names them by version
# (llvm-profdata-14), other systems plainly.
llvm_tool() {
  local name
  for name in "$1-$clang_major" "$1"; do
    command -v "$name" && return
  done
  echo "coverage needs $1 (Debian: apt-get install llvm-$clang_major)" >&2
  return 1
}
clang_major=$(clang++ -dumpversion | cut -d. -f1)
profdata=$(llvm_tool llvm-profdata)
cov=$(llvm_tool llvm-cov)

rm -rf "$build/profiles"
cmake --workflow --preset coverage
"$profdata" merge -sparse "$build"/profiles/*.profraw -o "$build/gorvi.profdata"

coverage_of_src=(-instr-profile="$build/gorvi.profdata" "$build/gorvi"
                 -object "$build/tests/split_rule_test" "$PWD/src")
"$cov" report "${coverage_of_src[@]}" | tee "$build/report.txt"
# The TOTAL row: missed lines are column 9, missed branches column 12.
read -r missed_lines missed_branches < <(awk '$1 == "TOTAL" { print $9, $12 }' "$build/report.txt")
if [[ $missed_lines != 0 || $missed_branches != 0 ]]; then
  "$cov" show -show-branches=count -show-line-counts "${coverage_of_src[@]}" |
    grep -E -B3 -A3 '\|      0\||\[True: 0|False: 0\]' || true
  echo "src/ is not fully covered: $missed_lines lines and $missed_branches branches missed"
  exit 1
fi
echo "every line and branch of src/ is covered"
