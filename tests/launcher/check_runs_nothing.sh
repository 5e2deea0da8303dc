#!/usr/bin/env bash
# What oldhost --check never does, whoever runs it: run code of the
# program's (an audit library, a constructor, an IFUNC resolver), wait for
# ever where the loader would open a FIFO (along RUNPATH with $LIB or
# $PLATFORM, $ORIGIN through a link, the loader's tls/ and platform
# subfolders, LD_LIBRARY_PATH), or start a 64-bit program with the user's
# 32-bit LD_PRELOAD; nor call ready what the loader gives up on (a socket or
# a link loop in a folder of its list ends that list).
# usage: check_runs_nothing.sh NAME=PATH... (tests/launcher/lib.sh)
source "$(dirname "$0")/lib.sh"
mkdir -p "${witness_dir:?}"
needs witness_dir demo old_program own_runtime_program oldrt_old audit_program acting_program \
    runpath_LIB_program runpath_PLATFORM_program strcpy_caller
bound=60   # a verdict in time; a hang is status 124

# Each case leaves a file in the witness folder for what of it ran.
chmod 1777 "$witness_dir"
witnessed() {
    local who=$1 name program
    while IFS='|' read -r name program; do
        rm -f "$witness_dir"/*
        eval "program=$program"
        expect "--check ($who): $name" 0 "ready" -- ${runner[@]+"${runner[@]}"} "$launcher" --check "$program"
        verify "... and none of it ran" -- test -z "$(ls "$witness_dir")" || ls "$witness_dir"
    done
}
# The programs and libraries write into the witness folder, by its path
# in the build, from their own code: other users must reach the build tree
# where they are (they cannot be copied elsewhere and still witness).
for who in root nobody; do
    runner=()
    if [ "$who" = nobody ]; then
        as_root_with_nobody || { skip "--check as another user (needs root and setpriv)"; continue; }
        closed=$(closed_to_nobody "$audit_program" "$acting_program" "$witness_dir")
        if [ -n "$closed" ]; then
            skip "--check as another user: nobody cannot read $closed (a folder on the way is closed to others; build the tree where others may read it to run these cases)"
            continue
        fi
        runner=("${nobody[@]}")
    fi
    witnessed "$who" <<'CASES'
a program that names an audit library (DT_AUDIT)|"$audit_program"
a library with a constructor and an IFUNC resolver|"$acting_program"
CASES
done
rm -f "$witness_dir"/*
"$launcher" "$acting_program" >/dev/null
verify "... which a run does run" -- test -e "$witness_dir/resolver" -a -e "$witness_dir/constructor"

# A FIFO wherever the loader would open a library. The loader's own facts
# say where it looks, by its release.
loader_fact() { /lib/ld-linux.so.2 --list-diagnostics | sed -n "s/^$1=\"\(.*\)\"$/\1/p"; }
lib=$(loader_fact dl_dst_lib)
platform=$(loader_fact dl_platform)
version=$(loader_fact version.version)
legacy=no
[ "${version%%.*}" -eq 2 ] && [ "${version#*.}" -lt 37 ] && legacy=yes
echo "note: the i386 loader is glibc $version: \$LIB=$lib, \$PLATFORM=$platform, legacy subfolders searched: $legacy"
place() { mkdir -p "$(dirname "$2")" && cp "$1" "$2"; }
place "$runpath_LIB_program" "$scratch/lib-app/app"
mkdir -p "$scratch/lib-app/dst/$lib" && mkfifo "$scratch/lib-app/dst/$lib/liboldrt.so.2"
place "$runpath_PLATFORM_program" "$scratch/platform-app/app"
mkdir -p "$scratch/platform-app/dst/$platform" && mkfifo "$scratch/platform-app/dst/$platform/liboldrt.so.2"
place "$own_runtime_program" "$scratch/real/app"
mkdir -p "$scratch/linked/lib" && ln -s ../real/app "$scratch/linked/app" && mkfifo "$scratch/linked/lib/liboldrt.so.2"
place "$own_runtime_program" "$scratch/fifo-app/app"
mkdir -p "$scratch/fifo-app/lib" && mkfifo "$scratch/fifo-app/lib/liboldrt.so.2"
for sub in tls "$platform"; do
    place "$own_runtime_program" "$scratch/$sub-sub-app/app"
    mkdir -p "$scratch/$sub-sub-app/lib/$sub" && mkfifo "$scratch/$sub-sub-app/lib/$sub/liboldrt.so.2"
    mkdir -p "$scratch/llp-$sub/$sub" && mkfifo "$scratch/llp-$sub/$sub/liboldrt.so.2"
done
waits="is not a regular file \(a FIFO\): the loader would wait on it"
[ "$legacy" = yes ] && legacy_verdict=$waits || legacy_verdict="missing: +liboldrt.so.2"
# The caller's QEMU_CPU is the machine the loader describes to --check: an
# older loader's sse2/ subfolder is searched only where that CPU has SSE2.
mkdir -p "$scratch/llp-sse2/sse2" && mkfifo "$scratch/llp-sse2/sse2/liboldrt.so.2"
pentium2_hwcap=$(QEMU_CPU=pentium2 /lib/ld-linux.so.2 --list-diagnostics | sed -n 's/^dl_hwcap=//p')
pentium2_verdict="missing: +liboldrt.so.2"
[ "$legacy" = yes ] && [ $((pentium2_hwcap & 1)) -ne 0 ] && pentium2_verdict=$waits
cases <<'CASES'
a FIFO named as a needed library along RUNPATH|1|not checked: .*fifo-app/lib/liboldrt.so.2, where the loader would look for liboldrt.so.2, $waits|"$launcher" --check "$scratch/fifo-app/app"
... and along LD_LIBRARY_PATH|1|$waits|env LD_LIBRARY_PATH="$scratch/fifo-app/lib" "$launcher" --check "$old_program"
RUNPATH $ORIGIN/dst/$LIB|1|dst/$lib/liboldrt.so.2, where the loader would look for liboldrt.so.2, $waits|"$launcher" --check "$scratch/lib-app/app"
RUNPATH $ORIGIN/dst/$PLATFORM|1|dst/$platform/liboldrt.so.2, .*$waits|"$launcher" --check "$scratch/platform-app/app"
$ORIGIN of a program reached through a link: its file's folder, not the link's|1|missing: +liboldrt.so.2|"$launcher" --check "$scratch/linked/app"
RUNPATH's tls/ subfolder (searched by older loaders)|1|$legacy_verdict|"$launcher" --check "$scratch/tls-sub-app/app"
RUNPATH's platform subfolder (searched by older loaders)|1|$legacy_verdict|"$launcher" --check "$scratch/$platform-sub-app/app"
LD_LIBRARY_PATH's tls/ subfolder (searched by older loaders)|1|$legacy_verdict|env LD_LIBRARY_PATH="$scratch/llp-tls" "$launcher" --check "$scratch/real/app"
LD_LIBRARY_PATH's platform subfolder (searched by older loaders)|1|$legacy_verdict|env LD_LIBRARY_PATH="$scratch/llp-$platform" "$launcher" --check "$scratch/real/app"
the sse2/ subfolder with the caller's QEMU_CPU=pentium2|1|$pentium2_verdict|env QEMU_CPU=pentium2 LD_LIBRARY_PATH="$scratch/llp-sse2" "$launcher" --check "$scratch/real/app"
... as a run finds|127|liboldrt.so.2|env QEMU_CPU=pentium2 LD_LIBRARY_PATH="$scratch/llp-sse2" "$launcher" "$scratch/real/app"
CASES

# Where the open of a library in a folder of a list fails with neither
# ENOENT nor EACCES (a socket: ENXIO; a link loop: ELOOP), the loader gives
# up that list, the rest of it unsearched; in a subfolder it goes on.
socket_at() { perl -MSocket -e 'socket(S, PF_UNIX, SOCK_STREAM, 0) && bind(S, pack_sockaddr_un($ARGV[0])) or die "$!"' "$1"; }
mkdir -p "$scratch/found" "$scratch/socket" "$scratch/loop" "$scratch/sub-socket/tls" "$scratch/sub-loop/tls"
cp "$oldrt_old" "$scratch/found/liboldrt.so.2"
socket_at "$scratch/socket/liboldrt.so.2" && socket_at "$scratch/sub-socket/tls/liboldrt.so.2"
ln -s liboldrt.so.2 "$scratch/loop/liboldrt.so.2" && ln -s liboldrt.so.2 "$scratch/sub-loop/tls/liboldrt.so.2"
cases <<'CASES'
a socket first along LD_LIBRARY_PATH: the loader gives up that list|1|missing: +liboldrt.so.2|env LD_LIBRARY_PATH="$scratch/socket:$scratch/found" "$launcher" --check "$scratch/real/app"
... as a run finds|127|liboldrt.so.2|env LD_LIBRARY_PATH="$scratch/socket:$scratch/found" "$launcher" "$scratch/real/app"
a link loop first along LD_LIBRARY_PATH|1|missing: +liboldrt.so.2|env LD_LIBRARY_PATH="$scratch/loop:$scratch/found" "$launcher" --check "$scratch/real/app"
... as a run finds|127|liboldrt.so.2|env LD_LIBRARY_PATH="$scratch/loop:$scratch/found" "$launcher" "$scratch/real/app"
a socket in a tls/ subfolder is passed over|0|ready|env LD_LIBRARY_PATH="$scratch/sub-socket:$scratch/found" "$launcher" --check "$scratch/real/app"
... as a run passes it|0|^ok|env LD_LIBRARY_PATH="$scratch/sub-socket:$scratch/found" "$launcher" "$scratch/real/app"
a link loop in a tls/ subfolder is passed over|0|ready|env LD_LIBRARY_PATH="$scratch/sub-loop:$scratch/found" "$launcher" --check "$scratch/real/app"
CASES

# A list entry that is no folder (a link loop, a file, a name too long) is
# passed over: the loader ends a list only in a folder that is there.
ln -s dir-loop "$scratch/dir-loop"
echo x >"$scratch/dir-file"
long_entry=$scratch/$(printf 'x%.0s' {1..300})
cases <<'CASES'
a folder of the list that is a link loop is passed over|0|ready|env LD_LIBRARY_PATH="$scratch/dir-loop:$scratch/found" "$launcher" --check "$scratch/real/app"
... as a run passes it|0|^ok|env LD_LIBRARY_PATH="$scratch/dir-loop:$scratch/found" "$launcher" "$scratch/real/app"
a folder of the list that is a file is passed over|0|ready|env LD_LIBRARY_PATH="$scratch/dir-file:$scratch/found" "$launcher" --check "$scratch/real/app"
... as a run passes it|0|^ok|env LD_LIBRARY_PATH="$scratch/dir-file:$scratch/found" "$launcher" "$scratch/real/app"
a folder of the list whose name is too long is passed over|0|ready|env LD_LIBRARY_PATH="$long_entry:$scratch/found" "$launcher" --check "$scratch/real/app"
... as a run passes it|0|^ok|env LD_LIBRARY_PATH="$long_entry:$scratch/found" "$launcher" "$scratch/real/app"
CASES

# The user's 32-bit LD_PRELOAD: each 64-bit program started with it says
# "wrong ELF class"; --check says no more of them than a shell's start does.
shell_lines=$(LD_PRELOAD="$strcpy_caller" /bin/bash -c : 2>&1 | grep -c 'wrong ELF class')
launcher_lines=$(LD_PRELOAD="$strcpy_caller" "$launcher" --check "$demo" 2>&1 >/dev/null | grep -c 'wrong ELF class')
verify "--check starts nothing 64-bit with a 32-bit LD_PRELOAD ($launcher_lines lines, a shell's $shell_lines)" -- \
    test "$launcher_lines" -eq "$shell_lines"

finish
