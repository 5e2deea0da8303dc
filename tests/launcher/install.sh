#!/usr/bin/env bash
# The launcher as installed: its files under a prefix whose path holds a
# space, and nothing more; a source tree's bin/oldhost beside the build;
# prefixes whose path LD_PRELOAD cannot carry; the libraries missing;
# --version, --help and the manual.
# usage: install.sh NAME=PATH... (tests/launcher/lib.sh)
source "$(dirname "$0")/lib.sh"
needs demo

# A source tree whose path holds a space: its bin/oldhost, and the build's
# prefix (bin, lib, lib32) as the build lays it out.
tree="$scratch/source tree"
mkdir -p "$tree/bin" "$tree/build/i386"
cp "$source_dir/bin/oldhost" "$tree/bin/"
cp -a "$build/bin" "$build/lib" "$build/lib32" "$tree/build/i386/"
# Prefixes whose path LD_PRELOAD cannot carry: a link in the user's cache.
for odd in 'a:b' 'dollar$LIB' 'tab	tab'; do
    install_at "$scratch/$odd"
done
mkdir -p "$scratch/bare/bin"
cp "$launcher" "$scratch/bare/bin/"

for file in bin/oldhost lib/i386-linux-gnu/oldhost/tidfreeze.so lib/i386-linux-gnu/oldhost/pastlink.so \
    lib/i386-linux-gnu/oldhost/wideino.so lib32/oldhost/tidfreeze.so lib32/oldhost/pastlink.so lib32/oldhost/wideino.so \
    lib/x86_64-linux-gnu/oldhost/tidfreeze.so lib/x86_64-linux-gnu/oldhost/pastlink.so \
    lib/x86_64-linux-gnu/oldhost/wideino.so share/man/man1/oldhost.1; do
    verify "installed: $file" -- test -e "$prefix/$file"
done
# The launcher alone, no helper, no other program of ours.
verify "no helper is installed" -- test -z "$(find "$prefix" -name oldhost-inspect)"
verify "the manual is the source tree's" -- cmp -s "$prefix/share/man/man1/oldhost.1" "$source_dir/man/oldhost.1"

cases <<'CASES'
the demo runs, installed under a prefix with a space|0 quiet|done +all good|"$launcher" "$demo"
the demo runs from a source tree whose path holds a space|0 quiet|done +all good|"$tree/bin/oldhost" "$demo"
a prefix with ':' runs, through a link in the cache|0|done +all good|"$scratch/a:b/bin/oldhost" "$demo"
a prefix with '$' runs, through a link in the cache|0|done +all good|"$scratch/dollar\$LIB/bin/oldhost" "$demo"
a prefix with a tab runs, through a link in the cache|0|done +all good|"$scratch/tab	tab/bin/oldhost" "$demo"
... never without the libraries: refused when no link can be made|125|a:b holds a space, ':' or '[$]'.*no link to it can be made|env -u HOME -u XDG_CACHE_HOME "$scratch/a:b/bin/oldhost" "$demo"
libraries neither installed nor built|125|^oldhost: the libraries are not where this oldhost looks for them: .*/bare/lib/i386-linux-gnu/oldhost/tidfreeze.so|"$scratch/bare/bin/oldhost" "$demo"
--version names the project's version|0|^oldhost [0-9]+\.[0-9]+\.[0-9]+$|"$launcher" --version
--version from the source tree|0|^oldhost [0-9]+\.[0-9]+\.[0-9]+$|"$tree/bin/oldhost" --version
help|0|usage: oldhost \[OPTIONS\] PROGRAM|"$launcher" --help
CASES
verify "the installed launcher and the tree's give the same version" -- \
    test "$("$launcher" --version)" = "$("$tree/bin/oldhost" --version)"

# The options --help lists, and those the manual's OPTIONS section gives.
help_options=$("$launcher" --help | sed -n '/^Options:/,/^$/p' | grep -oE '^  (-[a-z], )?--[a-z-]+' |
    grep -oE -- '-[a-z]\b|--[a-z-]+' | sort | paste -sd ' ')
manual_options=$(sed -n '/^\.SH OPTIONS/,/^\.SH [^O]/p' "$source_dir/man/oldhost.1" | grep -A1 '^\.TP' |
    grep '^\.B' | sed 's/\\-/-/g' | grep -oE -- '(^|[ ,])-[a-z]\b|--[a-z-]+' | tr -d ' ,' | sort | paste -sd ' ')
verify "--help and the manual list the same options ($help_options)" -- \
    test -n "$help_options" -a "$help_options" = "$manual_options"
if command -v man >/dev/null; then
    expect "the manual reads with man -l" 0 "EXIT STATUS" -- env MANWIDTH=80 man -l "$prefix/share/man/man1/oldhost.1"
else
    skip "the manual read with man -l (no man here)"
fi

finish
