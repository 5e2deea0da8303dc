#!/bin/bash
# private_binfmt.sh FLAGS IDS EMULATOR COMMAND...: COMMAND in a user and
# mount namespace that maps user and group IDs 0 to IDS-1 as they are, with
# a binfmt_misc of its own (Linux 6.7 or later) where i386 ELF files go to
# EMULATOR registered with FLAGS. Status 99 where such a namespace cannot be
# made. The map is written from outside, as the namespace's owner, so that
# it may hold more than the caller's own ID.
flags=$1 ids=$2 emulator=$3
shift 3
go=$(mktemp -u) && mkfifo "$go" || exit 99
unshare --user --mount -- bash -c '
    read -r _ <"$1" || exit 99
    binfmt=/proc/sys/fs/binfmt_misc
    mount -t binfmt_misc binfmt_misc "$binfmt" || exit 99
    magic="\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00"
    mask="\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
    echo ":qemu-i386:M::$magic:$mask:$2:$3" >"$binfmt/register" || exit 99
    shift 3
    exec "$@"' private "$go" "$emulator" "$flags" "$@" &
child=$!
for _ in $(seq 500); do
    [ "$(readlink /proc/$child/ns/user)" != "$(readlink /proc/self/ns/user)" ] && break
    sleep 0.01
done
echo "0 0 $ids" >/proc/$child/uid_map && echo "0 0 $ids" >/proc/$child/gid_map || { kill $child; rm -f "$go"; exit 99; }
echo go >"$go"
rm -f "$go"
wait $child
