#!/usr/bin/env bash
# Makes a Debian machine able to build and run this project. Safe to run again.
#
# 1. Installs the Debian packages the build, the tests and the benchmarks use.
# 2. Makes sure a 32-bit x86 program starts. Where the kernel cannot run one
#    (an x86-64 kernel without i386 support), registers qemu-user-static for
#    i386 ELF files through binfmt_misc. A kernel that runs them natively is
#    left alone.
# Needs root only when something is missing.
set -euo pipefail

packages=(cmake make g++ g++-multilib binutils googletest libbenchmark-dev valgrind qemu-user-static)

say() { echo "setup: $*"; }
is_root() { [ "$(id -u)" -eq 0 ]; }

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$package")
done
if [ ${#missing[@]} -ne 0 ]; then
    if ! is_root; then
        say "missing packages: ${missing[*]}"
        say "install them as root: apt-get install ${missing[*]} (or run this script as root)"
        exit 1
    fi
    say "installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
echo 'int main(void) { return 0; }' >"$probe_dir/probe.c"
gcc -m32 -o "$probe_dir/probe" "$probe_dir/probe.c"
i386_runs() { "$probe_dir/probe" 2>/dev/null; }

if i386_runs; then
    say "ready: 32-bit x86 programs run"
    exit 0
fi

if ! is_root; then
    say "this kernel does not start 32-bit x86 programs; run this script as root to"
    say "register qemu-user-static for them through binfmt_misc"
    exit 1
fi

binfmt=/proc/sys/fs/binfmt_misc
[ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
if [ -e "$binfmt/qemu-i386" ]; then
    echo 1 >"$binfmt/qemu-i386"
else
    # ELF32, little-endian, executable or shared object (PIE), machine i386.
    # F: the kernel opens the emulator now, so it works in any mount namespace.
    magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
    mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    echo ":qemu-i386:M::$magic:$mask:/usr/bin/qemu-i386-static:F" >"$binfmt/register"
fi

if ! i386_runs; then
    say "registered qemu-user-static, but a 32-bit x86 program still does not start"
    exit 1
fi
say "ready: 32-bit x86 programs run through qemu-user-static"
say "caution: under this emulation signals to threads are not reliable (thread stop may lose a continue, signal-heavy threaded programs may crash); for real work use a kernel that runs 32-bit x86 programs itself"
