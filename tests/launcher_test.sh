#!/usr/bin/env bash
# Installs the project into a temporary prefix and runs the demo through the
# installed launcher; then the launcher's refusals and warnings.
# usage: launcher_test.sh CMAKE BUILD_DIR DEMO
set -u
cmake=$1 build=$2 demo=$3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
failures=0

# expect NAME EXPECTED_STATUS PATTERN -- COMMAND...: runs COMMAND, then wants
# its status and its combined output to match.
expect() {
    local name=$1 status=$2 pattern=$3
    shift 4
    local output actual
    output=$("$@" 2>&1)
    actual=$?
    if [ "$actual" -ne "$status" ] || ! grep -Eq -- "$pattern" <<<"$output"; then
        echo "FAIL: $name: status $actual (wanted $status), output:"
        sed 's/^/    /' <<<"$output"
        failures=$((failures + 1))
    else
        echo "ok: $name"
    fi
}

"$cmake" --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: install"; exit 1; }
launcher=$prefix/bin/oldhost
for file in "$launcher" "$prefix/lib/i386-linux-gnu/tidfreeze.so" "$prefix/lib/i386-linux-gnu/pastlink.so"; do
    [ -e "$file" ] || { echo "FAIL: not installed: $file"; failures=$((failures + 1)); }
done

expect "the demo runs through the installed launcher" 0 "done +all good" -- "$launcher" "$demo"
expect "--debug turns the diagnostics on" 0 "thread\[[0-9]+\] sig_usr_handler\(10\)" -- "$launcher" --debug "$demo"
expect "the installed libraries come first, an existing LD_PRELOAD is kept" 0 \
    "LD_PRELOAD=$prefix/lib/i386-linux-gnu/tidfreeze.so:$prefix/lib/i386-linux-gnu/pastlink.so:/opt/mine.so$" \
    -- env LD_PRELOAD=/opt/mine.so "$launcher" /usr/bin/env
expect "a program that is not 32-bit x86 gets a warning, and runs" 0 \
    "warning: /bin/true is not a 32-bit x86 ELF program" -- "$launcher" /bin/true
expect "a missing program" 1 "nowhere/demo: no such file" -- "$launcher" "$scratch/nowhere/demo"
expect "a program not in PATH" 1 "no-such-program: not found in PATH" -- "$launcher" no-such-program
touch "$scratch/plain-file"
expect "a program that is not executable" 1 "plain-file: not executable" -- "$launcher" "$scratch/plain-file"
expect "help" 0 "usage: oldhost \[--debug\] PROGRAM" -- "$launcher" --help
expect "an unknown option" 2 "unknown option '--frobnicate'" -- "$launcher" --frobnicate "$demo"

mkdir -p "$scratch/bare/bin"
cp "$launcher" "$scratch/bare/bin/"
expect "libraries neither installed nor built" 1 "tidfreeze.so not found" -- "$scratch/bare/bin/oldhost" "$demo"

[ "$failures" -eq 0 ]
