# After every test run, CTest names what the tests left out and why
# (tests-not-run.cmake, run as CTest's post-test command).
#   include(report-tests-not-run.cmake)
#   gorvi_report_tests_not_run()   in the top-level CMakeLists.txt, once
function(gorvi_report_tests_not_run)
  set(report ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tests-not-run.cmake)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/CTestCustom.cmake @ONLY CONTENT [=[
set(CTEST_CUSTOM_POST_TEST "\"@CMAKE_COMMAND@\" -P \"@report@\" \"@CMAKE_BINARY_DIR@\"")
]=])
endfunction()
