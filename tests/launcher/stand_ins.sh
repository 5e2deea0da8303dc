#!/usr/bin/env bash
# --stand-in as a user meets it: a missing library of the older runtime
# answered by pastlink.so; refused, with its reason, where the system or the
# program has the library (its RUNPATH, LD_LIBRARY_PATH, the loader's default
# folders, a cache entry of any flag) or where a stand-in cannot help; and
# the advice --check gives is one the run takes.
# usage: stand_ins.sh NAME=PATH... (tests/launcher/lib.sh)
source "$(dirname "$0")/lib.sh"
needs old_program extra_program abs_program own_runtime_program oldrt_old no_libc

mkdir -p "$scratch/app/lib"
cp "$own_runtime_program" "$scratch/app/old-app"
cp "$oldrt_old" "$scratch/app/lib/liboldrt.so.2"

cases <<'CASES'
a missing older-runtime library stops the program|127|liboldrt.so.2: cannot open shared object|"$launcher" "$old_program"
--stand-in answers it with pastlink.so|0 quiet|^ok$|"$launcher" --stand-in liboldrt.so.2 "$old_program"
... and its __pure_virtual with wideino.so: a message and an abnormal end|134|^pure virtual method called$|env OLD_PURE_VIRTUAL=1 "$launcher" --stand-in liboldrt.so.2 "$old_program"
CASES
entries=$(find "$XDG_CACHE_HOME" | wc -l)
"$launcher" --stand-in=liboldrt.so.2 "$old_program" >/dev/null 2>&1
verify "another run leaves nothing more behind" -- test "$(find "$XDG_CACHE_HOME" | wc -l)" -eq "$entries"

name_255=lib$(printf 'n%.0s' $(seq 247)).so.1   # NAME_MAX bytes: a file name still
cases <<'CASES'
a stand-in's name of 255 bytes, a legal file name|0 quiet|^ok$|"$launcher" --stand-in liboldrt.so.2 --stand-in "$name_255" "$old_program"
... of 256, none|125|not a library's file name|"$launcher" --stand-in liboldrt.so.2 --stand-in "x$name_255" "$old_program"
a library this system has is no stand-in|125|this system has libc.so.6|"$launcher" --stand-in libc.so.6 "$old_program"
a stand-in is a file name|125|not a library's file name|"$launcher" --stand-in ../x.so "$old_program"
--check on a library needed by its path advises a stand-in of that path|1|missing: +/oldhost-test-nowhere/liboldrt.so.2 \(answered by --stand-in /oldhost-test-nowhere/liboldrt.so.2\)|"$launcher" --check "$abs_program"
... and the run takes that advice|0|^ok$|"$launcher" --stand-in /oldhost-test-nowhere/liboldrt.so.2 "$abs_program"
the program ships its own library (RUNPATH)|125|stand-in liboldrt.so.2: the program has its own liboldrt.so.2 \($scratch/app/lib/liboldrt.so.2\)|"$launcher" --stand-in liboldrt.so.2 "$scratch/app/old-app"
... and --check refuses it too|125|has its own liboldrt.so.2|"$launcher" --check --stand-in liboldrt.so.2 "$scratch/app/old-app"
... and without the stand-in it runs|0|^ok$|"$launcher" "$scratch/app/old-app"
LD_LIBRARY_PATH has the library|125|has its own liboldrt.so.2 \($scratch/app/lib/liboldrt.so.2\)|env LD_LIBRARY_PATH="$scratch/app/lib" "$launcher" --stand-in liboldrt.so.2 "$old_program"
a stand-in that cannot help is refused, naming what is undefined|125|^oldhost: --stand-in liboldrt.so.2: a stand-in cannot help: .*oldrt_extra|"$launcher" --stand-in liboldrt.so.2 "$extra_program"
... and so does --check, making nothing|125|^oldhost: --stand-in liboldrt.so.2: a stand-in cannot help: .*oldrt_extra|"$launcher" --check --stand-in liboldrt.so.2 "$extra_program"
CASES

# A library the loader finds in a default folder (/usr/lib) or through a
# cache entry of any flag: --check and --stand-in agree. In a mount
# namespace of the test's own: the system is not changed.
if with_mount_namespace; then
    mkdir -p "$scratch/usr-lib"
    cp "$oldrt_old" "$scratch/usr-lib/liboldrt.so.2"
    with_usr_lib=(unshare --mount -- sh -c \
        'mount -t overlay overlay -o "lowerdir=$0:/usr/lib" /usr/lib && exec "$@"' "$scratch/usr-lib")
    if "${with_usr_lib[@]}" test -e /usr/lib/liboldrt.so.2; then
        cases <<'CASES'
--check: a library in /usr/lib alone is there|0|ready|"${with_usr_lib[@]}" "$launcher" --check "$old_program"
--stand-in for it is refused|125|this system has liboldrt.so.2|"${with_usr_lib[@]}" "$launcher" --stand-in liboldrt.so.2 "$old_program"
CASES
    else
        skip "a library in /usr/lib (an overlay mount is refused here)"
    fi
    printf 'include /etc/ld.so.conf.d/*.conf\n%s\n' "$(dirname "$no_libc")" >"$scratch/ld.so.conf"
    if ldconfig -X -C "$scratch/ld.so.cache" -f "$scratch/ld.so.conf" 2>/dev/null &&
        ldconfig -p -C "$scratch/ld.so.cache" | grep -q 'libcheck-no-libc.so.1 (ELF)'; then
        with_cache=(unshare --mount -- sh -c 'mount --bind "$0" /etc/ld.so.cache && exec "$@"' "$scratch/ld.so.cache")
        cases <<'CASES'
--stand-in for a library the cache flags ELF without the C library is refused|125|this system has libcheck-no-libc.so.1|"${with_cache[@]}" "$launcher" --stand-in libcheck-no-libc.so.1 "$old_program"
CASES
    else
        skip "a cache with an entry flagged ELF alone (ldconfig did not make one)"
    fi
else
    skip "the loader's default folders and cache flags ($(no_mount_namespace))"
fi

finish
