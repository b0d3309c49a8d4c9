# Run by CTest after every test run (CTestCustom.cmake, written by
# report-tests-not-run.cmake): names each test of this run that left
# something out, with the reasons it gave, so that "100% tests passed" never
# hides a skipped test or a skipped part of one. The reasons are the lines
# of a test's output that say "not run here:" (tests/harness.sh and the
# Python checks write them so), but for lines a test quotes from another
# run it made, which start with "|".
#
# This run's log is read while CTest still writes it: LastTest.log.tmp,
# which becomes LastTest.log only after this command (LastTest.log is the
# run before's). A run that ran no test (ctest -N) reports nothing.
#   cmake -P tests-not-run.cmake <build folder>
cmake_minimum_required(VERSION 3.25)
set(log "${CMAKE_ARGV3}/Testing/Temporary/LastTest.log.tmp")
if(NOT EXISTS "${log}")
  message(FATAL_ERROR "Cannot name the tests that left something out: this run's log, ${log}, is not there")
endif()
file(STRINGS "${log}" lines)
set(test_name)
set(tests_run 0)
set(reported)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9]+/[0-9]+ Test: (.+)$")
    set(test_name "${CMAKE_MATCH_1}")
    math(EXPR tests_run "${tests_run} + 1")
  elseif(NOT line MATCHES "^Command: " AND NOT line MATCHES "^ *[|]" AND line MATCHES "not run here: (.*)$")
    set(entry "${test_name}: not run here: ${CMAKE_MATCH_1}")
    if(NOT entry IN_LIST reported)
      list(APPEND reported "${entry}")
    endif()
  endif()
endforeach()
if(reported)
  list(LENGTH reported count)
  message("Left out by the tests, with their reasons (${count}):")
  foreach(entry IN LISTS reported)
    message("  ${entry}")
  endforeach()
elseif(tests_run GREATER 0)
  message("Every test ran in full: no test said it left something out.")
endif()
