# Read by CPack for each generator: which components make up its package,
# and whether its files sit in a top folder (an archive's
# gorvi-VERSION-SYSTEM/) or at the root (the .deb's /usr/...).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL program system_docs debian)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_COMPONENTS_ALL program archive_docs)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
# The time every file in a package carries: the .deb generator takes it from
# SOURCE_DATE_EPOCH, the archives from the staged files
# (packaging-pre-build.cmake). A .zip also keeps each time in local time,
# which is UTC for every build.
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_GORVI_SOURCE_DATE_EPOCH})
set(ENV{TZ} UTC)
