# SPDX-License-Identifier: MIT
# 64-bit RISC-V built across with Debian's cross compiler (g++-riscv64-linux-gnu). Debian
# 12 has no riscv64 packages to link tests against, so the preset builds the library and
# the examples only; they run under qemu-user with the cross C library's folder as root.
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
