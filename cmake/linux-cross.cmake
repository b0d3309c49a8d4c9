# Shared part of the Linux cross toolchain files: the caller sets
# GORVI_LINUX_TRIPLET (the Debian cross compiler's prefix, i686-linux-gnu say)
# and GORVI_QEMU_ARCH (the qemu-user target that runs its programs) first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${GORVI_LINUX_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${GORVI_LINUX_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${GORVI_LINUX_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Programs built here run through qemu-user, which emulates the processor and
# passes each system call to this kernel, so they run on every machine. The
# target's shared libraries come from the cross compiler's own folder.
find_program(GORVI_QEMU qemu-${GORVI_QEMU_ARCH}-static)
if(NOT GORVI_QEMU)
  message(FATAL_ERROR "qemu-${GORVI_QEMU_ARCH}-static runs the ${GORVI_LINUX_TRIPLET} programs: "
                      "install it (Debian: apt-get install qemu-user-static)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${GORVI_QEMU} -L /usr/${GORVI_LINUX_TRIPLET})
