#!/usr/bin/env bash
# The launcher's run, as tables of cases, each against what the kernel and
# env do with the same file:
#   - 64-bit children of an old program, with stand-ins of the names their
#     own libraries carry;
#   - the stand-in cache: deep, reached through a link with "..", a shared
#     sticky folder however it is written, more names than LD_PRELOAD holds;
#   - PATH, #! lines and binfmt_misc formats, against env;
#   - secure mode, against the AT_SECURE the kernel gives a probe, in a user
#     namespace with a binfmt_misc of its own (emulator registered with and
#     without the C flag; owners and groups that are not mapped there).
# usage: run_cases.sh CMAKE BUILD_DIR OLD_PROGRAM SECURE_PROBE ZLIB_CHILD
set -u
cmake=$1 build=$2 old_program=$3 secure_probe=$4 zlib_child=$5

scratch=$(mktemp -d)
trap 'chmod -R u+rwX "$scratch"; rm -rf "$scratch"' EXIT
chmod 755 "$scratch"   # other users reach what is in it
prefix=$scratch/prefix
failures=0

# expect NAME STATUS PATTERN -- COMMAND...: COMMAND's status must be STATUS
# and its output and errors together must match PATTERN; its standard
# error is left in $scratch/err.
expect() {
    local name=$1 status=$2 pattern=$3
    shift 4
    local output actual
    output=$(timeout 300 "$@" 2>"$scratch/err")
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
export XDG_CACHE_HOME=$scratch/cache
cp "$old_program" "$scratch/old_program"
old_program=$scratch/old_program

# ---- a stand-in is seen by the 32-bit x86 program alone: 64-bit children
# load their own libraries of every name the stand-ins carry
while IFS='|' read -r name needs command pattern; do
    if [ -n "$needs" ] && ! command -v "$needs" >/dev/null; then
        echo "skipped: 64-bit child: $name (no $needs here)"
        continue
    fi
    expect "64-bit child with --stand-in libz.so.1: $name" 0 "$pattern" -- \
        "$launcher" --stand-in liboldrt.so.2 --stand-in libz.so.1 "$old_program" "$command"
    expect_quiet "... in silence"
done <<CASES
a program linked against libz||$zlib_child|^zlib [0-9.]+ inflateEnd=-2$
curl --version|curl|curl --version|^curl .*zlib
python3's zlib|python3|python3 -c 'import zlib; print(zlib.decompress(zlib.compress(b"ok")).decode())'|^ok$
CASES
expect "... and the old program still has its stand-in" 0 "^ok$" -- \
    "$launcher" --stand-in liboldrt.so.2 --stand-in libz.so.1 "$old_program"

# ---- the stand-in cache: every refusal with its reason, every path walked
# as the kernel resolves it
deep=$scratch/deep$(printf '/d%.0s' $(seq 140))
mkdir -p "$scratch/home/.cache" "$scratch/sticky/x"
ln -s ../elsewhere "$scratch/home/.cache/oldhost"
chmod 1777 "$scratch/sticky"
long_names=()
for i in $(seq 64); do
    long_names+=(--stand-in "liboldhost-test-$(printf 'n%.0s' $(seq 170))-$i.so.1")
done
long_cache=$scratch/cache-$(printf 'c%.0s' $(seq 200))
preload_of() { printf 'printenv LD_PRELOAD | tr : "\\n" | grep liboldrt'; }
shared="^oldhost: --stand-in: $scratch/sticky is writable by others \\(mode 1777\\)"
while IFS='|' read -r name cache status pattern; do
    expect "cache: $name" "$status" "$pattern" -- \
        env XDG_CACHE_HOME="$cache" "$launcher" --stand-in liboldrt.so.2 "$old_program" "$(preload_of)"
done <<CASES
140 folders deep|$deep|0|^$deep/oldhost/stand-ins/\\\$LIB/liboldrt.so.2$
a link of the user's to ../elsewhere|$scratch/home/.cache|0|^$scratch/home/elsewhere/stand-ins/\\\$LIB/liboldrt.so.2$
a shared sticky folder|$scratch/sticky|125|$shared
... written DIR/.|$scratch/sticky/.|125|$shared
... written DIR/x/..|$scratch/sticky/x/..|125|$shared
... written DIR/x/../.|$scratch/sticky/x/../.|125|$shared
CASES
expect "cache: stand-ins whose paths LD_PRELOAD cannot hold" 125 \
    "^oldhost: --stand-in: the stand-ins' paths would make LD_PRELOAD longer than [0-9]+ bytes" -- \
    env XDG_CACHE_HOME="$long_cache" "$launcher" "${long_names[@]}" "$old_program"

# ---- every path as env and the kernel handle it: each case run by env and
# by the launcher, which must agree on the status, the output and the words
# of an error
paths=$scratch/paths
mkdir -p "$paths"/{loop,later,denied,lost,only-denied}
ln -s loop-b "$paths/loop/prog"
ln -s prog "$paths/loop/loop-b"
printf '#!/bin/sh\necho later\n' >"$paths/later/prog"
printf 'not a program\n' >"$paths/denied/prog"
printf '#!/no/such/interpreter\n' >"$paths/lost/prog"
printf 'not a program\n' >"$paths/only-denied/prog"
printf '#!\necho bare\n' >"$paths/bare"
printf '#!/%s\necho cut\n' "$(printf 'x%.0s' $(seq 300))" >"$paths/cut-name"
printf '#!/bin/echo %s\n' "$(printf 'a%.0s' $(seq 300))" >"$paths/cut-argument"
printf '#!   /bin/echo   one  two  \n' >"$paths/blanks"
printf '#!/bin/sh\0-x\necho nul\n' >"$paths/nul"
printf 'echo no line\n' >"$paths/plain-text"
chmod 755 "$paths"/later/prog "$paths"/lost/prog "$paths"/bare "$paths"/cut-name "$paths"/cut-argument \
    "$paths"/blanks "$paths"/nul "$paths"/plain-text "$paths/loop/loop-b" 2>/dev/null
chmod 644 "$paths"/denied/prog "$paths"/only-denied/prog
long_name=$(printf 'p%.0s' $(seq 300))

# agree NAME -- COMMAND...: COMMAND run as "env COMMAND" and as
# "oldhost COMMAND" (after any VAR=VALUE words and env options).
agree() {
    local name=$1
    shift 2
    local env_out env_status ours_out ours_status env_words ours_words
    env_out=$(timeout 60 env "$@" 2>"$scratch/env-err")
    env_status=$?
    ours_out=$(timeout 60 env "${@:1:$#-1}" "$launcher" "${@: -1}" 2>"$scratch/err")
    ours_status=$?
    env_words=$(sed -n '$s/.*: //p' "$scratch/env-err")
    ours_words=$(sed -n '$s/.*: //p' "$scratch/err")
    if [ "$env_status" = "$ours_status" ] && [ "$env_out" = "$ours_out" ] && [ "$env_words" = "$ours_words" ]; then
        echo "ok: as env: $name (status $env_status${env_words:+, $env_words})"
    else
        echo "FAIL: as env: $name: env gave $env_status '$env_out' '$env_words'," \
            "oldhost $ours_status '$ours_out' '$ours_words'"
        sed 's/^/    /' "$scratch/err"
        failures=$((failures + 1))
    fi
}
while IFS='|' read -r name path program; do
    agree "$name" -- PATH="$path" "$program"
done <<CASES
along PATH, a link loop first|$paths/loop:$paths/later|prog
along PATH, a file that cannot be run first|$paths/denied:$paths/later|prog
along PATH, a script whose interpreter is missing first|$paths/lost:$paths/later|prog
along PATH, only a file that cannot be run|$paths/only-denied|prog
along PATH, only a script whose interpreter is missing|$paths/lost|prog
a name of 300 characters|$paths/later|$long_name
a bare #!|/usr/bin:/bin|$paths/bare
a #! line whose interpreter's name runs past 256 bytes|/usr/bin:/bin|$paths/cut-name
a #! line whose argument runs past 256 bytes|/usr/bin:/bin|$paths/cut-argument
a #! line with blanks around its words|/usr/bin:/bin|$paths/blanks
a #! line with a NUL after the interpreter|/usr/bin:/bin|$paths/nul
a text file without #!|/usr/bin:/bin|$paths/plain-text
CASES
# PATH unset: the C library's default path (confstr), which here lacks a
# program put in /usr/local/bin (a folder of our own, in a mount namespace).
if [ "$(id -u)" -eq 0 ] && unshare --mount -- true 2>/dev/null; then
    printf '#!/bin/sh\necho local\n' >"$scratch/local-prog"
    chmod 755 "$scratch/local-prog"
    unset_path=(unshare --mount -- sh -c 'mount -t tmpfs none /usr/local/bin &&
        cp "$1" /usr/local/bin/oldhost-local-prog && shift && exec env -u PATH "$@"' unset-path "$scratch/local-prog")
    expect "PATH unset: env does not find a program of /usr/local/bin" 127 "No such file" -- \
        "${unset_path[@]}" /usr/bin/env oldhost-local-prog
    expect "... nor does the launcher" 127 "^oldhost: oldhost-local-prog: No such file or directory" -- \
        "${unset_path[@]}" "$launcher" oldhost-local-prog
    expect "... and looks in /bin first, as env does" 125 "^oldhost: will not run /bin/echo: it is a 64-bit" -- \
        "${unset_path[@]}" "$launcher" echo x
else
    echo "skipped: PATH unset (needs root and a mount namespace)"
fi

# A format registered in binfmt_misc that is not ELF: the kernel starts its
# interpreter (here cat, which shows the file), never /bin/sh. In a user and
# mount namespace with a binfmt_misc of its own (Linux 6.7 or later).
printf 'OLDHOSTFMT\necho run by the shell\n' >"$scratch/registered-format"
chmod 755 "$scratch/registered-format"
cat >"$scratch/format.sh" <<'SCRIPT'
#!/bin/bash
# format.sh COMMAND...: COMMAND where files starting "OLDHOSTFMT" are run by cat.
unshare --user --map-root-user --mount -- bash -c '
    binfmt=/proc/sys/fs/binfmt_misc
    mount -t binfmt_misc binfmt_misc "$binfmt" || exit 99
    echo ":oldhost-format:M::OLDHOSTFMT::/bin/cat:" >"$binfmt/register" || exit 99
    exec "$@"' format "$@"
SCRIPT
if bash "$scratch/format.sh" true 2>/dev/null; then
    expect "a registered format: env runs its interpreter" 0 "^OLDHOSTFMT$" -- \
        bash "$scratch/format.sh" env "$scratch/registered-format"
    expect "... and so does the launcher" 0 "^OLDHOSTFMT$" -- \
        bash "$scratch/format.sh" "$launcher" "$scratch/registered-format"
else
    echo "skipped: a registered format (needs a private binfmt_misc: Linux 6.7 or later)"
fi

# ---- secure mode exactly where the kernel sets AT_SECURE. Each case is a
# copy of a probe that prints its own AT_SECURE, run alone (the kernel's
# verdict) and through the launcher, which must refuse (125) exactly where
# the kernel said secure, and elsewhere run it with the libraries. In a user
# namespace that maps IDs 0 to 65533 as they are (so the overflow ID, which
# stands for an unmapped one, is not mapped), with a binfmt_misc of its own
# where the emulator is registered with F, then with FC.
cat >"$scratch/private.sh" <<'SCRIPT'
#!/bin/bash
# private.sh FLAGS COMMAND...: COMMAND in a user namespace mapping IDs 0 to
# 65533, where qemu-i386 is registered with FLAGS in its own binfmt_misc.
flags=$1
shift
emulator=$(command -v qemu-i386 || command -v qemu-i386-static) || exit 99
go=$(mktemp -u) && mkfifo "$go" || exit 99
unshare --user --mount -- bash -c '
    read -r _ <"$1" || exit 99
    binfmt=/proc/sys/fs/binfmt_misc
    mount -t binfmt_misc binfmt_misc "$binfmt" || exit 99
    magic="\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00"
    mask="\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
    echo ":qemu-i386:M::$magic:$mask:$2:$3" >"$binfmt/register" || exit 99
    shift 3
    exec "$@"' private "$go" "$emulator" "$flags" "$@" &
child=$!
for _ in $(seq 500); do
    [ "$(readlink /proc/$child/ns/user)" != "$(readlink /proc/self/ns/user)" ] && break
    sleep 0.01
done
echo "0 0 65534" >/proc/$child/uid_map && echo "0 0 65534" >/proc/$child/gid_map || { kill $child; exit 99; }
echo go >"$go"
rm -f "$go"
wait $child
SCRIPT
if [ "$(id -u)" -ne 0 ] || ! bash "$scratch/private.sh" F true 2>/dev/null; then
    echo "skipped: secure mode (needs root and a private binfmt_misc: Linux 6.7 or later)"
else
    secure=$scratch/secure
    mkdir -p "$secure"
    chmod 755 "$secure"
    unmapped=70000   # an ID outside the namespace's map
    user=(setpriv --reuid=1001 --regid=1001 --clear-groups --)
    ruid=(setpriv --ruid=1001 --euid=0 --)
    rgid=(setpriv --rgid=1001 --egid=0 --clear-groups --)
    for flags in F FC; do
        while IFS='|' read -r name as setup owner; do
            file=$secure/${name//[^a-z0-9]/-}
            rm -f "$file" "$file".*
            cp "$secure_probe" "$file"
            case $setup in
            chain:*)
                # a script whose interpreter is a script, whose interpreter
                # is the probe: the modes of each, last first
                read -r probe_mode inner_mode outer_mode <<<"${setup#chain:}"
                cp "$secure_probe" "$file.probe"
                printf '#!%s\n' "$file.probe" >"$file.inner"
                printf '#!%s\n' "$file.inner" >"$file"
                chown "$owner" "$file.probe" "$file.inner" "$file"
                chmod "$probe_mode" "$file.probe"
                chmod "$inner_mode" "$file.inner"
                chmod "$outer_mode" "$file"
                ;;
            *) chown "$owner" "$file"; chmod "$setup" "$file" ;;
            esac
            case $as in
            user) who=("${user[@]}") ;;
            ruid) who=("${ruid[@]}") ;;
            rgid) who=("${rgid[@]}") ;;
            root) who=() ;;
            esac
            kernel=$(bash "$scratch/private.sh" "$flags" "${who[@]}" "$file")
            case $kernel in
            "secure=1 libraries=absent")
                expect "secure ($flags): $name: the kernel says secure; refused" 125 "^oldhost: will not run " -- \
                    bash "$scratch/private.sh" "$flags" "${who[@]}" "$launcher" "$file" ;;
            "secure=0 libraries=absent")
                expect "secure ($flags): $name: the kernel says not secure; runs with the libraries" 0 \
                    "^secure=0 libraries=loaded$" -- \
                    bash "$scratch/private.sh" "$flags" "${who[@]}" "$launcher" "$file" ;;
            *)
                echo "FAIL: secure ($flags): $name: the probe alone said '$kernel'"
                failures=$((failures + 1)) ;;
            esac
        done <<CASES
set-user-ID root, run by another user|user|4755|0:0
set-user-ID, its owner not mapped here|user|4755|$unmapped:0
set-group-ID, its group not mapped here|user|2755|0:$unmapped
set-user-ID root, its group not mapped here|user|4755|0:$unmapped
set-user-ID, owner and group not mapped, run by root|root|6755|$unmapped:$unmapped
a caller whose real and effective user IDs differ|ruid|755|0:0
a caller whose real and effective group IDs differ|rgid|755|0:0
a script of a set-ID script of a set-ID program|user|chain:4755 4755 755|0:0
a script of a script of a set-ID program, owner not mapped|user|chain:4755 755 755|$unmapped:0
a script of a script of a plain program|user|chain:755 4755 4755|0:0
a script, run by a caller whose user IDs differ|ruid|chain:755 755 755|0:0
CASES
    done
fi

[ "$failures" -eq 0 ]
