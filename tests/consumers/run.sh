#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs a build of the library into a scratch prefix and builds two hosts against
# that tree alone: a C++ one through find_package(vexatls CONFIG) and a C one through
# pkg-config; then runs both (through the emulator of a cross build).
# Usage: run.sh BUILD_DIR SOURCE_DIR C_COMPILER "C_FLAGS" "TOOLCHAIN_FILE" "EMULATOR"
set -eu
build=$1
source=$2
cc=$3
cflags=$4
toolchain=$5
emulator=$6
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
pcdir=$(echo "$scratch"/prefix/lib/*/pkgconfig)
[ -f "$pcdir/vexatls.pc" ] || { echo "no vexatls.pc in a multiarch folder" >&2; exit 1; }

cmake -S "$source/tests/consumers/cmake" -B "$scratch/cmake-host" -G Ninja \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} >/dev/null
cmake --build "$scratch/cmake-host" >/dev/null
# shellcheck disable=SC2086
$emulator "$scratch/cmake-host/host"

export PKG_CONFIG_PATH="$pcdir"
# shellcheck disable=SC2046,SC2086
"$cc" $cflags -o "$scratch/pc-host" "$source/tests/consumers/pkgconfig/host.c" $(pkg-config --cflags --libs vexatls)
# shellcheck disable=SC2086
LD_LIBRARY_PATH=$(dirname "$pcdir") $emulator "$scratch/pc-host"
