#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages of a build folder, checks them with lintian (no errors
# allowed), unpacks both into a scratch root and builds and runs the pkg-config C host
# against that root alone.
# Usage: run.sh BUILD_DIR SOURCE_DIR DEB_ARCH MULTIARCH "C_FLAGS"
set -eu
build=$1
source=$2
arch=$3
triplet=$4
cflags=$5
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G DEB -B "$scratch/out" >/dev/null)
runtime=$(echo "$scratch"/out/libvexatls_*_"$arch".deb)
dev=$(echo "$scratch"/out/libvexatls-dev_*_"$arch".deb)
[ -f "$runtime" ] && [ -f "$dev" ] || { echo "packages missing: $(ls "$scratch/out")" >&2; exit 1; }

for deb in "$runtime" "$dev"; do
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || { echo "$deb: wrong architecture" >&2; exit 1; }
done
dpkg-deb -c "$runtime" | grep -q "usr/lib/$triplet/libvexatls.so$" || { echo "library not in usr/lib/$triplet" >&2; exit 1; }
dpkg-deb -f "$runtime" Depends | grep -q 'libc6' || { echo "no shared-library dependencies" >&2; exit 1; }
dpkg-deb -f "$dev" Depends | grep -q "libvexatls (= $(dpkg-deb -f "$runtime" Version))" || { echo "-dev does not depend on its runtime" >&2; exit 1; }
lintian --fail-on error --tag-display-limit 0 "$runtime" "$dev" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "$runtime" "$dev" >/dev/null 2>&1 || { echo "lintian reports errors" >&2; exit 1; }

root=$scratch/root
dpkg-deb -x "$runtime" "$root"
dpkg-deb -x "$dev" "$root"
export PKG_CONFIG_PATH="$root/usr/lib/$triplet/pkgconfig"
# shellcheck disable=SC2046,SC2086
cc $cflags -o "$scratch/host" "$source/tests/consumers/pkgconfig/host.c" $(pkg-config --cflags --libs vexatls)
LD_LIBRARY_PATH="$root/usr/lib/$triplet" "$scratch/host"
echo "packages: $(basename "$runtime") $(basename "$dev")"
