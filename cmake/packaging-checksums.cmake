# Run by CPack once a generator has made its packages (CPACK_POST_BUILD_SCRIPTS),
# before they are copied to the package folder.
#
# A .deb is an ar archive whose members (debian-binary, control.tar.gz,
# data.tar.gz) CPack writes as files first, so their modes in the ar headers
# follow the umask. They are set to 644 here, as the files inside are, so
# that every build gives the same bytes: the mode is the 8-byte field at
# offset 40 of each 60-byte member header.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "[.]deb$")
    continue()
  endif()
  set(mode_file ${package}.mode)
  file(WRITE ${mode_file} "100644  ")
  file(SIZE ${package} package_size)
  set(header 8)  # after "!<arch>\n"
  while(header LESS package_size)
    math(EXPR size_field "${header} + 48")
    file(READ ${package} member_size OFFSET ${size_field} LIMIT 10)
    string(STRIP "${member_size}" member_size)
    math(EXPR mode_field "${header} + 40")
    execute_process(COMMAND dd of=${package} bs=1 seek=${mode_field} conv=notrunc status=none
                    INPUT_FILE ${mode_file} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "could not set the member modes of ${package}")
    endif()
    math(EXPR header "${header} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
  file(REMOVE ${mode_file})
endforeach()

# SHA256SUMS in the package folder covers every package there, the new ones
# included.
include(${CMAKE_CURRENT_LIST_DIR}/checksums.cmake)
gorvi_write_checksums(${CPACK_PACKAGE_DIRECTORY} ${CPACK_PACKAGE_FILES})
