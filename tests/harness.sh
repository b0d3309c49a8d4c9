# shellcheck shell=bash
# The bookkeeping of a shell test, written once: sourced by every test
# script under tests/. A script is a list of cases. Each begins with
# `case_begin NAME` and ends with `case_end`, which counts it as passed
# unless `fail` was called in it, or with `skip REASON` when a tool or a
# privilege it needs is missing. `harness_end` prints the tally and exits:
#   0    every case passed (skipped ones aside);
#   1    a case failed;
#   77   every case was skipped, which CTest reports as a skipped test.
# With GORVI_REQUIRE_ALL_TESTS=1 (as CI sets it) a skip is a failure.
# A reason given to skip or to harness_skip_all starts a line "not run
# here: ...", which CI's summary collects.

harness_passed=0
harness_failed=0
harness_skipped=0
case_name=
case_failed=0

# Starts a case.
case_begin() {
  case_name=$1
  case_failed=0
}

# Records a failed check of the current case; the case goes on, and counts
# once as failed.
fail() {
  echo "FAIL $case_name: $*"
  case_failed=1
}

# Ends the current case.
case_end() {
  if ((case_failed)); then
    harness_failed=$((harness_failed + 1))
  else
    harness_passed=$((harness_passed + 1))
  fi
}

# Ends the current case without running it, saying why in one line.
skip() {
  if [[ ${GORVI_REQUIRE_ALL_TESTS-} == 1 ]]; then
    echo "FAIL $case_name: cannot run: $*"
    harness_failed=$((harness_failed + 1))
  else
    echo "SKIP $case_name: not run here: $*"
    harness_skipped=$((harness_skipped + 1))
  fi
}

# Runs `CHECK_NAME COMMAND...` as a case of its own: passed when the command
# succeeds.
check() {
  case_begin "$1"
  shift
  "$@" || fail "does not hold"
  case_end
}

# Prints the tally and exits with the test's status.
harness_end() {
  echo "$harness_passed passed, $harness_failed failed, $harness_skipped skipped"
  if ((harness_failed)); then
    exit 1
  fi
  if ((harness_skipped && !harness_passed)); then
    exit 77
  fi
  exit 0
}

# Ends the whole test before its first case: it cannot run here at all. The
# reason is said in one line; where every test is required it is a failure.
harness_skip_all() {
  echo "not run here: $*"
  [[ ${GORVI_REQUIRE_ALL_TESTS-} == 1 ]] && exit 1
  exit 77
}
