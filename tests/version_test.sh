#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks that every place that states the version agrees with project(VERSION): the
# VEXATLS_VERSION_* macros of vexatls.h (as the compiler sees them), the newest release
# in CHANGELOG.md, the upstream version of the newest debian/changelog entry, the
# manual pages' .Os and the find_package requests that the README, vexatls(7) and the
# CMake consumer show; and that the manual pages' HISTORY names only releases of
# CHANGELOG.md.
# Usage: version_test.sh SOURCE_DIR PROJECT_VERSION C_COMPILER
set -u
source=$1
version=$2
cc=$3
failures=0
passes=0
check() {  # check WHAT FOUND
  if [ "$2" = "$version" ]; then passes=$((passes + 1)); echo "ok: $1 is $2"
  else failures=$((failures + 1)); echo "FAILED: $1 is '$2', project(VERSION) is $version"; fi
}

macros=$("$cc" -E -dM "$source/include/vexatls.h")
macro() { printf '%s\n' "$macros" | sed -nE "s/^#define VEXATLS_VERSION_$1 ([0-9]+)$/\\1/p"; }
check "vexatls.h" "$(macro MAJOR).$(macro MINOR).$(macro PATCH)"

# Keep a Changelog: "## [Unreleased]" may come first; the newest release follows.
check "newest release in CHANGELOG.md" \
  "$(sed -nE 's/^## \[([0-9][^]]*)\] - [0-9]{4}-[0-9]{2}-[0-9]{2}$/\1/p' "$source/CHANGELOG.md" | head -1)"
check "newest entry of debian/changelog" \
  "$(sed -nE '1s/^vexatls \(([^)-]+)-[^)]+\) .*/\1/p' "$source/debian/changelog")"

# What names the version to a reader: each manual page's .Os, and every find_package
# request of the README, the manual pages and the CMake consumer, which name the release's
# major.minor (before 1.0, an interface of its own).
for page in "$source"/man/*; do
  check "${page##*/}'s .Os" "$(sed -nE 's/^\.Os vexatls (.*)$/\1/p' "$page")"
done
minor=${version%.*}
for file in README.md man/vexatls.7 tests/consumers/cmake/CMakeLists.txt; do
  requests=$(grep -oE 'find_package\(vexatls [0-9.]+' "$source/$file" | sed 's/.* //' | sort -u)
  check "the find_package request of $file, as major.minor.0" "${requests:-none}.0"
done
# Every version a manual page's HISTORY names is a release of CHANGELOG.md, none newer
# than this one.
releases=$(sed -nE 's/^## \[([0-9][^]]*)\] - .*/\1/p' "$source/CHANGELOG.md")
for page in "$source"/man/*; do
  for named in $(sed -n '/^\.Sh HISTORY/,/^\.Sh /p' "$page" | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | sort -u); do
    if printf '%s\n' "$releases" | grep -qxF "$named" &&
       [ "$(printf '%s\n%s\n' "$named" "$version" | sort -V | tail -1)" = "$version" ]; then
      passes=$((passes + 1)); echo "ok: ${page##*/}'s HISTORY names release $named"
    else
      failures=$((failures + 1)); echo "FAILED: ${page##*/}'s HISTORY names $named, not a release up to $version in CHANGELOG.md"
    fi
  done
done
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
