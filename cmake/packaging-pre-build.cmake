# Run by CPack once the files of a package are staged and before they are
# packed (CPACK_PRE_BUILD_SCRIPTS): every staged file and folder gets the
# time of the commit (CPACK_GORVI_SOURCE_DATE_EPOCH), so that an archive
# holds the same times whenever it is made. The .deb generator sets them
# itself from SOURCE_DATE_EPOCH (packaging-per-generator.cmake).
find_program(touch touch)
if(NOT touch)
  message(WARNING "touch not found: the files in the package keep the times of this build")
  return()
endif()
file(GLOB_RECURSE staged LIST_DIRECTORIES true ${CPACK_TEMPORARY_DIRECTORY}/*)
list(APPEND staged ${CPACK_TEMPORARY_DIRECTORY})
execute_process(COMMAND ${touch} -h -d @${CPACK_GORVI_SOURCE_DATE_EPOCH} ${staged}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not set the times of the staged files: ${status}")
endif()
