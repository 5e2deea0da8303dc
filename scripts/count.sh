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
# usage: scripts/count.sh [CPU_MODEL...]   (default: pentium3 core2duo Haswell)
# PASTLINK_BEFORE_SO=path/to/pastlink.so adds an earlier i386 build alongside.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null

if ! command -v qemu-i386 >/dev/null; then
    [ "$(id -u)" -eq 0 ] || { echo "count: run as root once to install qemu-user"; exit 1; }
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends qemu-user >/dev/null
fi

cmake --preset i386 >/dev/null
cmake --build --preset i386 -j "$(nproc)" --target strcpy_count insn_count >/dev/null

cpus=("$@")
[ ${#cpus[@]} -ne 0 ] || cpus=(pentium3 core2duo Haswell)
counts=$(mktemp)
trap 'rm -f "$counts"' EXIT
getppid_on_i386=64
for cpu in "${cpus[@]}"; do
    echo "== CPU model $cpu"
    # qemu names the host features it cannot give this model; they do not
    # matter here.
    qemu-i386 -cpu "$cpu" -plugin "build/i386/bench/insn_count.so,out=$counts,marker=$getppid_on_i386" \
        build/i386/bench/strcpy_count "$counts" 2> >(grep -v "TCG doesn't support requested feature" >&2)
    echo
done
