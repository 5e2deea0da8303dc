#!/usr/bin/env bash
# setup-emulator changes the machine only where it should. Each case runs
# in a user and mount namespace with a binfmt_misc of its own (Linux 6.7
# and later), so the machine's entries are never touched; apt-get is a
# stand-in that records any call and fails; the folders the script writes
# in /etc are a tmpfs of the case's own.
#   - in a chroot, under the host's sound emulator: ready, nothing done;
#   - in a chroot, under an emulator that is not sound: told to run it on
#     the host, nothing done;
#   - where the entry that runs them cannot be seen (a container that does
#     not show binfmt_misc), under a sound emulator: ready, nothing done;
#   - beside a sound emulator registered under another name with F and P:
#     left as it is;
#   - beside its own registration (where this machine has it): ready, twice;
#   - on a Debian 13 with the trixie source and pin of 12 left, or a 12
#     whose sources name trixie: it says what to remove; on a 12, nothing.
# In each, the i386 entries must be after the run exactly what they were.
# usage: setup_emulator_test.sh SETUP_EMULATOR
set -u
setup_emulator=$1
failures=0
pass() { echo "ok: $1"; }
fail() {
    echo "FAIL: $1"
    [ $# -lt 2 ] || sed 's/^/    /' <<<"$2"
    failures=$((failures + 1))
}
skip() { echo "skipped: $1"; exit 77; }

qemu=$(command -v qemu-i386) || skip "no qemu-i386 here to register"
[ -e /lib/ld-linux.so.2 ] || skip "no i386 loader here (/lib/ld-linux.so.2)"
error=$(unshare --user --map-root-user --mount -- sh -c \
    'mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc' 2>&1) ||
    skip "no binfmt_misc of a namespace's own here, which needs Linux 6.7 or later and user namespaces ($error)"
case $("$qemu" --version | sed -n '1s/^qemu-i386 version \([0-9.]*\).*/\1/p') in
10.0.1[3-9]* | 10.[1-9]* | 1[1-9].*) ;;
*) skip "$qemu is not 10.0.13 or later: no sound emulator here to register" ;;
esac

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin" "$scratch/root"
chmod 755 "$scratch"
# apt-get, as the script would call it: recorded, and failed.
printf '#!/bin/sh\necho "apt-get $*" >>%s/apt-calls\nexit 100\n' "$scratch" >"$scratch/bin/apt-get"
# An emulator that is not sound: it names itself 7.2, and runs the real one.
printf '#!/bin/sh\n[ -z "${QEMU_VERSION-}" ] || { echo "qemu-i386 version 7.2.0 (Debian 1:7.2+dfsg-7+deb12u7)"; exit 0; }\nexec %s "$@"\n' \
    "$qemu" >"$scratch/bin/old-qemu-i386"
chmod 755 "$scratch/bin/apt-get" "$scratch/bin/old-qemu-i386"

# run_case MODE NAME FLAGS INTERPRETER [RELEASE SUITE]: in namespaces of its
# own, NAME is registered for i386 programs; MODE chroot runs the script in
# a chroot (a read-only view of this system), else beside it (on a system
# named RELEASE whose apt source names SUITE, with the trixie source and pin
# left, where given). Prints the entries
# before, the script's output and status, and the entries after.
run_case() {
    unshare --user --map-root-user --mount --pid --fork -- bash -c '
        mode=$1 name=$2 flags=$3 interpreter=$4 scratch=$5 setup=$6 left_on=${7-} left_suite=${8-}
        set -e
        magic="\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00"
        mask="\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
        if [ "$mode" = chroot ]; then
            root=$scratch/root
            mount --rbind / "$root"
            mount -o remount,bind,ro "$root"
        else
            root=
            for folder in /etc/binfmt.d /etc/apt/sources.list.d /etc/apt/preferences.d; do
                [ ! -d "$folder" ] || { cp -a "$folder" "$scratch/keep"; mount -t tmpfs none "$folder"; cp -a "$scratch/keep/." "$folder/"; rm -rf "$scratch/keep"; }
            done
            if [ -n "$left_on" ]; then
                # The trixie source and pin of Debian 12, on a release of that name.
                printf "VERSION_CODENAME=%s\n" "$left_on" >"$scratch/os-release"
                mount --bind "$scratch/os-release" /etc/os-release
                : >"$scratch/sources.list"
                [ ! -e /etc/apt/sources.list ] || mount --bind "$scratch/sources.list" /etc/apt/sources.list
                rm -f /etc/apt/sources.list.d/*
                printf "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main\n" "$left_suite" \
                    >/etc/apt/sources.list.d/debian.sources
                : >/etc/apt/sources.list.d/oldhost-trixie.sources
                : >/etc/apt/preferences.d/oldhost-trixie
            fi
        fi
        mount -t proc proc "$root/proc"
        binfmt=$root/proc/sys/fs/binfmt_misc
        mount -t binfmt_misc binfmt_misc "$binfmt"
        echo ":$name:M::$magic:$mask:$interpreter:$flags" >"$binfmt/register"
        entries() { for entry in "$binfmt"/*; do case ${entry##*/} in register | status) ;; *) echo "== ${entry##*/}"; cat "$entry";; esac; done; }
        entries >"$scratch/before"
        # A container that does not show the host'"'"'s binfmt_misc: the
        # entry works, and cannot be seen.
        [ "$mode" != hidden ] || mount -t tmpfs none "$binfmt"
        set +e
        for run in 1 2; do
            env PATH="$scratch/bin:/usr/sbin:/usr/bin:/sbin:/bin" ${root:+chroot "$root"} "$setup" >"$scratch/out$run" 2>&1
            echo $? >"$scratch/status$run"
        done
        [ "$mode" != hidden ] || umount "$binfmt"
        entries >"$scratch/after"
    ' run-case "$1" "$2" "$3" "$4" "$scratch" "$setup_emulator" "${5-}" "${6-}"
}

# check NAME PATTERN STATUS: the case's two runs ended with STATUS, said
# PATTERN, called no apt-get, and left the entries as they were.
check() {
    local name=$1 pattern=$2 status=$3 run
    for run in 1 2; do
        if [ "$(cat "$scratch/status$run" 2>/dev/null)" = "$status" ] && grep -Eq -- "$pattern" "$scratch/out$run"; then
            pass "$name (run $run): status $status, /$pattern/"
        else
            fail "$name (run $run): status $(cat "$scratch/status$run" 2>/dev/null), wanted $status and /$pattern/" \
                "$(cat "$scratch/out$run" 2>/dev/null)"
        fi
    done
    [ ! -e "$scratch/apt-calls" ] && pass "$name: no apt-get, nothing downloaded" ||
        fail "$name: apt-get was called" "$(cat "$scratch/apt-calls")"
    if [ -s "$scratch/before" ] && cmp -s "$scratch/before" "$scratch/after"; then
        pass "$name: the i386 entry is as it was"
    else
        fail "$name: the i386 entries changed (< before, > after)" \
            "$(diff "$scratch/before" "$scratch/after" 2>&1 | grep '^[<>]')"
    fi
    cp "$scratch/out1" "$scratch/last-out" 2>/dev/null
    rm -f "$scratch/apt-calls" "$scratch/before" "$scratch/after" "$scratch"/out? "$scratch"/status?
}

run_case chroot qemu-i386 FP "$qemu"
check "in a chroot, under the host's sound emulator" \
    "ready: 32-bit x86 programs run through qemu-i386 version [0-9.]+.*the host's \(a chroot or a container: nothing done here\)" 0
run_case chroot qemu-i386 F "$scratch/bin/old-qemu-i386"
check "in a chroot, under an emulator that is not sound" \
    "run through qemu-i386 version 7.2.0 .*here, the host's.*a chroot or a container, where nothing is changed; run setup-emulator on the host" 1
run_case hidden qemu-i386 FP "$qemu"
check "where the entry that runs them cannot be seen, under a sound emulator" \
    "ready: 32-bit x86 programs run through qemu-i386 version [0-9.]+.*the host's \(a chroot or a container: nothing done here\)" 0
run_case beside i386-sound FP "$qemu"
check "beside a sound emulator registered under another name" \
    "ready: 32-bit x86 programs run through qemu-i386 version [0-9.]+.*registered as i386-sound \(flags [A-Z]*\); left as it is" 0
definition=/usr/share/qemu/binfmt.d/qemu-i386.conf
if [ "$(readlink /etc/binfmt.d/qemu-i386.conf)" = "$definition" ] &&
    [[ $("$qemu" --version) == *"(Debian $(dpkg-query -W -f='${Version}' qemu-user 2>/dev/null))"* ]]; then
    line=$(grep -m1 '^:qemu-i386:' "$definition")
    run_case beside qemu-i386 "$(cut -d: -f8 <<<"$line")" "$(cut -d: -f7 <<<"$line")"
    check "its own registration, run twice" "ready: 32-bit x86 programs run through qemu-i386 version [0-9.]+ .*, registered with flags" 0
else
    echo "skipped: its own registration, run twice: this machine's qemu-user is not registered by setup-emulator"
fi

left="/etc/apt/sources.list.d/oldhost-trixie.sources /etc/apt/preferences.d/oldhost-trixie"
caution="caution: $left \(setup-emulator's, for Debian 12\) keep every package of trixie out, and this system is, or is being, upgraded to trixie: as root, rm $left"
run_case beside i386-sound FP "$qemu" trixie trixie
check "on Debian 13, the trixie source and pin of 12 left" "$caution" 0
run_case beside i386-sound FP "$qemu" bookworm trixie
check "on Debian 12 whose sources name trixie (an upgrade under way)" "$caution" 0
run_case beside i386-sound FP "$qemu" bookworm bookworm
check "on Debian 12, the trixie source and pin are no caution" "^setup-emulator: ready" 0
if grep -q caution "$scratch/last-out"; then fail "... yet it cautions" "$(cat "$scratch/last-out")"; fi

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
