#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the manual pages in man/: one section 3 page for each function that the export
# list (src/vexatls.map) names and none for anything else, each naming its function, and
# each rendered without a single warning by groff and by man (as lintian renders them).
# Usage: man_pages_test.sh SOURCE_DIR
set -u
source=$1
. "$(dirname "$0")/support/checks.sh"
silent() {  # silent command...: runs it and fails on any output to stderr
  err=$("$@" 2>&1 >/dev/null) && [ -z "$err" ] || { printf '%s\n' "$err"; return 1; }
}

exports=$(sed -n '/global:/,/local:/p' "$source/src/vexatls.map" | sed -nE 's/^ *([A-Za-z_][A-Za-z0-9_]*);$/\1/p' | sort)
pages=$(cd "$source/man" && ls | sort)
check "six exported functions in the export list" test "$(printf '%s\n' "$exports" | grep -c .)" -eq 6
check "man/ holds exactly one NAME.3 per exported function" \
  test "$pages" = "$(printf '%s\n' "$exports" | sed 's/$/.3/')"
for name in $exports; do
  page=$source/man/$name.3
  [ -f "$page" ] || continue
  upper=$(printf '%s' "$name" | tr '[:lower:]' '[:upper:]')
  check "$name.3 names $name, section 3" sh -c "grep -qx '.Dt $upper 3' '$page' && grep -qx '.Nm $name' '$page'"
  check "$name.3 renders without warnings (groff -ww -z -mandoc)" silent groff -ww -z -mandoc "$page"
  check "$name.3 renders without warnings (man --warnings -l)" \
    silent env LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page"
done
report
