#!/usr/bin/env bash
# What the program and the programs it starts get: its own libraries exactly
# as without the launcher, start scripts that set or unset LD_LIBRARY_PATH,
# the user's LD_PRELOAD and LD_LIBRARY_PATH kept, and 64-bit children that
# start in silence and load their own libraries, whatever names the
# stand-ins carry.
# usage: environment.sh NAME=PATH... (tests/launcher/lib.sh)
source "$(dirname "$0")/lib.sh"
needs demo old_program own_library_program libz_own libz_system strcpy_caller zlib_child child64 user_shim shim_user

# LD_PRELOAD parts its list at blanks, and the build's path may hold one:
# the user's own preload library is taken from a scratch folder's copy.
cp "$user_shim" "$scratch/libuser_shim.so"
user_shim=$scratch/libuser_shim.so

# An application's own libz.so.1 beside it (RUNPATH $ORIGIN/applib), and
# another copy of that name along LD_LIBRARY_PATH.
mkdir -p "$scratch/zapp/applib" "$scratch/zsystem"
cp "$own_library_program" "$scratch/zapp/zapp"
cp "$libz_own" "$scratch/zapp/applib/libz.so.1"
cp "$libz_system" "$scratch/zsystem/libz.so.1"
printf '#!/bin/sh\nLD_LIBRARY_PATH=%s/zsystem; export LD_LIBRARY_PATH\nexec "$@"\n' "$scratch" >"$scratch/start-app.sh"
printf '#!/bin/sh\nunset LD_LIBRARY_PATH\nexec "$@"\n' >"$scratch/start-app-unset.sh"
chmod +x "$scratch/start-app.sh" "$scratch/start-app-unset.sh"
# Other users reach a copy of the old program, not the build's.
cp "$old_program" "$scratch/old_program"

# An LD_PRELOAD of the user's past 16 KiB, which the kernel passes (up to
# 128 KiB a string): one library, named 400 times.
long_preload=$strcpy_caller
for _ in $(seq 399); do long_preload+=:$strcpy_caller; done

# A folder for the user's own preload library to answer about: two of its
# four entries are hidden by it.
mkdir "$scratch/shimmed"
touch "$scratch/shimmed/secret-1" "$scratch/shimmed/secret-2" "$scratch/shimmed/open-1" "$scratch/shimmed/open-2"

cases <<'CASES'
a user's own preload for the stat calls and readdir answers the program first, as without oldhost|0|__xstat: 0 owner 4242 stat: 0 owner 4242 entries: 4|env LD_PRELOAD="$user_shim" "$launcher" "$shim_user" "$scratch/shimmed"
an existing LD_PRELOAD past 16 KiB is kept|0|^ok$|env LD_PRELOAD="$long_preload" "$launcher" --stand-in liboldrt.so.2 "$old_program"
the program's own libz.so.1 along its RUNPATH ($ORIGIN/applib)|0|^own$|"$launcher" "$scratch/zapp/zapp"
... and along LD_LIBRARY_PATH, ahead of another|0|^system$|env LD_LIBRARY_PATH="$scratch/zsystem" "$launcher" "$scratch/zapp/zapp"
... which is what the program gets without the launcher|0|^system$|env LD_LIBRARY_PATH="$scratch/zsystem" "$scratch/zapp/zapp"
a start script that sets LD_LIBRARY_PATH: both libraries in the program|0|done +all good|"$launcher" "$scratch/start-app.sh" "$demo"
... and one that unsets it|0|done +all good|env LD_LIBRARY_PATH="$scratch/zsystem" "$launcher" "$scratch/start-app-unset.sh" "$demo"
the libraries by their paths with $LIB, wideino.so after an existing LD_PRELOAD, which is kept|0|^[^:]*/[$]LIB/oldhost/tidfreeze.so:[^:]*/[$]LIB/oldhost/pastlink.so:[^:]*/[$]LIB/liboldrt.so.2:$strcpy_caller:[^:]*/[$]LIB/oldhost/wideino.so$|env LD_PRELOAD="$strcpy_caller" "$launcher" --stand-in liboldrt.so.2 "$old_program" "printenv LD_PRELOAD 2>/dev/null"
LD_LIBRARY_PATH is the user's, untouched|0|^/the/users:own$|env LD_LIBRARY_PATH=/the/users:own "$launcher" --stand-in liboldrt.so.2 "$old_program" "printenv LD_LIBRARY_PATH"
no LD_LIBRARY_PATH is set when the user has none|1||env -u LD_LIBRARY_PATH "$launcher" --stand-in liboldrt.so.2 "$old_program" "printenv LD_LIBRARY_PATH"
GLIBC_TUNABLES lets dlopen give a library an executable stack|0|^glibc.rtld.execstack=2$|env -u GLIBC_TUNABLES "$launcher" --stand-in liboldrt.so.2 "$old_program" "printenv GLIBC_TUNABLES"
... after which the user's own tunables follow|0|^glibc.rtld.execstack=2:glibc.malloc.check=3$|env GLIBC_TUNABLES=glibc.malloc.check=3 "$launcher" --stand-in liboldrt.so.2 "$old_program" "printenv GLIBC_TUNABLES"
... and a setting of that tunable of the user's own is kept as it is|0|^glibc.malloc.check=3:glibc.rtld.execstack=0$|env GLIBC_TUNABLES=glibc.malloc.check=3:glibc.rtld.execstack=0 "$launcher" --stand-in liboldrt.so.2 "$old_program" "printenv GLIBC_TUNABLES"
64-bit children of the program start in silence|0 quiet||"$launcher" --stand-in liboldrt.so.2 "$old_program" "tr a b </dev/null; /bin/true | /usr/bin/env >/dev/null"
64-bit children with LD_LIBRARY_PATH unset, in silence|0 quiet||"$launcher" --stand-in liboldrt.so.2 "$old_program" "env -u LD_LIBRARY_PATH /bin/true; mount --version >/dev/null"
CASES
if as_root_with_nobody; then
    cases <<'CASES'
a set-ID 64-bit child (passwd) of another user's program starts in silence|0 quiet||"${nobody[@]}" "$launcher" --stand-in liboldrt.so.2 "$scratch/old_program" "passwd --help >/dev/null; mount --version >/dev/null"
CASES
else
    skip "a set-ID 64-bit child as another user (needs root and setpriv)"
fi

# A stand-in is seen by the 32-bit x86 program alone: 64-bit children load
# their own libraries of every name the stand-ins carry. First a child with
# its own liboldrt.so.2, the old program's stand-in, on any system; then
# libz's name, which 64-bit programs load everywhere, where the i386 side of
# this system has no libz.so.1 (elsewhere a stand-in of it is refused, as it
# must be: the system's own would be hidden).
cases <<'CASES'
64-bit child with its own liboldrt.so.2, under that stand-in|0 quiet|^answer 42$|"$launcher" --stand-in liboldrt.so.2 "$old_program" "'$child64'"
CASES
children() {
    local name needs command pattern
    while IFS='|' read -r name needs command pattern; do
        if [ -n "$needs" ] && ! command -v "$needs" >/dev/null; then
            skip "64-bit child: $name (no $needs here)"
            continue
        fi
        expect "64-bit child with --stand-in libz.so.1: $name" "0 quiet" "$pattern" -- \
            "$launcher" --stand-in liboldrt.so.2 --stand-in libz.so.1 "$old_program" "$command"
    done
}
if ls /lib/i386-linux-gnu/libz.so.1 /usr/lib/i386-linux-gnu/libz.so.1 >/dev/null 2>&1; then
    skip "64-bit children with a stand-in of libz.so.1: this system's i386 side has libz.so.1 (zlib1g:i386)"
    cases <<'CASES'
... where a stand-in of it is refused|125|this system has libz.so.1|"$launcher" --stand-in libz.so.1 "$old_program"
CASES
else
    children <<CASES
a program linked against libz||'$zlib_child'|^zlib [0-9.]+ inflateEnd=-2$
curl --version|curl|curl --version|^curl .*zlib
python3's zlib|python3|python3 -c 'import zlib; print(zlib.decompress(zlib.compress(b"ok")).decode())'|^ok$
CASES
    cases <<'CASES'
... and the old program still has its stand-in|0|^ok$|"$launcher" --stand-in liboldrt.so.2 --stand-in libz.so.1 "$old_program"
CASES
fi

finish
