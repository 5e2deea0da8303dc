#!/usr/bin/env bash
# The Debian package as a machine meets it: made by cpack from the build,
# looked at as lintian and dpkg see it, installed with apt-get, used as a
# user would (oldhost on PATH, an i386 program that starts a 64-bit one),
# then purged, after which nothing of it may be left.
# usage: package_test.sh CPACK BUILD_DIR DEMO VERSION
#
# It installs and purges the package, so it needs root, and a machine where
# the package is not installed already (it would be replaced, then purged).
# It exits 77 without root. The i386 C library of multiarch (libc6:i386)
# must be installed before the tests start: installed here, it would take
# /lib/ld-linux.so.2 from libc6-i386 while other tests run i386 programs.
set -u
cpack=$1 build=$2 demo=$3 version=$4

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: installing the package needs root"
    exit 77
fi
if dpkg-query -W -f='${Status}' oldhost 2>/dev/null | grep -qv 'not-installed'; then
    echo "FAIL: oldhost is installed on this machine ($(dpkg-query -W -f='${Status} ${Version}' oldhost));"
    echo "      this test installs and purges its own: purge it first (apt-get purge oldhost)"
    exit 1
fi
if ! dpkg-query -W -f='${Status}\n' libc6:i386 2>/dev/null | grep -q '^install ok installed'; then
    echo "FAIL: the i386 C library of multiarch is not installed:"
    echo "      dpkg --add-architecture i386 && apt-get update && apt-get install libc6:i386"
    exit 1
fi

# apt-get waits for another apt or dpkg (up to two minutes) rather than fail.
# Between the steps of another apt run (another test of a package, on a
# shared machine), dpkg's database says "interrupted", and apt refuses at
# once, without waiting: while a dpkg runs, it is asked again.
apt_get() {
    local try output status
    for try in 1 2 3 4 5 6 7 8 9 10; do
        status=0
        output=$(apt-get -o DPkg::Lock::Timeout=120 -y -qq "$@" 2>&1) || status=$?
        [ "$status" -ne 0 ] && grep -q 'dpkg was interrupted' <<<"$output" && pgrep -x dpkg >/dev/null || break
        sleep 10
    done
    [ -z "$output" ] || echo "$output"
    return "$status"
}

scratch=$(mktemp -d)
installed=
cleanup() {
    [ -z "$installed" ] || apt_get purge oldhost >/dev/null 2>&1
    rm -rf "$scratch"
}
trap cleanup EXIT
failures=0

pass() { echo "ok: $1"; }
fail() {
    echo "FAIL: $1"
    [ $# -lt 2 ] || sed 's/^/    /' <<<"$2"
    failures=$((failures + 1))
}
finish() {
    [ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
    exit 0
}

# Every file the package must hold, and nothing else (folders aside).
# /usr/lib32/oldhost is a link to the i386 folder, for the loader of
# libc6-i386, which expands $LIB to lib32.
expected_files="\
/usr/bin/oldhost
/usr/lib/i386-linux-gnu/oldhost/pastlink.so
/usr/lib/i386-linux-gnu/oldhost/tidfreeze.so
/usr/lib/i386-linux-gnu/oldhost/wideino.so
/usr/lib/x86_64-linux-gnu/oldhost/pastlink.so
/usr/lib/x86_64-linux-gnu/oldhost/tidfreeze.so
/usr/lib/x86_64-linux-gnu/oldhost/wideino.so
/usr/lib32/oldhost
/usr/share/doc/oldhost/changelog.gz
/usr/share/doc/oldhost/copyright
/usr/share/lintian/overrides/oldhost
/usr/share/man/man1/oldhost.1.gz
/usr/share/oldhost/setup-emulator"
# The folders that are the package's alone, which purge must take away.
own_folders="/usr/lib/i386-linux-gnu/oldhost /usr/lib/x86_64-linux-gnu/oldhost /usr/share/doc/oldhost /usr/share/oldhost"
# A folder, not a link to one.
is_folder() { [ -d "$1" ] && [ ! -L "$1" ]; }

# ---- made, and its files
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/made" >"$scratch/cpack.log" 2>&1 ||
    { fail "cpack" "$(cat "$scratch/cpack.log")"; finish; }
package=$(echo "$scratch"/made/*.deb)
[ -f "$package" ] || { fail "cpack made one .deb" "$(ls "$scratch/made")"; finish; }
root=$scratch/unpacked
dpkg-deb -x "$package" "$root" || { fail "dpkg-deb -x"; finish; }

files=$(cd "$root" && find . ! -type d | sed 's/^\.//' | LC_ALL=C sort)
[ "$files" = "$expected_files" ] && pass "the package holds exactly the files listed" ||
    fail "the package's files differ from those listed (< listed, > in the package)" \
        "$(diff <(echo "$expected_files") <(echo "$files") | grep '^[<>]')"

# ---- control fields
field() { dpkg-deb -f "$package" "$1"; }
[ "$(field Package)" = oldhost ] && pass "Package: oldhost" || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] && pass "Version: the project's, $version" ||
    fail "Version: $(field Version) (wanted $version)"
# oldhost and the empty x86-64 twins are x86-64; the i386 libraries are only
# loaded by the i386 loader into old programs.
[ "$(field Architecture)" = amd64 ] && pass "Architecture: amd64" || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
# The version each C library is asked for in Depends: "libc6:i386" or "libc6".
wanted_version() {
    sed -nE "s/.*(^|, )$1 \\(>= ([0-9.]+)\\)(,.*|$)/\\2/p" <<<"$depends"
}
for name in libc6:i386 libc6; do
    [ -n "$(wanted_version "$name")" ] && pass "Depends names $name, with a version" ||
        fail "Depends lacks $name (>= VERSION)" "$depends"
done
# Every package Depends names is one apt knows (not libc6-i386:i386, which a
# build on g++-multilib's libc6-i386 alone would name).
unknown=$(sed 's/([^)]*)//g; s/[,|]/\n/g' <<<"$depends" | tr -d ' ' | sed '/^$/d' |
    while read -r name; do apt-cache show --no-all-versions "$name" >/dev/null 2>&1 || echo "$name"; done)
[ -z "$unknown" ] && pass "every package Depends names exists" ||
    fail "Depends names packages apt does not know: $(paste -sd' ' <<<"$unknown")" "$depends"
# Of the maintainer scripts and triggers, none: the package puts nothing
# where the loader searches, and runs nothing when it comes or goes.
control=$(dpkg-deb --ctrl-tarfile "$package" | tar -t | sed 's|^\./||; /^$/d' | LC_ALL=C sort | paste -sd' ')
[ "$control" = "control md5sums" ] && pass "control holds control and md5sums alone" ||
    fail "control holds: $control (wanted control md5sums)"

# ---- every ELF file is of the class its place says, and asks for no newer
# C library than Depends names for that class: the newest of the GLIBC_
# versions it needs (its version needs, .gnu.version_r, which the loader
# checks before it runs a line of the file) is within that version
# (GLIBC_2.38 in libc6 2.38 on).
glibc_needs() {
    readelf -W --version-info "$1" | sed -n '/^Version needs section/,$s/.* Name: \(GLIBC_[^ ]*\) .*/\1/p'
}
while IFS= read -r file; do
    [ -f "$root$file" ] && [ ! -L "$root$file" ] &&
        [ "$(head -c4 "$root$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
    machine=$(readelf -h "$root$file" | sed -n 's/^ *Machine: *//p')
    case $file in
    /usr/lib/i386-linux-gnu/*) wanted="Intel 80386" library=libc6:i386 ;;
    *) wanted="Advanced Micro Devices X86-64" library=libc6 ;;
    esac
    [ "$machine" = "$wanted" ] && pass "$file: $machine" || fail "$file: $machine (wanted $wanted)"
    needs=$(glibc_needs "$root$file")
    newest=$(sed -n 's/^GLIBC_\([0-9][0-9.]*\)$/\1/p' <<<"$needs" | sort -uV | tail -n 1)
    floor=$(wanted_version "$library")
    if [ -n "$needs" ] && grep -qv '^GLIBC_[0-9][0-9.]*$' <<<"$needs"; then
        fail "$file needs versions no Depends can cover: $(grep -v '^GLIBC_[0-9][0-9.]*$' <<<"$needs" | paste -sd' ')"
    elif [ -z "$newest" ] || dpkg --compare-versions "$newest" le "${floor:-0}"; then
        pass "$file needs GLIBC_${newest:-nothing}, within $library (>= ${floor:-?})"
    else
        fail "$file needs GLIBC_$newest, newer than Depends' $library (>= ${floor:-?})"
    fi
done <<<"$files"

# ---- lintian: no error (warnings are printed, not failed)
if command -v lintian >/dev/null; then
    report=$(lintian --tag-display-limit 0 "$package" 2>&1)
    grep -v '^running with root' <<<"$report" | sed 's/^/    /'
    if grep -q '^E: ' <<<"$report"; then
        fail "lintian reports errors" "$(grep '^E: ' <<<"$report")"
    else
        pass "lintian reports no error"
    fi
else
    fail "lintian is not installed (scripts/setup.sh installs it)"
fi

# ---- installed
apt_get install --no-install-recommends "$package" >"$scratch/apt.log" 2>&1 &&
    installed=1 || { fail "apt-get install $package" "$(cat "$scratch/apt.log")"; finish; }
pass "apt-get install the package"
listed=$(dpkg -L oldhost | while IFS= read -r path; do is_folder "$path" || echo "$path"; done | LC_ALL=C sort)
[ "$listed" = "$expected_files" ] && pass "dpkg -L oldhost: the files listed" ||
    fail "dpkg -L oldhost differs from the files listed" \
        "$(diff <(echo "$expected_files") <(echo "$listed") | grep '^[<>]')"
missing=$(while IFS= read -r file; do [ -e "$file" ] || echo "$file"; done <<<"$expected_files")
[ -z "$missing" ] && pass "every file is in its place" || fail "not on disk" "$missing"

export PATH=/usr/sbin:/usr/bin:/sbin:/bin XDG_CACHE_HOME=$scratch/cache
unset LD_PRELOAD LD_LIBRARY_PATH DEBUG
[ "$(command -v oldhost)" = /usr/bin/oldhost ] && pass "oldhost on PATH is /usr/bin/oldhost" ||
    fail "oldhost on PATH: $(command -v oldhost)"
output=$(oldhost --version 2>&1)
[ $? -eq 0 ] && grep -Fqw -- "$version" <<<"$output" && pass "oldhost --version says $version" ||
    fail "oldhost --version" "$output"

# An i386 program that shows the libraries mapped into it, then makes
# itself a 64-bit program (cat, showing its own): each must hold its own
# class of the libraries, from the package's folders, with not a word on
# standard error.
cat >"$scratch/maps.c" <<'EOF'
#include <stdio.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char **argv) {
    char line[4096];
    FILE *maps = fopen("/proc/self/maps", "r");
    if (!maps) return 2;
    while (fgets(line, sizeof line, maps))
        if (strstr(line, "/oldhost/")) fputs(strchr(line, '/'), stdout);
    puts("-- 64-bit:");
    fflush(stdout);
    if (argc > 1) execv(argv[1], argv + 1);
    return argc > 1 ? 127 : 0;
}
EOF
cc -m32 -O2 -o "$scratch/maps" "$scratch/maps.c" || { fail "cc -m32 maps.c"; finish; }
# And the same with a stand-in, which the user's cache holds for each class.
mapped() { sed -n "$1" "$scratch/out" | grep -F "$2"; }
for stand_in in "" libgone.so.9; do
    oldhost ${stand_in:+--stand-in "$stand_in"} "$scratch/maps" /bin/cat /proc/self/maps \
        >"$scratch/out" 2>"$scratch/err"
    status=$?
    bad=
    for class in i386 x86_64; do
        case $class in
        i386) part='1,/^-- 64-bit:$/p' who="the i386 program" ;;
        x86_64) part='/^-- 64-bit:$/,$p' who="the 64-bit child" ;;
        esac
        for file in "/usr/lib/$class-linux-gnu/oldhost/tidfreeze.so" "/usr/lib/$class-linux-gnu/oldhost/pastlink.so" \
            "/usr/lib/$class-linux-gnu/oldhost/wideino.so" \
            ${stand_in:+"$XDG_CACHE_HOME/oldhost/stand-ins/lib/$class-linux-gnu/$stand_in"}; do
            [ -n "$(mapped "$part" "$file")" ] || bad+="$who lacks $file"$'\n'
        done
    done
    if [ "$status" -eq 0 ] && [ -z "$bad" ] && [ ! -s "$scratch/err" ]; then
        pass "an i386 program holds the three i386 libraries${stand_in:+ and its stand-in}, its 64-bit child the three empty ones${stand_in:+ and its own}, in silence"
    else
        fail "the i386 program and its 64-bit child${stand_in:+, --stand-in $stand_in}: status $status" \
            "$bad$(cat "$scratch/out")"$'\n'"standard error:"$'\n'"$(cat "$scratch/err")"
    fi
done

# The demo: its thread stops and continues (tidfreeze.so), and it starts at
# all (it needs pastlink.so by name).
output=$(oldhost --debug "$demo" 2>&1)
status=$?
if [ "$status" -eq 0 ] &&
    grep -q 'blocking, waiting for SIGUSR2' <<<"$output" &&
    grep -q 'B froze while A and C went on' <<<"$output" &&
    grep -q 'SIGUSR2 recieved, unblocking thread' <<<"$output" &&
    grep -q 'B counts again' <<<"$output" &&
    grep -Eq 'done +all good' <<<"$output"; then
    pass "the demo's thread stops and continues, through the installed oldhost"
else
    fail "the demo through the installed oldhost: status $status" "$output"
fi

# What oldhost runs, with --check and for a run: every program started,
# but the one it was given, comes from a package that Depends names, or is
# the emulator this machine runs 32-bit x86 programs under (binfmt_misc,
# by the path registered or the file it leads to), which is the machine's
# and no dependency.
# The packages that hold PATH, by dpkg's list of their files: a line of
# dpkg-query -S that names PATH itself, never one that tells of a diversion
# ("diversion by libc6 from: /lib/ld-linux.so.2", as Debian 13 has for the
# loader, whose file the package holds under /usr).
owners() {
    dpkg-query -S "$1" 2>/dev/null | awk -v path="$1" '
        index($0, "diversion by ") != 1 && (at = index($0, ": ")) && substr($0, at + 2) == path {
            n = split(substr($0, 1, at - 1), names, ", ")
            for (i = 1; i <= n; i++) print names[i]
        }'
}
depended=$(sed -E 's/\([^)]*\)//g; s/[,|]/ /g' <<<"$depends")
# The emulators: those binfmt_misc names, where it is mounted, and the file
# the kernel runs for an i386 program, as its process shows it while it
# waits (also in a chroot, where binfmt_misc is often not mounted).
cat >"$scratch/waits.c" <<'EOF'
#include <unistd.h>
int main(void) { char c; return write(1, "up\n", 3) != 3 || read(0, &c, 1) < 0; }
EOF
cc -m32 -o "$scratch/waits" "$scratch/waits.c" || { fail "cc -m32 waits.c"; finish; }
coproc waits { exec "$scratch/waits"; }
# shellcheck disable=SC2154 # waits_PID comes with the coproc
waits_pid=$waits_PID waits_out=${waits[0]} waits_in=${waits[1]}
read -r -t 60 line <&"$waits_out" && kernel_runs=$(readlink "/proc/$waits_pid/exe") || kernel_runs=
exec {waits_in}>&-
wait "$waits_pid"
emulators=$(sed -n 's/^interpreter //p' /proc/sys/fs/binfmt_misc/* 2>/dev/null |
        while IFS= read -r path; do echo "$path"; readlink -f "$path"; done
    [ "$kernel_runs" = "$(readlink -f "$scratch/waits")" ] || echo "$kernel_runs")
# Each run as an option (or none) and a program, whose path may hold spaces.
for run in "--check:$demo" ":$scratch/maps"; do
    option=${run%%:*} target=${run#*:}
    strace -f -qq -e trace=execve -e signal=none -o "$scratch/trace" oldhost ${option:+"$option"} "$target" \
        >"$scratch/run.out" 2>&1
    status=$?
    started=$(sed -nE 's/^[0-9]+ +execve\("([^"]*)".* = 0$/\1/p' "$scratch/trace" |
        grep -vxF -e /usr/bin/oldhost -e "$target" | sort -u)
    strays=
    while IFS= read -r program; do
        [ -n "$program" ] || continue
        ! grep -qxF -e "$program" -e "$(readlink -f "$program")" <<<"$emulators" || continue
        owner=$(for path in "$program" "$(readlink -f "$program")" "${program#/usr}" "/usr${program}"; do
            owners "$path"
        done | sort -u)
        grep -qxF -f <(tr ' ' '\n' <<<"$depended" | sed '/^$/d') <<<"$owner" ||
            strays+="$program (from ${owner:-no package})"$'\n'
    done <<<"$started"
    if [ "$status" -eq 0 ] && [ -z "$strays" ]; then
        if [ -n "$started" ]; then
            pass "oldhost ${option:-$target}...: it starts $(paste -sd' ' <<<"$started") besides the program: from Depends, or the emulator"
        else
            pass "oldhost ${option:-$target}...: it starts nothing besides the program"
        fi
    else
        fail "oldhost $option $target: status $status; started outside Depends: ${strays:-none}" "$(cat "$scratch/run.out")"
    fi
done

# ---- the manual page: readable, one file a line in FILES
output=$(MANWIDTH=80 man -P cat -l /usr/share/man/man1/oldhost.1.gz 2>&1)
files_section=$(sed -n '/^FILES/,/^[A-Z]/p' <<<"$output")
if grep -q '^NAME' <<<"$output" && [ -n "$files_section" ]; then
    pass "man -l reads the installed manual page"
    for file in lib/i386-linux-gnu/oldhost/tidfreeze.so lib/i386-linux-gnu/oldhost/pastlink.so \
        lib/i386-linux-gnu/oldhost/wideino.so lib/x86_64-linux-gnu/oldhost/tidfreeze.so \
        lib/x86_64-linux-gnu/oldhost/pastlink.so lib/x86_64-linux-gnu/oldhost/wideino.so; do
        grep -Eq "^ +PREFIX/$file\$" <<<"$files_section" && pass "FILES: PREFIX/$file on a line of its own" ||
            fail "FILES lacks a line PREFIX/$file" "$files_section"
    done
else
    fail "man -l on the installed manual page" "$output"
fi

# ---- purged: nothing left
apt_get purge oldhost >"$scratch/apt.log" 2>&1 && installed= ||
    fail "apt-get purge oldhost" "$(cat "$scratch/apt.log")"
state=$(dpkg-query -W -f='${Status}' oldhost 2>/dev/null)
[ -z "$state" ] || [ "$state" = "unknown ok not-installed" ] && pass "dpkg knows no oldhost after purge" ||
    fail "after purge, dpkg has oldhost as: $state"
left=$(for path in $expected_files $own_folders /var/lib/dpkg/info/oldhost.*; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || echo "$path"
done)
[ -z "$left" ] && pass "apt-get purge oldhost leaves none of its files or folders" ||
    fail "left after purge" "$left"

finish
