#!/bin/sh
# SPDX-License-Identifier: MIT
# vexatls.hpp needs C++11: below it, compiling a host must stop with the header's own
# message, and that message must be the first error; from C++11 on, the host compiles.
# Usage: cpp_standard_test.sh CXX_COMPILER SOURCE_DIR "CXX_FLAGS"
set -u
cxx=$1
source=$2
flags=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cat >"$scratch/host.cpp" <<'CPP'
#include <vexatls.hpp>
int main() { vexatls::ThreadObject<int> value; return value.Get() == nullptr ? 0 : 1; }
CPP
message="vexatls.hpp needs C++11 or later"
failures=0
passes=0
# standard:expected outcome
for case in c++98:refused c++03:refused gnu++98:refused c++11:compiles c++14:compiles c++17:compiles c++20:compiles; do
  std=${case%%:*}
  expected=${case#*:}
  # shellcheck disable=SC2086
  if "$cxx" $flags -std="$std" -Wall -Wextra -Werror -I "$source/include" -fsyntax-only \
       "$scratch/host.cpp" >"$scratch/out" 2>&1; then
    outcome=compiles
  elif grep -m1 'error' "$scratch/out" | grep -q "$message"; then
    outcome=refused
  else
    outcome="failed otherwise: $(grep -m1 error "$scratch/out")"
  fi
  if [ "$outcome" = "$expected" ]; then passes=$((passes + 1)); echo "ok: -std=$std $outcome"
  else failures=$((failures + 1)); echo "FAILED: -std=$std: expected $expected, $outcome"; fi
done
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
