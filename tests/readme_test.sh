#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the README as a user reads it: its sections, in order (what it is, the two
# set-up commands, install, a C and a C++ example, the API, behaviour, limits, where the
# rest is); the set-up commands are the scripts that exist; every link into the tree, the
# README's and those of docs/, leads to a file; and every C and C++ code block compiles against the public headers,
# with the build's compilers, so that what a newcomer copies from it builds.
# Usage: readme_test.sh SOURCE_DIR "C_FLAGS" [C_COMPILER CXX_COMPILER]
set -u
source=$1
cflags=$2
cc=${3:-cc}
cxx=${4:-c++}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
. "$(dirname "$0")/support/checks.sh"
readme=$source/README.md

check "the README's sections, in order" test "$(sed -n 's/^## //p' "$readme" | tr '\n' '|')" = \
  "Getting started|Install|From C|From C++|API|Behaviour|Limits|More|Licence|"
for script in scripts/example.sh scripts/test.sh; do
  check "Getting started runs $script, which exists" sh -c "
    sed -n '/^## Getting started/,/^## /p' '$readme' | grep -q '^$script ' && test -x '$source/$script'"
done
for topic in Threads Clean-ups 'Thread end' Exit Unload 'Static programs' 'Signal handlers' \
             'Host allocators' fork longjmp; do
  check "Behaviour covers $topic" sh -c "sed -n '/^## Behaviour/,/^## /p' '$readme' | grep -q '^- \*\*$topic\*\*'"
done
# Links to files of the tree, [text](path) and [text](path#anchor) (not to the web), of the
# README and of the pages in docs/ that it sends a reader to, each from its own folder.
for page in README.md docs/*.md; do
  links=$(grep -o '](\([^)]*\))' "$source/$page" | sed 's/^](//; s/)$//; s/#.*//' | grep -v '^https\?:' |
    grep . | sort -u)
  [ "$page" != README.md ] || check "the README links into the tree" test -n "$links"
  for link in $links; do
    check "$page: link $link leads to a file" test -f "$(dirname "$source/$page")/$link"
  done
done

awk -v dir="$scratch" '
  /^```(c|cpp)$/ { n++; ext = ($0 == "```c") ? "c" : "cpp"; file = dir "/block" n "." ext; next }
  /^```/ { file = ""; next }
  file != "" { print > file }
' "$readme"
check "the README has a C and a C++ code block" sh -c "ls '$scratch'/*.c '$scratch'/*.cpp >/dev/null 2>&1"
for block in "$scratch"/block*; do
  [ -e "$block" ] || continue
  case $block in
    # shellcheck disable=SC2086
    *.c) check "${block##*/} compiles (C11)" \
           "$cc" $cflags -std=c11 -Wall -Wextra -Werror -I "$source/include" -c "$block" -o "$block.o" ;;
    # shellcheck disable=SC2086
    *.cpp) check "${block##*/} compiles (C++17)" \
             "$cxx" $cflags -std=c++17 -Wall -Wextra -Werror -I "$source/include" -c "$block" -o "$block.o" ;;
  esac
done
report
