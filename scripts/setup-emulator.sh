#!/bin/bash
# Gives a Debian machine whose kernel runs no 32-bit x86 programs an emulator
# sound enough for them: qemu-user 10.0.13 or later. Earlier versions crash
# programs that stop and continue threads (before 10) or hang now and then
# in a fork that follows a thread's end (10.0.2). Safe to run again; needs
# root only when something is to be done.
#
#   setup-emulator        (installed as PREFIX/share/oldhost/setup-emulator)
#
# - A kernel that runs 32-bit x86 programs itself is left alone; so is a
#   sound emulator already registered for them (10.0.13 or later, flags F
#   and P), whoever registered it.
# - In a chroot or a container, what the kernel runs is the host's: it only
#   says whether that is sound, changes nothing, and says to run it on the
#   host if not.
# - Debian 13 and later: the distribution's own qemu-user.
# - Debian 12: Debian 13's (trixie's) qemu-user, a static build that needs no
#   other package, from a trixie entry in apt's sources that a pin keeps to
#   the emulator's packages alone; Debian 12's own stop at 10.0.2.
# - It registers that emulator for i386 ELF files through binfmt_misc, in
#   place of any other registered for them, now and at every start: as
#   Debian's qemu-user-binfmt does for other CPUs, /etc/binfmt.d gets a link
#   to the definition qemu-user ships (read by systemd-binfmt at start). Its
#   flags: F (the kernel opens the emulator once, so it works in any chroot
#   or container), P (the program gets argv[0] as it was typed, as on a
#   kernel that runs it itself), O (the kernel opens the program).
set -euo pipefail

sound=10.0.13  # the first qemu-user measured without the fork hang
name=qemu-i386
definition=/usr/share/qemu/binfmt.d/$name.conf  # comes with qemu-user
binfmt=/proc/sys/fs/binfmt_misc
binfmt_file=/etc/binfmt.d/$name.conf  # masks a file of the same name in /usr/lib/binfmt.d
trixie_sources=/etc/apt/sources.list.d/oldhost-trixie.sources
trixie_pin=/etc/apt/preferences.d/oldhost-trixie
# Set up on Debian 12; on 13 the pin keeps every package of trixie out.
trixie_left="$trixie_sources $trixie_pin"
# The loader of the i386 C library: an i386 program every machine that runs
# old ones has (libc6:i386, or libc6-i386), used here as the probe.
probe=/lib/ld-linux.so.2

say() { echo "setup-emulator: $*"; }
caution() { echo "setup-emulator: caution: $*" >&2; }
fail() { say "$*" >&2; exit 1; }
case "${1-}" in
"") ;;
-h | --help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
*) echo "usage: $0" >&2; exit 2 ;;
esac
codename=$(. /etc/os-release && echo "${VERSION_CODENAME-}")
# Debian 12's trixie source and pin, left behind by an upgrade to 13 (or
# to be, once apt's own sources name trixie): there the pin keeps every
# package of trixie out, and apt upgrades nothing.
upgraded_to_trixie() {
    [ -n "$codename" ] && [ "$codename" != bookworm ] && return 0
    { grep -lsE '^[[:space:]]*(deb(-src)?[[:space:]].*[[:space:]]trixie|Suites:.*[[:space:]]trixie)([-[:space:]]|$)' \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources || true; } |
        grep -qvxF "$trixie_sources"
}
left=$(for file in $trixie_left; do [ ! -e "$file" ] || echo "$file"; done | paste -sd' ')
if [ -n "$left" ] && upgraded_to_trixie; then
    # The pin is what keeps trixie's packages out; the source alone only
    # repeats what the system's own sources say.
    if [ -e "$trixie_pin" ]; then
        caution "$left (setup-emulator's, for Debian 12) keep every package of trixie out, and this system is," \
            "or is being, upgraded to trixie: as root, rm $left"
    else
        caution "$left (setup-emulator's, for Debian 12) is of no use once this system is, or is being," \
            "upgraded to trixie: as root, rm $left"
    fi
fi
[ -e "$probe" ] || fail "no i386 C library here ($probe): dpkg --add-architecture i386 && apt-get update && apt-get install libc6:i386"

# ---- what runs 32-bit x86 programs now ----------------------------------------

# In a chroot or a container, binfmt_misc and what the kernel starts are
# the host's, and the kernel's own answer cannot be had apart from them.
# A chroot: its root is not process 1's (where that can be seen), or the
# kernel refuses it a user namespace, as it does in a chroot; to root it
# refuses one elsewhere only in a container that forbids them. (To another
# user it may refuse one anywhere: such a user changes nothing anyway.)
confined() {
    local own init
    own=$(stat -Lc %d:%i / 2>/dev/null) && init=$(stat -Lc %d:%i /proc/1/root/. 2>/dev/null) &&
        [ "$own" != "$init" ] && return 0
    [ "$(id -u)" -eq 0 ] && ! unshare --user -- true 2>/dev/null
}

# 0 when the kernel runs them itself, 1 when it does not, 2 when this
# cannot be told (then the emulator registered for them is taken to be what
# runs them). Asked in a binfmt_misc of its own, which starts empty (Linux
# 6.7 and later give each user namespace one), so that no emulator
# registered on the machine answers in the kernel's place. Where there is
# none to be had, a machine with no emulator registered for them answers.
kernel_runs_i386() {
    local status=0
    unshare --user --map-root-user --mount -- sh -c \
        'mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || exit 99
         "$0" --version >/dev/null 2>&1 || exit 98' "$probe" 2>/dev/null || status=$?
    case $status in
    0) return 0 ;;
    98) return 1 ;;
    esac
    [ -z "$(i386_entries)" ] || return 2
    "$probe" --version >/dev/null 2>&1 || return 1
}
# Every enabled binfmt_misc entry that takes i386 ELF files, by name.
i386_entries() {
    local entry offset entry_magic
    for entry in "$binfmt"/*; do
        case ${entry##*/} in register | status | '*') continue ;; esac
        grep -qx enabled "$entry" 2>/dev/null || continue
        offset=$(sed -n 's/^offset //p' "$entry")
        entry_magic=$(sed -n 's/^magic //p' "$entry")
        [ "$offset" = 0 ] && [[ $entry_magic == 7f454c4601* ]] && [ "${entry_magic:36:4}" = 0300 ] &&
            echo "${entry##*/}"
    done
}
# What the kernel starts for an i386 program: qemu-user reads its options
# from the environment too, so QEMU_VERSION makes whichever qemu the kernel
# runs name itself ("qemu-i386 version 10.0.13 (Debian 1:10.0.13+ds-0+deb13u1)").
running_emulator() {
    QEMU_VERSION=1 "$probe" 2>/dev/null | sed -n '1s/^\(qemu-i386 version .*\)/\1/p' || true
}
upstream() { sed -n 's/^qemu-i386 version \([0-9][0-9.]*\).*/\1/p' <<<"$1"; }
is_sound() { [ -n "$1" ] && dpkg --compare-versions "$1" ge "$sound"; }

installed_version() {
    dpkg-query -W -f='${Status} ${Version}\n' "$1" 2>/dev/null | sed -n 's/^install ok installed //p'
}
# "is installed but not registered", "is not installed", ...: what of
# qemu-user is missing here.
qemu_state() {
    local version
    version=$(installed_version qemu-user)
    if [ -z "$version" ]; then
        echo "qemu-user is not installed"
    elif dpkg --compare-versions "$version" ge "1:$sound~"; then
        echo "qemu-user $version is installed but not registered for them"
    else
        echo "qemu-user $version is installed, older than $sound"
    fi
}

# Where no entry for them can be seen and yet a qemu runs them, the entry
# is the host's, out of sight: a container that does not show binfmt_misc,
# or a chroot to a user who cannot see process 1's root.
hosts_entry() { [ -z "$(i386_entries)" ] && [ -n "$(running_emulator)" ]; }

if confined || hosts_entry; then
    now=$(running_emulator)
    if is_sound "$(upstream "$now")"; then
        say "ready: 32-bit x86 programs run through $now, the host's (a chroot or a container: nothing done here)"
        exit 0
    elif [ -n "$now" ]; then
        fail "32-bit x86 programs run through $now here, the host's, which is older than $sound: this is a chroot or a container, where nothing is changed; run setup-emulator on the host"
    elif "$probe" --version >/dev/null 2>&1; then
        say "32-bit x86 programs run here, and no qemu runs them (the host's kernel runs them itself): nothing done"
        exit 0
    fi
    fail "no 32-bit x86 programs run here: this is a chroot or a container, where nothing is changed; run setup-emulator on the host"
fi

case_native=0
kernel_runs_i386 || case_native=$?
if [ "$case_native" -eq 0 ]; then
    entries=$(i386_entries)
    if [ -n "$entries" ]; then
        say "this kernel runs 32-bit x86 programs itself; binfmt_misc sends them to another program ($(paste -sd' ' <<<"$entries")), which is left as it is"
    else
        say "this kernel runs 32-bit x86 programs itself: no emulator is needed, nothing done"
    fi
    exit 0
fi

# The definition's line (":qemu-i386:M::MAGIC:MASK:INTERPRETER:FLAGS"),
# interpreter and flags.
registration() { grep -m1 "^:$name:" "$definition" 2>/dev/null; }
field() { registration | cut -d: -f"$1"; }
# Ready: the installed qemu-user, sound, runs them, registered from its
# definition alone, now and at every start.
ready() {
    local running
    running=$(running_emulator)
    is_sound "$(upstream "$running")" &&
        [[ $running == *"(Debian $(installed_version qemu-user))"* ]] &&
        [ "$(i386_entries)" = "$name" ] &&
        grep -qxF "interpreter $(field 7)" "$binfmt/$name" &&
        [ "$(sed -n 's/^flags: //p' "$binfmt/$name" | grep -o . | sort | paste -sd '')" = \
            "$(field 8 | grep -o . | sort | paste -sd '')" ] &&
        [ "$(readlink "$binfmt_file")" = "$definition" ]
}
if ready; then
    say "ready: 32-bit x86 programs run through $(running_emulator), registered with flags $(field 8) ($binfmt_file)"
    exit 0
fi
before=$(running_emulator)
# A sound emulator registered some other way (by hand, by a container's
# host, by another package) is left as it is: no download, and no moment
# in which nothing is registered.
sound_entry=
if is_sound "$(upstream "$before")"; then
    for entry in $(i386_entries); do
        entry_flags=$(sed -n 's/^flags: //p' "$binfmt/$entry")
        [[ $entry_flags == *F* && $entry_flags == *P* ]] && sound_entry="$entry (flags $entry_flags)"
    done
    if [ -n "$sound_entry" ]; then
        say "ready: 32-bit x86 programs run through $before, registered as $sound_entry; left as it is"
        exit 0
    fi
fi
if [ "$(id -u)" -ne 0 ]; then
    if [ -n "$before" ]; then
        fail "32-bit x86 programs run through $before here, not qemu-user $sound or later registered with flags F and P: run this as root to set that up"
    fi
    case $(qemu_state) in
    *"not registered"*) fail "this kernel runs no 32-bit x86 programs and $(qemu_state): run this as root to register it" ;;
    esac
    fail "this kernel runs no 32-bit x86 programs and $(qemu_state): run this as root to install qemu-user $sound or later and register it"
fi

# ---- qemu-user, sound -----------------------------------------------------------

candidate() { apt-cache policy qemu-user 2>/dev/null | sed -n 's/^ *Candidate: //p'; }
offers_sound() {
    local version
    version=$(candidate)
    [ -n "$version" ] && [ "$version" != "(none)" ] && dpkg --compare-versions "$version" ge "1:$sound~"
}
# The URI of this machine's Debian mirror, from the entry of its release in
# apt's sources (one-line or deb822); Debian's own where none is found.
mirror() {
    local uri
    uri=$(awk -v suite="$codename" '$1 == "deb" {
            i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/ && i < NF) i++
            if ($2 ~ /^\[/) i++
            if ($(i + 1) == suite) { print $i; exit }
        }' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null)
    [ -n "$uri" ] || uri=$(awk -v RS= -v suite="$codename" '
            $0 ~ "(^|\n)Suites:([^\n]*[ \t])?" suite "([ \t\n]|$)" && match($0, /(^|\n)URIs:[ \t]*[^ \t\n]+/) {
                s = substr($0, RSTART, RLENGTH); sub(/^\n?URIs:[ \t]*/, "", s); print s; exit
            }' /etc/apt/sources.list.d/*.sources 2>/dev/null)
    echo "${uri:-http://deb.debian.org/debian}"
}
# Debian 12: trixie in apt's sources, for amd64, pinned so that nothing but
# the emulator's packages can come from it (priority -1: never installed).
add_trixie() {
    local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    cat >"$trixie_sources" <<EOF
# Debian 13's qemu-user, for 32-bit x86 programs (oldhost's setup-emulator);
# $trixie_pin keeps all else of trixie out. Its package lists alone are
# fetched: a source whose other indexes (apt-file's Contents) fail to come
# would lose its package lists with them.
Types: deb
URIs: $(mirror)
Suites: trixie
Components: main
Architectures: amd64
Targets: Packages
$([ -e "$keyring" ] && echo "Signed-By: $keyring")
EOF
    cat >"$trixie_pin" <<'EOF'
# From trixie, qemu-user and its companions alone (oldhost's setup-emulator).
# Remove this file and oldhost-trixie.sources before upgrading to Debian 13.
Package: qemu-user qemu-user-static qemu-user-binfmt
Pin: release n=trixie
Pin-Priority: 990

Package: *
Pin: release n=trixie
Pin-Priority: -1
EOF
    say "added trixie to apt's sources ($trixie_sources), pinned ($trixie_pin) so that only qemu-user and its companions come from it"
}
apt_update() {
    say "apt-get update"
    apt-get update || say "apt-get update failed in part; going on with the lists it has"
}

if ! dpkg --compare-versions "$(installed_version qemu-user)" ge "1:$sound~"; then
    apt_update
    from=$codename
    if ! offers_sound; then
        [ "$codename" = bookworm ] ||
            fail "apt's sources offer no qemu-user $sound or later here (candidate: $(candidate)); install one as /usr/bin/qemu-i386 and run this again"
        grep -qx 'Targets: Packages' "$trixie_sources" 2>/dev/null && [ -e "$trixie_pin" ] || add_trixie
        apt_update
        offers_sound || fail "trixie's qemu-user is not to be had (candidate: $(candidate)); see $trixie_sources"
        from=trixie
    fi
    # Its companions that are installed come along, at the same version.
    packages=(qemu-user)
    for companion in qemu-user-static qemu-user-binfmt; do
        [ -z "$(installed_version "$companion")" ] || packages+=("$companion")
    done
    say "installing ${packages[*]} $(candidate) from $from"
    # debconf's "delaying package configuration" (no apt-utils) loses
    # nothing here: the packages ask no one (noninteractive).
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends --no-remove "${packages[@]}" \
        2> >(grep -vx 'debconf: delaying package configuration, since apt-utils is not installed' >&2)
fi
flags=$(field 8) || true # no definition: said just below
[ -n "$flags" ] || fail "qemu-user $(installed_version qemu-user) has no $definition to register"
[[ $flags == *F* && $flags == *P* ]] || fail "$definition registers with flags $flags, not F and P"

# ---- registered ------------------------------------------------------------------

if [ ! -e "$binfmt/register" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null ||
        fail "cannot mount binfmt_misc on $binfmt; in a container, the host must register the emulator"
fi
mkdir -p "${binfmt_file%/*}"
[ ! -e "$binfmt_file" ] || [ -L "$binfmt_file" ] || say "$binfmt_file was a file of its own; it is now a link to $definition"
ln -sfn "$definition" "$binfmt_file"
replaced=
for entry in $(i386_entries); do
    echo -1 >"$binfmt/$entry"
    [ "$entry" = "$name" ] || replaced+=" $entry"
done
registration >"$binfmt/register"
say "registered $(field 7) for 32-bit x86 programs with flags $flags, now and at every start ($binfmt_file -> $definition)"
[ -z "$replaced" ] || say "in place of:$replaced"
# Others that would register an emulator for them at start too (the last
# registered is the one the kernel runs).
magic=$(field 5)
others=$({
    grep -lsF -e "$magic" /usr/lib/binfmt.d/*.conf /run/binfmt.d/*.conf /etc/binfmt.d/*.conf |
        grep -vxF -e "$binfmt_file" -e "/usr/lib/binfmt.d/$name.conf"
    grep -lsF -e "$magic" /var/lib/binfmts/*
} || true)
[ -z "$others" ] || say "caution: these register another emulator for 32-bit x86 programs at start: $(paste -sd' ' <<<"$others")"

now=$(running_emulator)
is_sound "$(upstream "$now")" || fail "registered $(field 7), but 32-bit x86 programs run through ${now:-nothing}"
[ -z "$before" ] || [ "$before" = "$now" ] || say "replaced $before"
say "ready: 32-bit x86 programs run through $now"
