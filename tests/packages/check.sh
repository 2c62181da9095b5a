#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks what scripts/package.sh built in OUT_DIR: lintian on the source package and on
# the binaries of each arch (amd64, i386, arm64); the amd64 and i386 rebuild against the
# first build, file by file (diffoscope shows any difference); the packages' fields and
# contents, the runtime's dependencies exactly; scripts/package.sh from a copy of a
# clone; then, as root, runs the autopkgtests with the native packages alone (the
# foreign hosts' tests are skipped), installs all six packages (the three runtimes side by side, the
# three -dev packages) into this system with apt, as any user would, and runs the
# autopkgtests of debian/tests on it (autopkgtest's null testbed) with those packages.
# What this installed is removed again at the end.
# Usage: check.sh OUT_DIR SOURCE_DIR "MAINTAINER"
set -u
out=$1
source=$(cd "$2" && pwd)
maintainer=$3
scratch=$(mktemp -d)
. "$(dirname "$0")/../support/checks.sh"
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
exports="AddThreadObject DeleteThreadObject FindThreadObject FreeThreadObjects GetNextId OnTlsExit"
deb() { echo "$out/$2/$1_${version}_$2.deb"; }  # deb PACKAGE ARCH: its file
field() { dpkg-deb -f "$(deb "$1" "$2")" "$3"; }
contents() {  # contents PACKAGE ARCH: the files, without documentation and lintian overrides
  dpkg-deb -c "$(deb "$1" "$2")" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' |
    grep -Ev '^/usr/share/(doc|lintian/overrides)/' | LC_ALL=C sort
}
apt="apt-get -o DPkg::Lock::Timeout=600 -y --no-install-recommends"
runtimes="libvexatls:amd64 libvexatls:i386 libvexatls:arm64 libvexatls-dev:amd64 libvexatls-dev:i386
  libvexatls-dev:arm64"
installed_before=$(dpkg-query -W -f='${db:Status-Status} ${binary:Package}\n' $runtimes 2>/dev/null |
  awk '$1 == "installed" { print $2 }')
cleanup() {
  # Removes what this run installed, never what the machine had before.
  remove=""
  for package in $runtimes; do
    printf '%s\n' "$installed_before" | grep -qx "$package" || remove="$remove $package"
  done
  if [ "$(id -u)" = 0 ] && dpkg-query -W $remove >/dev/null 2>&1; then
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $apt purge $remove >"$scratch/purge.log" 2>&1 ||
      { cat "$scratch/purge.log"; echo "could not remove:$remove" >&2; }
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# Lintian, silent beyond the overrides in debian/ (each with its reason): any tag fails.
lint() {  # lint CHANGES_FILE
  report=$(lintian --info --pedantic --fail-on error,warning,info,pedantic "$1" 2>&1)
  status=$?
  report=$(printf '%s\n' "$report" | grep -v 'running with root privileges' || true)
  [ $status = 0 ] && [ -z "$report" ] || { printf '%s\n' "$report"; return 1; }
}
check "lintian --info --pedantic: nothing to report on the source package (.dsc)" \
  lint "$out/source/vexatls_${version}_source.changes"
for arch in amd64 i386 arm64; do
  check "lintian --info --pedantic: nothing to report on the $arch packages" \
    lint "$out/$arch/vexatls_${version}_$arch.changes"
done

# The source package.
dsc=$out/source/vexatls_$version.dsc
dsc_field() { sed -nE "s/^$1: (.*)/\\1/p" "$dsc"; }
check "the source package is 3.0 (quilt) with an orig tarball" sh -c "
  [ '$(dsc_field Format)' = '3.0 (quilt)' ] && grep -q ' vexatls_${version%-*}.orig.tar.gz$' '$dsc'"
check "the source package builds with cmake (>= 3.25)" sh -c "
  sed -n '/^Build-Depends:/,/^[A-Z]/p' '$dsc' | grep -q 'cmake (>= 3.25)'"
check "the source package declares its autopkgtests" test "$(dsc_field Testsuite)" = autopkgtest

# The tests at build time: dh_auto_test runs the unit tests in the native build; the
# cross build (cross and nocheck profiles) runs none, and needs no GoogleTest.
tests_run() {  # tests_run BUILD_LOG: how many tests ctest ran and passed there
  sed -nE 's/^100% tests passed, 0 tests failed out of ([0-9]+)$/\1/p' "$1" | tail -1
}
passed=$(tests_run "$out/amd64.log")
check "the amd64 build ran the unit tests (dh_auto_test: ${passed:-no} tests, all passed)" \
  test "${passed:-0}" -gt 50
for arch in i386 arm64; do
  check "the $arch cross build ran none" test -z "$(tests_run "$out/$arch.log")"
done
# Every arch built here has a key destructor of its own: configure named no portable one.
for arch in amd64 i386 arm64; do
  check "the $arch build has its own key destructor (configure said so, and nothing of the portable one)" \
    sh -c "grep -Eq 'vexatls [0-9.]+: [a-z0-9_]+, key destructor (i386|x86_64|aarch64)' '$out/$arch.log' &&
      ! grep -q 'portable key destructor' '$out/$arch.log'"
done
check "GoogleTest is a build dependency only outside the nocheck profile" \
  sh -c "sed -n '/^Build-Depends:/,/^[A-Z]/p' '$out/source/vexatls_$version.dsc' | grep -q 'libgtest-dev <!nocheck>'"

# Reproducible: the rebuild (later, at another path, another time zone, locale, umask and
# number of jobs) gives the same files.
same() {  # same DEB REBUILT_DEB: identical, or diffoscope's account of the difference
  cmp -s "$1" "$2" && return 0
  report=$out/diffoscope-$(basename "$1" .deb).txt
  diffoscope --text "$report" "$1" "$2" >/dev/null 2>&1
  head -60 "$report"
  echo "(all of it in $report)"
  return 1
}
for arch in amd64 i386; do
  first=$(cd "$out/$arch" && ls ./*.deb 2>/dev/null | sed 's|^\./||')
  again=$(cd "$out/rebuild/in/a/deeper/folder/$arch" 2>/dev/null && ls ./*.deb | sed 's|^\./||')
  check "the $arch rebuild gives the same packages ($(echo $first))" test -n "$first" -a "$first" = "$again"
  for file in $first; do
    check "$file is reproducible (the same bytes when built again)" \
      same "$out/$arch/$file" "$out/rebuild/in/a/deeper/folder/$arch/$file"
  done
done

# Fields and contents.
for arch in amd64 i386 arm64; do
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
  depends=$(field libvexatls $arch Depends)
  check "libvexatls:$arch depends on exactly libc6, libgcc-s1 and libstdc++6, each versioned (got: $depends)" \
    sh -c "printf '%s\n' '$depends' |
      grep -Eqx 'libc6 \(>= [0-9][^)]*\), libgcc-s1 \(>= [0-9][^)]*\), libstdc\+\+6 \(>= [0-9][^)]*\)'"
  check "libvexatls-dev:$arch depends on exactly libvexatls (= $version)" \
    test "$(field libvexatls-dev $arch Depends)" = "libvexatls (= $version)"
  check "libvexatls:$arch holds only the library" \
    test "$(contents libvexatls $arch)" = "/usr/lib/$triplet/libvexatls.so"
  check "libvexatls-dev:$arch holds the headers, CMake package, .pc and the manual pages" \
    test "$(contents libvexatls-dev $arch)" = "/usr/include/vexatls.h
/usr/include/vexatls.hpp
/usr/lib/$triplet/cmake/vexatls/vexatlsConfig.cmake
/usr/lib/$triplet/cmake/vexatls/vexatlsConfigVersion.cmake
/usr/lib/$triplet/cmake/vexatls/vexatlsTargets-none.cmake
/usr/lib/$triplet/cmake/vexatls/vexatlsTargets.cmake
/usr/lib/$triplet/pkgconfig/vexatls.pc
$(for f in $exports ThreadObject; do echo "/usr/share/man/man3/$f.3.gz"; done)
/usr/share/man/man7/vexatls.7.gz"
  symbols=$(dpkg-deb -I "$(deb libvexatls $arch)" symbols)
  check "libvexatls:$arch's symbols file lists exactly the six functions" \
    test "$(printf '%s\n' "$symbols" | sed -nE 's/^ ([A-Za-z_]+)@Base .*/\1/p' | sort | tr '\n' ' ')" = "$exports "
  check "libvexatls:$arch's symbols file names libvexatls-dev as the Build-Depends-Package" \
    sh -c "printf '%s\n' '$symbols' | grep -qx '\* Build-Depends-Package: libvexatls-dev'"
  check "libvexatls:$arch refreshes ld.so's cache through a trigger alone (no maintainer scripts)" sh -c "
    dpkg-deb -I '$(deb libvexatls $arch)' triggers | grep -qx 'activate-noawait ldconfig' &&
    ! dpkg-deb --ctrl-tarfile '$(deb libvexatls $arch)' | tar -t | grep -Eq 'preinst|postinst|prerm|postrm'"
  check "the $arch .pc names /usr and the multiarch folder" sh -c "
    dpkg-deb --fsys-tarfile '$(deb libvexatls-dev $arch)' | tar -xOf - ./usr/lib/$triplet/pkgconfig/vexatls.pc |
      grep -qx 'libdir=\${prefix}/lib/$triplet' &&
    dpkg-deb --fsys-tarfile '$(deb libvexatls-dev $arch)' | tar -xOf - ./usr/lib/$triplet/pkgconfig/vexatls.pc |
      grep -qx 'prefix=/usr'"
done

# scripts/package.sh from a copy of a clone (cp -r, as a restored cache or a container's
# COPY makes one), whose index no longer matches the files' stat data; and from a tree
# that is no clone at all, where it must say which step failed.
git clone -q "$source" "$scratch/clone"
cp "$source/scripts/package.sh" "$scratch/clone/scripts/package.sh"  # the script as it is now
# committed there: a clone without changes is the case that failed
git -C "$scratch/clone" -c user.name=check -c user.email=check@example.invalid commit -qam "as it is now" \
  >/dev/null || true  # nothing to commit: the same script
sleep 1  # the copy's files get newer times than the index records
cp -r "$scratch/clone" "$scratch/copy"
check "scripts/package.sh source builds the source package in a copy of a clone" sh -c "
  sh '$scratch/copy/scripts/package.sh' source >'$scratch/copy.log' 2>&1 &&
  test -f '$scratch/copy/build/packages/source/vexatls_$version.dsc' || { tail -20 '$scratch/copy.log'; false; }"
rm -rf "$scratch/copy/.git" "$scratch/copy/build"
check "and without git it fails, saying which step" sh -c "
  ! sh '$scratch/copy/scripts/package.sh' source >/dev/null 2>'$scratch/no-git.log' &&
  grep -q '^FAILED: scripts/package.sh: refreshing git' '$scratch/no-git.log' || { cat '$scratch/no-git.log'; false; }"

# Installed with apt, as a user would: the three runtimes and -dev packages, with what
# they depend on of their own architecture from the archive. Then the autopkgtests.
if [ "$(id -u)" != 0 ]; then
  check "installing the packages and running their autopkgtests (needs root)" false
  report
  exit
fi
debs() {  # the runtime and -dev packages of the three arches
  for arch in amd64 i386 arm64; do deb libvexatls $arch; deb libvexatls-dev $arch; done
}
apt_install() {
  # shellcheck disable=SC2046
  DEBIAN_FRONTEND=noninteractive $apt install $(debs)
}
# First as Debian's CI runs them, with the native packages alone: the foreign hosts'
# tests cannot have their packages installed and are skipped (autopkgtest's exit 2, "a
# test was skipped"), the native ones pass.
native_tests="cmake-host pkg-config-host dlopen-host"
foreign_tests="cmake-host-i386 pkg-config-host-i386 dlopen-host-i386 cmake-host-arm64
  pkg-config-host-arm64 dlopen-host-arm64"
autopkgtest --output-dir "$scratch/autopkgtest-native" "$(deb libvexatls amd64)" \
  "$(deb libvexatls-dev amd64)" "$dsc" -- null >"$out/autopkgtest-native.log" 2>&1
status=$?
check "autopkgtest with the native packages alone: nothing failed (exit $status; see $out/autopkgtest-native.log)" \
  test $status = 0 -o $status = 2
for test in $native_tests; do
  check "autopkgtest, native packages alone, $test: PASS" \
    grep -Eq "^$test +PASS" "$scratch/autopkgtest-native/summary"
done
for test in $foreign_tests; do
  check "autopkgtest, native packages alone, $test: SKIP" \
    grep -Eq "^$test +SKIP" "$scratch/autopkgtest-native/summary"
done

check "apt installs all six packages side by side, with no force option" quiet apt_install
for package in $runtimes; do
  check "$package $version is installed" \
    test "$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$package" 2>/dev/null)" = "installed $version"
done
for arch in i386 arm64; do
  for package in libc6 libgcc-s1 libstdc++6; do
    check "the $package libvexatls:$arch depends on is $arch's own ($package:$arch installed)" \
      test "$(dpkg-query -W -f='${db:Status-Status}' "$package:$arch" 2>/dev/null)" = installed
  done
done
check "the manual pages render without warnings once installed" sh -c "
  for page in \$(dpkg -L libvexatls-dev:amd64 | grep '^/usr/share/man/.*\.gz$'); do
    out=\$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l \"\$page\" 2>&1 >/dev/null) && [ -z \"\$out\" ] || exit 1
  done"
check "man vexatls finds the overview page" sh -c "man -w vexatls | grep -q '/man7/vexatls.7'"

tests="$native_tests $foreign_tests"
autopkgtest_run() {
  # shellcheck disable=SC2046
  autopkgtest --output-dir "$scratch/autopkgtest" $(debs) "$dsc" -- null
}
autopkgtest_run >"$out/autopkgtest.log" 2>&1
status=$?
check "autopkgtest (null testbed) ran every test and passed (exit $status; see $out/autopkgtest.log)" test $status = 0
for test in $tests; do
  check "autopkgtest $test: PASS" grep -Eq "^$test +PASS" "$scratch/autopkgtest/summary"
done
[ $status = 0 ] || tail -40 "$out/autopkgtest.log"

report
