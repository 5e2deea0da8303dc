#!/usr/bin/env bash
# Counts the instructions strcpy executes on the i386 build, the product:
# the C library's, pastlink.so's and the plain form (strlen + memmove), side
# by side, under qemu-user once for each CPU model, so that each of
# pastlink.so's methods meets the C library's own choice for that CPU.
# Counts come out the same on every run and on every machine, where times
# under emulation say nothing; but they are not times (bench/strcpy_count.cpp
# says what they miss). Needs a qemu-user whose emulators take plugins: the
# one installed if it does (Debian 12's qemu-user 7.2); if not (qemu-user 10,
# which the set-up installs where i386 programs need emulation, is a static
# build without plugins), Debian 12's qemu-user package, fetched the first
# time (as root) and unpacked into build/qemu-user-plugins, not installed,
# with the shared libraries it needs installed.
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

takes_plugins() { [ -x "$1" ] && "$1" --help 2>/dev/null | grep -q '^-plugin'; }
cache=build/qemu-user-plugins
fetch_qemu() {
    local deb libraries missing=() library
    [ "$(id -u)" -eq 0 ] || { echo "count: run as root once to fetch Debian 12's qemu-user into $cache"; exit 1; }
    echo "count: $1; fetching Debian 12's qemu-user, whose emulators take plugins, into $cache (unpacked there, not installed)"
    rm -rf "$cache"
    mkdir -p "$cache"
    apt-get update -qq
    if ! (cd "$cache" && apt-get download -qq qemu-user/bookworm 2>/dev/null); then
        echo "count: Debian 12's qemu-user cannot be fetched here (no bookworm in apt's sources?)"
        exit 1
    fi
    deb=$(echo "$cache"/qemu-user_*.deb)
    dpkg-deb -x "$deb" "$cache/root"
    # Its dependencies are shared libraries alone: installed, they change nothing.
    libraries=$(dpkg-deb -f "$deb" Depends | tr , '\n' | sed 's/[(|].*//; s/[[:space:]]//g')
    for library in $libraries; do
        dpkg-query -W -f='${Status}\n' "$library" 2>/dev/null | grep -q 'install ok installed' || missing+=("$library")
    done
    if [ ${#missing[@]} -ne 0 ]; then
        echo "count: installing the libraries it needs: ${missing[*]}"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends --no-remove "${missing[@]}" >/dev/null
    fi
}

emulator=$(command -v "$qemu" || true)
if ! takes_plugins "$emulator"; then
    installed=${emulator:+the installed $("$emulator" --version | sed -n '1s/ version \([^ ]*\).*/ \1/p')}
    emulator=$cache/root/usr/bin/$qemu
    takes_plugins "$emulator" || fetch_qemu "${installed:-no $qemu is installed}${installed:+ takes no plugins}"
    takes_plugins "$emulator" || { echo "count: $emulator does not start:"; ldd "$emulator" | grep 'not found'; exit 1; }
fi
echo "count: counting under $emulator ($("$emulator" --version | sed -n '1s/ version \([^ ]*\).*/ \1/p'))"

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" --target strcpy_count insn_count >/dev/null

counts=$(mktemp)
trap 'rm -f "$counts"' EXIT
for cpu in "${cpus[@]}"; do
    echo "== CPU model $cpu ($preset build)"
    # qemu names the host features it cannot give this model; they do not
    # matter here.
    "$emulator" -cpu "$cpu" -plugin "build/$preset/bench/insn_count.so,out=$counts,marker=$getppid" \
        "build/$preset/bench/strcpy_count" "$counts" 2> >(grep -v "TCG doesn't support requested feature" >&2)
    echo
done
