#!/usr/bin/env bash
# Sets up the machine for the tests (and benchmarks), builds the i386
# libraries and runs every test on them. CTest lists the tests it skipped
# whole; their reasons, and the cases a test skipped within itself (which
# CTest cannot list), follow.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset i386 -DBUILD_TESTING=ON
cmake --build --preset i386 -j "$(nproc)"
status=0
ctest --preset i386 -j "$(nproc)" || status=$?
awk '
    /^[0-9]+\/[0-9]+ Testing: / { test = $3 }
    /^skipped: / { skips = skips "  " test ": " substr($0, 10) "\n" }
    /: Skipped$/ && (getline reason) > 0 { skips = skips "  " test ": " reason "\n" }
    END { if (skips != "") printf "Skipped, and why:\n%s", skips }
' build/i386/Testing/Temporary/LastTest.log
exit "$status"
