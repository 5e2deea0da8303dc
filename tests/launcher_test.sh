#!/usr/bin/env bash
# The launcher as a user meets it: installed under a prefix with a space,
# running old programs, its refusals and exit statuses, stand-ins, quiet
# 64-bit children, --check, and programs and folders as a hostile user
# might hand them over.
# usage: launcher_test.sh CMAKE BUILD_DIR DEMO OLD_PROGRAM EXTRA_PROGRAM
#                         STATIC_PROGRAM I386_LIBRARY OWN_RUNTIME_PROGRAM
#                         OLD_RUNTIME MOVED_HEADERS_PROGRAM ELF_CASES
set -u
cmake=$1 build=$2 demo=$3 old_program=$4 extra_program=$5 static_program=$6 i386_library=$7
own_runtime_program=$8 old_runtime=$9 moved_headers_program=${10} elf_cases=${11}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

scratch=$(mktemp -d)
trap 'chmod -R u+rwX "$scratch"; rm -rf "$scratch"' EXIT
# Another user must be able to reach what is in it.
chmod 755 "$scratch"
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
    "$prefix/lib/x86_64-linux-gnu/oldhost/tidfreeze.so" "$prefix/lib/x86_64-linux-gnu/oldhost/pastlink.so" \
    "$prefix/lib/x86_64-linux-gnu/oldhost/oldhost-inspect" "$prefix/share/man/man1/oldhost.1"; do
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
cp "$demo" "$scratch/set-id-demo"
if chown 65534 "$scratch/set-id-demo" 2>/dev/null && chmod u+s "$scratch/set-id-demo"; then
    expect "a set-user-ID program is refused" 125 "set-user-ID" -- "$launcher" "$scratch/set-id-demo"
else
    echo "skipped: a set-user-ID program (no other user to give it to here)"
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

# ---- --version and the manual
expect "--version names the project's version" 0 "^oldhost [0-9]+\.[0-9]+\.[0-9]+$" -- "$launcher" --version
expect "--version from the source tree" 0 "^oldhost [0-9]+\.[0-9]+\.[0-9]+$" -- "$source_dir/bin/oldhost" --version
[ "$("$launcher" --version)" = "$("$source_dir/bin/oldhost" --version)" ] && echo "ok: both give the same version" ||
    { echo "FAIL: the installed launcher and the tree's give different versions"; failures=$((failures + 1)); }
manual=$prefix/share/man/man1/oldhost.1
cmp -s "$manual" "$source_dir/man/oldhost.1" && echo "ok: the manual is installed" ||
    { echo "FAIL: not installed: $manual"; failures=$((failures + 1)); }
# The options --help lists, and those the manual's OPTIONS section gives.
help_options=$("$launcher" --help | sed -n '/^Options:/,/^$/p' | grep -oE '^  (-[a-z], )?--[a-z-]+' |
    grep -oE -- '-[a-z]\b|--[a-z-]+' | sort | paste -sd ' ')
manual_options=$(sed -n '/^\.SH OPTIONS/,/^\.SH [^O]/p' "$source_dir/man/oldhost.1" | grep -A1 '^\.TP' |
    grep '^\.B' | sed 's/\\-/-/g' | grep -oE -- '(^|[ ,])-[a-z]\b|--[a-z-]+' | tr -d ' ,' | sort | paste -sd ' ')
[ -n "$help_options" ] && [ "$help_options" = "$manual_options" ] && echo "ok: --help and the manual list the same options" ||
    { echo "FAIL: options in --help: '$help_options'; in the manual: '$manual_options'"; failures=$((failures + 1)); }
if command -v man >/dev/null; then
    expect "the manual reads with man -l" 0 "EXIT STATUS" -- env MANWIDTH=80 man -l "$manual"
fi

# ---- files a hostile user might hand over: each answered at once
"$elf_cases" header-only 0 "$scratch/header-size-0"
"$elf_cases" header-only 32 "$scratch/header-65535"
"$elf_cases" truncated "$demo" "$scratch/truncated"
"$elf_cases" phoff-past-end "$demo" "$scratch/phoff-past-end"
"$elf_cases" move-headers "$moved_headers_program" "$scratch/moved-headers"
"$elf_cases" other-interpreter "$demo" "$scratch/other-interpreter"
cp "$i386_library" "$scratch/library.so"
mkfifo "$scratch/fifo"
chmod +x "$scratch/header-size-0" "$scratch/header-65535" "$scratch/truncated" "$scratch/phoff-past-end" \
    "$scratch/moved-headers" "$scratch/other-interpreter" "$scratch/library.so" "$scratch/fifo"
while IFS='|' read -r name status pattern file; do
    expect "--check: $name" "$status" "$pattern" -- timeout 20 "$launcher" --check "$scratch/$file"
done <<'CASES'
a header claiming 65535 program headers of 0 bytes|1|0 bytes each, not 32|header-size-0
a header claiming 65535 program headers|1|claims 65535 program headers|header-65535
an executable FIFO|126|fifo: not a regular file|fifo
program headers past the first 4 KiB|0|dynamically linked|moved-headers
a shared library|1|shared library, not a program|library.so
a truncated program|1|truncated.*past its end|truncated
program headers at 0xffffffff|1|cannot read it as a program: its program headers would start at byte 4294967295|phoff-past-end
an interpreter this system lacks|1|missing: +the program's interpreter /lib/ld-linux.so.1|other-interpreter
CASES
while IFS='|' read -r name status pattern file; do
    expect "a run: $name" "$status" "$pattern" -- timeout 20 "$launcher" "$scratch/$file"
done <<'CASES'
program headers past the first 4 KiB|0|^ok$|moved-headers
an executable FIFO|126|not a regular file|fifo
a shared library|125|will not run .*shared library, not a program|library.so
a truncated program|125|will not run .*truncated|truncated
program headers at 0xffffffff|125|will not run .*cannot read it as a program|phoff-past-end
an interpreter this system lacks|127|its interpreter /lib/ld-linux.so.1 is not on this system|other-interpreter
CASES
expect "env agrees on the FIFO" 126 "" -- timeout 20 env "$scratch/fifo"

# ---- scripts: the interpreter their #! line names, one level
printf '#!/no/such/interpreter\n' >"$scratch/lost-script"
# The kernel ends a #! path at the first space, and the build's path may
# hold one: the script names a copy of the old program in the scratch folder.
cp "$old_program" "$scratch/old_program"
printf '#!%s\n' "$scratch/old_program" >"$scratch/old-script"
chmod +x "$scratch/lost-script" "$scratch/old-script"
expect "--check: a script whose interpreter is missing" 127 "missing: +the script's interpreter /no/such/interpreter" -- \
    "$launcher" --check "$scratch/lost-script"
expect "a run: a script whose interpreter is missing" 127 "its interpreter /no/such/interpreter .*is not found" -- \
    "$launcher" "$scratch/lost-script"
expect "--check: a script run by a 64-bit program is not checked" 1 "interpreter: /bin/sh.*not checked" -- \
    bash -c 'set -o pipefail; "$1" --check "$2" | tr "\n" " "' - "$launcher" "$scratch/start-old.sh"
expect "--check: a script run by an old program checks that program" 0 \
    "interpreter: .*old_program: 32-bit.*taken over: __builtin_delete __builtin_new strcpy.*ready" -- \
    bash -c 'set -o pipefail; "$1" --check --stand-in liboldrt.so.2 "$2" | tr "\n" " "' - "$launcher" "$scratch/old-script"

# ---- paths that hold '[' or a newline
mkdir "$scratch/odd[1]" "$scratch/new"$'\n'"line"
cp "$demo" "$scratch/odd[1]/demo"
cp "$demo" "$scratch/new"$'\n'"line/demo"
expect "--check: a path with '['" 0 "taken over: .*pthread_kill.*strcpy" -- "$launcher" --check "$scratch/odd[1]/demo"
expect "--check: a path with a newline" 0 "taken over: .*pthread_kill.*strcpy" -- \
    "$launcher" --check "$scratch/new"$'\n'"line/demo"

# ---- PATH, as execvp reads it
mkdir "$scratch/path" "$scratch/locked"
touch "$scratch/path/plain-program"
cp "$demo" "$scratch/locked/locked-demo"
chmod 700 "$scratch/locked"
expect "a program in PATH only as a file that cannot be run" 126 "plain-program: permission denied" -- \
    env PATH="$scratch/path" "$launcher" plain-program
expect "env agrees" 126 "" -- env PATH="$scratch/path" /usr/bin/env plain-program

# ---- stand-ins: the program's own libraries, the cache folder
mkdir -p "$scratch/app/lib"
cp "$own_runtime_program" "$scratch/app/old-app"
cp "$old_runtime" "$scratch/app/lib/liboldrt.so.2"
expect "the program ships its own library (RUNPATH)" 125 \
    "stand-in liboldrt.so.2: the program has its own liboldrt.so.2 \($scratch/app/lib/liboldrt.so.2\)" -- \
    "$launcher" --stand-in liboldrt.so.2 "$scratch/app/old-app"
expect "... and --check refuses it too" 125 "has its own liboldrt.so.2" -- \
    "$launcher" --check --stand-in liboldrt.so.2 "$scratch/app/old-app"
expect "... and without the stand-in it runs" 0 "^ok$" -- "$launcher" "$scratch/app/old-app"
expect "LD_LIBRARY_PATH has the library" 125 "has its own liboldrt.so.2 \($scratch/app/lib/liboldrt.so.2\)" -- \
    env LD_LIBRARY_PATH="$scratch/app/lib" "$launcher" --stand-in liboldrt.so.2 "$old_program"
expect "no HOME and no XDG_CACHE_HOME" 125 "neither XDG_CACHE_HOME nor HOME" -- \
    env -u HOME -u XDG_CACHE_HOME "$launcher" --stand-in liboldrt.so.2 "$old_program"
mkdir -p "$scratch/shared/oldhost/stand-ins/liboldrt.so.2"
chmod 700 "$scratch/shared"
chmod 777 "$scratch/shared/oldhost/stand-ins/liboldrt.so.2"
expect "a cache folder others can write to" 125 \
    "^oldhost: --stand-in: $scratch/shared/oldhost/stand-ins/liboldrt.so.2 is writable by others \(mode 0777\)" -- \
    env XDG_CACHE_HOME="$scratch/shared" "$launcher" --stand-in liboldrt.so.2 "$old_program"
[ "$(wc -l <"$scratch/err")" -eq 1 ] && echo "ok: ... in one line" ||
    { echo "FAIL: the refusal took $(wc -l <"$scratch/err") lines"; failures=$((failures + 1)); }
[ ! -e "$scratch/shared/oldhost/stand-ins/liboldrt.so.2/liboldrt.so.2" ] && echo "ok: ... and no link is made there" ||
    { echo "FAIL: a link was made in a folder others can write to"; failures=$((failures + 1)); }
chmod 1777 "$scratch/shared"
expect "a cache top others can write to" 125 "$scratch/shared is writable by others \(mode 1777\)" -- \
    env XDG_CACHE_HOME="$scratch/shared" "$launcher" --stand-in liboldrt.so.2 "$old_program"

# ---- as another user: execute-only programs, folders that cannot be
# entered, a read-only cache, cache folders of another user
# (In a user namespace that maps root alone, as scripts/emulate-i386.sh
# makes, there is no other user to be.)
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
if [ "$(id -u)" -eq 0 ] && "${nobody[@]}" true 2>/dev/null; then
    cp "$demo" "$scratch/execute-only-demo"
    cp /bin/true "$scratch/execute-only-true"
    chmod 111 "$scratch/execute-only-demo" "$scratch/execute-only-true"
    expect "--check: a program the user cannot read" 1 "cannot read .*execute-only-demo to check it" -- \
        "${nobody[@]}" "$launcher" --check "$scratch/execute-only-demo"
    expect "a run: a program the user cannot read is not started" 125 \
        "will not run .*execute-only-true: cannot read .*execute-only-true to check it" -- \
        "${nobody[@]}" "$launcher" "$scratch/execute-only-true"
    expect "a program in a PATH folder the user cannot enter" 126 "cannot enter the folder $scratch/locked" -- \
        "${nobody[@]}" env PATH="$scratch/locked" "$launcher" locked-demo
    expect "env agrees" 126 "" -- "${nobody[@]}" env PATH="$scratch/locked" /usr/bin/env locked-demo
    expect "a program in a folder the user cannot enter" 126 "cannot enter the folder $scratch/locked" -- \
        "${nobody[@]}" "$launcher" "$scratch/locked/locked-demo"

    mkdir "$scratch/nobody-cache"
    chown 65534 "$scratch/nobody-cache"
    chmod 700 "$scratch/nobody-cache"
    as_nobody_with_cache=("${nobody[@]}" env XDG_CACHE_HOME="$scratch/nobody-cache")
    expect "a stand-in made by the user" 0 "^ok$" -- \
        "${as_nobody_with_cache[@]}" "$launcher" --stand-in liboldrt.so.2 "$scratch/old_program"
    chmod -R a-w "$scratch/nobody-cache"
    expect "the stand-in already made, in a read-only cache" 0 "^ok$" -- \
        "${as_nobody_with_cache[@]}" "$launcher" --stand-in liboldrt.so.2 "$scratch/old_program"
    chmod -R u+w "$scratch/nobody-cache"
    chown 0 "$scratch/nobody-cache/oldhost/stand-ins"
    chmod 755 "$scratch/nobody-cache/oldhost/stand-ins"
    expect "a cache folder of root's is trusted" 0 "^ok$" -- \
        "${as_nobody_with_cache[@]}" "$launcher" --stand-in liboldrt.so.2 "$scratch/old_program"
    mkdir -p "$scratch/root-cache/oldhost/stand-ins"
    chmod -R 700 "$scratch/root-cache"
    chown 65534 "$scratch/root-cache/oldhost/stand-ins"
    expect "a cache folder of another user" 125 \
        "^oldhost: --stand-in: $scratch/root-cache/oldhost/stand-ins belongs to another user \(uid 65534\)" -- \
        env XDG_CACHE_HOME="$scratch/root-cache" "$launcher" --stand-in liboldrt.so.2 "$old_program"
else
    echo "skipped: the cases as another user (needs root, setpriv and another user to be)"
fi

# ---- file capabilities: the loader goes secure, as for set-ID programs
cp "$demo" "$scratch/capable-demo"
if setcap cap_net_raw+ep "$scratch/capable-demo" 2>/dev/null; then
    expect "--check: a program with file capabilities" 1 "cannot be loaded: it has file capabilities" -- \
        "$launcher" --check "$scratch/capable-demo"
    expect "a run: a program with file capabilities is refused" 125 "will not run .*file capabilities" -- \
        "$launcher" "$scratch/capable-demo"
else
    echo "skipped: file capabilities (setcap missing, or not allowed here)"
fi

# ---- what a start costs: the processes it starts besides the program
# (durations are the benchmark's: bench/launcher_start.sh)
if command -v strace >/dev/null; then
    while IFS='|' read -r name options; do
        # shellcheck disable=SC2086
        strace -f -qq -e trace=execve -e signal=none -o "$scratch/execs" \
            "$launcher" $options "$moved_headers_program" >/dev/null 2>&1
        started=$(grep -c 'execve(.*= 0$' "$scratch/execs")
        # The launcher's own start and the program's are two of them.
        if [ "$started" -ge 2 ] && [ $((started - 2)) -le 3 ]; then
            echo "ok: a start $name: $((started - 2)) processes besides the program"
        else
            echo "FAIL: a start $name made $started execve calls:"
            sed 's/^/    /' "$scratch/execs"
            failures=$((failures + 1))
        fi
    done <<'CASES'
alone|
with stand-ins|--stand-in liboldrt.so.2 --stand-in liboldrt.so.3
CASES
else
    echo "skipped: the processes a start makes (needs strace)"
fi

# ---- --check under emulation names the emulator and its version
emulate=$source_dir/scripts/emulate-i386.sh
for emulator in /opt/qemu/x10/usr/bin/qemu-i386 /opt/qemu/x7.2/usr/bin/qemu-i386-static; do
    if [ ! -x "$emulator" ] || ! "$emulate" --emulator "$emulator" true 2>/dev/null; then
        echo "skipped: --check under $emulator (not there, or no private binfmt_misc here)"
        continue
    fi
    version=$("$emulator" --version | sed -n '1s/^\([^ ]*\) version \([0-9.]*\).*/\1 \2/p')
    case $version in
    *" 7."*) caution="caution: +$version is known to crash" ;;
    *) caution="" ;;
    esac
    expect "--check names the emulator: $version" 0 "emulator: +$version .*$caution" -- \
        bash -c 'set -o pipefail; "$1" --emulator "$2" "$3" --check "$4" | tr "\n" " "' - \
        "$emulate" "$emulator" "$launcher" "$demo"
done

[ "$failures" -eq 0 ]
