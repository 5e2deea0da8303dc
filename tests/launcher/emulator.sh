#!/usr/bin/env bash
# The machine's emulation as the launcher meets it: a machine that runs no
# 32-bit x86 programs (one line, and what to do), binfmt_misc not mounted
# (the emulator still named), and --check under each emulator this system
# has installed, named with its version and any caution.
# usage: emulator.sh NAME=PATH... (tests/launcher/lib.sh)
source "$(dirname "$0")/lib.sh"
needs demo

# No 32-bit x86 programs: a binfmt_misc of our own, with nothing
# registered, in a user namespace.
no_i386=(unshare --user --map-root-user --mount -- sh -c \
    'mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc && exec "$@"' no-i386)
if "${no_i386[@]}" true 2>/dev/null && ! "${no_i386[@]}" "$demo" >/dev/null 2>&1; then
    cases <<'CASES'
no 32-bit x86 programs run here: one line, and what to do|126|^oldhost: this machine runs no 32-bit x86 programs .*as root, run $prefix/share/oldhost/setup-emulator|"${no_i386[@]}" "$launcher" "$demo"
CASES
    verify "... in one line" -- test "$(wc -l <"$scratch/err")" -eq 1
    # Whether qemu-user is there to register, or is to be installed: its
    # definition hidden, or one put in place, under a tmpfs of our own.
    covered_qemu='mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || exit 99
        mount -t tmpfs none /usr/share/qemu || exit 99
        if [ "$0" = present ]; then mkdir /usr/share/qemu/binfmt.d && : >/usr/share/qemu/binfmt.d/qemu-i386.conf; fi
        exec "$@"'
    without_qemu=(unshare --user --map-root-user --mount -- sh -c "$covered_qemu" absent)
    qemu_unregistered=(unshare --user --map-root-user --mount -- sh -c "$covered_qemu" present)
    if [ -d /usr/share/qemu ] && "${without_qemu[@]}" true 2>/dev/null; then
        cases <<'CASES'
qemu-user not installed: to be installed and registered|126|no emulator is registered for them\): as root, run .*setup-emulator, which installs a sound qemu-user and registers it|"${without_qemu[@]}" "$launcher" "$demo"
qemu-user installed, not registered: to be registered alone|126|no emulator is registered for them; qemu-user is installed\): as root, run .*setup-emulator, which registers it|"${qemu_unregistered[@]}" "$launcher" "$demo"
CASES
    else
        skip "qemu-user installed or not: no /usr/share/qemu here to cover with a tmpfs of our own"
    fi
    cases <<'CASES'
... and --check says it|1|cannot check: this machine runs no 32-bit x86 programs|"${no_i386[@]}" "$launcher" --check "$demo"
CASES
elif ! error=$(unshare --user --map-root-user true 2>&1); then
    skip "no 32-bit x86 programs: no user namespace here, as in a chroot ($error)"
elif ! error=$("${no_i386[@]}" true 2>&1); then
    skip "no 32-bit x86 programs: no private binfmt_misc here, which needs Linux 6.7 or later ($error)"
else
    skip "no 32-bit x86 programs: this kernel runs them itself, also in a binfmt_misc of its own"
fi

# binfmt_misc not mounted: hidden under an empty folder, in a mount
# namespace of our own.
if with_mount_namespace; then
    emulator_line=$("$launcher" --check "$demo" | grep -E '^  emulator:')
    if [ -n "$emulator_line" ]; then
        hidden=(unshare --mount -- sh -c 'mount -t tmpfs none /proc/sys/fs/binfmt_misc && exec "$@"' hide)
        expect "--check names the emulator without binfmt_misc mounted" 0 "${emulator_line//[()]/.}" -- \
            "${hidden[@]}" "$launcher" --check "$demo"
    else
        skip "binfmt_misc not mounted: this machine runs i386 programs itself, with no emulator to name"
    fi
elif [ "$(id -u)" -ne 0 ]; then
    skip "binfmt_misc not mounted: hiding it in a mount namespace needs root"
else
    # As in a chroot whose root is no mount point of its own.
    skip "binfmt_misc not mounted: no mount namespace here ($(unshare --mount -- true 2>&1))"
fi

# --check under each emulator the system has (scripts/emulate-i386.sh: a
# private binfmt_misc where it is registered).
emulate=$source_dir/scripts/emulate-i386.sh
for emulator in $(system_emulators); do
    if ! error=$("$emulate" --emulator "$emulator" true 2>&1); then
        skip "--check under $emulator: no private binfmt_misc here ($error)"
        continue
    fi
    version=$("$emulator" --version | sed -n '1s/^\([^ ]*\) version \([0-9.]*\).*/\1 \2/p')
    case $version in
    *" "[0-9].*) caution="caution: +$version is known to crash" ;;
    *" 10.0."[0-9] | *" 10.0.1"[0-2]) caution="caution: +$version is known to hang" ;;
    *) caution="" ;;
    esac
    expect "--check names the emulator: $version" 0 "emulator: +$version .*$caution" -- \
        "$emulate" --emulator "$emulator" "$launcher" --check "$demo"
done

finish
