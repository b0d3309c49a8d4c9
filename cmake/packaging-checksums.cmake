# Run by CPack once a generator has made its packages (CPACK_POST_BUILD_SCRIPTS):
# SHA256SUMS in the package folder covers every package there, the new ones
# included.
include(${CMAKE_CURRENT_LIST_DIR}/checksums.cmake)
gorvi_write_checksums(${CPACK_PACKAGE_DIRECTORY} ${CPACK_PACKAGE_FILES})
