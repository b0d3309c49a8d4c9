# Installing and packaging, for the top-level project.
#
# `cmake --install` puts gorvi in <prefix>/bin (on Windows gorvi.exe in
# <prefix> itself), the manual page gorvi(1) in <prefix>/share/man/man1, and
# the license and README in <prefix>/share/doc/gorvi (on Windows, with a
# plain-text rendering of the manual page, gorvi.txt). CPack makes, from the
# same rules:
#   Linux:   a .deb (/usr/bin/gorvi, /usr/share/man/man1/gorvi.1.gz, the
#            license as /usr/share/doc/gorvi/copyright, the README, the
#            Debian changelog, the lintian override of the static link)
#            and a .tar.gz (bin/gorvi, share/man/man1/gorvi.1.gz, LICENSE,
#            README.md)
#   Windows: a .zip (gorvi.exe, gorvi.txt, LICENSE, README.md)
# and beside them SHA256SUMS. The version is project()'s. Every package is
# reproducible: two builds of one commit give the same bytes (see
# packaging-per-generator.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/release-dates.cmake)

set(GORVI_PACKAGE_CONTACT "gorvi publisher <publisher@gorvi.invalid>" CACHE STRING
    "The .deb's maintainer and the Debian changelog's signature, \"Name <address>\": the publisher sets it")
if(GORVI_PACKAGE_CONTACT STREQUAL "gorvi publisher <publisher@gorvi.invalid>")
  message(STATUS "Packages name the placeholder maintainer ${GORVI_PACKAGE_CONTACT}; "
                 "a publisher sets GORVI_PACKAGE_CONTACT")
endif()

set(changelog ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
gorvi_changelog_versions(${changelog} released)
list(GET released 0 newest_release)
if(NOT newest_release MATCHES "^${PROJECT_VERSION}[|]")
  message(FATAL_ERROR "CHANGELOG.md's newest version is not ${PROJECT_VERSION}, project()'s: ${newest_release}")
endif()
file(STRINGS ${PROJECT_SOURCE_DIR}/man/gorvi.1 manual_title REGEX "^[.]TH ")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/gorvi.1)
if(NOT manual_title MATCHES "\"gorvi ${PROJECT_VERSION}\"")
  message(FATAL_ERROR "man/gorvi.1 is not for version ${PROJECT_VERSION}, project()'s: ${manual_title}")
endif()
# A release is tagged vVERSION: a tag of that form on the commit being built
# that names another version than project()'s is refused.
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} tag --points-at HEAD --list "v[0-9]*"
                  OUTPUT_VARIABLE release_tags OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE "\n" ";" release_tags "${release_tags}")
  foreach(tag IN LISTS release_tags)
    if(NOT tag STREQUAL "v${PROJECT_VERSION}")
      message(FATAL_ERROR "The commit is tagged ${tag}, but project() says version ${PROJECT_VERSION}: "
                          "a release is tagged v${PROJECT_VERSION}")
    endif()
  endforeach()
endif()
gorvi_source_date_epoch(${changelog} source_date_epoch)
set(GORVI_SOURCE_DATE_EPOCH ${source_date_epoch} CACHE INTERNAL "The time the packages carry")

# Folders made by the install get the same mode whatever the umask (CPack's
# staging folders get it from packaging-pre-build.cmake).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The files made for the packages, in the build tree: the manual page
# compressed (gzip -9n: no name, no time, so the same every time), the
# Debian changelog compressed, and for Windows the manual page as text.
set(release_files ${CMAKE_BINARY_DIR}/release)
set(manual ${PROJECT_SOURCE_DIR}/man/gorvi.1)
# The README as the packages hold it: its links to files of the sources that
# no package holds written as text, with a word on where those files are
# (package-readme.cmake).
set(readme ${release_files}/README.md)
add_custom_command(OUTPUT ${readme}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/README.md -DOUTPUT=${readme}
          -DSOURCE_ARCHIVE=gorvi-${PROJECT_VERSION}-source.tar.gz -P ${CMAKE_CURRENT_LIST_DIR}/package-readme.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/package-readme.cmake VERBATIM)
if(WIN32)
  find_program(GORVI_GROFF groff)
  if(GORVI_GROFF)
    add_custom_command(OUTPUT ${release_files}/gorvi.txt
      COMMAND ${CMAKE_COMMAND} -DGROFF=${GORVI_GROFF} -DMANUAL=${manual}
              -DOUTPUT=${release_files}/gorvi.txt -P ${CMAKE_CURRENT_LIST_DIR}/render-manual.cmake
      DEPENDS ${manual} ${CMAKE_CURRENT_LIST_DIR}/render-manual.cmake VERBATIM)
    set(manual_files ${release_files}/gorvi.txt)
  else()
    message(STATUS "groff not found: the manual page is not rendered as gorvi.txt for the .zip (Debian: groff-base)")
    set(manual_files)
  endif()
  add_custom_target(release_files ALL DEPENDS ${readme} ${manual_files})
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright COMPONENT system_docs)
  install(FILES ${readme} ${manual_files} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT system_docs)
  install(FILES LICENSE ${readme} ${manual_files} DESTINATION . COMPONENT archive_docs EXCLUDE_FROM_ALL)
else()
  find_program(GORVI_GZIP gzip REQUIRED)
  # GNU tar writes the .deb's control archive again (packaging-deb.cmake).
  find_program(GORVI_TAR tar REQUIRED)
  set(debian_changelog ${release_files}/changelog)
  gorvi_write_debian_changelog(${changelog} ${debian_changelog} gorvi "${GORVI_PACKAGE_CONTACT}")
  foreach(pair "${manual}|gorvi.1.gz" "${debian_changelog}|changelog.gz")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 compressed)
    add_custom_command(OUTPUT ${release_files}/${compressed}
      COMMAND ${CMAKE_COMMAND} -DGZIP=${GORVI_GZIP} -DINPUT=${source}
              -DOUTPUT=${release_files}/${compressed} -P ${CMAKE_CURRENT_LIST_DIR}/gzip.cmake
      DEPENDS ${source} ${CMAKE_CURRENT_LIST_DIR}/gzip.cmake VERBATIM)
  endforeach()
  add_custom_target(release_files ALL
    DEPENDS ${release_files}/gorvi.1.gz ${release_files}/changelog.gz ${readme})

  set(man_destination ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${release_files}/gorvi.1.gz DESTINATION ${man_destination} COMPONENT system_docs)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright COMPONENT system_docs)
  install(FILES ${readme} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT system_docs)
  # Debian's own: the changelog of a native package, and the override that
  # tells lintian the static link is deliberate.
  install(FILES ${release_files}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/gorvi.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME gorvi
          COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES LICENSE ${readme} DESTINATION . COMPONENT archive_docs EXCLUDE_FROM_ALL)
  install(FILES ${release_files}/gorvi.1.gz DESTINATION share/man/man1
          COMPONENT archive_docs EXCLUDE_FROM_ALL)
endif()
if(WIN32)
  set(program_destination .)
else()
  set(program_destination ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS gorvi RUNTIME DESTINATION ${program_destination} COMPONENT program)

set(CPACK_PACKAGE_NAME gorvi)
set(CPACK_PACKAGE_VENDOR "the gorvi authors")
set(CPACK_PACKAGE_CONTACT "${GORVI_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Wrapped within 80 columns, as Debian's control file wants.
set(CPACK_PACKAGE_DESCRIPTION
    "gorvi reads five integers from gorvi.in in the current folder: the range
of a first amount, the range of a second amount, and a divisor. It writes to
gorvi.out the pair with the largest sum that is a multiple of the divisor
and, for that sum, the largest second amount, or -1 when no pair qualifies.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB TGZ)
endif()
# One package per generator, holding the program and the documents laid out
# for that generator; the time every file carries, and the checksums.
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/packaging-per-generator.cmake)
set(CPACK_GORVI_SOURCE_DATE_EPOCH ${GORVI_SOURCE_DATE_EPOCH})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaging-pre-build.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaging-deb.cmake
                              ${CMAKE_CURRENT_LIST_DIR}/packaging-checksums.cmake)
set(CPACK_GORVI_AR ${CMAKE_AR})
set(CPACK_GORVI_GZIP ${GORVI_GZIP})
set(CPACK_GORVI_TAR ${GORVI_TAR})
# Every package name says its architecture: gorvi_VERSION_ARCH.deb, and
# archives gorvi-VERSION-SYSTEM with SYSTEM linux-ARCH (Debian's names for
# the processor, as the .deb has them), win32 or win64. The architecture is
# the target's, also in a cross build.
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_SYSTEM_NAME win32)
elseif(WIN32)
  set(CPACK_SYSTEM_NAME win64)
else()
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" processor)
  set(debian_architectures x86_64=amd64 amd64=amd64 i386=i386 i486=i386 i586=i386 i686=i386
      x86=i386 aarch64=arm64 arm64=arm64 s390x=s390x)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${processor})
  foreach(pair IN LISTS debian_architectures)
    if(pair MATCHES "^${processor}=(.*)$")
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(CPACK_SYSTEM_NAME linux-${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(NOT GORVI_STATIC)
  # A dynamic build depends on the system's C and C++ libraries.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

# CPack's own source package would copy the whole source folder, build trees
# and all; its configuration goes where no target is made from it, and
# package_source is this project's own (below).
set(CPACK_SOURCE_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackSourceConfig-unused.cmake)

include(CPack)

# package_source: the source archive of the last commit, its tracked files
# only, as gorvi-VERSION-source.tar.gz in GORVI_PACKAGE_DIRECTORY (default:
# the build tree), which also gets SHA256SUMS. It needs a git checkout.
# (A build tree configured before this keeps CPack's configuration, which
# would reserve the name.)
file(REMOVE ${CMAKE_BINARY_DIR}/CPackSourceConfig.cmake)
set(GORVI_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR} CACHE PATH "Where package_source writes the source archive")
add_custom_target(package_source
  COMMAND ${CMAKE_COMMAND} -DGIT=${GIT_EXECUTABLE} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DNAME=gorvi-${PROJECT_VERSION} -DDIRECTORY=${GORVI_PACKAGE_DIRECTORY}
          -P ${CMAKE_CURRENT_LIST_DIR}/source-package.cmake
  VERBATIM)
