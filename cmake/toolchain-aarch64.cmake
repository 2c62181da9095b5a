# SPDX-License-Identifier: MIT
# 64-bit Arm (Debian's arm64) built across with Debian's cross compiler
# (crossbuild-essential-arm64) and with branch protection (BTI landing pads and signed
# return addresses); GoogleTest comes from the :arm64 multiarch package. Programs run
# under qemu-user, whose default CPU has both features, against arm64's own multiarch C
# and C++ runtime (libc6:arm64, libstdc++6:arm64), as on an arm64 machine. (Not against
# the cross compiler's copy with qemu's -L: the loader's cache, which lists the
# multiarch libraries, would mix the two.)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_C_FLAGS_INIT "-mbranch-protection=standard")
set(CMAKE_CXX_FLAGS_INIT "-mbranch-protection=standard")
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# By its full path: the test programs also start hosts through it with execv.
find_program(VEXATLS_QEMU_AARCH64 qemu-aarch64)
if(NOT VEXATLS_QEMU_AARCH64)
  set(VEXATLS_QEMU_AARCH64 qemu-aarch64)  # not installed: the tests say so when they run
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXATLS_QEMU_AARCH64})
