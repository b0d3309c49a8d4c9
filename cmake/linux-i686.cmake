# 32-bit x86 Linux (Debian: g++-i686-linux-gnu), run under qemu-i386.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(GORVI_LINUX_TRIPLET i686-linux-gnu)
set(GORVI_QEMU_ARCH i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
