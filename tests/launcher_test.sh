#!/usr/bin/env bash
# The launcher as a user meets it: installed under a prefix with a space,
# running old programs, its refusals and exit statuses, stand-ins, quiet
# 64-bit children, and --check.
# usage: launcher_test.sh CMAKE BUILD_DIR DEMO OLD_PROGRAM EXTRA_PROGRAM
#                         STATIC_PROGRAM I386_LIBRARY
set -u
cmake=$1 build=$2 demo=$3 old_program=$4 extra_program=$5 static_program=$6 i386_library=$7

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/my tools"
failures=0

# expect NAME STATUS PATTERN -- COMMAND...: runs COMMAND (10 minutes at
# most), then wants its status, and its output and errors together to match
# PATTERN. Its standard error is left in $scratch/err.
expect() {
    local name=$1 status=$2 pattern=$3
    shift 4
    local output actual
    output=$(timeout 600 "$@" 2>"$scratch/err")
    actual=$?
    output+=$'\n'$(cat "$scratch/err")
    if [ "$actual" -ne "$status" ] || ! grep -Eq -- "$pattern" <<<"$output"; then
        echo "FAIL: $name: status $actual (wanted $status), output:"
        sed 's/^/    /' <<<"$output"
        failures=$((failures + 1))
    else
        echo "ok: $name"
    fi
}

# expect_quiet NAME: the last command wrote nothing to standard error.
expect_quiet() {
    if [ -s "$scratch/err" ]; then
        echo "FAIL: $1: standard error was not empty:"
        sed 's/^/    /' "$scratch/err"
        failures=$((failures + 1))
    else
        echo "ok: $1"
    fi
}

"$cmake" --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: install"; exit 1; }
launcher=$prefix/bin/oldhost
for file in "$launcher" "$prefix/lib/i386-linux-gnu/tidfreeze.so" "$prefix/lib/i386-linux-gnu/pastlink.so" \
    "$prefix/lib/x86_64-linux-gnu/oldhost/tidfreeze.so" "$prefix/lib/x86_64-linux-gnu/oldhost/pastlink.so"; do
    [ -e "$file" ] || { echo "FAIL: not installed: $file"; failures=$((failures + 1)); }
done
export XDG_CACHE_HOME=$scratch/cache

# ---- running programs
expect "the demo runs, installed under a prefix with a space" 0 "done +all good" -- "$launcher" "$demo"
expect_quiet "the demo's run is quiet"
expect "--debug turns the diagnostics on" 0 "thread\[[0-9]+\] sig_usr_handler\(10\)" -- "$launcher" --debug "$demo"
expect "the program's own status comes back" 3 "" -- "$launcher" --stand-in liboldrt.so.2 "$old_program" "exit 3"
expect "a SIGUSR1 from another process ends the program as it would without the libraries" 138 "" -- \
    bash -c '"$1" --stand-in liboldrt.so.2 "$2" "kill -USR1 \$PPID"' - "$launcher" "$old_program"

# ---- stand-ins
expect "a missing older-runtime library stops the program" 127 "liboldrt.so.2: cannot open shared object" -- \
    "$launcher" "$old_program"
expect "--stand-in answers it with pastlink.so" 0 "^ok$" -- "$launcher" --stand-in liboldrt.so.2 "$old_program"
expect_quiet "a stand-in's run is quiet"
entries=$(find "$XDG_CACHE_HOME" | wc -l)
"$launcher" --stand-in=liboldrt.so.2 "$old_program" >/dev/null 2>&1
[ "$(find "$XDG_CACHE_HOME" | wc -l)" -eq "$entries" ] && echo "ok: another run leaves nothing more behind" ||
    { echo "FAIL: another run left more behind:"; find "$XDG_CACHE_HOME"; failures=$((failures + 1)); }
expect "a library this system has is no stand-in" 125 "this system has libc.so.6" -- \
    "$launcher" --stand-in libc.so.6 "$old_program"
expect "a stand-in is a file name" 125 "not a library's file name" -- "$launcher" --stand-in ../x.so "$old_program"

# ---- 64-bit children and an existing LD_PRELOAD
expect "64-bit children of the program start in silence" 0 "" -- \
    "$launcher" --stand-in liboldrt.so.2 "$old_program" "tr a b </dev/null; /bin/true | /usr/bin/env >/dev/null"
expect_quiet "64-bit children of the program start in silence"
cat >"$scratch/start-old.sh" <<EOF
#!/bin/sh
"$old_program"
EOF
chmod +x "$scratch/start-old.sh"
expect "a script is run, and the 32-bit programs it starts get the libraries" 0 \
    "note: .*start-old.sh is a script" -- "$launcher" --stand-in liboldrt.so.2 "$scratch/start-old.sh"
expect "the libraries come first, an existing LD_PRELOAD is kept" 0 \
    "^tidfreeze.so:pastlink.so:$i386_library$" -- \
    env LD_PRELOAD="$i386_library" "$launcher" --stand-in liboldrt.so.2 "$old_program" "printenv LD_PRELOAD 2>/dev/null"
shell_lines=$(LD_PRELOAD="$i386_library" /bin/bash -c : 2>&1 | grep -c 'wrong ELF class')
launcher_lines=$(LD_PRELOAD="$i386_library" "$launcher" --check "$demo" 2>&1 >/dev/null | grep -c 'wrong ELF class')
[ "$launcher_lines" -eq "$shell_lines" ] && echo "ok: the launcher's helpers get no 32-bit LD_PRELOAD" ||
    { echo "FAIL: with a 32-bit LD_PRELOAD the launcher printed $launcher_lines 'wrong ELF class' lines," \
        "its shell alone $shell_lines"; failures=$((failures + 1)); }

# ---- refusals and exit statuses
expect "a statically linked program is refused" 125 "will not run .*statically linked" -- "$launcher" "$static_program"
expect "a 64-bit program is refused" 125 "will not run /bin/true: it is a 64-bit x86 program" -- "$launcher" /bin/true
if [ "$(id -u)" -eq 0 ]; then
    cp "$demo" "$scratch/set-id-demo"
    chown 65534 "$scratch/set-id-demo" && chmod u+s "$scratch/set-id-demo"
    expect "a set-user-ID program is refused" 125 "set-user-ID" -- "$launcher" "$scratch/set-id-demo"
fi
expect "a missing program" 127 "nowhere/demo: no such file" -- "$launcher" "$scratch/nowhere/demo"
expect "a program not in PATH" 127 "no-such-program: not found in PATH" -- "$launcher" no-such-program
touch "$scratch/plain-file"
expect "a program that is not executable" 126 "plain-file: not executable" -- "$launcher" "$scratch/plain-file"
expect "a directory" 126 "is a directory" -- "$launcher" "$scratch"
expect "help" 0 "usage: oldhost \[OPTIONS\] PROGRAM" -- "$launcher" --help
expect "an unknown option: one line and a hint" 125 "^oldhost: unknown option '--frobnicate'"$'\n'"Try 'oldhost --help'" -- \
    "$launcher" --frobnicate "$demo"
[ "$(wc -l <"$scratch/err")" -eq 2 ] && echo "ok: a usage error is two lines" ||
    { echo "FAIL: a usage error printed $(wc -l <"$scratch/err") lines"; failures=$((failures + 1)); }
expect "no program" 125 "no PROGRAM given" -- "$launcher"

mkdir -p "$scratch/bare/bin"
cp "$launcher" "$scratch/bare/bin/"
expect "libraries neither installed nor built" 125 "tidfreeze.so and pastlink.so not found" -- \
    "$scratch/bare/bin/oldhost" "$demo"
"$cmake" --install "$build" --prefix "$scratch/a:b" >/dev/null
expect "a prefix with a colon is refused" 125 "cannot be given the folder .*holds ':'" -- "$scratch/a:b/bin/oldhost" "$demo"

# ---- --check
expect "--check: a program that would start" 0 "load into it.*taken over: .*pthread_kill.*strcpy" -- \
    bash -c 'set -o pipefail; "$1" --check "$2" | tr "\n" " "' - "$launcher" "$demo"
expect "--check: a missing library that a stand-in answers" 1 "missing: +liboldrt.so.2 \(answered by --stand-in liboldrt.so.2\)" -- \
    "$launcher" --check "$old_program"
expect "--check honours --stand-in" 0 "taken over: __builtin_delete __builtin_new strcpy" -- \
    "$launcher" --check --stand-in liboldrt.so.2 "$old_program"
expect "--check: a name no library has" 1 "undefined: +oldrt_extra" -- \
    "$launcher" --check --stand-in liboldrt.so.2 "$extra_program"
expect "--check: no stand-in where names would still be missing" 1 "liboldrt.so.2 \(no stand-in" -- \
    "$launcher" --check "$extra_program"
expect "--check: a static program" 1 "statically linked.*cannot be loaded: it is statically linked" -- \
    bash -c 'set -o pipefail; "$1" --check "$2" | tr "\n" " "' - "$launcher" "$static_program"

[ "$failures" -eq 0 ]
