#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes sure the Debian packages a command needs are installed. As root it installs what
# is missing (enabling the i386 and arm64 architectures first when needed); otherwise it
# prints the exact command to run and fails.
# Usage: scripts/deps.sh example|test|package|bench
#
# The 32-bit builds use GCC's multilib compiler, g++-12-multilib: the unversioned
# g++-multilib conflicts with the i386 cross compiler that the Debian packages are built
# with (crossbuild-essential-i386), and the two versioned ones live side by side. Without
# gcc-multilib there is no /usr/include/asm link, so the kernel headers the 32-bit C
# library includes come from linux-libc-dev:i386 (/usr/include/i386-linux-gnu/asm).
#
# arm64 is built with Debian's cross compiler and its cross C library
# (crossbuild-essential-arm64), against GoogleTest from libgtest-dev:arm64, and its
# programs run under qemu-user against arm64's multiarch runtime (libstdc++6:arm64).
# riscv64, which Debian 12 has no packages for, is built with its cross compiler against
# GoogleTest built from the googletest source package (scripts/cross-googletest.sh).
set -eu

multilib="g++ g++-12-multilib linux-libc-dev:i386"
arm64="crossbuild-essential-arm64 qemu-user libstdc++6:arm64"
riscv64="g++-riscv64-linux-gnu googletest qemu-user"
# Builds the Debian packages (amd64, and i386 and arm64 across) from a git export, lints
# them, rebuilds and compares them (diffoscope shows any difference), installs them with
# apt and runs their autopkgtests on this machine (autopkgtest's null testbed), whose test
# dependencies are installed here too: i386's pkg-config and GCC's multilib compiler for
# the 32-bit hosts, arm64's pkg-config, the cross compiler and qemu-user for the arm64
# ones. The source package's own build dependencies (debian/control), native and for the
# i386 and arm64 cross builds, come from apt-get build-dep after these.
package="cmake debhelper dpkg-dev build-essential crossbuild-essential-i386 lintian git
  autopkgtest diffoscope-minimal $multilib pkg-config pkgconf:i386 pkgconf:arm64 man-db groff-base mandoc
  $arm64"
case "${1:-}" in
  example) packages="cmake ninja-build $multilib" ;;
  test) packages="cmake ninja-build $multilib binutils libgtest-dev libgtest-dev:i386 libgtest-dev:arm64
        libbenchmark-dev libbenchmark-dev:i386 libboost-thread-dev libboost-thread-dev:i386
        libasan8 libtsan2 libubsan1 lib32asan8 lib32ubsan1 valgrind libc6-dbg:i386
        clang libclang-rt-14-dev pkg-config abigail-tools file make mandoc $riscv64 $package" ;;
  package) packages=$package ;;
  bench) packages="cmake ninja-build $multilib libgtest-dev libgtest-dev:i386
        libbenchmark-dev libbenchmark-dev:i386 libboost-thread-dev libboost-thread-dev:i386
        python3 gnuplot-nox valgrind" ;;
  *) echo "usage: $0 example|test|package|bench" >&2; exit 2 ;;
esac

missing=""
for package in $packages; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done

# apt waits for another apt or dpkg run on this machine to finish instead of failing.
apt="apt-get -o DPkg::Lock::Timeout=600"
add_arch=""
for arch in i386 arm64; do
  if ! dpkg --print-foreign-architectures | grep -qx $arch; then
    add_arch="${add_arch}dpkg --add-architecture $arch && "
  fi
done
run_as_root() {  # run_as_root WHAT COMMAND: runs COMMAND as root, or says it and fails
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing $1" >&2
    echo "Run as root:  $2" >&2
    exit 1
  fi
  echo "Installing $1"
  DEBIAN_FRONTEND=noninteractive sh -c "$2"
}
if [ -n "$missing" ]; then
  run_as_root "packages:$missing" "${add_arch}$apt update && $apt install -y --no-install-recommends$missing"
fi

if [ "$1" = package ]; then
  # The build dependencies of the packages, as debian/control states them: for amd64,
  # and for i386 and arm64 built across with the cross and nocheck profiles (so their
  # libstdc++6, libgcc-s1 and libc6 are there for dpkg-shlibdeps to find).
  cd "$(dirname "$0")/.."
  build_dep=""
  dpkg-checkbuilddeps >/dev/null 2>&1 || build_dep="$apt build-dep -y ./"
  for arch in i386 arm64; do
    if ! dpkg-checkbuilddeps -a $arch -P cross,nocheck >/dev/null 2>&1; then
      build_dep="${build_dep:+$build_dep && }$apt build-dep -y -a $arch -P cross,nocheck ./"
    fi
  done
  if [ -n "$build_dep" ]; then
    run_as_root "build dependencies of debian/control" "$apt update && $build_dep"
  fi
fi
exit 0
