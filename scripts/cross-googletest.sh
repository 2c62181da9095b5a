#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds GoogleTest from Debian's source of it (/usr/src/googletest, package googletest)
# for an architecture that Debian 12 has no libgtest-dev for, with that architecture's
# toolchain file, and installs it under build/googletest-ARCH, where its preset looks.
# Does nothing when it is there already.
# Usage: scripts/cross-googletest.sh ARCH    (cmake/toolchain-ARCH.cmake)
set -eu
cd "$(dirname "$0")/.."
arch=$1
prefix=build/googletest-$arch
[ -f "$prefix/lib/$arch-linux-gnu/cmake/GTest/GTestConfig.cmake" ] && exit 0
[ -f /usr/src/googletest/CMakeLists.txt ] || { echo "FAILED: no /usr/src/googletest (apt-get install googletest)" >&2; exit 1; }
rm -rf "$prefix"
cmake -S /usr/src/googletest -B "$prefix/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$(pwd)/cmake/toolchain-$arch.cmake" -DCMAKE_INSTALL_PREFIX="$(pwd)/$prefix" \
  -DCMAKE_INSTALL_LIBDIR="lib/$arch-linux-gnu" -DBUILD_GMOCK=OFF
cmake --build "$prefix/build"
cmake --install "$prefix/build"
