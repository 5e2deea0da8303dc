#!/usr/bin/env bash
# What a start through bin/oldhost adds: a program that exits at once,
# started by the launcher (A) and with LD_PRELOAD and LD_LIBRARY_PATH set by
# hand (B), in pairs, A B A B ..., by farm-bench. Both are started through
# env, so that the difference is the launcher's alone.
# usage: bench/launcher_start.sh [RUNS]   (default 40; the i386 build is made)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-40}
command -v farm-bench >/dev/null || { echo "launcher_start: farm-bench is not on PATH" >&2; exit 1; }

cmake --preset i386 >/dev/null
cmake --build --preset i386 -j 4 >/dev/null
# farm-bench splits B as a shell splits words: paths relative to the build.
cd "$root/build/i386"
report=$(farm-bench -n "$runs" --warmup 3 \
    --vs "env LD_LIBRARY_PATH=thread_stop:legacy_runtime:quiet64 LD_PRELOAD=tidfreeze.so:pastlink.so bench/exit_at_once" \
    -- env "$root/bin/oldhost" bench/exit_at_once)
echo "$report"
awk '$1 == "A" && $2 == "wall" { a = $4 } $1 == "B" && $2 == "wall" { b = $4 }
     END { printf "added by the launcher: %.1f ms (median %.1f ms against %.1f ms)\n", (a - b) * 1000, a * 1000, b * 1000 }' \
    <<<"$report"
