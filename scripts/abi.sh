#!/bin/sh
# SPDX-License-Identifier: MIT
# The recorded ABI of the exported interface, one file per architecture in abi/.
#   scripts/abi.sh check BUILD_DIR ARCH   fails if the built library differs from abi/vexatls-ARCH.abi
#   scripts/abi.sh update                 rebuilds i386 and x86_64 and records both anew;
#                                         only for a change to the interface that is meant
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
    for arch in i386 x86_64; do
      cmake --preset "$arch" >/dev/null
      cmake --build --preset "$arch" --target vexatls
      record "build/$arch/libvexatls.so" >"abi/vexatls-$arch.abi"
      echo "recorded abi/vexatls-$arch.abi"
    done
    ;;
  *) echo "usage: $0 check BUILD_DIR ARCH | update" >&2; exit 2 ;;
esac
