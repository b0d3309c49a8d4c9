# 64-bit IBM Z Linux, big-endian (Debian: g++-s390x-linux-gnu), run under
# qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(GORVI_LINUX_TRIPLET s390x-linux-gnu)
set(GORVI_QEMU_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
