# Run by CTest after every test run (CTestCustom.cmake): names each test
# that left something out, with the reasons it gave, so that "100% tests
# passed" never hides a skipped test or a skipped part of one. The reasons
# are the lines its output starts with "not run here:" (tests/harness.sh
# and the Python checks write them so).
#   cmake -P tests-not-run.cmake <build folder>
cmake_minimum_required(VERSION 3.25)
set(log "${CMAKE_ARGV3}/Testing/Temporary/LastTest.log")
if(NOT EXISTS "${log}")
  return()
endif()
file(STRINGS "${log}" lines)
set(test_name)
set(reported)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9]+/[0-9]+ Test: (.+)$")
    set(test_name "${CMAKE_MATCH_1}")
  elseif(NOT line MATCHES "^Command: " AND line MATCHES "not run here: (.*)$")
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
else()
  message("Every test ran in full: no test said it left something out.")
endif()
