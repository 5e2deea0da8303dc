#!/usr/bin/env bash
# A plugin that asks for an executable stack (as old toolchains made them),
# loaded with dlopen: the C library 2.41 on refuses it unless told otherwise
# ("cannot enable executable stack as shared object requires"); through
# oldhost it loads on every C library, and --check names it beforehand.
# usage: plugins.sh NAME=PATH... (tests/launcher/lib.sh)
source "$(dirname "$0")/lib.sh"
needs plugin_host plugin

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
if [ "$refuses" = yes ]; then
    expect "a tunable of the user's own that forbids it is honoured" 1 "cannot enable executable stack" -- \
        env GLIBC_TUNABLES=glibc.rtld.execstack=1 "$launcher" "$plugin_host" "$plugin"
fi
finish
