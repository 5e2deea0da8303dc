#!/usr/bin/env bash
# Every path as env and the kernel handle it: the launcher's status and the
# words of its errors against env's for the same program, along PATH (unset
# too), #! lines, names too long, folders the user cannot enter, formats
# registered in binfmt_misc.
# usage: as_env.sh NAME=PATH... (tests/launcher/lib.sh)
source "$(dirname "$0")/lib.sh"
needs demo

# Each case run by the launcher and by env: the status, and the kernel's
# words, ending the launcher's one line.
errors() {
    local name status words program
    while IFS='|' read -r name status words program; do
        eval "program=$program"
        expect "$name" "$status" "^oldhost: .*: $words$" -- "$launcher" "$program"
        expect "... env agrees" "$status" "$words" -- env "$program"
    done
}
touch "$scratch/plain-file"
ln -s loop-b "$scratch/loop-a"
ln -s loop-a "$scratch/loop-b"
printf '#!/no/such/interpreter\n' >"$scratch/lost-script"
printf '#!/bin/sh\r\necho crlf\r\n' >"$scratch/crlf-script"
chmod +x "$scratch/lost-script" "$scratch/crlf-script"
errors <<'CASES'
a missing program|127|No such file or directory|"$scratch/nowhere/demo"
a program not in PATH|127|No such file or directory|no-such-program
a program that is not executable|126|Permission denied|"$scratch/plain-file"
a directory|126|Permission denied|"$scratch"
links that loop|126|Too many levels of symbolic links|"$scratch/loop-a"
a file where a folder should be|126|Not a directory|"$scratch/plain-file/demo"
CASES
cases <<'CASES'
a script whose interpreter is missing|127|its interpreter /no/such/interpreter .*is not found|"$launcher" "$scratch/lost-script"
a #! line ending in CR: the name with its CR, shown escaped|127|its interpreter ./bin/sh\\\\r. \(named on its #! line\) is not found|"$launcher" "$scratch/crlf-script"
... env agrees|127|No such file or directory|env "$scratch/crlf-script"
CASES
verify "... and no raw CR reaches the terminal" -- \
    sh -c '! "$1" "$2" 2>&1 | grep -q "$(printf "\r")"' sh "$launcher" "$scratch/crlf-script"

# agree NAME -- COMMAND...: COMMAND run as "env COMMAND" and as
# "oldhost COMMAND" (after any VAR=VALUE words), which must agree on the
# status, the output and the words of an error.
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
    verify "as env: $name (env: $env_status '$env_out' '$env_words'; oldhost: $ours_status '$ours_out' '$ours_words')" -- \
        test "$env_status" = "$ours_status" -a "$env_out" = "$ours_out" -a "$env_words" = "$ours_words" ||
        sed 's/^/    /' "$scratch/err"
}
paths=$scratch/paths
mkdir -p "$paths"/{loop,later,denied,lost,only-denied,plain}
ln -s loop-b "$paths/loop/prog"
ln -s prog "$paths/loop/loop-b"
printf '#!/bin/sh\necho later\n' >"$paths/later/prog"
printf 'not a program\n' >"$paths/denied/prog"
printf '#!/no/such/interpreter\n' >"$paths/lost/prog"
printf 'not a program\n' >"$paths/only-denied/prog"
touch "$paths/plain/prog"
printf '#!\necho bare\n' >"$paths/bare"
printf '#!/%s\necho cut\n' "$(printf 'x%.0s' $(seq 300))" >"$paths/cut-name"
printf '#!/bin/echo %s\n' "$(printf 'a%.0s' $(seq 300))" >"$paths/cut-argument"
printf '#!   /bin/echo   one  two  \n' >"$paths/blanks"
printf '#!/bin/sh\0-x\necho nul\n' >"$paths/nul"
printf 'echo no line\n' >"$paths/plain-text"
chmod 755 "$paths"/later/prog "$paths"/lost/prog "$paths"/bare "$paths"/cut-name "$paths"/cut-argument \
    "$paths"/blanks "$paths"/nul "$paths"/plain-text
chmod 644 "$paths"/denied/prog "$paths"/only-denied/prog "$paths"/plain/prog
long_name=$(printf 'p%.0s' $(seq 300))
while IFS='|' read -r name path program; do
    eval "path=$path program=$program"
    agree "$name" -- PATH="$path" "$program"
done <<'CASES'
along PATH, a link loop first|"$paths/loop:$paths/later"|prog
along PATH, a file that cannot be run first|"$paths/denied:$paths/later"|prog
along PATH, a script whose interpreter is missing first|"$paths/lost:$paths/later"|prog
along PATH, only a file that cannot be run|"$paths/only-denied"|prog
along PATH, only an empty file that cannot be run|"$paths/plain"|prog
along PATH, only a script whose interpreter is missing|"$paths/lost"|prog
a name of 300 characters|"$paths/later"|"$long_name"
a bare #!|/usr/bin:/bin|"$paths/bare"
a #! line whose interpreter's name runs past 256 bytes|/usr/bin:/bin|"$paths/cut-name"
a #! line whose argument runs past 256 bytes|/usr/bin:/bin|"$paths/cut-argument"
a #! line with blanks around its words|/usr/bin:/bin|"$paths/blanks"
a #! line with a NUL after the interpreter|/usr/bin:/bin|"$paths/nul"
a text file without #!|/usr/bin:/bin|"$paths/plain-text"
CASES
cases <<'CASES'
a program in PATH only as a file that cannot be run|126|prog: Permission denied|env PATH="$paths/plain" "$launcher" prog
CASES

# Folders another user cannot enter, along PATH and named.
if as_root_with_nobody; then
    mkdir "$scratch/locked"
    cp "$demo" "$scratch/locked/locked-demo"
    chmod 700 "$scratch/locked"
    cases <<'CASES'
a program in a PATH folder the user cannot enter|126|locked-demo: Permission denied|"${nobody[@]}" env PATH="$scratch/locked" "$launcher" locked-demo
... env agrees|126||"${nobody[@]}" env PATH="$scratch/locked" /usr/bin/env locked-demo
a program in a folder the user cannot enter|126|locked-demo: Permission denied|"${nobody[@]}" "$launcher" "$scratch/locked/locked-demo"
... env agrees|126||"${nobody[@]}" env "$scratch/locked/locked-demo"
CASES
else
    skip "folders the user cannot enter (needs root and setpriv)"
fi

# PATH unset: the C library's default path (confstr), which here lacks a
# program put in /usr/local/bin (a folder of our own, in a mount namespace).
if with_mount_namespace; then
    printf '#!/bin/sh\necho local\n' >"$scratch/local-prog"
    chmod 755 "$scratch/local-prog"
    unset_path=(unshare --mount -- sh -c 'mount -t tmpfs none /usr/local/bin &&
        cp "$1" /usr/local/bin/oldhost-local-prog && shift && exec env -u PATH "$@"' unset-path "$scratch/local-prog")
    cases <<'CASES'
PATH unset: env does not find a program of /usr/local/bin|127|No such file|"${unset_path[@]}" /usr/bin/env oldhost-local-prog
... nor does the launcher|127|^oldhost: oldhost-local-prog: No such file or directory|"${unset_path[@]}" "$launcher" oldhost-local-prog
... and looks in /bin first, as env does|125|^oldhost: will not run /bin/echo: it is a 64-bit|"${unset_path[@]}" "$launcher" echo x
CASES
else
    skip "PATH unset ($(no_mount_namespace))"
fi

# A format registered in binfmt_misc that is not ELF: the kernel starts its
# interpreter (here cat, which shows the file), never /bin/sh. In a user and
# mount namespace with a binfmt_misc of its own (Linux 6.7 or later).
printf 'OLDHOSTFMT\necho run by the shell\n' >"$scratch/registered-format"
chmod 755 "$scratch/registered-format"
format=(unshare --user --map-root-user --mount -- bash -c '
    binfmt=/proc/sys/fs/binfmt_misc
    mount -t binfmt_misc binfmt_misc "$binfmt" || exit 99
    echo ":oldhost-format:M::OLDHOSTFMT::/bin/cat:" >"$binfmt/register" || exit 99
    exec "$@"' format)
if "${format[@]}" true 2>/dev/null; then
    cases <<'CASES'
a registered format: env runs its interpreter|0|^OLDHOSTFMT$|"${format[@]}" env "$scratch/registered-format"
... and so does the launcher|0|^OLDHOSTFMT$|"${format[@]}" "$launcher" "$scratch/registered-format"
CASES
elif ! unshare --user true 2>/dev/null; then
    skip "a registered format: no user namespace here, as in a chroot"
else
    skip "a registered format: no binfmt_misc of a user namespace's own here (Linux 6.7 or later)"
fi

finish
