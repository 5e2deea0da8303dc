#!/usr/bin/env bash
# Sets up the machine for the demo alone, builds the i386 libraries and the
# demo, and runs the demo through the launcher with diagnostics on.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --demo
# The tests need GoogleTest, which only scripts/test.sh installs (and which
# turns them back on): without it the build leaves them out.
testing=()
[ -e /usr/src/googletest/CMakeLists.txt ] || testing=(-DBUILD_TESTING=OFF)
cmake --preset i386 "${testing[@]}" >/dev/null
cmake --build --preset i386 -j "$(nproc)" >/dev/null
echo
bin/oldhost --debug build/i386/examples/demo
