#!/usr/bin/env bash
# A plugin that asks for an executable stack (as old toolchains made them),
# loaded with dlopen: the C library 2.41 on refuses it unless told otherwise
# ("cannot enable executable stack as shared object requires"); through
# oldhost it loads on every C library, and --check names it beforehand.
# usage: plugins.sh NAME=PATH... (tests/launcher/lib.sh)
source "$(dirname "$0")/lib.sh"
needs plugin_host plugin stackless_plugin start_stack_program start_stack_library

# The program that needs its library at start, in a folder with it (found
# there through LD_LIBRARY_PATH): loaded at start and in the folder tree.
mkdir "$scratch/start"
cp "$start_stack_program" "$start_stack_library" "$scratch/start/"
at_start=(env LD_LIBRARY_PATH="$scratch/start" "$launcher" --check "$scratch/start/$(basename "$start_stack_program")")

# The C library the program gets: the i386 loader says its version.
glibc=$(/lib/ld-linux.so.2 --version 2>/dev/null | sed -n '1s/.* \([0-9]*\.[0-9]*\)\.$/\1/p')
refuses=no
case $glibc in
2.[0-9] | 2.[1-3][0-9] | 2.40) ;;
'') echo "FAIL: cannot tell the i386 C library's version"; exit 1 ;;
*) refuses=yes ;;
esac

if [ "$refuses" = yes ]; then
    expect "without oldhost, the C library $glibc refuses it" 1 "cannot enable executable stack" -- \
        env -u GLIBC_TUNABLES "$plugin_host" "$plugin"
else
    expect "without oldhost, the C library $glibc loads it" 0 "^plugin: 42$" -- env -u GLIBC_TUNABLES "$plugin_host" "$plugin"
fi
cases <<'CASES'
through oldhost it loads|0 quiet|^plugin: 42$|env -u GLIBC_TUNABLES "$launcher" "$plugin_host" "$plugin"
... and so does one without PT_GNU_STACK|0 quiet|^plugin: 42$|env -u GLIBC_TUNABLES "$launcher" "$plugin_host" "$stackless_plugin"
--check names that one too|0|exec stack: .*/plugins/stackless_plugin.so asks for an executable stack; oldhost lets dlopen give it one|env -u GLIBC_TUNABLES "$launcher" --check "$plugin_host"
a value that only begins like 2 is the user's, not ours|0|exec stack: .*/plugins/old_plugin.so asks for an executable stack; your GLIBC_TUNABLES sets glibc.rtld.execstack, which oldhost keeps|env GLIBC_TUNABLES=glibc.rtld.execstack=20 "$launcher" --check "$plugin_host"
... as is a later item that sets it again|0|your GLIBC_TUNABLES sets glibc.rtld.execstack, which oldhost keeps|env GLIBC_TUNABLES=glibc.rtld.execstack=2:glibc.rtld.execstack=0 "$launcher" --check "$plugin_host"
a string the loader ignores is passed unchanged, and --check says so|0|tunables: +your GLIBC_TUNABLES ends in an item without '=', and the loader ignores all of it.*exec stack: .*old_plugin.so asks for an executable stack; the program does not get glibc.rtld.execstack=2|env GLIBC_TUNABLES=glibc.malloc.check=3: "$launcher" --check "$plugin_host"
a library needed at start, with glibc.rtld.execstack=0: not ready|1|exec stack: .*libstart_stack_library.so asks for an executable stack and loads at start; .*would not start|env GLIBC_TUNABLES=glibc.rtld.execstack=0 "${at_start[@]}"
... and without, ready|0|exec stack: [^ ]*libstart_stack_library.so asks for an executable stack; it loads at start, and the loader gives it one.*ready: |env -u GLIBC_TUNABLES "${at_start[@]}"
... with the user's own tunables too|0 quiet|^plugin: 42$|env GLIBC_TUNABLES=glibc.malloc.check=3 "$launcher" "$plugin_host" "$plugin"
--check names it in the program's folder tree, and what oldhost does|0|exec stack: .*/plugins/old_plugin.so asks for an executable stack; oldhost lets dlopen give it one \(glibc.rtld.execstack=2\).*|env -u GLIBC_TUNABLES "$launcher" --check "$plugin_host"
... and says so where the user set that tunable, which is kept|0|your GLIBC_TUNABLES sets glibc.rtld.execstack, which oldhost keeps|env GLIBC_TUNABLES=glibc.rtld.execstack=1 "$launcher" --check "$plugin_host"
CASES
# Beside the plugin: a FIFO, a truncated copy, a link to the root, a link to
# the plugin: --check neither waits nor follows, and names the plugin once.
mkdir -p "$scratch/app/plugins"
cp "$plugin_host" "$scratch/app/"
cp "$plugin" "$scratch/app/plugins/"
mkfifo "$scratch/app/plugins/fifo.so"
head -c 100 "$plugin" >"$scratch/app/plugins/truncated.so"
ln -s / "$scratch/app/plugins/root"
ln -s "$(basename "$plugin")" "$scratch/app/plugins/link.so"
"$launcher" --check "$scratch/app/plugin_host" >"$scratch/check.out" 2>&1
verify "--check passes over FIFOs, truncated files and links in the folder tree" -- \
    test "$(grep -c 'exec stack:' "$scratch/check.out")" -eq 1
verify "... which names the library loaded at start once" -- \
    test "$("${at_start[@]}" 2>&1 | grep -c 'exec stack:')" -eq 1
# A string the loader ignores: what it says of it quotes the user's string
# alone, as without oldhost.
env GLIBC_TUNABLES=glibc.malloc.check=3: "$launcher" "$plugin_host" "$plugin" >"$scratch/invalid.out" 2>&1
verify "a run with such a string prints nothing of ours" -- \
    test -z "$(grep -e execstack -e oldhost "$scratch/invalid.out")"
# Too long to add ours beside (the kernel passes up to 128 KiB): the
# user's alone, and --check says so.
long_tunables="x=$(head -c 131038 /dev/zero | tr '\0' a)"
# The program then runs as it would without oldhost: on 2.41 its dlopen
# of the plugin fails, as it does there without oldhost.
without=$(env GLIBC_TUNABLES="$long_tunables" "$plugin_host" "$plugin" 2>&1; echo "status $?")
through=$(env GLIBC_TUNABLES="$long_tunables" "$launcher" "$plugin_host" "$plugin" 2>&1; echo "status $?")
verify "a GLIBC_TUNABLES too long to add ours to: the user's alone, and the program runs as without oldhost" -- \
    test "$without" = "$through"
expect "... and --check says so" 0 "tunables: +your GLIBC_TUNABLES leaves no room for glibc.rtld.execstack=2" -- \
    env GLIBC_TUNABLES="$long_tunables" "$launcher" --check "$plugin_host"
# Names with a newline are shown quoted: no line of --check can be forged.
mkdir -p "$scratch/forged/plugins"
cp "$plugin_host" "$scratch/forged/"
cp "$plugin" "$scratch/forged/plugins/a"$'\n'"  ready:      forged.so"
output=$("$launcher" --check "$scratch/forged/plugin_host" 2>&1)
verify "a plugin's name with a newline is shown quoted, and forges no line" -- \
    test "$(grep -c '^  ready:' <<<"$output")" -eq 1 -a "$(grep -c '^  exec stack: "' <<<"$output")" -eq 1
# More libraries than --check lists: it says where it stopped.
mkdir -p "$scratch/many/plugins"
cp "$plugin_host" "$scratch/many/"
cp "$plugin" "$scratch/many/plugins/0.so"
for i in $(seq 600); do ln "$scratch/many/plugins/0.so" "$scratch/many/plugins/$i.so"; done
expect "more libraries than it lists: said" 0 "exec stack: listed the first 512 libraries found only" -- \
    "$launcher" --check "$scratch/many/plugin_host"
# A folder on another file system below the program is not looked into.
if with_mount_namespace; then
    mkdir -p "$scratch/mounted/plugins/other"
    cp "$plugin_host" "$scratch/mounted/"
    output=$(unshare --mount -- sh -c 'mount -t tmpfs none "$1/plugins/other" && cp "$2" "$1/plugins/other/" &&
        exec "$3" --check "$1/plugin_host"' - "$scratch/mounted" "$plugin" "$launcher" 2>&1)
    verify "the look stays on the program's file system, and says so" -- \
        test "$(grep -c 'asks for an executable stack' <<<"$output")" -eq 0 -a \
        "$(grep -c 'did not look into folders of .* on other file systems' <<<"$output")" -eq 1 ||
        sed 's/^/    /' <<<"$output"
else
    skip "the look stays on one file system ($(no_mount_namespace))"
fi
if [ "$refuses" = yes ]; then
    expect "a tunable of the user's own that forbids it is honoured" 1 "cannot enable executable stack" -- \
        env GLIBC_TUNABLES=glibc.rtld.execstack=1 "$launcher" "$plugin_host" "$plugin"
fi
finish
