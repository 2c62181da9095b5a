#!/bin/sh
# SPDX-License-Identifier: MIT
# Compiles every C and C++ code block of the README against the public headers, so that
# what a newcomer copies from it builds, with the build's compilers.
# Usage: readme_test.sh SOURCE_DIR "C_FLAGS" [C_COMPILER CXX_COMPILER]
set -eu
source=$1
cflags=$2
cc=${3:-cc}
cxx=${4:-c++}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
awk -v dir="$scratch" '
  /^```(c|cpp)$/ { n++; ext = ($0 == "```c") ? "c" : "cpp"; file = dir "/block" n "." ext; next }
  /^```/ { file = ""; next }
  file != "" { print > file }
' "$source/README.md"
count=0
for block in "$scratch"/block*; do
  [ -e "$block" ] || continue
  case $block in
    *.c) "$cc" $cflags -std=c11 -Wall -Wextra -Werror -I "$source/include" -c "$block" -o "$block.o" ;;
    *.cpp) "$cxx" $cflags -std=c++17 -Wall -Wextra -Werror -I "$source/include" -c "$block" -o "$block.o" ;;
  esac
  count=$((count + 1))
done
[ "$count" -gt 0 ] || { echo "no code blocks found" >&2; exit 1; }
echo "$count README code blocks compile"
