# Run by CPack once the files of a package are staged and before they are
# packed (CPACK_PRE_BUILD_SCRIPTS), so that a package holds the same bytes
# whenever and wherever it is made: every staged folder gets the mode 755,
# whatever the umask that made it (the files' modes are the install rules'
# own), and every staged file and folder gets the time of the commit
# (CPACK_GORVI_SOURCE_DATE_EPOCH). The .deb generator sets the times itself
# too, from SOURCE_DATE_EPOCH (packaging-per-generator.cmake).
file(GLOB_RECURSE staged LIST_DIRECTORIES true ${CPACK_TEMPORARY_DIRECTORY}/*)
list(APPEND staged ${CPACK_TEMPORARY_DIRECTORY})
foreach(path IN LISTS staged)
  if(IS_DIRECTORY ${path} AND NOT IS_SYMLINK ${path})
    file(CHMOD ${path} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
find_program(touch touch)
if(NOT touch)
  message(WARNING "touch not found: the files in the package keep the times of this build")
  return()
endif()
execute_process(COMMAND ${touch} -h -d @${CPACK_GORVI_SOURCE_DATE_EPOCH} ${staged}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not set the times of the staged files: ${status}")
endif()
