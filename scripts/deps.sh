#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes sure the Debian packages a command needs are installed. As root it installs what
# is missing (enabling the i386 architecture first when needed); otherwise it prints the
# exact command to run and fails.
# Usage: scripts/deps.sh example|test|package|bench
#
# The 32-bit builds use GCC's multilib compiler, g++-12-multilib: the unversioned
# g++-multilib conflicts with the i386 cross compiler that the Debian packages are built
# with (crossbuild-essential-i386), and the two versioned ones live side by side. Without
# gcc-multilib there is no /usr/include/asm link, so the kernel headers the 32-bit C
# library includes come from linux-libc-dev:i386 (/usr/include/i386-linux-gnu/asm).
set -eu

multilib="g++ g++-12-multilib linux-libc-dev:i386"
# Builds the Debian packages (amd64, and i386 across), lints them and builds hosts.
package="cmake debhelper dpkg-dev build-essential crossbuild-essential-i386 lintian
  $multilib pkg-config man-db groff-base"
case "${1:-}" in
  example) packages="cmake ninja-build $multilib" ;;
  test) packages="cmake ninja-build $multilib binutils libgtest-dev libgtest-dev:i386
        libbenchmark-dev libbenchmark-dev:i386 libboost-thread-dev libboost-thread-dev:i386
        libasan8 libtsan2 libubsan1 lib32asan8 lib32ubsan1 valgrind libc6-dbg:i386
        clang libclang-rt-14-dev pkg-config abigail-tools file make $package" ;;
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
[ -z "$missing" ] && exit 0

add_arch=""
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  add_arch="dpkg --add-architecture i386 && "
fi
command="${add_arch}apt-get update && apt-get install -y --no-install-recommends$missing"

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages:$missing" >&2
  echo "Run as root:  $command" >&2
  exit 1
fi
echo "Installing:$missing"
DEBIAN_FRONTEND=noninteractive sh -c "$command"
