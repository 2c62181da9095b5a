#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds and runs one host against the library as the Debian packages install it (the
# autopkgtests in debian/tests/control run this from the source tree), for the
# testbed's own architecture or, with ARCH, for a foreign one installed beside it
# (multiarch; i386 on amd64 through GCC's multilib compiler, arm64 on amd64 through
# Debian's cross compiler, its hosts run under qemu-user):
#   cmake       the find_package host of tests/consumers/cmake, found without any path;
#   pkg-config  the C host of tests/consumers/pkgconfig, with the flags pkg-config gives,
#               which must be -lvexatls alone (the headers and the library are in the
#               system's folders);
#   dlopen      examples/dlopen_host.c, which loads libvexatls.so by name.
# Each host must run against the package's /usr/lib/<multiarch>/libvexatls.so.
# Usage: installed.sh cmake|pkg-config|dlopen [ARCH]
set -eu
kind=$1
native=$(dpkg --print-architecture)
arch=${2:-$native}
source=$(cd "$(dirname "$0")/../.." && pwd)
scratch=${AUTOPKGTEST_TMP:-$(mktemp -d)}
[ -n "${AUTOPKGTEST_TMP:-}" ] || trap 'rm -rf "$scratch"' EXIT
cc=cc m='' toolchain='' pkg_config=pkg-config runner=''
if [ "$arch" != "$native" ]; then
  case $arch in
    i386) m=-m32 toolchain=$source/cmake/toolchain-i686.cmake pkg_config=i386-linux-gnu-pkg-config ;;
    arm64) cc=aarch64-linux-gnu-gcc toolchain=$source/cmake/toolchain-aarch64.cmake
      pkg_config=aarch64-linux-gnu-pkg-config runner=qemu-aarch64 ;;
    *) echo "no compiler known for $arch hosts on $native" >&2; exit 1 ;;
  esac
fi
# The multiarch folder of the hosts' architecture, as the compiler names it.
triplet=$($cc $m -print-multiarch)
library=/usr/lib/$triplet/libvexatls.so
fail() { echo "FAILED: $*"; exit 1; }
run() {  # run LOG command...: the command's output goes to LOG, shown if it fails
  log=$1; shift
  "$@" >"$log" 2>&1 || { cat "$log"; fail "$*"; }
}
is_library() {  # is_library PATH: PATH is the package's library (/lib is /usr/lib merged)
  [ -n "$1" ] && [ "$(realpath "$1")" = "$(realpath "$library")" ]
}
with_env() {  # with_env VAR=VALUE PROGRAM...: runs PROGRAM (under the emulator, if any) with VAR set for it
  if [ -n "$runner" ]; then $runner -E "$@"; else env "$@"; fi  # not for the emulator itself
}
libraries() { with_env LD_TRACE_LOADED_OBJECTS=1 "$1"; }  # what ldd says, for any arch
uses_library() {  # uses_library PROGRAM: its loader resolves libvexatls.so to the package's
  is_library "$(libraries "$1" | sed -nE 's/^\s*libvexatls\.so => (\S+) .*/\1/p')" ||
    { libraries "$1"; fail "$1 does not load $library"; }
}

case $kind in
  cmake)
    run "$scratch/configure.log" cmake -S "$source/tests/consumers/cmake" -B "$scratch/cmake-host" \
      ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"}
    run "$scratch/build.log" cmake --build "$scratch/cmake-host"
    uses_library "$scratch/cmake-host/host"
    $runner "$scratch/cmake-host/host"
    ;;
  pkg-config)
    flags=$($pkg_config --cflags --libs vexatls | xargs)
    [ "$flags" = "-lvexatls" ] || fail "$pkg_config --cflags --libs vexatls gives '$flags', not -lvexatls alone"
    echo "$pkg_config --cflags --libs vexatls: $flags"
    # shellcheck disable=SC2086
    run "$scratch/cc.log" $cc $m -o "$scratch/pc-host" "$source/tests/consumers/pkgconfig/host.c" $flags
    uses_library "$scratch/pc-host"
    $runner "$scratch/pc-host"
    ;;
  dlopen)
    run "$scratch/cc.log" $cc $m -o "$scratch/dlopen-host" "$source/examples/dlopen_host.c" -ldl
    with_env LD_DEBUG=files "$scratch/dlopen-host" >"$scratch/dlopen.out" 2>"$scratch/dlopen.debug" ||
      { cat "$scratch/dlopen.out"; fail "dlopen host"; }
    cat "$scratch/dlopen.out"
    is_library "$(sed -nE 's/.*calling init: (\S*\/libvexatls\.so)$/\1/p' "$scratch/dlopen.debug")" ||
      fail "dlopen(\"libvexatls.so\") did not load $library"
    grep -qF 'clean-up of "stored through dlopen"' "$scratch/dlopen.out" && grep -qx unloaded "$scratch/dlopen.out" ||
      fail "dlopen host: no clean-up at unload"
    ;;
  *) echo "usage: $0 cmake|pkg-config|dlopen [ARCH]" >&2; exit 2 ;;
esac
echo "$kind host ($arch): ok"
