#!/usr/bin/env bash
# Old-style programs (built without large-file support) on the file systems
# that give them numbers past 32 bits, made here: a 4 TB sparse XFS image on
# a loop device, whose third and fourth allocation groups give inode
# numbers above 2^32, and a tmpfs of 20 TB, whose block counts do not fit.
# Without oldhost readdir stops early and statfs fails; through it every
# entry is listed and stated, stat and readdir agree on each number, the
# free-space check passes, and the output is that of the same program with
# large-file support. Also: every old-layout entry point wideino.so takes
# over, byte for byte as the C library's where the numbers fit.
# Needs root, loop devices, mkfs.xfs and a mount namespace of its own (it
# runs in one, so nothing it mounts is seen outside); skips without.
# usage: file_systems.sh NAME=PATH... (tests/launcher/lib.sh)
skip_all() { echo "skipped: $*"; exit 77; }
if [ -z "${OLDHOST_IN_MOUNT_NAMESPACE-}" ]; then
    [ "$(id -u)" -eq 0 ] || skip_all "needs root (a loop device and mounts)"
    command -v mkfs.xfs >/dev/null || skip_all "mkfs.xfs is not installed (xfsprogs: scripts/setup.sh installs it)"
    [ -e /dev/loop-control ] || skip_all "no loop devices on this machine"
    unshare --mount --propagation private true 2>/dev/null || skip_all "cannot make a mount namespace (unshare --mount)"
    exec env OLDHOST_IN_MOUNT_NAMESPACE=1 unshare --mount --propagation private "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"
needs old_lister old_lister_xstat old_lister_lfs stat_dump

mounts=()
take_off_mounts() {
    local m
    for m in "${mounts[@]}"; do umount "$m"; done
    chmod -R u+rwX "$scratch"
    rm -rf "$scratch"
}
trap take_off_mounts EXIT

xfs=$scratch/xfs big=$scratch/big small=$scratch/small
mkdir "$xfs" "$big" "$small"
# A small log: the image then takes some 100 MB of disk, not 2 GB.
truncate -s 4T "$scratch/image"
mkfs.xfs -q -l size=64m "$scratch/image" || { echo "FAIL: mkfs.xfs"; exit 1; }
mount -o loop "$scratch/image" "$xfs" || skip_all "cannot mount a loop device here"
mounts+=("$xfs")
mount -t tmpfs -o size=20T tmpfs "$big" && mounts+=("$big") || { echo "FAIL: cannot mount a tmpfs"; exit 1; }
mount -t tmpfs tmpfs "$small" && mounts+=("$small") || { echo "FAIL: cannot mount a tmpfs"; exit 1; }

# Ten folders, one file in each: XFS puts each new folder in the next
# allocation group, so four of the folders and their files get inode
# numbers above 2^32.
for i in 0 1 2 3 4 5 6 7 8 9; do
    mkdir "$xfs/d$i" && echo "file $i" >"$xfs/d$i/file"
done
wide=$(find "$xfs" -printf '%i\n' | awk '$1 > 4294967295' | wc -l)
verify "the image gives inode numbers above 2^32 ($wide)" -- test "$wide" -ge 8
# A file larger than 2 GiB beside small ones.
mkdir "$small/large" && truncate -s 3G "$small/large/three-gib" && touch "$small/large/small"

# The program with large-file support: what the old one should see.
"$old_lister_lfs" "$xfs" 100 >"$scratch/lfs" 2>&1
verify "with large-file support, every entry and the free space" -- grep -qx 'entries: 12' "$scratch/lfs"

need_tib=$((10 * 1024 * 1024))   # in MiB: 10 TiB, past what 32-bit counts of 4 KiB blocks can say
cases <<'CASES'
without oldhost readdir stops early with EOVERFLOW|1|readdir .*/xfs: Value too large for defined data type|"$old_lister" "$xfs" 100
... and so do scandir, ftw and nftw|1|scandir .*ftw .*nftw .*Value too large|"$old_lister" "$xfs" 100
... through the old entry points too (__xstat@GLIBC_2.0 ...)|1|readdir .*/xfs: Value too large|"$old_lister_xstat" "$xfs" 100
... and in a folder whose own number is past 2^32, at once|1|entries: 0.*readdir .*/d2: Value too large|"$old_lister" "$xfs/d2" 100
... and the versions of 1999 with a 32-bit inode field (readdir64@GLIBC_2.1 ...) end it early (2.36: at once, without an error; 2.41: after some, with ENAMETOOLONG)|0|readdir64@GLIBC_2.1 end: [0-9] entries.*readdir64_r@GLIBC_2.1 end: [0-9] entries.*scandir64@GLIBC_2.1 end: -?[0-9] entries|"$stat_dump" "$xfs"
through oldhost they list every entry|0 quiet|readdir64@GLIBC_2.1 end: 12 entries errno 12345.*readdir64_r@GLIBC_2.1 end: 12 entries status 0.*scandir64@GLIBC_2.1 end: 12 entries errno 12345|"$launcher" "$stat_dump" "$xfs"
without oldhost the free-space check fails on a 20 TB tmpfs|1|statfs .*Value too large.*statvfs .*Value too large.*fstatfs .*Value too large.*fstatvfs .*Value too large|"$old_lister" "$big" "$need_tib"
through oldhost it lists every entry and stats each|0 quiet|entries: 12|"$launcher" "$old_lister" "$xfs" 100
... through the old entry points too|0 quiet|entries: 12|"$launcher" "$old_lister_xstat" "$xfs" 100
... inside the folders past 2^32|0 quiet|file: same inode|"$launcher" "$old_lister" "$xfs/d3" 100
through oldhost the free-space check passes|0 quiet|statfs: room.*statvfs: room.*fstatfs: room.*fstatvfs: room|"$launcher" "$old_lister" "$big" "$need_tib"
a file of 2 GiB or more still cannot be described in 32 bits|1|stat .*/three-gib: Value too large for defined data type|"$launcher" "$old_lister" "$small/large" 1
CASES

for lister in old_lister old_lister_xstat; do
    "$launcher" "${!lister}" "$xfs" 100 >"$scratch/$lister" 2>&1
    verify "$lister through oldhost says what the program with large-file support says" -- \
        cmp -s "$scratch/lfs" "$scratch/$lister"
    env INODES=1 "$launcher" "${!lister}" "$xfs" 100 >"$scratch/$lister.numbers" 2>&1
done
env INODES=1 "$launcher" "$old_lister" "$xfs" 100 >"$scratch/again.numbers" 2>&1
verify "the same numbers in another process" -- cmp -s "$scratch/old_lister.numbers" "$scratch/again.numbers"
verify "the same numbers from the old entry points" -- \
    cmp -s "$scratch/old_lister.numbers" "$scratch/old_lister_xstat.numbers"
verify "numbers past 2^32 are folded, never 0" -- \
    awk '/same inode/ { if ($NF == 0 || $NF > 4294967295) bad = 1 } END { exit bad }' "$scratch/old_lister.numbers"

# Where the numbers fit: the C library's own answers, byte for byte.
mkdir "$small/cases" "$small/cases/folder"
echo hello >"$small/cases/file"
ln -s file "$small/cases/link"
ln -s nowhere "$small/cases/dangling"
touch -d 2040-01-01 "$small/cases/after-2038"
paths=("$small/cases" "$small/cases/file" "$small/cases/folder" "$small/cases/link" "$small/cases/dangling"
    "$small/cases/missing" "$small/large/three-gib" "$small/cases/after-2038")
"$stat_dump" "${paths[@]}" >"$scratch/libc" 2>&1
# By bare name along LD_LIBRARY_PATH: the prefix's path has a space.
env LD_LIBRARY_PATH="$prefix/lib/i386-linux-gnu/oldhost" LD_PRELOAD=wideino.so "$stat_dump" "${paths[@]}" >"$scratch/wideino" 2>&1
# But for the record length of readdir64_r@GLIBC_2.1's entry, which the C
# library's versions give differently (2.36 rounds it up to 8 bytes, as
# ours does; 2.41 does not), and which a reader of the entry it fills has
# no use for.
for side in libc wideino; do
    sed -Ei '/^readdir64_r@GLIBC_2\.1: /s/ reclen [0-9]+//' "$scratch/$side"
done
if ! verify "every entry point, field, failure and errno as the C library's where numbers fit" -- \
    cmp -s "$scratch/libc" "$scratch/wideino"; then
    diff "$scratch/libc" "$scratch/wideino" | head -20 | sed 's/^/    /'
fi
finish
