#!/usr/bin/env bash
# A test that cannot run in this build at all: says why in one line "not
# run here: REASON" and exits 77, which CTest reports as skipped (1 where
# every test is required, GORVI_REQUIRE_ALL_TESTS=1).
#
# Usage: not_run.sh REASON
# shellcheck source=tests/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
harness_skip_all "$*"
