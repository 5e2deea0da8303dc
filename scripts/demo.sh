#!/usr/bin/env bash
# Sets up the machine, builds the i386 libraries and the demo, and runs the
# demo through the launcher with diagnostics on.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset i386 >/dev/null
cmake --build --preset i386 -j "$(nproc)" >/dev/null
echo
bin/oldhost --debug build/i386/examples/demo
