#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the manual pages in man/: one section 3 page for each function that the export
# list (src/vexatls.map) names, one for ThreadObject<T> of vexatls.hpp and the overview
# vexatls(7), and nothing else; each names what it documents, the overview's SEE ALSO
# names the six functions and every other page points back to it; and each is rendered
# without a single warning by groff, by man (as lintian renders them) and by mandoc's
# linter (warnings and errors; its style notes are left aside).
# Usage: man_pages_test.sh SOURCE_DIR
set -u
source=$1
. "$(dirname "$0")/support/checks.sh"
silent() {  # silent command...: runs it and fails on any output to stderr
  err=$("$@" 2>&1 >/dev/null) && [ -z "$err" ] || { printf '%s\n' "$err"; return 1; }
}
names() {  # names PAGE: what the page's .Nm lines name, one a line
  sed -nE 's/^\.Nm ([^ ]+).*/\1/p' "$1" | sort -u
}

exports=$(sed -n '/global:/,/local:/p' "$source/src/vexatls.map" | sed -nE 's/^ *([A-Za-z_][A-Za-z0-9_]*);$/\1/p' | sort)
pages=$(cd "$source/man" && ls | LC_ALL=C sort)
check "six exported functions in the export list" test "$(printf '%s\n' "$exports" | grep -c .)" -eq 6
check "man/ holds a NAME.3 per exported function, ThreadObject.3 and vexatls.7, nothing else" \
  test "$pages" = "$( (printf '%s\n' "$exports" | sed 's/$/.3/'; echo ThreadObject.3; echo vexatls.7) | LC_ALL=C sort)"
for name in $exports; do
  page=$source/man/$name.3
  [ -f "$page" ] || continue
  upper=$(printf '%s' "$name" | tr '[:lower:]' '[:upper:]')
  check "$name.3 names $name, section 3" sh -c "grep -qx '.Dt $upper 3' '$page' && grep -qx '.Nm $name' '$page'"
done
page=$source/man/ThreadObject.3
[ -f "$page" ] && check "ThreadObject.3 names vexatls::ThreadObject, section 3, from vexatls.hpp" \
  sh -c "grep -qx '.Dt THREADOBJECT 3' '$page' && grep -qx '.Nm vexatls::ThreadObject' '$page' &&
         grep -qx '.In vexatls.hpp' '$page'"
page=$source/man/vexatls.7
if [ -f "$page" ]; then
  check "vexatls.7 names vexatls, section 7" sh -c "grep -qx '.Dt VEXATLS 7' '$page' && grep -qx '.Nm vexatls' '$page'"
  see_also=$(sed -n '/^\.Sh SEE ALSO/,/^\.Sh /p' "$page" | sed -nE 's/^\.Xr ([^ ]+) 3.*/\1/p' | sort)
  check "vexatls.7's SEE ALSO names the six functions and ThreadObject(3)" \
    test "$(printf '%s\n' "$see_also" | grep -vx pthread_key_create | grep -vx dlopen)" = \
         "$(printf '%s\nThreadObject\n' "$exports" | sort)"
  for section in Threads Clean-ups "Exit and unload" Signals "Out of memory"; do
    check "vexatls.7 has a section on ${section}" grep -qx ".Ss $section" "$page"
  done
fi
for page in "$source"/man/*; do
  file=${page##*/}
  case $file in vexatls.7) ;; *)
    check "$file points to vexatls(7)" sh -c "sed -n '/^\.Sh SEE ALSO/,/^\.Sh /p' '$page' | grep -qx '.Xr vexatls 7'" ;;
  esac
  check "$file renders without warnings (groff -ww -z -mandoc)" silent groff -ww -z -mandoc "$page"
  check "$file renders without warnings (man --warnings -l)" \
    silent env LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page"
  check "$file passes mandoc -Tlint -Wwarning" silent mandoc -Tlint -Wwarning "$page"
done
report
