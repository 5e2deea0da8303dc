#!/usr/bin/env bash
# Makes a Debian machine able to build and run this project. Safe to run again.
#
#   scripts/setup.sh [--demo]
#
# 1. Installs the Debian packages the project uses, with apt's own account
#    of what comes and how much it downloads: with --demo only what the demo
#    and the package need (compiler, CMake, the i386 C library, dpkg-dev,
#    whose dpkg-shlibdeps computes the package's dependencies); without, also
#    what the tests and benchmarks use (GoogleTest, Google Benchmark for
#    both builds, valgrind, strace, setcap, man and lintian for the
#    launcher's and the package's tests, hyperfine for the launcher's
#    start-up benchmark; qemu-user-static, whose CPU models the strcpy
#    tests run on, only where the kernel runs 32-bit x86 programs itself:
#    under emulation they run on the registered emulator's), and the i386 C
#    library of Debian's multiarch (libc6:i386), which the package depends
#    on.
# 2. Makes sure 32-bit x86 programs start, and start well. A kernel that runs
#    them itself is left alone. Where they need an emulator, that is qemu-user
#    10 or later (earlier versions crash programs that stop and continue
#    threads): the distribution's own, or on Debian 12 bookworm-backports'
#    (only the emulator is taken from there), registered for i386 ELF files
#    through binfmt_misc in place of any older qemu. Where version 10 cannot
#    be had, the emulator the distribution has is used, with a caution.
# Needs root only when something is missing.
set -euo pipefail

demo_packages=(cmake make g++ g++-multilib dpkg-dev)
test_packages=(googletest libbenchmark-dev valgrind strace libcap2-bin man-db lintian hyperfine)
caution="caution: 32-bit x86 programs run under qemu-user here; thread stops held in every soak measured under version 10, but for real work use a kernel that runs them itself"
old_qemu_caution="caution: under this emulation, qemu-user before 10, signals to threads are not reliable and threaded programs that stop and continue threads crash; use qemu-user 10 or later, and for real work a kernel that runs 32-bit x86 programs itself"
# One line of figures, qemu-user 7.2 against 10, measured side by side.
old_qemu_figures="measured side by side: the thread-stop soak (4 controllers x 16 workers) crashed in 10 of 10 runs under qemu-user 7.2, and passed 10 of 10 under 10.0.2 and without an emulator"

binfmt=/proc/sys/fs/binfmt_misc
# ELF32, little-endian, executable or shared object (PIE), machine i386.
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

say() { echo "setup: $*"; }
is_root() { [ "$(id -u)" -eq 0 ]; }
need_root() {
    is_root && return 0
    say "$1; run this script as root to do it"
    exit 1
}

demo_only=
case "${1-}" in
--demo) demo_only=1 ;;
"") ;;
*) echo "usage: $0 [--demo]" >&2; exit 2 ;;
esac

# ---- packages ----------------------------------------------------------------

installed_version() {
    dpkg-query -W -f='${Status} ${Version}\n' "$1" 2>/dev/null | sed -n 's/^install ok installed //p' | head -n 1
}
missing() {
    local package
    for package in "$@"; do
        [ -n "$(installed_version "$package")" ] || echo "$package"
    done
}
apt_updated=
apt_update() {
    [ -n "$apt_updated" ] || apt-get update -q || say "apt-get update failed in part; going on with the lists it has"
    apt_updated=1
}
# install [-t RELEASE] PACKAGE...: these packages, none they merely recommend,
# and never by removing another. apt says what it installs, how much it
# downloads ("Need to get") and each download; of dpkg's lines, those that
# only announce an unpacking are left out. So is debconf's "delaying package
# configuration, since apt-utils is not installed": without apt-utils it
# cannot look at a package's questions before unpacking it, and asks them
# when it configures the package, here of no one (noninteractive), so
# nothing is lost.
install() {
    local release=()
    [ "$1" != -t ] || { release=("$1" "$2"); shift 2; }
    say "installing $*${release[*]:+ from ${release[1]}}"
    apt_update
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends --no-remove "${release[@]}" "$@" \
        2> >(grep -vx 'debconf: delaying package configuration, since apt-utils is not installed' >&2) |
        { grep -v -e '^(Reading database' -e '^Selecting previously unselected package' -e '^Preparing to unpack' || true; }
}

wanted=("${demo_packages[@]}")
[ -n "$demo_only" ] || wanted+=("${test_packages[@]}")
# The package's test installs the package, which needs the i386 C library of
# Debian's multiarch (libc6:i386): i386 is added to dpkg's architectures for
# it. Installed here, before any test starts an i386 program, since it
# brings the loader /lib/ld-linux.so.2 those programs start with. The i386
# build's strcpy benchmark needs Google Benchmark's i386 package.
if [ -z "$demo_only" ]; then
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        need_root "the i386 architecture is not in dpkg's list (for libc6:i386)"
        say "adding i386 to dpkg's architectures (for libc6:i386)"
        dpkg --add-architecture i386
        apt_updated=
    fi
    wanted+=(libc6:i386 libbenchmark-dev:i386)
fi
mapfile -t absent < <(missing "${wanted[@]}")
if [ ${#absent[@]} -ne 0 ]; then
    need_root "missing packages: ${absent[*]}"
    install "${absent[@]}"
fi

# ---- qemu-user 10 or later -----------------------------------------------------

codename=$(. /etc/os-release && echo "${VERSION_CODENAME-}")
backports=$codename-backports
backports_listed() {
    grep -Eqs "^[[:space:]]*deb[[:space:]].*[[:space:]]$backports([[:space:]]|\$)" \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.list ||
        grep -Eqs "^[[:space:]]*Suites:(.*[[:space:]])?$backports([[:space:]]|\$)" /etc/apt/sources.list.d/*.sources
}
# Adds backports as a sources entry of its own, on the mirror (and with the
# key) of the release's main entry, in the format the system uses (deb822
# .sources, or one-line .list).
enable_backports() {
    local file entry
    if entry=$(awk -v RS= -v suite="$codename" '
            /(^|\n)Types:[^\n]*[ \t]deb([ \t\n]|$)/ && $0 ~ "(^|\n)Suites:([^\n]*[ \t])?" suite "([ \t\n]|$)" {
                n = split($0, line, "\n")
                for (i = 1; i <= n; i++) {
                    if (line[i] ~ /^URIs:/) { split(line[i], uri, /[ \t]+/); out = "URIs: " uri[2] }
                    if (line[i] ~ /^Signed-By:[ \t]*\//) key = line[i]
                }
                print "Types: deb\n" out "\nSuites: " suite "-backports\nComponents: main" (key ? "\n" key : "")
                exit
            }' /etc/apt/sources.list.d/*.sources 2>/dev/null) && [ -n "$entry" ]; then
        file=/etc/apt/sources.list.d/$backports.sources
    elif entry=$(awk -v suite="$codename" '
            $1 == "deb" {
                i = 2; options = ""
                if ($2 ~ /^\[/) { while ($i !~ /\]$/ && i < NF) options = options " " $(i++); options = options " " $(i++) }
                if ($(i + 1) == suite) { print "deb" options " " $i " " suite "-backports main"; exit }
            }' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null) && [ -n "$entry" ]; then
        file=/etc/apt/sources.list.d/$backports.list
    elif compgen -G '/etc/apt/sources.list.d/*.sources' >/dev/null; then
        file=/etc/apt/sources.list.d/$backports.sources
        entry=$(printf '%s\n' "Types: deb" "URIs: http://deb.debian.org/debian" "Suites: $backports" \
            "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg")
    else
        file=/etc/apt/sources.list.d/$backports.list
        entry="deb http://deb.debian.org/debian $backports main"
    fi
    echo "$entry" >"$file"
    say "added $backports to apt's sources ($file); only qemu is installed from it"
    apt_updated=
}
# Sets ten_release to where qemu-user 10 or later comes from: empty for the
# distribution itself, or its backports. Fails where it cannot be had.
# (The candidate says nothing here: an installed version is its own.)
ten_release=
offers_ten() {
    local version
    for version in $(apt-cache madison qemu-user | awk -F' [|] ' -v from="$1" '{
            split($3, where, " ")
            if ((where[2] ~ /-backports\//) == (from == "backports")) print $2
        }'); do
        dpkg --compare-versions "$version" ge 1:10~ && return 0
    done
    return 1
}
find_ten() {
    apt_update
    if offers_ten distribution; then
        ten_release=
        return 0
    fi
    [ "$codename" = bookworm ] || return 1
    backports_listed || enable_backports
    apt_update
    offers_ten backports || return 1
    ten_release=$backports
}
# The qemu-user-static the tests use, from the release of an installed
# qemu-user 9.1 or later, which it must match (from 9.1 it is made of links
# to qemu-user's emulators).
install_test_qemu() {
    [ -z "$demo_only" ] && [ -n "$(missing qemu-user-static)" ] || return 0
    need_root "missing packages: qemu-user-static"
    if dpkg --compare-versions "$(installed_version qemu-user)" ge 1:9.1~; then
        find_ten || { say "qemu-user-static to match qemu-user $(installed_version qemu-user) cannot be had"; exit 1; }
        install ${ten_release:+-t "$ten_release"} qemu-user-static
    else
        install qemu-user-static
    fi
}

# ---- how 32-bit x86 programs start here ---------------------------------------

probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
cat >"$probe_dir/probe.c" <<'EOF'
#include <unistd.h>
int main(void) { char c; return write(1, "up\n", 3) != 3 || read(0, &c, 1) < 0; }
EOF
gcc -m32 -o "$probe_dir/probe" "$probe_dir/probe.c"

# Starts the probe and looks at it while it waits: when an emulator runs it
# (binfmt_misc), the kernel shows the emulator's file as its executable,
# whatever the kernel itself could do. Sets runs_as (native, emulated or
# none), and when emulated, emulator (the file the kernel holds) and
# emulator_version ("qemu-i386 7.2.22"; empty for anything but qemu).
probe_i386() {
    runs_as=none emulator='' emulator_version=''
    local line exe
    coproc probe { exec "$probe_dir/probe" 2>/dev/null; }
    # shellcheck disable=SC2154 # probe_PID comes with the coproc
    local pid=$probe_PID out=${probe[0]} in=${probe[1]}
    if read -r -t 10 line <&"$out" && [ "$line" = up ]; then
        exe=$(readlink "/proc/$pid/exe")
        if [ "$exe" = "$(readlink -f "$probe_dir/probe")" ]; then
            runs_as=native
        else
            runs_as=emulated emulator=$exe
            case ${exe##*/} in
            qemu-*)
                emulator_version=$("/proc/$pid/exe" --version 2>/dev/null |
                    sed -n '1s/^\(qemu-[^ ]*\) version \([0-9][0-9.]*\).*/\1 \2/p') ;;
            esac
        fi
    fi
    exec {in}>&-
    wait "$pid" 2>/dev/null || true
}
major() { local version=${1##* }; echo "${version%%.*}"; }
report() {
    say "ready: 32-bit x86 programs run through $emulator_version ($emulator)"
    if [ "$(major "$emulator_version")" -ge 10 ]; then
        say "$caution"
    else
        say "$old_qemu_caution"
        say "$old_qemu_figures"
    fi
}
i386_entry() {
    [ "${1##*/}" = qemu-i386 ] && return 0
    grep -qx enabled "$1" || return 1
    local offset magic
    offset=$(sed -n 's/^offset //p' "$1")
    magic=$(sed -n 's/^magic //p' "$1")
    [ "$offset" = 0 ] && [[ $magic == 7f454c4601* ]] && [ "${magic:36:4}" = 0300 ]
}
# register EMULATOR: for i386 ELF files, in place of every enabled entry that
# takes them. F: the kernel opens the emulator now, so it works in any mount
# namespace and root.
register() {
    local entry
    if [ ! -e "$binfmt/register" ] && ! mount -t binfmt_misc binfmt_misc "$binfmt"; then
        say "cannot mount binfmt_misc; in a container, the host must allow it"
        exit 1
    fi
    for entry in "$binfmt"/*; do
        case ${entry##*/} in register | status) continue ;; esac
        if i386_entry "$entry"; then echo -1 >"$entry"; fi
    done
    echo ":qemu-i386:M::$magic:$mask:$1:F" >"$binfmt/register"
}

probe_i386
if [ "$runs_as" = native ]; then
    install_test_qemu
    say "ready: 32-bit x86 programs run natively"
    exit 0
fi
if [ "$runs_as" = emulated ] && [ -z "$emulator_version" ]; then
    say "ready: 32-bit x86 programs run through $emulator here, which is left as it is"
    exit 0
fi
if [ "$runs_as" = emulated ] && [ "$(major "$emulator_version")" -ge 10 ]; then
    report
    exit 0
fi

# None, or a qemu before 10.
before=${emulator_version:+$emulator_version ($emulator)}
if ! is_root; then
    [ "$runs_as" = emulated ] || need_root "this kernel does not start 32-bit x86 programs; they need qemu-user 10 or later"
    say "32-bit x86 programs run through $before; run this script as root to put qemu-user 10 or later in its place"
    report
    exit 0
fi
if find_ten; then
    # Those of qemu-user's companions that are here must come along.
    qemu_packages=(qemu-user)
    [ -z "$(installed_version qemu-user-binfmt)" ] || qemu_packages+=(qemu-user-binfmt)
    [ -n "$demo_only" ] && [ -z "$(installed_version qemu-user-static)" ] || qemu_packages+=(qemu-user-static)
    mapfile -t old < <(for package in "${qemu_packages[@]}"; do
        dpkg --compare-versions "$(installed_version "$package")" ge 1:10~ || echo "$package"
    done)
    [ ${#old[@]} -eq 0 ] || install ${ten_release:+-t "$ten_release"} "${old[@]}"
    register /usr/bin/qemu-i386
elif [ "$runs_as" = none ]; then
    say "qemu-user 10 or later cannot be had here: using the distribution's qemu-user-static"
    [ -z "$(missing qemu-user-static)" ] || install qemu-user-static
    register /usr/bin/qemu-i386-static
else
    say "qemu-user 10 or later cannot be had here: 32-bit x86 programs stay on $before"
    install_test_qemu
fi

probe_i386
if [ "$runs_as" != emulated ]; then
    say "registered qemu for 32-bit x86 programs, but they still do not start"
    exit 1
fi
[ -z "$before" ] || [ "$before" = "$emulator_version ($emulator)" ] ||
    say "replaced $before with $emulator_version ($emulator) for 32-bit x86 programs"
report
