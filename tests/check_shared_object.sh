#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the built shared object: its name, exactly the six exported functions, the
# hardening a Debian library is built with, and the key destructor's landing pad.
# Usage: check_shared_object.sh path/to/libvexatls.so [NM READELF OBJDUMP "CXX_FLAGS"]
#        (the toolchain's tools, and the flags the library was compiled with)
set -u
so=$1
nm=${2:-nm}
readelf=${3:-readelf}
objdump=${4:-objdump}
flags=${5:-}
. "$(dirname "$0")/support/checks.sh"

exports=$("$nm" -D --defined-only "$so" | awk '{print $NF}' | sort | tr '\n' ' ')
expected="AddThreadObject DeleteThreadObject FindThreadObject FreeThreadObjects GetNextId OnTlsExit "
check "exports exactly the six functions (got: $exports)" test "$exports" = "$expected"
check "soname is libvexatls.so" sh -c "'$readelf' -d '$so' | grep -q 'SONAME.*\[libvexatls.so\]'"
check "no symbol version definitions" sh -c "! '$readelf' -V '$so' | grep -q 'Version definition'"
check "no unique symbols (they would make it unloadable)" sh -c "! '$readelf' -sW '$so' | grep -q UNIQUE"
check "not marked NODELETE" sh -c "! '$readelf' -d '$so' | grep -q NODELETE"
check "full RELRO" sh -c "'$readelf' -lW '$so' | grep -q GNU_RELRO"
check "immediate binding (BIND_NOW)" sh -c "'$readelf' -d '$so' | grep -Eq 'BIND_NOW|FLAGS_1.*NOW'"
check "non-executable stack" sh -c "'$readelf' -lW '$so' | grep GNU_STACK | grep -qv RWE"
check "no text relocations" sh -c "! '$readelf' -d '$so' | grep -q TEXTREL"
check "no writable and executable segment" sh -c "! '$readelf' -lW '$so' | grep LOAD | grep -q 'RWE'"
check "stack protector present" sh -c "'$nm' -D '$so' | grep -q __stack_chk_fail"
# The thread library calls the key destructor through a pointer: where the flags ask for
# indirect-branch protection (the compiler then marks the code as fit for it), its
# assembly must open with a landing pad.
case " $flags " in
  *" -mbranch-protection=none "*|*" -fcf-protection=none "*|*" -fcf-protection=return "*) ;;
  *" -mbranch-protection="*|*" -fcf-protection "*|*" -fcf-protection=full "*|*" -fcf-protection=branch "*)
    first=$("$objdump" -d --disassemble=VexatlsEndThread "$so" | awk '/<VexatlsEndThread>:/ { getline; print; exit }')
    check "the key destructor opens with a landing pad (got: $(echo $first | cut -d' ' -f2-))" \
      sh -c "printf '%s\n' '$first' | grep -Eq '(paciasp|pacibsp|bti|endbr(32|64))'" ;;
esac

report
