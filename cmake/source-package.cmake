# The source archive of the last commit: its tracked files only, in a top
# folder NAME/, as DIRECTORY/NAME-source.tar.gz, with git's own times (the
# commit's), so the same commit gives the same bytes. DIRECTORY/SHA256SUMS
# then covers it too. git archive also writes the commit's time into
# cmake/source-date-epoch, for builds of the unpacked tree.
#
# Usage: cmake -DGIT=git -DSOURCE_DIR=... -DNAME=gorvi-1.0.0 -DDIRECTORY=... -P source-package.cmake
if(NOT GIT OR NOT EXISTS ${SOURCE_DIR}/.git)
  message(FATAL_ERROR "package_source needs git and a git checkout of the sources")
endif()
file(MAKE_DIRECTORY ${DIRECTORY})
set(archive ${DIRECTORY}/${NAME}-source.tar.gz)
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} archive --format=tar.gz --prefix=${NAME}/
                        -o ${archive} HEAD
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "git archive failed: ${status}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/checksums.cmake)
gorvi_write_checksums(${DIRECTORY})
message(STATUS "${archive}: the tracked files of ${SOURCE_DIR} at HEAD")
