# SPDX-License-Identifier: MIT
# 64-bit RISC-V built across with Debian's cross compiler (g++-riscv64-linux-gnu).
# Debian 12 has no riscv64 packages, so GoogleTest is built from its source by
# scripts/cross-googletest.sh riscv64, and programs run under qemu-user against the cross
# compiler's C and C++ runtime (qemu's -L: no riscv64 library is in the loader's cache).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CMAKE_C_COMPILER riscv64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER riscv64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE riscv64-linux-gnu)
find_program(VEXATLS_QEMU_RISCV64 qemu-riscv64)
if(NOT VEXATLS_QEMU_RISCV64)
  set(VEXATLS_QEMU_RISCV64 qemu-riscv64)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXATLS_QEMU_RISCV64} -L /usr/riscv64-linux-gnu)
