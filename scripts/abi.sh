#!/bin/sh
# SPDX-License-Identifier: MIT
# The recorded ABI of the exported interface, one file per architecture in abi/.
#   scripts/abi.sh check BUILD_DIR ARCH   fails if the built library differs from abi/vexatls-ARCH.abi
#   scripts/abi.sh update [ARCH...]       rebuilds i386, x86_64, aarch64 and riscv64 (or
#                                         the ARCHs named) and records each anew; only for
#                                         a change to the interface that is meant, or a
#                                         new ARCH
set -eu
cd "$(dirname "$0")/.."
record() {  # record LIBRARY
  abidw --no-corpus-path --no-comp-dir-path --no-show-locs --drop-private-types --headers-dir include "$1"
}
case "${1:-}" in
  check)
    build=$2 arch=$3
    abidiff --headers-dir2 include "abi/vexatls-$arch.abi" "$build/libvexatls.so" && echo "ABI unchanged ($arch)"
    ;;
  update)
    shift
    [ $# -gt 0 ] || set -- i386 x86_64 aarch64 riscv64
    for arch in "$@"; do
      [ "$arch" != riscv64 ] || scripts/cross-googletest.sh riscv64 >/dev/null
      cmake --preset "$arch" >/dev/null
      cmake --build --preset "$arch" --target vexatls
      record "build/$arch/libvexatls.so" >"abi/vexatls-$arch.abi"
      echo "recorded abi/vexatls-$arch.abi"
    done
    ;;
  *) echo "usage: $0 check BUILD_DIR ARCH | update [ARCH...]" >&2; exit 2 ;;
esac
