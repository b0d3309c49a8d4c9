# 64-bit Arm Linux (Debian: g++-aarch64-linux-gnu), run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(GORVI_LINUX_TRIPLET aarch64-linux-gnu)
set(GORVI_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
