#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the library for i386 and runs the example host.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh example
cmake --preset demo >/dev/null
cmake --build --preset demo
echo
build/demo/examples/demo
