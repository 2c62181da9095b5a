#!/bin/sh
# SPDX-License-Identifier: MIT
# vexatls.h is the reference for what the library promises; the README, the manual pages
# and the newest release's CHANGELOG entry say the same in fewer words. This reads the
# header's own sentences on the points where a shorter account has drifted from it
# before, and requires every other account that speaks of them to agree:
#   * which functions a signal handler may call (the same list wherever one is given;
#     none that the header allows named as forbidden);
#   * whether a handler's lookup "writes no memory" for every id or only below 64;
#   * when a handler's lookup of another id may return null (the header's list of the
#     calls it then interrupts, word for word);
#   * that a statically linked program has its calls refused, in each table function's
#     page, wherever the page says when calls are refused;
#   * that a dlclose cleans up or shuts down only for a copy that its loading thread
#     alone used (no account says it does so unconditionally).
# Text is compared sentence by sentence (clauses for the second point), lower case,
# with the mark-up gone: the manual pages as mandoc renders them, the header's comment,
# the README's Markdown.
# Usage: promises_test.sh SOURCE_DIR
set -u
source=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
. "$(dirname "$0")/support/checks.sh"

# sentences < TEXT: one sentence a line, lower case, one space between words, no "()".
sentences() {
  tr '\n' ' ' | tr -s ' \t' '  ' | sed 's/()//g; s/[`*]//g' | tr '[:upper:]' '[:lower:]' |
    sed 's/\([.;]\) \([^ ]\)/\1\n\2/g'
}
# The header's opening comment, up to its first "*/".
sed -n '2,/\*\//p' "$source/include/vexatls.h" | sed 's/^ *\/\?\*\/\? \{0,1\}//' | sentences >"$scratch/header"
sed 's/\[\([^]]*\)\]([^)]*)/\1/g' "$source/README.md" | sentences >"$scratch/README.md"
# The newest release's entry: from its heading to the next release's.
awk '/^## \[[0-9]/ { n++ } n == 1' "$source/CHANGELOG.md" | sentences >"$scratch/CHANGELOG.md"
for page in "$source"/man/*; do
  MANWIDTH=1000 mandoc -Tascii -O width=1000 "$page" | col -bx | sentences >"$scratch/${page##*/}"
done
accounts="README.md CHANGELOG.md $(cd "$source/man" && ls)"
functions='addthreadobject|findthreadobject|deletethreadobject|freethreadobjects|getnextid|ontlsexit'
# named < TEXT: the functions named, outside parentheses
named() { sed 's/([^)]*)//g' | grep -oE "$functions" | sort -u | tr '\n' ' '; }

# Which functions a handler may call.
allowed=$(grep -m1 'signal handlers may call' "$scratch/header" | named)
check "the header names what a signal handler may call ($allowed)" test -n "$allowed"
for account in README.md vexatls.7; do
  check "$account names the same functions as callable from a signal handler" \
    test "$(grep -m1 -E 'signal handlers? may call' "$scratch/$account" | named)" = "$allowed"
done
for account in $accounts; do
  forbidden=$(grep -E 'handlers? must not call' "$scratch/$account" | named)
  for name in $forbidden; do
    check "$account forbids a handler $name, which the header does not" \
      sh -c "! printf '%s\n' '$allowed' | grep -qw '$name'"
  done
done

# Whether a handler's lookup writes no memory for every id.
grep 'writes no memory' "$scratch/header" | tr ',' '\n' | grep 'writes no memory' >"$scratch/header.memory"
check "the header says when a handler's lookup writes no memory" test -s "$scratch/header.memory"
if grep -q 'below 64' "$scratch/header.memory"; then limited=yes; else limited=no; fi
for account in $accounts; do
  grep 'writes no memory' "$scratch/$account" | tr ',' '\n' | grep 'writes no memory' >"$scratch/memory"
  [ -s "$scratch/memory" ] || continue
  if grep -q 'below 64' "$scratch/memory"; then said=yes; else said=no; fi
  check "$account ties 'writes no memory' to ids below 64 as the header does ($limited)" test $said = $limited
done
for account in README.md vexatls.7 FindThreadObject.3; do
  check "$account says whether a handler's lookup writes memory" grep -q 'writes no memory' "$scratch/$account"
done

# When another id's lookup may return null: the header's list of interrupted calls.
calls=$(grep -m1 'returns null when it interrupts' "$scratch/header" | sed -n 's/^[^(]*moves them (\([^)]*\)).*/\1/p')
check "the header lists the calls during which a handler's lookup may return null ($calls)" test -n "$calls"
for account in README.md vexatls.7 FindThreadObject.3; do
  check "$account lists the same calls during which a handler's lookup may return null" \
    sh -c "grep 'null when it interrupts' '$scratch/$account' | grep -qF '($calls)'"
done
for account in $accounts; do
  check "$account adds no other call to that list" \
    sh -c "! grep 'null when it interrupts' '$scratch/$account' | grep -vqF '($calls)'"
done

# Static programs: each table function's page says its calls are refused there.
check "the header says a static program's calls are refused" grep -q 'refuses every call there' "$scratch/header"
for account in AddThreadObject.3 DeleteThreadObject.3 FindThreadObject.3 FreeThreadObjects.3; do
  check "$account names static programs where it says when calls are refused" \
    sh -c "grep 'has shut down' '$scratch/$account' | grep -q 'statically linked'"
done

# dlclose: unloads, cleaning up, only a copy that its loading thread alone used.
for account in $accounts; do
  check "$account ties what a dlclose cleans up or shuts down to the loading thread" \
    sh -c "! grep -E 'dlclose(\(3\))? (runs|cleans|performs|does)' '$scratch/$account' |
             grep -E 'step|clean' | grep -vqE '(^|[^n])loading (thread|one)'"
done
report
