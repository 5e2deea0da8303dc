#!/usr/bin/env bash
# Times strcpy on the i386 build, the product: the C library's, pastlink.so's
# and the plain form (strlen + memmove), side by side. Installs Google
# Benchmark for i386 through Debian's multiarch the first time (as root).
# Arguments go to the benchmark, e.g. --benchmark_filter='/(7|63|4096)/', or
# --rounds for medians of per-round ratios (see bench/strcpy_bench.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null

if ! dpkg-query -W -f='${Status}' libbenchmark-dev:i386 2>/dev/null | grep -q 'install ok installed'; then
    [ "$(id -u)" -eq 0 ] || { echo "bench: run as root once to install libbenchmark-dev:i386"; exit 1; }
    dpkg --add-architecture i386
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends libbenchmark-dev:i386 >/dev/null
fi
if grep -qs '^interpreter .*qemu-i386' /proc/sys/fs/binfmt_misc/qemu-i386 &&
    grep -qsx enabled /proc/sys/fs/binfmt_misc/qemu-i386; then
    echo "bench: warning: 32-bit x86 programs run under qemu-user emulation here; these times are the emulator's" >&2
fi

cmake --preset i386 >/dev/null
cmake --build --preset i386 -j "$(nproc)" --target strcpy_bench >/dev/null
build/i386/bench/strcpy_bench "$@"
