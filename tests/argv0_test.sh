#!/usr/bin/env bash
# An i386 program started by a bare name found along PATH gets that name as
# argv[0], as on a kernel that runs it itself: through env, and through
# oldhost. Under an emulator, binfmt_misc's P flag is what keeps it (without
# it, the emulator sees the full path).
# usage: argv0_test.sh ARGV0_PROGRAM OLDHOST
set -u
program=$1 oldhost=$2
binfmt=/proc/sys/fs/binfmt_misc

# The flags of every enabled binfmt_misc entry for i386 ELF files.
i386_flags() {
    local entry
    for entry in "$binfmt"/*; do
        grep -qx enabled "$entry" 2>/dev/null &&
            grep -q '^magic 7f454c4601.*0300$' "$entry" &&
            sed -n 's/^flags: //p' "$entry"
    done
}
flags=$(i386_flags)
if [ -n "$flags" ] && ! grep -q P <<<"$flags"; then
    echo "skipped: the emulator for i386 programs is registered without binfmt_misc's P flag" \
        "(flags: $(paste -sd' ' <<<"$flags")), so it cannot know argv[0] as typed;" \
        "scripts/setup-emulator.sh registers it with P"
    exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$program" "$scratch/prog"
export PATH="$scratch:$PATH"
failures=0
for run in env "$oldhost"; do
    output=$("$run" prog 2>&1)
    if [ "$output" = prog ]; then
        echo "ok: ${run/#"$oldhost"/oldhost} prog: argv[0] is prog"
    elif [ -z "$flags" ] && [ ! -e "$binfmt/status" ] && [ "$output" = "$scratch/prog" ]; then
        echo "skipped: argv[0] came as the full path, as from an emulator registered without" \
            "binfmt_misc's P flag (its flags cannot be seen here: binfmt_misc is not mounted)"
        exit 77
    else
        echo "FAIL: ${run/#"$oldhost"/oldhost}: argv[0] is '$output', not prog"
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ]
