#!/bin/sh
# SPDX-License-Identifier: MIT
# vexatls.hpp needs C++11: below it, compiling a host must stop with the header's own
# message, and that message must be the first error; from C++11 on, a host that uses
# every member of the handle compiles without a warning (-pedantic included), also with
# -fno-exceptions and for a handle of void, and from C++17 on, dropping the object that
# Release gives up is a warning ([[nodiscard]]).
# Usage: cpp_standard_test.sh CXX_COMPILER SOURCE_DIR "CXX_FLAGS"
set -u
cxx=$1
source=$2
flags=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cat >"$scratch/host.cpp" <<'CPP'
#include <vexatls.hpp>

#include <memory>

struct Parser {
  explicit Parser(int d) : depth(d) {}
  int depth;
};
struct FreeParser {
  void operator()(Parser* parser) const { delete parser; }
};
static Parser* MakeParser() { return new Parser(1); }

int main() {
  vexatls::ThreadObject<int> value;
  vexatls::ThreadObject<Parser, FreeParser> parser([] { return new Parser(2); });
  vexatls::ThreadObject<Parser, FreeParser> unique(
      [] { return std::unique_ptr<Parser, FreeParser>(new Parser(3)); });
  vexatls::ThreadObject<Parser> function(&MakeParser);
  *value = 1;
  const int depth = parser->depth + (*unique).depth + function.GetOrCreate()->depth;
  parser.Reset(new Parser(4));
  unique.Reset(std::unique_ptr<Parser, FreeParser>(new Parser(5)));
  FreeParser()(parser.Release());
  function.Clear();
  vexatls::ThreadObject<Parser, FreeParser>::element_type* const kept = unique.Get();
  return kept != nullptr && value.id() != parser.id() && depth == 6 ? 0 : 1;
}
CPP
cat >"$scratch/void.cpp" <<'CPP'
#include <vexatls.hpp>

#include <stdlib.h>

#include <memory>

struct FreeWithFree {
  void operator()(void* block) const { free(block); }
};

int main() {
  vexatls::ThreadObject<void, FreeWithFree> buffer([] { return malloc(16); });
  vexatls::ThreadObject<void> plain;  // declared and found only, as std::unique_ptr<void>
  void* const made = buffer.GetOrCreate();
  buffer.Reset(malloc(8));
  buffer.Reset(std::unique_ptr<void, FreeWithFree>(malloc(4)));
  free(buffer.Release());
  buffer.Clear();
  return made != nullptr && buffer.operator->() != nullptr && plain.Get() == nullptr ? 0 : 1;
}
CPP
cat >"$scratch/drops.cpp" <<'CPP'
#include <vexatls.hpp>
int main() {
  vexatls::ThreadObject<int> value;
  value.Reset(new int(1));
  value.Release();  // the object is lost
  return 0;
}
CPP
message="vexatls.hpp needs C++11 or later"
failures=0
passes=0
# source:standard:expected outcome[:one more flag]
for case in host:c++98:refused host:c++03:refused host:gnu++98:refused host:c++11:compiles \
            host:c++14:compiles host:c++17:compiles host:c++20:compiles \
            host:c++11:compiles:-fno-exceptions host:c++17:compiles:-fno-exceptions \
            void:c++11:compiles void:c++17:compiles void:c++20:compiles:-fno-exceptions \
            drops:c++11:compiles drops:c++14:compiles drops:c++17:warns drops:c++20:warns; do
  file=${case%%:*}
  rest=${case#*:}
  std=${rest%%:*}
  rest=${rest#*:}
  expected=${rest%%:*}
  extra=
  [ "$rest" = "$expected" ] || extra=${rest#*:}
  # shellcheck disable=SC2086
  if "$cxx" $flags $extra -std="$std" -Wall -Wextra -pedantic -Werror -I "$source/include" -fsyntax-only \
       "$scratch/$file.cpp" >"$scratch/out" 2>&1; then
    outcome=compiles
  elif grep -m1 'error' "$scratch/out" | grep -q "$message"; then
    outcome=refused
  elif [ "$(grep -c ': error:' "$scratch/out")" -eq 1 ] && grep ': error:' "$scratch/out" | grep -q nodiscard; then
    outcome=warns
  else
    outcome="failed otherwise: $(grep -m1 error "$scratch/out")"
  fi
  if [ "$outcome" = "$expected" ]; then passes=$((passes + 1)); echo "ok: $file.cpp -std=$std $extra $outcome"
  else failures=$((failures + 1)); echo "FAILED: $file.cpp -std=$std $extra: expected $expected, $outcome"; fi
done
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
