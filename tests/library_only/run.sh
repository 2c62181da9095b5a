#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the library the ways a user, a packager and a parent project do, in scratch
# folders, with make and with GoogleTest, Google Benchmark, Boost and Python hidden from
# CMake:
#   library alone:   a plain configure (no option at all) says that the tests are off and
#                    how to turn them on, builds and installs; the tree holds exactly the
#                    library, headers, CMake package, pkg-config file and manual pages
#                    (nothing only a distribution's packages install), with LTO and
#                    _FORTIFY_SOURCE=2 and the architecture's own key destructor by
#                    default; its .pc names the install prefix;
#   tests asked for: -DVEXATLS_BUILD_TESTS=ON, and the development preset, fail to
#                    configure without GoogleTest;
#   absolute dirs:   absolute CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR: the .pc
#                    names them as they are and a pkg-config host builds and runs; with
#                    BUILD_SHARED_LIBS=OFF, which configure says it ignores, and why;
#   packager flags:  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF and a _FORTIFY_SOURCE=3 of
#                    the packager's own are kept (no LTO, level untouched, no warning);
#   portable:        -DVEXATLS_PORTABLE_END_THREAD=ON builds the C++ key destructor, and
#                    configure says in one line what it costs;
#   subproject:      add_subdirectory from a parent with tests on, VEXATLS_INSTALL off
#                    and no build type: only the library is built, optimised (Release,
#                    which the configure summary says) while the parent's own targets
#                    keep the empty build type, and installing the parent installs
#                    nothing of it.
# Hosts are built with the build's C compiler and flags, and run through its emulator.
# Usage: run.sh SOURCE_DIR MULTIARCH ARCH C_COMPILER "C_FLAGS" "TOOLCHAIN_FILE" "EMULATOR"
set -u
source=$1
triplet=$2
arch=$3
cc=$4
cflags=$5
toolchain=$6
emulator=$7
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS  # only what each case sets
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
. "$(dirname "$0")/../support/checks.sh"
configure() {  # configure SOURCE BUILD_DIR cmake-arguments...
  src=$1 dir=$2; shift 2
  quiet cmake -S "$src" -B "$dir" -G "Unix Makefiles" ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@"
}
# commands BUILD_DIR NAME: the compile commands of the library's own sources, in a file.
commands() {
  grep '"command"' "$1/compile_commands.json" | grep -E 'src/(registry|tls)/' >"$scratch/$2.commands"
  echo "$scratch/$2.commands"
}
every() { [ -s "$2" ] && ! grep -qv -e "$1" "$2"; }  # every PATTERN FILE: each line matches
none() { [ -s "$2" ] && ! grep -q -e "$1" "$2"; }    # none PATTERN FILE: no line matches
jobs=$(( $(nproc) > 4 ? 4 : $(nproc) ))

pc_flags() {  # pc_flags PC_DIR: what pkg-config gives for the .pc file there, on one line
  PKG_CONFIG_LIBDIR=$1 pkg-config --cflags --libs vexatls | xargs
}
fails_for_gtest() {  # fails_for_gtest LOG command...: the command fails, and LOG names GTest
  log=$1; shift
  ! "$@" >/dev/null 2>&1 && grep -q GTest "$log"
}

# Library alone, configured with no option at all.
build=$scratch/alone
prefix=$scratch/prefix
check "a plain configure succeeds without GoogleTest" configure "$source" "$build"
check "and says that the tests are off and how to turn them on" \
  grep -q 'tests are off: GoogleTest was not found.*-DVEXATLS_BUILD_TESTS=ON' "$scratch/log"
cp "$scratch/log" "$scratch/alone.log"
check "and builds with make" quiet cmake --build "$build" -j "$jobs"
check "and installs (to the prefix given at install time)" quiet cmake --install "$build" --prefix "$prefix"
check "no test program is configured" test ! -e "$build/tests"
expected="include/vexatls.h
include/vexatls.hpp
lib/$triplet/cmake/vexatls/vexatlsConfig.cmake
lib/$triplet/cmake/vexatls/vexatlsConfigVersion.cmake
lib/$triplet/cmake/vexatls/vexatlsTargets-release.cmake
lib/$triplet/cmake/vexatls/vexatlsTargets.cmake
lib/$triplet/libvexatls.so
lib/$triplet/pkgconfig/vexatls.pc
share/man/man3/AddThreadObject.3
share/man/man3/DeleteThreadObject.3
share/man/man3/FindThreadObject.3
share/man/man3/FreeThreadObjects.3
share/man/man3/GetNextId.3
share/man/man3/OnTlsExit.3
share/man/man3/ThreadObject.3
share/man/man7/vexatls.7"
installed=$(cd "$prefix" 2>/dev/null && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
check "installs exactly the library, headers, CMake package, .pc and manual pages" \
  test "$installed" = "$expected"
[ "$installed" = "$expected" ] || { echo "installed:"; printf '%s\n' "$installed"; }
check "its .pc gives -I$prefix/include -L$prefix/lib/$triplet -lvexatls" \
  test "$(pc_flags "$prefix/lib/$triplet/pkgconfig")" = "-I$prefix/include -L$prefix/lib/$triplet -lvexatls"
alone=$(commands "$build" alone)
check "LTO by default" every '-flto' "$alone"
check "_FORTIFY_SOURCE=2 by default" every '-D_FORTIFY_SOURCE=2' "$alone"
case $arch in
  i386|x86_64|aarch64|riscv64)
    check "the $arch key destructor by default" none 'VEXATLS_PORTABLE_END_THREAD' "$alone"
    check "and configure says nothing of the portable one" sh -c "! grep -q 'portable key destructor' '$scratch/alone.log'" ;;
esac

# Tests asked for, without GoogleTest.
check "-DVEXATLS_BUILD_TESTS=ON fails to configure without GoogleTest" \
  fails_for_gtest "$scratch/log" configure "$source" "$scratch/tests-on" -DVEXATLS_BUILD_TESTS=ON
preset_configure() {
  (cd "$source" && cmake --preset "$arch" -B "$scratch/preset" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    >"$scratch/preset.log" 2>&1)
}
if (cd "$source" && cmake --list-presets 2>/dev/null | grep -q "^ *\"$arch\""); then
  check "the $arch preset fails to configure without GoogleTest" \
    fails_for_gtest "$scratch/preset.log" preset_configure
fi

# Absolute install folders, and BUILD_SHARED_LIBS=OFF.
build=$scratch/absolute
abs=$scratch/absolute-dirs
check "absolute install dirs configure, with BUILD_SHARED_LIBS=OFF" configure "$source" "$build" \
  -DBUILD_TESTING=OFF -DVEXATLS_BUILD_EXAMPLES=OFF -DBUILD_SHARED_LIBS=OFF \
  -DCMAKE_INSTALL_LIBDIR="$abs/libs" -DCMAKE_INSTALL_INCLUDEDIR="$abs/headers"
check "configure says BUILD_SHARED_LIBS=OFF is ignored, and why" \
  sh -c "tr '\n' ' ' <'$scratch/log' | grep -q 'BUILD_SHARED_LIBS=OFF is ignored.*static copy.*two *registries'"
check "and builds" quiet cmake --build "$build" -j "$jobs"
check "and installs into those dirs" quiet cmake --install "$build" --prefix "$scratch/absolute-prefix"
check "the library is still the shared object" test -f "$abs/libs/libvexatls.so"
check "the .pc names the absolute dirs as they are" \
  test "$(pc_flags "$abs/libs/pkgconfig")" = "-I$abs/headers -L$abs/libs -lvexatls"
# shellcheck disable=SC2046,SC2086
check "a pkg-config host builds against them" quiet "$cc" $cflags -o "$scratch/pc-host" \
  "$source/tests/consumers/pkgconfig/host.c" $(PKG_CONFIG_LIBDIR="$abs/libs/pkgconfig" pkg-config --cflags --libs vexatls)
check "and runs" quiet env LD_LIBRARY_PATH="$abs/libs" $emulator "$scratch/pc-host"

# A packager's flags, as dh_auto_configure passes them (in the environment).
build=$scratch/packager
flags="-O2 -D_FORTIFY_SOURCE=3"
export CFLAGS="$flags" CXXFLAGS="$flags"
check "packager's build configures" configure "$source" "$build" -DBUILD_TESTING=OFF \
  -DVEXATLS_BUILD_EXAMPLES=OFF -DCMAKE_BUILD_TYPE=None -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
  -DVEXATLS_WERROR=ON
unset CFLAGS CXXFLAGS
check "and builds without a warning (-Werror)" quiet cmake --build "$build" -j "$jobs"
packager=$(commands "$build" packager)
check "CMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF turns LTO off" none '-flto' "$packager"
check "the packager's _FORTIFY_SOURCE=3 is kept" every '-D_FORTIFY_SOURCE=3' "$packager"
check "and not redefined" none '_FORTIFY_SOURCE=2\|-U_FORTIFY_SOURCE' "$packager"

# The portable key destructor, asked for.
build=$scratch/portable
check "-DVEXATLS_PORTABLE_END_THREAD=ON configures" configure "$source" "$build" -DBUILD_TESTING=OFF \
  -DVEXATLS_BUILD_EXAMPLES=OFF -DVEXATLS_PORTABLE_END_THREAD=ON -DVEXATLS_WERROR=ON
check "and says in one line what it costs" \
  grep -q 'portable key destructor on [a-z0-9_]*: a thread that ends while another unloads the library can crash' "$scratch/log"
check "and builds without a warning (-Werror)" quiet cmake --build "$build" -j "$jobs"
check "with the C++ key destructor" every 'VEXATLS_PORTABLE_END_THREAD' "$(commands "$build" portable)"

# A parent project that adds the library with add_subdirectory.
mkdir -p "$scratch/parent"
cat >"$scratch/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(parent LANGUAGES C CXX)
include(CTest)
set(VEXATLS_INSTALL OFF)
add_subdirectory("$source" vexatls)
add_executable(host "$source/tests/consumers/pkgconfig/host.c")
target_link_libraries(host PRIVATE vexatls::vexatls)
install(TARGETS host)
CMAKE
build=$scratch/parent-build
check "parent project configures" configure "$scratch/parent" "$build" --install-prefix "$scratch/parent-prefix"
check "and configure says the library's build type, chosen since the parent sets none" \
  grep -q 'vexatls [0-9.]*: .*build type Release (default: the parent project sets no build type)' "$scratch/log"
check "the library is built optimised (Release: -O2 -DNDEBUG)" every '-O2 -DNDEBUG' "$(commands "$build" parent)"
check "the parent's own program keeps the parent's empty build type" \
  sh -c "grep '\"command\".*host\.c' '$build/compile_commands.json' | grep -qv -e '-O[0-9s]'"
check "and builds" quiet cmake --build "$build" -j "$jobs"
check "its host runs against the library" quiet $emulator "$build/host"
check "the library's tests and examples stay off" sh -c "test ! -e '$build/vexatls/tests' && test ! -e '$build/vexatls/examples'"
check "and installs only its own program" quiet cmake --install "$build"
check "(nothing of the library)" test "$(cd "$scratch/parent-prefix" && find . ! -type d)" = "./bin/host"

report
