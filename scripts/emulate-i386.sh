#!/usr/bin/env bash
# Runs COMMAND as on a machine whose kernel cannot run 32-bit x86 programs:
# in a user and mount namespace of its own with a private binfmt_misc
# (Linux 6.7 or later) where i386 ELF files go to the emulator EMULATOR.
# Nothing outside COMMAND is affected, so a machine that runs i386 programs
# itself can test the emulated case.
#
#   scripts/emulate-i386.sh [--emulator PATH] COMMAND [ARGUMENT...]
#
# The emulator defaults to qemu-i386 on PATH, or qemu-i386-static.
set -euo pipefail

emulator=
if [ "${1-}" = --emulator ]; then
    emulator=$2
    shift 2
fi
[ $# -gt 0 ] || { echo "usage: $0 [--emulator PATH] COMMAND [ARGUMENT...]" >&2; exit 2; }
if [ -z "$emulator" ]; then
    emulator=$(command -v qemu-i386 || command -v qemu-i386-static) ||
        { echo "$0: no qemu-i386 or qemu-i386-static on PATH" >&2; exit 2; }
fi
emulator=$(readlink -f -- "$emulator")

# ELF32, little-endian, executable or shared object, machine i386, with the
# flags scripts/setup-emulator.sh registers (qemu-user's own definition has
# them): F, the emulator is opened now; P, the program gets argv[0] as typed.
exec unshare --user --map-root-user --mount -- bash -euc '
    binfmt=/proc/sys/fs/binfmt_misc
    mount -t binfmt_misc binfmt_misc "$binfmt"
    magic="\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00"
    mask="\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
    echo ":qemu-i386:M::$magic:$mask:$1:FP" >"$binfmt/register"
    shift
    exec "$@"' emulate-i386 "$emulator" "$@"
