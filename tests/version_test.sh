#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks that every place that states the version agrees with project(VERSION): the
# VEXATLS_VERSION_* macros of vexatls.h (as the compiler sees them), the newest release
# in CHANGELOG.md and the upstream version of the newest debian/changelog entry.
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

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
