#!/usr/bin/env bash
# Makes trees of files on a 4 TB sparse XFS image (four allocation groups;
# the third and fourth give inode numbers past 2^32) and counts, for each
# way of folding, the files that would share a 32-bit number with another
# (bench/inode_fold.cpp). Needs root, a loop device and mkfs.xfs; runs in a
# mount namespace of its own.
#   bench/inode_fold.sh INODE_FOLD_PROGRAM [FOLDERS FILES_PER_FOLDER]...
set -euo pipefail
if [ -z "${INODE_FOLD_NAMESPACE-}" ]; then
    exec env INODE_FOLD_NAMESPACE=1 unshare --mount --propagation private "$0" "$@"
fi
program=$1
shift
[ $# -gt 0 ] || set -- 10 100 100 100 100 1000
work=$(mktemp -d)
trap 'umount "$work/xfs" 2>/dev/null; rm -rf "$work"' EXIT
while [ $# -ge 2 ]; do
    folders=$1 files=$2
    shift 2
    truncate -s 4T "$work/image"
    mkfs.xfs -q -f -l size=64m "$work/image"
    mkdir -p "$work/xfs"
    mount -o loop "$work/image" "$work/xfs"
    for ((d = 0; d < folders; d++)); do
        mkdir "$work/xfs/d$d"
        (cd "$work/xfs/d$d" && seq "$files" | xargs touch)
    done
    echo "$folders folders of $files files:"
    find "$work/xfs" -printf '%i\n' | "$program" | sed 's/^/  /'
    umount "$work/xfs"
    rm -f "$work/image"
done
