# Run by CPack once a generator has made its packages (CPACK_POST_BUILD_SCRIPTS),
# before they are copied to the package folder.
#
# A .deb is an ar archive whose members (debian-binary, control.tar.gz,
# data.tar.gz) CPack writes as files first, so their modes in the ar headers
# follow the umask. Each .deb is packed again, in the same member order, by
# the toolchain's ar in deterministic mode (D), which writes every member
# with mode 644, owner 0 and time 0 whatever the umask and the clock, so that
# every build gives the same bytes. (ar ends the member names with "/", as
# deb(5) allows.)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "[.]deb$")
    continue()
  endif()
  set(members_dir ${package}.members)
  file(REMOVE_RECURSE ${members_dir})
  file(MAKE_DIRECTORY ${members_dir})
  execute_process(COMMAND ${CPACK_GORVI_AR} t ${package} OUTPUT_VARIABLE members RESULT_VARIABLE listed)
  execute_process(COMMAND ${CPACK_GORVI_AR} x ${package} WORKING_DIRECTORY ${members_dir} RESULT_VARIABLE extracted)
  string(REGEX REPLACE "\n$" "" members "${members}")
  string(REPLACE "\n" ";" members "${members}")
  file(REMOVE ${package})
  execute_process(COMMAND ${CPACK_GORVI_AR} rcSD ${package} ${members}
                  WORKING_DIRECTORY ${members_dir} RESULT_VARIABLE packed)
  file(REMOVE_RECURSE ${members_dir})
  if(NOT listed EQUAL 0 OR NOT extracted EQUAL 0 OR NOT packed EQUAL 0)
    message(FATAL_ERROR "could not pack ${package} again with ${CPACK_GORVI_AR}")
  endif()
endforeach()

# The packages are published: copied to CPACK_GORVI_PUBLISH_DIRECTORY, which
# the package presets set (build/packages), while CPack's own staging stays
# in its package folder beside the build. SHA256SUMS there covers every
# package there, the new ones included. Without a publish folder (cpack run
# by hand, or by the tests) the package folder gets the SHA256SUMS.
include(${CMAKE_CURRENT_LIST_DIR}/checksums.cmake)
if(CPACK_GORVI_PUBLISH_DIRECTORY)
  file(MAKE_DIRECTORY ${CPACK_GORVI_PUBLISH_DIRECTORY})
  gorvi_write_checksums(${CPACK_GORVI_PUBLISH_DIRECTORY} ${CPACK_PACKAGE_FILES})
  foreach(package IN LISTS CPACK_PACKAGE_FILES)
    get_filename_component(name ${package} NAME)
    file(COPY_FILE ${package} ${CPACK_GORVI_PUBLISH_DIRECTORY}/${name} ONLY_IF_DIFFERENT)
  endforeach()
else()
  gorvi_write_checksums(${CPACK_PACKAGE_DIRECTORY} ${CPACK_PACKAGE_FILES})
endif()
