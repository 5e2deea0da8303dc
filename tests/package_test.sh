#!/usr/bin/env bash
# The Debian package as a machine meets it: made by cpack from the build,
# unpacked into a folder whose path has a space, its control fields, the
# class of every program and library in it, and the demo run through the
# launcher it holds, with nothing on PATH but what its dependencies bring.
# usage: package_test.sh CPACK BUILD_DIR DEMO VERSION
set -u
cpack=$1 build=$2 demo=$3 version=$4

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

pass() { echo "ok: $1"; }
fail() {
    echo "FAIL: $1"
    [ $# -lt 2 ] || sed 's/^/    /' <<<"$2"
    failures=$((failures + 1))
}

# ---- made and unpacked
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/made" >"$scratch/cpack.log" 2>&1 ||
    { fail "cpack" "$(cat "$scratch/cpack.log")"; exit 1; }
package=$(echo "$scratch"/made/*.deb)
[ -f "$package" ] || { fail "cpack made one .deb" "$(ls "$scratch/made")"; exit 1; }
root="$scratch/unpacked package"
dpkg-deb -x "$package" "$root" || { fail "dpkg-deb -x"; exit 1; }
launcher=$root/usr/bin/oldhost

# ---- control fields
field() { dpkg-deb -f "$package" "$1"; }
[ "$(field Package)" = oldhost ] && pass "Package: oldhost" || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] && pass "Version: the project's, $version" ||
    fail "Version: $(field Version) (wanted $version)"
# The launcher and the companions are x86-64; the i386 libraries are only
# loaded by the i386 loader into old programs.
[ "$(field Architecture)" = amd64 ] && pass "Architecture: amd64" || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
grep -Eq '(^|, )libc6:i386 \(>= 2\.34\)(,|$)' <<<"$depends" && pass "Depends names the i386 C library, 2.34 or later" ||
    fail "Depends lacks libc6:i386 (>= 2.34)" "$depends"

# ---- every ELF file is of the class its place says
while IFS= read -r -d '' file; do
    [ "$(head -c4 "$file")" = $'\x7fELF' ] || continue
    machine=$(readelf -h "$file" | sed -n 's/^ *Machine: *//p')
    case ${file#"$root"} in
    /usr/lib/i386-linux-gnu/*) wanted="Intel 80386" ;;
    *) wanted="Advanced Micro Devices X86-64" ;;
    esac
    [ "$machine" = "$wanted" ] && pass "${file#"$root"}: $machine" ||
        fail "${file#"$root"}: $machine (wanted $wanted)"
done < <(find "$root" -type f -print0)

# ---- the demo through the unpacked launcher
# PATH holds only the commands of the packages named in Depends (those on
# this machine), so a command the launcher runs that no dependency brings
# shows here, as the shell's "command not found".
mkdir "$scratch/path"
for name in $(sed -E 's/\([^)]*\)//g; s/:[a-z0-9]+//g; s/[,|]/ /g' <<<"$depends"); do
    dpkg -L "$name" 2>/dev/null | grep -E '^(/usr)?/s?bin/[^/]+$' | while read -r command; do
        [ -x "$command" ] && ln -sf "$command" "$scratch/path/"
    done
done
export XDG_CACHE_HOME=$scratch/cache

output=$(PATH=$scratch/path "$launcher" --debug --stand-in liboldrt.so.2 "$demo" 2>&1)
status=$?
if [ "$status" -eq 0 ] && ! grep -q 'command not found' <<<"$output" &&
    grep -q 'blocking, waiting for SIGUSR2' <<<"$output" &&
    grep -q 'B froze while A and C went on' <<<"$output" &&
    grep -q 'SIGUSR2 recieved, unblocking thread' <<<"$output" &&
    grep -q 'B counts again' <<<"$output" &&
    grep -Eq 'done +all good' <<<"$output"; then
    pass "the demo's thread stops and continues, through the unpacked launcher"
else
    fail "the demo through the unpacked launcher: status $status" "$output"
fi
output=$(PATH=$scratch/path "$launcher" --check "$demo" 2>&1)
[ $? -eq 0 ] && grep -q 'ready:' <<<"$output" && ! grep -q 'command not found' <<<"$output" &&
    pass "--check finds the demo ready" ||
    fail "--check on the demo" "$output"

# ---- --version and the manual page
output=$("$launcher" --version 2>&1)
[ $? -eq 0 ] && grep -Fqw -- "$version" <<<"$output" && pass "--version says $version" ||
    fail "--version" "$output"
manual=$root/usr/share/man/man1/oldhost.1.gz
if [ ! -f "$manual" ]; then
    fail "the package holds no manual page oldhost.1.gz" "$(cd "$root" && find . -path '*man*')"
else
    output=$(MANWIDTH=80 man -l "$manual" 2>&1)
    [ $? -eq 0 ] && grep -q '^NAME' <<<"$output" && grep -q 'oldhost' <<<"$output" &&
        pass "man -l reads the packaged manual page" || fail "man -l on the packaged manual page" "$output"
fi

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
