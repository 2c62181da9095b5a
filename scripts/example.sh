#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the library for i386 and runs the example hosts: demo (C), then cpp_host (C++).
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh example
cmake --preset demo >/dev/null
cmake --build --preset demo
echo
build/demo/examples/demo
echo
build/demo/examples/cpp_host
