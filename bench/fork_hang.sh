#!/usr/bin/env bash
# How often an i386 program that forks after it has had threads hangs under
# each qemu-user given: bench/fork_after_thread, RUNS times under each, four
# at a time, each stopped after TIMEOUT seconds (a hang). One line per
# emulator: its version, runs, hangs, other failures.
#
#   bench/fork_hang.sh PROGRAM RUNS TIMEOUT QEMU-I386...
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: $0 PROGRAM RUNS TIMEOUT QEMU-I386..." >&2; exit 2; }
program=$1 runs=$2 limit=$3
shift 3
for qemu in "$@"; do
    version=$("$qemu" --version | sed -n '1s/^qemu-i386 version \([^ ]*\).*/\1/p')
    results=$(seq "$runs" | xargs -P 4 -I{} sh -c 'timeout -s KILL "$1" "$2" "$3" 2>/dev/null; echo $?' - "$limit" "$qemu" "$program" 2>/dev/null)
    hangs=$(grep -cx 137 <<<"$results" || true)
    failed=$(grep -vcx -e 0 -e 137 <<<"$results" || true)
    echo "qemu-i386 $version: $runs runs, $hangs hung (killed after $limit s), $failed failed otherwise"
done
