#!/usr/bin/env bash
# The launcher as a user meets it: installed under a prefix with a space
# and run from a source tree whose path holds one, running old programs,
# its refusals and exit statuses, stand-ins, quiet 64-bit children, --check,
# secure mode, and programs, folders and caches as a hostile user might
# hand them over (another user racing the stand-in cache among them).
# usage: launcher_test.sh CMAKE BUILD_DIR DEMO OLD_PROGRAM EXTRA_PROGRAM
#                         STATIC_PROGRAM I386_LIBRARY OWN_RUNTIME_PROGRAM
#                         OLD_RUNTIME MOVED_HEADERS_PROGRAM ELF_CASES
#                         ABS_PROGRAM OWN_LIBRARY_PROGRAM LIBZ_OWN LIBZ_SYSTEM
#                         RIVAL_LIBRARY SECURE_PROBE
set -u
cmake=$1 build=$2 demo=$3 old_program=$4 extra_program=$5 static_program=$6 i386_library=$7
own_runtime_program=$8 old_runtime=$9 moved_headers_program=${10} elf_cases=${11}
abs_program=${12} own_library_program=${13} libz_own=${14} libz_system=${15} rival_library=${16} secure_probe=${17}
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
for file in "$launcher" "$prefix/lib/i386-linux-gnu/oldhost/tidfreeze.so" "$prefix/lib/i386-linux-gnu/oldhost/pastlink.so" \
    "$prefix/lib32/oldhost/tidfreeze.so" "$prefix/lib32/oldhost/pastlink.so" \
    "$prefix/lib/x86_64-linux-gnu/oldhost/tidfreeze.so" "$prefix/lib/x86_64-linux-gnu/oldhost/pastlink.so" \
    "$prefix/share/man/man1/oldhost.1"; do
    [ -e "$file" ] || { echo "FAIL: not installed: $file"; failures=$((failures + 1)); }
done
# The launcher alone, no helper, no other program of ours.
[ -z "$(find "$prefix" -name oldhost-inspect)" ] && echo "ok: no helper is installed" ||
    { echo "FAIL: a helper was installed"; failures=$((failures + 1)); }
export XDG_CACHE_HOME=$scratch/cache
# A source tree whose path holds a space: its bin/oldhost, and the build's
# prefix (bin, lib, lib32) as the build lays it out.
tree="$scratch/source tree"
mkdir -p "$tree/bin" "$tree/build/i386"
cp "$source_dir/bin/oldhost" "$tree/bin/"
cp -a "$build/bin" "$build/lib" "$build/lib32" "$tree/build/i386/"

# ---- running programs
expect "the demo runs, installed under a prefix with a space" 0 "done +all good" -- "$launcher" "$demo"
expect_quiet "the demo's run is quiet"
expect "the demo runs from a source tree whose path holds a space" 0 "done +all good" -- "$tree/bin/oldhost" "$demo"
expect_quiet "... quietly"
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

# ---- the issue's table of cases a user meets (rows 1 to 10)
# 1: the program's own libraries, exactly as without the launcher
mkdir -p "$scratch/zapp/applib" "$scratch/zsystem"
cp "$own_library_program" "$scratch/zapp/zapp"
cp "$libz_own" "$scratch/zapp/applib/libz.so.1"
cp "$libz_system" "$scratch/zsystem/libz.so.1"
expect "1: the program's own libz.so.1 along its RUNPATH (\$ORIGIN/applib)" 0 "^own$" -- "$launcher" "$scratch/zapp/zapp"
expect "1: ... and along LD_LIBRARY_PATH, ahead of another" 0 "^system$" -- \
    env LD_LIBRARY_PATH="$scratch/zsystem" "$launcher" "$scratch/zapp/zapp"
[ "$(env LD_LIBRARY_PATH="$scratch/zsystem" "$scratch/zapp/zapp")" = system ] &&
    echo "ok: 1: ... which is what the program gets without the launcher" ||
    { echo "FAIL: 1: without the launcher the program got another copy"; failures=$((failures + 1)); }
# 2: a start script that sets LD_LIBRARY_PATH itself, or unsets it
printf '#!/bin/sh\nLD_LIBRARY_PATH=%s/zsystem; export LD_LIBRARY_PATH\nexec "$@"\n' "$scratch" >"$scratch/start-app.sh"
chmod +x "$scratch/start-app.sh"
expect "2: a start script that sets LD_LIBRARY_PATH: both libraries in the program" 0 "done +all good" -- \
    "$launcher" "$scratch/start-app.sh" "$demo"
printf '#!/bin/sh\nunset LD_LIBRARY_PATH\nexec "$@"\n' >"$scratch/start-app-unset.sh"
chmod +x "$scratch/start-app-unset.sh"
expect "2: ... and one that unsets it" 0 "done +all good" -- \
    env LD_LIBRARY_PATH="$scratch/zsystem" "$launcher" "$scratch/start-app-unset.sh" "$demo"
# 3: 64-bit children, with LD_LIBRARY_PATH unset or set-ID (as another
# user below): in silence
expect "3: 64-bit children with LD_LIBRARY_PATH unset" 0 "" -- \
    "$launcher" --stand-in liboldrt.so.2 "$old_program" "env -u LD_LIBRARY_PATH /bin/true; mount --version >/dev/null"
expect_quiet "3: ... in silence"
# 8: a library needed by its absolute path: the advice --check gives is
# one the launcher takes
expect "8: --check on a library needed by its path" 1 \
    "missing: +/oldhost-test-nowhere/liboldrt.so.2 \(answered by --stand-in /oldhost-test-nowhere/liboldrt.so.2\)" -- \
    "$launcher" --check "$abs_program"
expect "8: ... and the run takes that advice" 0 "^ok$" -- \
    "$launcher" --stand-in /oldhost-test-nowhere/liboldrt.so.2 "$abs_program"
# 9: the loader named first, as programs on a noexec mount are run
expect "9: oldhost /lib/ld-linux.so.2 PROGRAM runs it with the libraries" 0 "done +all good" -- \
    "$launcher" /lib/ld-linux.so.2 "$demo"
expect "9: ... and --check looks at that program" 0 "program: +$demo: 32-bit x86 program.*taken over: .*pthread_kill.*ready" -- \
    bash -c 'set -o pipefail; "$1" --check /lib/ld-linux.so.2 "$2" | tr "\n" " "' - "$launcher" "$demo"
expect "9: ... and refuses what the loader would run without them" 125 "will not run .*statically linked" -- \
    "$launcher" /lib/ld-linux.so.2 "$static_program"
# 6: a machine that runs no 32-bit x86 programs (a binfmt_misc of our own,
# with nothing registered, in a user namespace)
no_i386=(unshare --user --map-root-user --mount -- sh -c \
    'mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc && exec "$@"' no-i386)
if "${no_i386[@]}" true 2>/dev/null && ! "${no_i386[@]}" "$demo" >/dev/null 2>&1; then
    expect "6: no 32-bit x86 programs run here: one line, and what to do" 126 \
        "^oldhost: this machine runs no 32-bit x86 programs .*scripts/setup.sh" -- "${no_i386[@]}" "$launcher" "$demo"
    [ "$(wc -l <"$scratch/err")" -eq 1 ] && echo "ok: 6: ... in one line" ||
        { echo "FAIL: 6: took $(wc -l <"$scratch/err") lines"; failures=$((failures + 1)); }
    expect "6: ... and --check says it" 1 "cannot check: this machine runs no 32-bit x86 programs" -- \
        "${no_i386[@]}" "$launcher" --check "$demo"
elif ! error=$(unshare --user --map-root-user true 2>&1); then
    echo "skipped: 6: no user namespace here, as in a chroot ($error)"
elif ! error=$("${no_i386[@]}" true 2>&1); then
    echo "skipped: 6: no private binfmt_misc here, which needs Linux 6.7 or later ($error)"
else
    echo "skipped: 6: this kernel runs 32-bit x86 programs itself, also in a binfmt_misc of its own"
fi
# 10: the emulator named where binfmt_misc is not mounted (hidden here
# under an empty folder, in a mount namespace of our own)
if [ "$(id -u)" -eq 0 ] && error=$(unshare --mount -- true 2>&1); then
    emulator_line=$("$launcher" --check "$demo" | grep -E '^  emulator:')
    if [ -n "$emulator_line" ]; then
        expect "10: --check names the emulator without binfmt_misc mounted" 0 "${emulator_line//[()]/.}" -- \
            unshare --mount -- sh -c 'mount -t tmpfs none /proc/sys/fs/binfmt_misc && exec "$@"' hide "$launcher" \
            --check "$demo"
    else
        echo "skipped: 10: this machine runs i386 programs itself, with no emulator to name"
    fi
elif [ "$(id -u)" -ne 0 ]; then
    echo "skipped: 10: hiding binfmt_misc in a mount namespace needs root"
else
    # As in a chroot whose root is no mount point of its own.
    echo "skipped: 10: no mount namespace here ($error)"
fi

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
expect "the libraries come first, by their paths with \$LIB; an existing LD_PRELOAD is kept" 0 \
    "^[^:]*/\\\$LIB/oldhost/tidfreeze.so:[^:]*/\\\$LIB/oldhost/pastlink.so:[^:]*/\\\$LIB/liboldrt.so.2:$i386_library$" -- \
    env LD_PRELOAD="$i386_library" "$launcher" --stand-in liboldrt.so.2 "$old_program" "printenv LD_PRELOAD 2>/dev/null"
expect "LD_LIBRARY_PATH is the user's, untouched" 0 "^/the/users:own$" -- \
    env LD_LIBRARY_PATH=/the/users:own "$launcher" --stand-in liboldrt.so.2 "$old_program" "printenv LD_LIBRARY_PATH"
expect "no LD_LIBRARY_PATH is set when the user has none" 1 "" -- \
    env -u LD_LIBRARY_PATH "$launcher" --stand-in liboldrt.so.2 "$old_program" "printenv LD_LIBRARY_PATH"
shell_lines=$(LD_PRELOAD="$i386_library" /bin/bash -c : 2>&1 | grep -c 'wrong ELF class')
launcher_lines=$(LD_PRELOAD="$i386_library" "$launcher" --check "$demo" 2>&1 >/dev/null | grep -c 'wrong ELF class')
[ "$launcher_lines" -eq "$shell_lines" ] && echo "ok: --check starts nothing 64-bit with a 32-bit LD_PRELOAD" ||
    { echo "FAIL: with a 32-bit LD_PRELOAD the launcher printed $launcher_lines 'wrong ELF class' lines," \
        "a shell alone $shell_lines"; failures=$((failures + 1)); }

# ---- refusals and exit statuses
expect "a statically linked program is refused" 125 "will not run .*statically linked" -- "$launcher" "$static_program"
expect "a 64-bit program is refused" 125 "will not run /bin/true: it is a 64-bit x86 program" -- "$launcher" /bin/true
touch "$scratch/plain-file"
ln -s loop-b "$scratch/loop-a"
ln -s loop-a "$scratch/loop-b"
# Each as env gives it: the status, and the kernel's words.
while IFS='|' read -r name status words program; do
    expect "$name" "$status" "^oldhost: .*: $words$" -- "$launcher" "$program"
    expect "... env agrees" "$status" "$words" -- env "$program"
done <<CASES
a missing program|127|No such file or directory|$scratch/nowhere/demo
a program not in PATH|127|No such file or directory|no-such-program
a program that is not executable|126|Permission denied|$scratch/plain-file
a directory|126|Permission denied|$scratch
links that loop|126|Too many levels of symbolic links|$scratch/loop-a
a file where a folder should be|126|Not a directory|$scratch/plain-file/demo
CASES
expect "help" 0 "usage: oldhost \[OPTIONS\] PROGRAM" -- "$launcher" --help
expect "an unknown option: one line and a hint" 125 "^oldhost: unknown option '--frobnicate'"$'\n'"Try 'oldhost --help'" -- \
    "$launcher" --frobnicate "$demo"
[ "$(wc -l <"$scratch/err")" -eq 2 ] && echo "ok: a usage error is two lines" ||
    { echo "FAIL: a usage error printed $(wc -l <"$scratch/err") lines"; failures=$((failures + 1)); }
expect "no program" 125 "no PROGRAM given" -- "$launcher"

mkdir -p "$scratch/bare/bin"
cp "$launcher" "$scratch/bare/bin/"
expect "libraries neither installed nor built" 125 \
    "^oldhost: the libraries are not where this oldhost looks for them: $scratch/bare/lib/i386-linux-gnu/oldhost/tidfreeze.so" -- \
    "$scratch/bare/bin/oldhost" "$demo"
# Prefixes whose path LD_PRELOAD cannot carry: a link in the user's cache.
for odd in 'a:b' 'dollar$LIB' 'tab	tab'; do
    "$cmake" --install "$build" --prefix "$scratch/$odd" >/dev/null
    expect "a prefix with '${odd//[a-z]/}' runs, through a link in the cache" 0 "done +all good" -- \
        "$scratch/$odd/bin/oldhost" "$demo"
done
expect "... never without the libraries: refused when no link can be made" 125 \
    "a:b holds a space, a tab, ':' or '\\\$'.*no link to it can be made" -- \
    env -u HOME -u XDG_CACHE_HOME "$scratch/a:b/bin/oldhost" "$demo"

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
an executable FIFO|1|fifo: not a regular file|fifo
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
an executable FIFO|126|fifo: Permission denied|fifo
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
expect "a program in PATH only as a file that cannot be run" 126 "plain-program: Permission denied" -- \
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
# 7: a FIFO where the loader would look for a needed library
mkdir -p "$scratch/fifo-app/lib"
cp "$own_runtime_program" "$scratch/fifo-app/old-app"
mkfifo "$scratch/fifo-app/lib/liboldrt.so.2"
expect "7: --check: a FIFO named as a needed library along RUNPATH: an answer" 1 \
    "not checked: .*fifo-app/lib/liboldrt.so.2, where the loader would look for liboldrt.so.2, is not a regular file \(a FIFO\)" -- \
    timeout 20 "$launcher" --check "$scratch/fifo-app/old-app"
expect "7: ... and along LD_LIBRARY_PATH" 1 "is not a regular file \(a FIFO\)" -- \
    timeout 20 env LD_LIBRARY_PATH="$scratch/fifo-app/lib" "$launcher" --check "$old_program"
expect "LD_LIBRARY_PATH has the library" 125 "has its own liboldrt.so.2 \($scratch/app/lib/liboldrt.so.2\)" -- \
    env LD_LIBRARY_PATH="$scratch/app/lib" "$launcher" --stand-in liboldrt.so.2 "$old_program"
expect "no HOME and no XDG_CACHE_HOME" 125 "neither XDG_CACHE_HOME nor HOME" -- \
    env -u HOME -u XDG_CACHE_HOME "$launcher" --stand-in liboldrt.so.2 "$old_program"
mkdir -p "$scratch/shared/oldhost/stand-ins/lib32"
chmod 700 "$scratch/shared"
chmod 777 "$scratch/shared/oldhost/stand-ins/lib32"
expect "a cache folder others can write to" 125 \
    "^oldhost: --stand-in: $scratch/shared/oldhost/stand-ins/lib32 is writable by others \(mode 0777\)" -- \
    env XDG_CACHE_HOME="$scratch/shared" "$launcher" --stand-in liboldrt.so.2 "$old_program"
[ "$(wc -l <"$scratch/err")" -eq 1 ] && echo "ok: ... in one line" ||
    { echo "FAIL: the refusal took $(wc -l <"$scratch/err") lines"; failures=$((failures + 1)); }
[ ! -e "$scratch/shared/oldhost/stand-ins/lib32/liboldrt.so.2" ] && echo "ok: ... and no stand-in is made there" ||
    { echo "FAIL: a stand-in was made in a folder others can write to"; failures=$((failures + 1)); }
chmod 1777 "$scratch/shared"
expect "a cache top others can write to" 125 "$scratch/shared is writable by others \(mode 1777\)" -- \
    env XDG_CACHE_HOME="$scratch/shared" "$launcher" --stand-in liboldrt.so.2 "$old_program"
# A link of the user's own on the way is followed; the path the loader gets
# is the one walked, without it.
ln -s cache "$scratch/my-cache-link"
expect "a cache reached through a link of the user's own" 0 "^$scratch/cache/oldhost/stand-ins/\\\$LIB/liboldrt.so.2$" -- \
    env XDG_CACHE_HOME="$scratch/my-cache-link" "$launcher" --stand-in liboldrt.so.2 "$old_program" \
    'printenv LD_PRELOAD | tr : "\n" | grep liboldrt'

# ---- as another user: execute-only programs, folders that cannot be
# entered, a read-only cache, cache folders of another user, secure mode
# (In a user namespace that maps root alone, as scripts/emulate-i386.sh
# makes, there is no other user to be.)
# Each user with a cache of their own (the prefix's path holds a space: the
# launcher keeps a link to it there).
mkdir -p "$scratch/nobody-cache"
chown 65534 "$scratch/nobody-cache" 2>/dev/null
chmod 700 "$scratch/nobody-cache"
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups -- env XDG_CACHE_HOME="$scratch/nobody-cache")
if [ "$(id -u)" -eq 0 ] && "${nobody[@]}" true 2>/dev/null; then
    cp "$demo" "$scratch/execute-only-demo"
    cp /bin/true "$scratch/execute-only-true"
    chmod 111 "$scratch/execute-only-demo" "$scratch/execute-only-true"
    expect "--check: a program the user cannot read" 1 "cannot read .*execute-only-demo to check it" -- \
        "${nobody[@]}" "$launcher" --check "$scratch/execute-only-demo"
    expect "a run: a program the user cannot read is not started" 125 \
        "will not run .*execute-only-true: cannot read it to check it" -- \
        "${nobody[@]}" "$launcher" "$scratch/execute-only-true"
    expect "a program in a PATH folder the user cannot enter" 126 "locked-demo: Permission denied" -- \
        "${nobody[@]}" env PATH="$scratch/locked" "$launcher" locked-demo
    expect "env agrees" 126 "" -- "${nobody[@]}" env PATH="$scratch/locked" /usr/bin/env locked-demo
    expect "a program in a folder the user cannot enter" 126 "locked-demo: Permission denied" -- \
        "${nobody[@]}" "$launcher" "$scratch/locked/locked-demo"
    expect "env agrees" 126 "" -- "${nobody[@]}" env "$scratch/locked/locked-demo"

    as_nobody_with_cache=("${nobody[@]}")
    expect "a stand-in made by the user" 0 "^ok$" -- \
        "${as_nobody_with_cache[@]}" "$launcher" --stand-in liboldrt.so.2 "$scratch/old_program"
    expect "3: a set-ID 64-bit child (passwd) starts in silence" 0 "" -- \
        "${as_nobody_with_cache[@]}" "$launcher" --stand-in liboldrt.so.2 "$scratch/old_program" \
        "passwd --help >/dev/null; mount --version >/dev/null"
    expect_quiet "3: ... in silence"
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

    # 5: secure mode exactly where the kernel sets it: each case a copy of a
    # program that says whether it started in secure mode, run once alone
    # (the kernel's verdict) and once through the launcher, which must
    # refuse (125) exactly where the kernel said secure, and elsewhere run
    # it with the libraries. (Under an emulator registered without the C
    # flag, set-ID bits and capabilities do not apply: no case is secure.)
    secure_dir=$scratch/secure
    mkdir -p "$secure_dir"
    chmod 755 "$secure_dir"
    no_new_privs=(setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs --
        env XDG_CACHE_HOME="$scratch/nobody-cache")
    # The same again where the emulator is registered with the C flag, so
    # that set-ID bits and capabilities count: a user and mount namespace
    # that maps the first 65536 IDs as they are, with a binfmt_misc of its
    # own (Linux 6.7 or later).
    cat >"$scratch/c-flag.sh" <<'SCRIPT'
#!/bin/bash
# c-flag.sh COMMAND...: COMMAND where qemu-i386 is registered with flags FC.
emulator=$(command -v qemu-i386 || command -v qemu-i386-static) || exit 99
go=$(mktemp -u) && mkfifo "$go" || exit 99
unshare --user --mount -- bash -c '
    read -r _ <"$1" || exit 99
    binfmt=/proc/sys/fs/binfmt_misc
    mount -t binfmt_misc binfmt_misc "$binfmt" || exit 99
    magic="\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00"
    mask="\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
    echo ":qemu-i386:M::$magic:$mask:$2:FC" >"$binfmt/register" || exit 99
    shift 2
    exec "$@"' c-flag "$go" "$emulator" "$@" &
child=$!
for _ in $(seq 500); do
    [ "$(readlink /proc/$child/ns/user)" != "$(readlink /proc/self/ns/user)" ] && break
    sleep 0.01
done
echo "0 0 65536" >/proc/$child/uid_map && echo "0 0 65536" >/proc/$child/gid_map || { kill $child; exit 99; }
echo go >"$go"
rm -f "$go"
wait $child
SCRIPT
    passes=(plain)
    if bash "$scratch/c-flag.sh" true 2>/dev/null; then
        passes+=(c-flag)
    else
        if ! command -v qemu-i386 >/dev/null && ! command -v qemu-i386-static >/dev/null; then
            why="no qemu-i386 here to register"
        elif ! unshare --user true 2>/dev/null; then
            why="no user namespace here, as in a chroot"
        else
            why="no binfmt_misc of a user namespace's own here (Linux 6.7 or later)"
        fi
        echo "skipped: 5: with the emulator registered with the C flag: $why"
    fi
    # Where binfmt_misc is not mounted here (a chroot, a container), an
    # emulator's flags cannot be seen: a file whose own bits would make it
    # secure (the last column: so on a kernel that runs i386 itself, or
    # under C) is refused, with a line that says what to mount.
    binfmt_seen=1
    [ -r /proc/sys/fs/binfmt_misc/status ] || binfmt_seen=
    secure_seen=0 plain_seen=0
    for pass in "${passes[@]}"; do
    while IFS='|' read -r name as setup own; do
        file=$secure_dir/${name//[^a-z0-9]/-}
        cp "$secure_probe" "$file"
        chown 0:0 "$file"
        case $setup in
        script) cp "$secure_probe" "$file.probe"; printf '#!%s\n' "$file.probe" >"$file"; chmod 4755 "$file" ;;
        caps:*) setcap "${setup#caps:}" "$file" 2>/dev/null || { echo "skipped: 5: $name (setcap)"; continue; } ;;
        *) chmod "$setup" "$file" ;;
        esac
        case $as in
        root) who=(env XDG_CACHE_HOME="$scratch/cache") ;;
        nobody) who=("${nobody[@]}") ;;
        no-new-privs) who=("${no_new_privs[@]}") ;;
        esac
        [ "$pass" = plain ] || { who=(bash "$scratch/c-flag.sh" "${who[@]}"); name="$name (C flag)"; }
        kernel=$("${who[@]}" "$file")
        if [ "$kernel" = "secure=1 libraries=absent" ]; then
            secure_seen=$((secure_seen + 1))
            expect "5: $name: secure, refused" 125 "^oldhost: will not run $file: " -- "${who[@]}" "$launcher" "$file"
        elif [ "$pass" = plain ] && [ -z "$binfmt_seen" ] && [ "$own" = secure ]; then
            plain_seen=$((plain_seen + 1))
            expect "5: $name: not secure, but binfmt_misc is not mounted here: refused, saying so" 125 \
                "^oldhost: will not run $file: .*mount /proc/sys/fs/binfmt_misc" -- "${who[@]}" "$launcher" "$file"
        else
            plain_seen=$((plain_seen + 1))
            expect "5: $name: not secure, runs with the libraries" 0 "^secure=0 libraries=loaded$" -- \
                "${who[@]}" "$launcher" "$file"
        fi
    done <<'CASES'
set-user-ID root, run by another user|nobody|4755|secure
set-group-ID root, run by another user|nobody|2755|secure
set-group-ID without group execute|nobody|2745|no
set-user-ID root, run by root|root|4755|no
set-user-ID under no_new_privs|no-new-privs|4755|no
a set-user-ID script|nobody|script|no
file capabilities +ep, run by another user|nobody|caps:cap_net_raw+ep|secure
file capabilities +p, run by another user|nobody|caps:cap_net_raw+p|secure
file capabilities, run by root|root|caps:cap_net_raw+ep|no
inheritable capabilities alone|nobody|caps:cap_net_raw+i|no
file capabilities +p under no_new_privs|no-new-privs|caps:cap_net_raw+p|no
CASES
    done
    echo "note: 5: $secure_seen cases secure here, $plain_seen not"
else
    echo "skipped: the cases as another user (needs root, setpriv and another user to be)"
fi

# ---- 4: the stand-in cache raced by another user. XDG_CACHE_HOME is a
# name in a shared sticky folder; another user made it a link and
# re-points it, in a loop, between the user's real cache and one of theirs
# that holds their own library where the stand-in would be. None of 100
# runs may load it.
rival=oldhost-test-rival
if [ "$(id -u)" -eq 0 ] && command -v useradd >/dev/null && "${nobody[@]}" true 2>/dev/null; then
    id "$rival" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$rival"
    shared_tmp=$scratch/shared-tmp
    mkdir -p "$shared_tmp"
    chmod 1777 "$shared_tmp"
    mkdir -p "$scratch/victim-cache" "$scratch/rival-cache/oldhost/stand-ins"
    chown 65534 "$scratch/victim-cache"
    chmod 700 "$scratch/victim-cache"
    for lib in lib32 lib/i386-linux-gnu; do
        mkdir -p "$scratch/rival-cache/oldhost/stand-ins/$lib"
        cp "$rival_library" "$scratch/rival-cache/oldhost/stand-ins/$lib/liboldrt.so.2"
    done
    chown -R "$rival" "$scratch/rival-cache"
    chmod -R go-w "$scratch/rival-cache"
    as_rival=(setpriv --reuid="$rival" --regid="$(id -g "$rival")" --clear-groups --)
    "${as_rival[@]}" ln -s "$scratch/rival-cache" "$shared_tmp/cache"
    "${as_rival[@]}" bash -c 'while :; do ln -sfn "$2" "$1/cache.new" && mv -T "$1/cache.new" "$1/cache"
                     ln -sfn "$3" "$1/cache.new" && mv -T "$1/cache.new" "$1/cache"; done' - \
        "$shared_tmp" "$scratch/victim-cache" "$scratch/rival-cache" &
    racer=$!
    rival_loads=0 refused=0
    for run in $(seq 100); do
        out=$("${nobody[@]}" env XDG_CACHE_HOME="$shared_tmp/cache" "$launcher" --stand-in liboldrt.so.2 \
            "$scratch/old_program" 2>&1)
        grep -q "RIVAL LIBRARY LOADED" <<<"$out" && rival_loads=$((rival_loads + 1))
        grep -q "is a link of another user's" <<<"$out" && refused=$((refused + 1))
    done
    kill "$racer"
    wait "$racer" 2>/dev/null
    if [ "$rival_loads" -eq 0 ] && [ "$refused" -eq 100 ]; then
        echo "ok: 4: 100 runs against a re-pointed link: the rival's library loaded in none, all 100 refused"
    else
        echo "FAIL: 4: the rival's library loaded in $rival_loads of 100 runs; $refused refused"
        failures=$((failures + 1))
    fi
    # The same with a folder of the rival's in the shared one.
    rm -f "$shared_tmp/cache"
    mkdir "$shared_tmp/rival-folder"
    chown "$rival" "$shared_tmp/rival-folder"
    expect "4: a folder of another user's in a shared one" 125 "rival-folder belongs to another user" -- \
        "${nobody[@]}" env XDG_CACHE_HOME="$shared_tmp/rival-folder" "$launcher" --stand-in liboldrt.so.2 \
        "$scratch/old_program"
    userdel "$rival" 2>/dev/null
else
    echo "skipped: 4: the race with another user (needs root and useradd to make one)"
fi

# ---- what a start costs: no process besides the program; the launcher
# becomes the program (one execve chain in one process)
if command -v strace >/dev/null; then
    while IFS='|' read -r name options; do
        # shellcheck disable=SC2086
        strace -f -qq -e trace=execve,fork,vfork,clone,clone3 -e signal=none -o "$scratch/execs" \
            "$launcher" $options "$moved_headers_program" >/dev/null 2>&1
        execs=$(grep -c 'execve(.*= 0$' "$scratch/execs")
        # Threads of the emulator's own (CLONE_THREAD) are no process.
        processes=$(grep -E '(fork|clone3?)\(' "$scratch/execs" | grep -vc CLONE_THREAD)
        pids=$(awk '{print $1}' "$scratch/execs" | grep -E '^[0-9]+$' | sort -u | wc -l)
        if [ "$execs" -eq 2 ] && [ "$processes" -eq 0 ]; then
            echo "ok: a start $name: the launcher, then the program, in one process, nothing else"
        else
            echo "FAIL: a start $name: $execs execve calls, $processes processes started, $pids ids:"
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
# The emulators this machine has: the set-up's, and Debian 12's qemu-user 7.2
# where scripts/count.sh has fetched it.
for emulator in "$(command -v qemu-i386)" "$(command -v qemu-i386-static)" \
    "$source_dir/build/qemu-user-plugins/root/usr/bin/qemu-i386"; do
    if [ -z "$emulator" ] || [ ! -x "$emulator" ]; then
        continue
    elif ! error=$("$emulate" --emulator "$emulator" true 2>&1); then
        echo "skipped: --check under $emulator: no private binfmt_misc here ($error)"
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
