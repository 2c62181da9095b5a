#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the Debian packages that scripts/package.sh built, for amd64 and i386: their
# fields and contents, then installs all four (both runtimes side by side, both -dev
# packages) into a scratch root with dpkg --root and a scratch database, and builds and
# runs hosts of each arch against that root alone: through find_package, through
# pkg-config, and through dlopen of libvexatls.so.
# Usage: check.sh DEB_DIR SOURCE_DIR "MAINTAINER"
set -u
debs=$1
source=$(cd "$2" && pwd)
maintainer=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
. "$(dirname "$0")/../support/checks.sh"
deb() { echo "$debs/$1"_*_"$2.deb"; }      # deb PACKAGE ARCH: its file
field() { dpkg-deb -f "$(deb "$1" "$2")" "$3"; }
contents() {  # contents PACKAGE ARCH: the files, without documentation and lintian overrides
  dpkg-deb -c "$(deb "$1" "$2")" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' |
    grep -Ev '^/usr/share/(doc|lintian/overrides)/' | LC_ALL=C sort
}
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
exports="AddThreadObject DeleteThreadObject FindThreadObject FreeThreadObjects GetNextId OnTlsExit"

for arch in amd64 i386; do
  triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  for package in libvexatls libvexatls-dev libvexatls-dbgsym; do
    check "$package $version for $arch was built" test -f "$(deb $package $arch)"
  done
  [ -f "$(deb libvexatls $arch)" ] && [ -f "$(deb libvexatls-dev $arch)" ] || continue
  for package in libvexatls libvexatls-dev; do
    check "$package:$arch is Multi-Arch: same" test "$(field $package $arch Multi-Arch)" = same
    check "$package:$arch has no Homepage field" test -z "$(field $package $arch Homepage)"
    check "$package:$arch is maintained by $maintainer" test "$(field $package $arch Maintainer)" = "$maintainer"
  done
  check "libvexatls:$arch holds only the library" \
    test "$(contents libvexatls $arch)" = "/usr/lib/$triplet/libvexatls.so"
  check "libvexatls-dev:$arch holds the headers, CMake package, .pc and the six manual pages" \
    test "$(contents libvexatls-dev $arch)" = "/usr/include/vexatls.h
/usr/include/vexatls.hpp
/usr/lib/$triplet/cmake/vexatls/vexatlsConfig.cmake
/usr/lib/$triplet/cmake/vexatls/vexatlsConfigVersion.cmake
/usr/lib/$triplet/cmake/vexatls/vexatlsTargets-none.cmake
/usr/lib/$triplet/cmake/vexatls/vexatlsTargets.cmake
/usr/lib/$triplet/pkgconfig/vexatls.pc
$(for f in $exports; do echo "/usr/share/man/man3/$f.3.gz"; done)"
  symbols=$(dpkg-deb -I "$(deb libvexatls $arch)" symbols | sed -nE 's/^ ([A-Za-z_]+)@Base .*/\1/p' | sort | tr '\n' ' ')
  check "libvexatls:$arch's symbols file lists exactly the six functions" test "$symbols" = "$exports "
  check "libvexatls:$arch refreshes ld.so's cache through a trigger alone (no maintainer scripts)" sh -c "
    dpkg-deb -I '$(deb libvexatls $arch)' triggers | grep -qx 'activate-noawait ldconfig' &&
    ! dpkg-deb --ctrl-tarfile '$(deb libvexatls $arch)' | tar -t | grep -Eq 'preinst|postinst|prerm|postrm'"
  check "libvexatls:$arch depends on libc6" sh -c "dpkg-deb -f '$(deb libvexatls $arch)' Depends | grep -q libc6"
  check "libvexatls-dev:$arch depends on libvexatls (= $version)" \
    sh -c "dpkg-deb -f '$(deb libvexatls-dev $arch)' Depends | grep -qF 'libvexatls (= $version)'"
done

# One scratch root with its own dpkg database, holding the i386 and amd64 packages.
root=$scratch/root
admindir=$root/var/lib/dpkg
mkdir -p "$admindir/info" "$admindir/updates" "$admindir/triggers"
touch "$admindir/status" "$admindir/available"
dpkg_root() {
  # libc6 is not in the scratch database: the dependencies on it are the host's business.
  dpkg --root="$root" --force-depends $( [ "$(id -u)" = 0 ] || echo --force-not-root) "$@"
}
quiet dpkg_root --add-architecture i386
check "all four packages install side by side (dpkg --root)" quiet dpkg_root -i \
  "$(deb libvexatls amd64)" "$(deb libvexatls i386)" "$(deb libvexatls-dev amd64)" "$(deb libvexatls-dev i386)"
for arch in amd64 i386; do
  for package in libvexatls libvexatls-dev; do
    check "$package:$arch is installed" \
      test "$(dpkg-query --admindir="$admindir" -W -f='${Status}' "$package:$arch" 2>/dev/null)" = "install ok installed"
  done
done
check "the manual pages render without warnings once installed" sh -c "
  for page in '$root'/usr/share/man/man3/*.3.gz; do
    out=\$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l \"\$page\" 2>&1 >/dev/null) && [ -z \"\$out\" ] || exit 1
  done"

# Hosts of each arch, against the scratch root alone.
for arch in amd64 i386; do
  triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  libdir=$root/usr/lib/$triplet
  case $arch in
    i386) m=-m32 toolchain=$source/cmake/toolchain-i686.cmake ;;
    *) m= toolchain= ;;
  esac
  host=$scratch/cmake-host-$arch
  check "$arch find_package host builds against the root" quiet cmake -S "$source/tests/consumers/cmake" -B "$host" \
    -DCMAKE_PREFIX_PATH="$root/usr" ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"}
  quiet cmake --build "$host"
  check "$arch find_package host runs" quiet env LD_LIBRARY_PATH="$libdir" "$host/host"
  check "$arch find_package host loads the $arch library of the root" \
    sh -c "LD_LIBRARY_PATH='$libdir' ldd '$host/host' | grep -qF '=> $libdir/libvexatls.so'"
  # shellcheck disable=SC2046
  check "$arch pkg-config host builds against the root" quiet cc $m -o "$scratch/pc-host-$arch" \
    "$source/tests/consumers/pkgconfig/host.c" \
    $(PKG_CONFIG_LIBDIR="$libdir/pkgconfig" pkg-config --cflags --libs vexatls)
  check "$arch pkg-config host runs" quiet env LD_LIBRARY_PATH="$libdir" "$scratch/pc-host-$arch"
  check "$arch dlopen host builds" quiet cc $m -o "$scratch/dlopen-host-$arch" "$source/examples/dlopen_host.c" -ldl
  check "$arch dlopen host loads the root's libvexatls.so" quiet "$scratch/dlopen-host-$arch" "$libdir/libvexatls.so"
done

report
