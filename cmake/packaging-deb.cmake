# Run by CPack once a generator has made its packages (CPACK_POST_BUILD_SCRIPTS),
# first: each .deb made the same whatever the umask, the clock and the file
# system that built it.
#
# Installed-Size. CPack adds up the sizes the file system reports for the
# staged files, folders included, and a folder's size is the file system's
# own (4096 on ext4, less on a tmpfs): the same package built on another
# file system would say another size. It is computed again here from what
# the package holds, as dpkg-gencontrol computes it: each file's size in
# KiB, rounded up, and 1 for each folder. The control archive is then
# written again, its members in their order, with the modes, owner and time
# CPack gave them.
#
# The ar archive. A .deb is an ar archive whose members (debian-binary,
# control.tar.gz, data.tar.gz) CPack writes as files first, so their modes
# in the ar headers follow the umask. Each .deb is packed again, in the same
# member order, by the toolchain's ar in deterministic mode (D), which
# writes every member with mode 644, owner 0 and time 0, so that every
# build gives the same bytes. (ar ends the member names with "/", as deb(5)
# allows.)

# The size dpkg gives the files of a data archive unpacked in `tree`, listed
# (as `tar t` lists them) in `entries`.
function(gorvi_installed_size tree entries result)
  set(size 0)
  foreach(entry IN LISTS entries)
    if(entry MATCHES "/$")
      math(EXPR size "${size} + 1")
    elseif(IS_SYMLINK ${tree}/${entry})
      file(READ_SYMLINK ${tree}/${entry} target)
      string(LENGTH "${target}" bytes)
      math(EXPR size "${size} + (${bytes} + 1023) / 1024")
    else()
      file(SIZE ${tree}/${entry} bytes)
      math(EXPR size "${size} + (${bytes} + 1023) / 1024")
    endif()
  endforeach()
  set(${result} ${size} PARENT_SCOPE)
endfunction()

# The names in a tar archive, in its order.
function(gorvi_tar_entries archive result)
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${archive} OUTPUT_VARIABLE listed RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot list ${archive}")
  endif()
  string(REGEX REPLACE "\n$" "" listed "${listed}")
  string(REPLACE "\n" ";" listed "${listed}")
  set(${result} ${listed} PARENT_SCOPE)
endfunction()

# control.tar.gz in `members` with Installed-Size computed from data.tar.gz.
function(gorvi_fix_installed_size members)
  foreach(part data control)
    file(MAKE_DIRECTORY ${members}/${part})
    gorvi_tar_entries(${members}/${part}.tar.gz ${part}_entries)
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ../${part}.tar.gz WORKING_DIRECTORY ${members}/${part}
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cannot unpack ${part}.tar.gz")
    endif()
  endforeach()
  gorvi_installed_size(${members}/data "${data_entries}" size)
  file(READ ${members}/control/control control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${size}\n" fixed "${control}")
  if(fixed STREQUAL control AND NOT control MATCHES "\nInstalled-Size: ${size}\n")
    message(FATAL_ERROR "the control file has no Installed-Size line to set")
  endif()
  file(WRITE ${members}/control/control "${fixed}")
  foreach(entry IN LISTS control_entries)
    if(entry MATCHES "/$")
      file(CHMOD ${members}/control/${entry} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
           GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
      file(CHMOD ${members}/control/${entry} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()
  execute_process(COMMAND ${CPACK_GORVI_TAR} --format=gnu --owner=root:0 --group=root:0 --no-recursion
                          --mtime=@${CPACK_GORVI_SOURCE_DATE_EPOCH} -cf ../control.tar ${control_entries}
                  WORKING_DIRECTORY ${members}/control RESULT_VARIABLE packed)
  execute_process(COMMAND ${CPACK_GORVI_GZIP} -9nf control.tar WORKING_DIRECTORY ${members}
                  RESULT_VARIABLE compressed)
  if(NOT packed EQUAL 0 OR NOT compressed EQUAL 0)
    message(FATAL_ERROR "could not write control.tar.gz again with ${CPACK_GORVI_TAR} and ${CPACK_GORVI_GZIP}")
  endif()
  file(REMOVE_RECURSE ${members}/data ${members}/control)
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "[.]deb$")
    continue()
  endif()
  set(members_dir ${package}.members)
  file(REMOVE_RECURSE ${members_dir})
  file(MAKE_DIRECTORY ${members_dir})
  execute_process(COMMAND ${CPACK_GORVI_AR} t ${package} OUTPUT_VARIABLE members RESULT_VARIABLE listed)
  execute_process(COMMAND ${CPACK_GORVI_AR} x ${package} WORKING_DIRECTORY ${members_dir} RESULT_VARIABLE extracted)
  if(NOT listed EQUAL 0 OR NOT extracted EQUAL 0)
    message(FATAL_ERROR "could not unpack ${package} with ${CPACK_GORVI_AR}")
  endif()
  string(REGEX REPLACE "\n$" "" members "${members}")
  string(REPLACE "\n" ";" members "${members}")
  gorvi_fix_installed_size(${members_dir})
  file(REMOVE ${package})
  execute_process(COMMAND ${CPACK_GORVI_AR} rcSD ${package} ${members}
                  WORKING_DIRECTORY ${members_dir} RESULT_VARIABLE packed)
  file(REMOVE_RECURSE ${members_dir})
  if(NOT packed EQUAL 0)
    message(FATAL_ERROR "could not pack ${package} again with ${CPACK_GORVI_AR}")
  endif()
endforeach()
