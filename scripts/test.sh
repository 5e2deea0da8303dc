#!/usr/bin/env bash
# Sets up the machine for the tests (and benchmarks), builds the i386
# libraries and runs every test on them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset i386 -DBUILD_TESTING=ON
cmake --build --preset i386 -j "$(nproc)"
ctest --preset i386 -j "$(nproc)"
