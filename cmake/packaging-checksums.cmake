# Run by CPack once a generator has made its packages (CPACK_POST_BUILD_SCRIPTS),
# after packaging-deb.cmake, before they are copied to the package folder.
#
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
