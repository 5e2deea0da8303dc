#!/usr/bin/env bash
# Counts the instructions strcpy executes on the i386 build, the product:
# the C library's, pastlink.so's and the plain form (strlen + memmove), side
# by side, under qemu-user once for each CPU model, so that each of
# pastlink.so's methods meets the C library's own choice for that CPU.
# Counts come out the same on every run and on every machine, where times
# under emulation say nothing; but they are not times (bench/strcpy_count.cpp
# says what they miss). Installs Debian's qemu-user, whose qemu-i386 takes
# plugins, the first time (as root).
#
# usage: scripts/count.sh [--native] [CPU_MODEL...]
#   default models: pentium3 core2duo Haswell (i386); Haswell (--native)
# --native counts the x86-64 build instead, under qemu-x86_64.
# PASTLINK_BEFORE_SO=path/to/pastlink.so adds an earlier build alongside.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null

preset=i386 qemu=qemu-i386 getppid=64 cpus=(pentium3 core2duo Haswell)
if [ "${1:-}" = --native ]; then
    shift
    preset=native qemu=qemu-x86_64 getppid=110 cpus=(Haswell)
fi
[ $# -eq 0 ] || cpus=("$@")

if ! command -v "$qemu" >/dev/null; then
    [ "$(id -u)" -eq 0 ] || { echo "count: run as root once to install qemu-user"; exit 1; }
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends qemu-user >/dev/null
fi

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" --target strcpy_count insn_count >/dev/null

counts=$(mktemp)
trap 'rm -f "$counts"' EXIT
for cpu in "${cpus[@]}"; do
    echo "== CPU model $cpu ($preset build)"
    # qemu names the host features it cannot give this model; they do not
    # matter here.
    "$qemu" -cpu "$cpu" -plugin "build/$preset/bench/insn_count.so,out=$counts,marker=$getppid" \
        "build/$preset/bench/strcpy_count" "$counts" 2> >(grep -v "TCG doesn't support requested feature" >&2)
    echo
done
