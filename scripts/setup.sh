#!/usr/bin/env bash
# Makes a Debian machine able to build and run this project. Safe to run again.
#
#   scripts/setup.sh [--demo]
#
# 1. Installs the Debian packages the project uses, with apt's own account
#    of what comes and how much it downloads: with --demo only what the demo
#    and the package need (compiler, CMake, dpkg-dev, whose dpkg-shlibdeps
#    computes the package's dependencies, and the i386 C library of
#    Debian's multiarch, libc6:i386, whose symbols file names the package
#    the i386 libraries depend on); without, also
#    what the tests and benchmarks use (GoogleTest, Google Benchmark for
#    both builds, valgrind, strace, setcap, man and lintian for the
#    launcher's and the package's tests, mkfs.xfs (xfsprogs) for the XFS
#    image the file-system tests make, lld for a test plugin without
#    PT_GNU_STACK (its -z nognustack), and libc6-dbg:i386 for valgrind's
#    i386 tools; qemu-user-static, whose CPU models
#    the strcpy tests run on, only where the kernel runs 32-bit x86 programs
#    itself:
#    under emulation they run on the registered emulator's; what only a
#    benchmark or the plot uses, those install themselves).
# 2. Makes sure 32-bit x86 programs start, and start well: where the kernel
#    does not run them itself, scripts/setup-emulator.sh (which the package
#    installs as /usr/share/oldhost/setup-emulator) installs and registers a
#    sound qemu-user for them.
# Needs root only when something is missing.
set -euo pipefail

demo_packages=(cmake make g++ g++-multilib dpkg-dev)
test_packages=(googletest libbenchmark-dev valgrind strace libcap2-bin man-db lintian xfsprogs lld)
say() { echo "setup: $*"; }
is_root() { [ "$(id -u)" -eq 0 ]; }
need_root() {
    is_root && return 0
    say "$1; run this script as root to do it"
    exit 1
}

demo_only=
case "${1-}" in
--demo) demo_only=1 ;;
"") ;;
*) echo "usage: $0 [--demo]" >&2; exit 2 ;;
esac

# ---- packages ----------------------------------------------------------------

installed_version() {
    dpkg-query -W -f='${Status} ${Version}\n' "$1" 2>/dev/null | sed -n 's/^install ok installed //p' | head -n 1
}
missing() {
    local package
    for package in "$@"; do
        [ -n "$(installed_version "$package")" ] || echo "$package"
    done
}
apt_updated=
apt_update() {
    [ -n "$apt_updated" ] || apt-get update -q || say "apt-get update failed in part; going on with the lists it has"
    apt_updated=1
}
# install [-t RELEASE] PACKAGE...: these packages, none they merely recommend,
# and never by removing another. apt says what it installs, how much it
# downloads ("Need to get") and each download; of dpkg's lines, those that
# only announce an unpacking are left out. So is debconf's "delaying package
# configuration, since apt-utils is not installed": without apt-utils it
# cannot look at a package's questions before unpacking it, and asks them
# when it configures the package, here of no one (noninteractive), so
# nothing is lost.
install() {
    local release=()
    [ "$1" != -t ] || { release=("$1" "$2"); shift 2; }
    say "installing $*${release[*]:+ from ${release[1]}}"
    apt_update
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends --no-remove "${release[@]}" "$@" \
        2> >(grep -vx 'debconf: delaying package configuration, since apt-utils is not installed' >&2) |
        { grep -v -e '^(Reading database' -e '^Selecting previously unselected package' -e '^Preparing to unpack' || true; }
}

wanted=("${demo_packages[@]}")
[ -n "$demo_only" ] || wanted+=("${test_packages[@]}")
# The package depends on the i386 C library of Debian's multiarch
# (libc6:i386), and is made with it: dpkg-shlibdeps names the package whose
# symbols file covers the i386 libraries, and g++-multilib's libc6-i386
# would make that a package that does not exist for i386. So the demo's
# set-up too adds i386 to dpkg's architectures and installs it, before any
# test starts an i386 program, since it brings the loader
# /lib/ld-linux.so.2 those programs start with. The i386 build's strcpy
# benchmark needs Google Benchmark's i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    need_root "the i386 architecture is not in dpkg's list (for libc6:i386)"
    say "adding i386 to dpkg's architectures (for libc6:i386)"
    dpkg --add-architecture i386
    apt_updated=
fi
wanted+=(libc6:i386)
# valgrind's i386 tools, which the tests run on the i386 build (and CI's
# count of what tidfreeze.so adds to pthread_kill), refuse to start without
# the i386 C library's debugging symbols.
[ -n "$demo_only" ] || wanted+=(libbenchmark-dev:i386 libc6-dbg:i386)
mapfile -t absent < <(missing "${wanted[@]}")
if [ ${#absent[@]} -ne 0 ]; then
    need_root "missing packages: ${absent[*]}"
    install "${absent[@]}"
fi

# ---- 32-bit x86 programs: run by the kernel, or by a sound emulator ----------

"$(dirname "$0")/setup-emulator.sh"

# The strcpy tests run on older and newer CPU models through qemu-i386 (or
# qemu-i386-static): the emulator above where there is one, else qemu-user
# where it is a static build (9.1 and later), else qemu-user-static.
if [ -z "$demo_only" ] && ! command -v qemu-i386 >/dev/null && ! command -v qemu-i386-static >/dev/null; then
    need_root "missing packages: qemu-user (or qemu-user-static), for the strcpy tests' CPU models"
    apt_update
    if dpkg --compare-versions "$(apt-cache policy qemu-user | sed -n 's/^ *Candidate: //p')" ge 1:9.1~ 2>/dev/null; then
        install qemu-user
    else
        install qemu-user-static
    fi
fi
