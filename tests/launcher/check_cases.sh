#!/usr/bin/env bash
# oldhost --check as a wary user meets it: it runs nothing of the program
# (no audit library, constructor or IFUNC resolver, as root or not), it
# cannot hang wherever the loader would look (FIFOs along $LIB, $PLATFORM,
# $ORIGIN through a link, the loader's tls/ and platform subfolders,
# LD_LIBRARY_PATH), it follows the loader's whole search (a program reached
# through a link, the default folders, every cache flag), it works with its
# standard streams closed, its exit statuses mean one thing each; and the
# run takes a long RUNPATH and refuses a stand-in that cannot help.
# usage: check_cases.sh CMAKE BUILD_DIR WITNESS_DIR DEMO OLD_PROGRAM
#          EXTRA_PROGRAM OWN_RUNTIME_PROGRAM OLD_RUNTIME AUDIT_PROGRAM
#          ACTING_PROGRAM LONG_RUNPATH_PROGRAM RUNPATH_LIB_PROGRAM
#          RUNPATH_PLATFORM_PROGRAM NO_LIBC_LIBRARY
set -u
cmake=$1 build=$2 witness=$3 demo=$4 old_program=$5 extra_program=$6 own_runtime_program=$7 old_runtime=$8
audit_program=$9 acting_program=${10} long_runpath_program=${11} runpath_lib_program=${12}
runpath_platform_program=${13} no_libc_library=${14}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
prefix="$scratch/my tools"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: install"; exit 1; }
launcher=$prefix/bin/oldhost
export XDG_CACHE_HOME=$scratch/cache
failures=0

# expect NAME STATUS PATTERN -- COMMAND...: COMMAND (within 60 s: a hang is
# status 124) must give STATUS, and its output and errors PATTERN.
expect() {
    local name=$1 status=$2 pattern=$3
    shift 4
    local output actual
    output=$(timeout 60 "$@" 2>&1)
    actual=$?
    if [ "$actual" -ne "$status" ] || ! grep -Eq -- "$pattern" <<<"$output"; then
        echo "FAIL: $name: status $actual (wanted $status), output:"
        sed 's/^/    /' <<<"$output"
        failures=$((failures + 1))
    else
        echo "ok: $name"
    fi
}

# The loader's own facts, for the cases that depend on its release.
loader_fact() { /lib/ld-linux.so.2 --list-diagnostics | sed -n "s/^$1=\"\(.*\)\"$/\1/p"; }
lib=$(loader_fact dl_dst_lib)
platform=$(loader_fact dl_platform)
version=$(loader_fact version.version)
legacy=no
[ "${version%%.*}" -eq 2 ] && [ "${version#*.}" -lt 37 ] && legacy=yes
echo "note: the i386 loader is glibc $version: \$LIB=$lib, \$PLATFORM=$platform, legacy subfolders searched: $legacy"

as_nobody=()
if [ "$(id -u)" -eq 0 ] && setpriv --reuid=65534 --regid=65534 --clear-groups -- true 2>/dev/null; then
    mkdir -p "$scratch/nobody-cache" && chown 65534 "$scratch/nobody-cache" && chmod 700 "$scratch/nobody-cache"
    as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups -- env XDG_CACHE_HOME="$scratch/nobody-cache")
fi

# ---- 1: nothing of the program runs: each case leaves a file in the
# witness folder for what ran
mkdir -p "$witness"
chmod 1777 "$witness"
for who in me nobody; do
    runner=()
    if [ "$who" = nobody ]; then
        [ ${#as_nobody[@]} -gt 0 ] || { echo "skipped: 1: as another user (needs root and setpriv)"; continue; }
        runner=("${as_nobody[@]}")
    fi
    while IFS='|' read -r name program; do
        rm -f "$witness"/*
        expect "1: --check ($who, uid $(${runner[@]+"${runner[@]}"} id -u)): $name" 0 "ready" -- \
            ${runner[@]+"${runner[@]}"} "$launcher" --check "$program"
        ran=$(ls "$witness")
        [ -z "$ran" ] && echo "ok: 1: ... and none of it ran" ||
            { echo "FAIL: 1: --check ran the program's: $ran"; failures=$((failures + 1)); }
    done <<CASES
a program that names an audit library (DT_AUDIT)|$audit_program
a library with a constructor and an IFUNC resolver|$acting_program
CASES
done
rm -f "$witness"/*
"$launcher" "$acting_program" >/dev/null
[ -e "$witness/resolver" ] && [ -e "$witness/constructor" ] && echo "ok: 1: ... which a run does run" ||
    { echo "FAIL: 1: the witnesses do not work: a run left $(ls "$witness")"; failures=$((failures + 1)); }

# ---- 3: a FIFO wherever the loader would open a library: a verdict in
# time, never a hang (timeout gives 124)
place() { mkdir -p "$(dirname "$2")" && cp "$1" "$2"; }
place "$runpath_lib_program" "$scratch/lib-app/app"
mkdir -p "$scratch/lib-app/dst/$lib" && mkfifo "$scratch/lib-app/dst/$lib/liboldrt.so.2"
place "$runpath_platform_program" "$scratch/platform-app/app"
mkdir -p "$scratch/platform-app/dst/$platform" && mkfifo "$scratch/platform-app/dst/$platform/liboldrt.so.2"
place "$own_runtime_program" "$scratch/real/app"
mkdir -p "$scratch/linked/lib" && ln -s ../real/app "$scratch/linked/app" && mkfifo "$scratch/linked/lib/liboldrt.so.2"
for sub in tls "$platform"; do
    place "$own_runtime_program" "$scratch/$sub-sub-app/app"
    mkdir -p "$scratch/$sub-sub-app/lib/$sub" && mkfifo "$scratch/$sub-sub-app/lib/$sub/liboldrt.so.2"
    mkdir -p "$scratch/llp-$sub/$sub" && mkfifo "$scratch/llp-$sub/$sub/liboldrt.so.2"
done
waits="is not a regular file \(a FIFO\): the loader would wait on it"
[ "$legacy" = yes ] && legacy_verdict=$waits || legacy_verdict="missing: +liboldrt.so.2"
while IFS='|' read -r name pattern library_path program; do
    expect "3: $name" 1 "$pattern" -- env ${library_path:+LD_LIBRARY_PATH="$library_path"} \
        "$launcher" --check "$scratch/$program"
done <<CASES
RUNPATH \$ORIGIN/dst/\$LIB|dst/$lib/liboldrt.so.2, where the loader would look for liboldrt.so.2, $waits||lib-app/app
RUNPATH \$ORIGIN/dst/\$PLATFORM|dst/$platform/liboldrt.so.2, .*$waits||platform-app/app
\$ORIGIN of a program reached through a link: its file's folder, not the link's|missing: +liboldrt.so.2||linked/app
RUNPATH's tls/ subfolder (searched: $legacy)|$legacy_verdict||tls-sub-app/app
RUNPATH's platform subfolder $platform/ (searched: $legacy)|$legacy_verdict||$platform-sub-app/app
LD_LIBRARY_PATH's tls/ subfolder (searched: $legacy)|$legacy_verdict|$scratch/llp-tls|real/app
LD_LIBRARY_PATH's platform subfolder (searched: $legacy)|$legacy_verdict|$scratch/llp-$platform|real/app
CASES

# ---- 4: a program reached through a link whose RUNPATH uses $ORIGIN
place "$own_runtime_program" "$scratch/shipped/app"
place "$old_runtime" "$scratch/shipped/lib/liboldrt.so.2"
mkdir -p "$scratch/elsewhere" && ln -s ../shipped/app "$scratch/elsewhere/app"
expect "4: --check through a link finds the library beside the real file" 0 "ready" -- \
    "$launcher" --check "$scratch/elsewhere/app"
expect "4: ... as the run does" 0 "^ok$" -- "$launcher" "$scratch/elsewhere/app"
expect "4: ... and --stand-in agrees: the program has its own" 125 "has its own liboldrt.so.2" -- \
    "$launcher" --stand-in liboldrt.so.2 "$scratch/elsewhere/app"

# ---- 6: a library the loader finds in a default folder (/usr/lib) or
# through a cache entry of any flag: --check and --stand-in agree. (In a
# mount namespace of the test's own: the system is not changed.)
if [ "$(id -u)" -eq 0 ] && unshare --mount -- true 2>/dev/null; then
    mkdir -p "$scratch/usr-lib"
    cp "$old_runtime" "$scratch/usr-lib/liboldrt.so.2"
    with_usr_lib=(unshare --mount -- sh -c \
        'mount -t overlay overlay -o "lowerdir=$0:/usr/lib" /usr/lib && exec "$@"' "$scratch/usr-lib")
    if "${with_usr_lib[@]}" test -e /usr/lib/liboldrt.so.2; then
        expect "6: --check: a library in /usr/lib alone is there" 0 "ready" -- \
            "${with_usr_lib[@]}" "$launcher" --check "$old_program"
        expect "6: --stand-in for it is refused" 125 "this system has liboldrt.so.2" -- \
            "${with_usr_lib[@]}" "$launcher" --stand-in liboldrt.so.2 "$old_program"
    else
        echo "skipped: 6: /usr/lib (an overlay mount is refused here)"
    fi
    no_libc_dir=$(dirname "$no_libc_library")
    printf 'include /etc/ld.so.conf.d/*.conf\n%s\n' "$no_libc_dir" >"$scratch/ld.so.conf"
    if ldconfig -X -C "$scratch/ld.so.cache" -f "$scratch/ld.so.conf" 2>/dev/null &&
        ldconfig -p -C "$scratch/ld.so.cache" | grep -q 'libcheck-no-libc.so.1 (ELF)'; then
        with_cache=(unshare --mount -- sh -c 'mount --bind "$0" /etc/ld.so.cache && exec "$@"' "$scratch/ld.so.cache")
        expect "6: --stand-in for a library the cache flags ELF without the C library is refused" 125 \
            "this system has libcheck-no-libc.so.1" -- \
            "${with_cache[@]}" "$launcher" --stand-in libcheck-no-libc.so.1 "$old_program"
    else
        echo "skipped: 6: a cache with an entry flagged ELF alone (ldconfig did not make one)"
    fi
else
    echo "skipped: 6: needs root and a mount namespace"
fi

# ---- 8: standard input and output closed
expect "8: --check with standard input and output closed" 0 "" -- \
    bash -c '"$1" --check "$2" <&- >&-' - "$launcher" "$demo"

# ---- 7: a RUNPATH over 4 KiB, as the loader takes it
expect "7: a run of a program whose RUNPATH passes 4 KiB" 0 "^ok$" -- "$launcher" "$long_runpath_program"
expect "7: ... and --check" 0 "ready" -- "$launcher" --check "$long_runpath_program"

# ---- --stand-in refuses what cannot help, with --check's reason
expect "a stand-in that cannot help is refused, naming what is undefined" 125 \
    "^oldhost: --stand-in liboldrt.so.2: a stand-in cannot help: .*oldrt_extra" -- \
    "$launcher" --stand-in liboldrt.so.2 "$extra_program"
expect "... which --check says too" 1 "undefined: +oldrt_extra" -- \
    "$launcher" --check --stand-in liboldrt.so.2 "$extra_program"

# ---- --check's exit statuses: 0 ready, 1 not (with its reason), 125 usage
printf '#!/bin/sh\nexec "$@"\n' >"$scratch/start.sh"
printf '#!/no/such/interpreter\n' >"$scratch/lost.sh"
chmod +x "$scratch/start.sh" "$scratch/lost.sh"
while IFS='|' read -r name status pattern arguments; do
    # shellcheck disable=SC2086
    expect "--check: $name" "$status" "$pattern" -- "$launcher" --check $arguments
done <<CASES
a program that would start|0|ready|$demo
a missing library|1|missing: +liboldrt.so.2|$old_program
a start script whose interpreter is there|0|check those with oldhost --check PROGRAM|$scratch/start.sh
a start script whose interpreter is missing|1|missing: +the script's interpreter /no/such/interpreter|$scratch/lost.sh
a program that is not there|1|/nonexistent: cannot check it: No such file or directory|/nonexistent
an unknown option|125|unknown option|--frobnicate $demo
CASES

[ "$failures" -eq 0 ]
