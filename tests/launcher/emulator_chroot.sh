#!/bin/bash
# The emulator the launcher names, seen from a chroot: the file the kernel
# runs (opened when it was registered with binfmt_misc's F flag), not the
# file the registration's path names inside the root. The root is made
# here, bare: the system's i386 loader, the test program, and at the
# registration's path a stand-in "emulator" with a version no real one has.
#
# Usage: emulator_chroot.sh HINTS_TEST ROOT
#   HINTS_TEST  the static x86-64 test program (hints_test.cpp)
#   ROOT        a folder of the build to make the root in (emptied first)
set -u
hints_test=$1 root=$2
loader=/lib/ld-linux.so.2
binfmt=/proc/sys/fs/binfmt_misc
failures=0

skip() {
    echo "skipped: $*"
    exit 77
}

expect() { # WHAT REGEX TEXT
    if [[ $3 =~ $2 ]]; then
        echo "ok  : $1"
    else
        echo "FAIL: $1"
        echo "      wanted /$2/ in:"
        printf '%s\n' "$3" | sed 's/^/      /'
        failures=$((failures + 1))
    fi
}

[ "$(id -u)" -eq 0 ] || skip "making a chroot needs root"
[ -e "$loader" ] || skip "no i386 loader here ($loader)"
outside=$("$hints_test" emulator)
case $outside in
runs=emulated*) ;;
runs=native*) skip "this kernel runs i386 programs itself: there is no emulator to name" ;;
*) skip "no emulator runs i386 programs here: $(head -1 <<<"$outside")" ;;
esac
version=$(sed -n '1s/.* version=\([^ ]*\) .*/\1/p' <<<"$outside")
[ -n "$version" ] || skip "the emulator's version cannot be read here: $(head -1 <<<"$outside")"
entry=$(grep -l '^magic 7f454c4601010100000000000000000002000300' "$binfmt"/* 2>/dev/null | head -1)
[ -n "$entry" ] || skip "binfmt_misc shows no entry for i386 programs here"
flags=$(sed -n 's/^flags: //p' "$entry")
interpreter=$(sed -n 's/^interpreter //p' "$entry")
# The file the registration leads to (Debian's i386-binfmt-P is a link to
# qemu-i386), as the kernel's process shows it.
emulator_file=$(readlink -f -- "$interpreter")
[[ $flags == *F* ]] ||
    skip "the i386 entry is registered without F (flags \"$flags\"): the kernel opens $interpreter inside a root"
if readelf -l "$interpreter" 2>/dev/null | grep -q 'program interpreter'; then
    skip "$interpreter is dynamically linked: in a bare root its libraries are not there to start it"
fi
unshare --mount --propagation private -- true 2>/dev/null ||
    skip "no mount namespace here (unshare --mount failed): proc cannot be mounted in the root"

rm -rf -- "$root"
trap 'rm -rf -- "$root"' EXIT
mkdir -p -- "$root/proc" "$root/lib" "$root$(dirname -- "$interpreter")" "$root$(dirname -- "$emulator_file")"
cp -L -- "$loader" "$root$loader"
cp -- "$hints_test" "$root/hints_test"
cp -- "$hints_test" "$root$interpreter"
[ "$emulator_file" = "$interpreter" ] || cp -- "$hints_test" "$root$emulator_file"
decoy=$("$root$interpreter" --version | head -1)

# In a mount namespace of our own: proc in the root, and then binfmt_misc
# too (the same entries, read only here).
in_root() { # MOUNT_BINFMT
    unshare --mount --propagation private -- sh -c '
        mount -t proc proc "$1/proc" || exit 1
        if [ "$2" = yes ]; then mount -t binfmt_misc binfmt_misc "$1/proc/sys/fs/binfmt_misc" || exit 1; fi
        exec chroot "$1" /hints_test emulator' - "$root" "$1" 2>&1
}

inside=$(in_root no)
expect "outside: $version at $interpreter, flags $flags" "emulator: +qemu-i386 $version \($emulator_file\)" "$outside"
expect "in the root: the kernel's $version, not the root's own ($decoy)" \
    "runs=emulated name=qemu-i386 version=$version reachable=0 .*emulator: +qemu-i386 $version \(the kernel's file, opened when it was registered: not $emulator_file here\)" \
    "$inside"
expect "in the root without binfmt_misc: its flags cannot be seen" "binfmt: +not mounted here" "$inside"
inside=$(in_root yes)
if [[ $inside == *"binfmt_misc"*"denied"* || $inside == *"mount:"* ]]; then
    echo "skipped: in the root with binfmt_misc mounted (it cannot be mounted here: $inside)"
else
    expect "in the root with binfmt_misc: the kernel's $version, flags $flags" \
        "version=$version reachable=0 registered=1 flags=$flags .*binfmt: +entry $(basename -- "$entry"), flags $flags" \
        "$inside"
fi
[ "$failures" -eq 0 ]
