#!/usr/bin/env bash
# A run as a user meets it: the program runs as it would without the
# launcher (its status, its death by a signal, the scripts that start it, the
# loader named first), --debug, the programs refused and the usage errors,
# each in one line; and a start is the launcher and then the program, in one
# process.
# usage: run.sh NAME=PATH... (tests/launcher/lib.sh)
source "$(dirname "$0")/lib.sh"
needs demo old_program static_program moved_headers_program

cat >"$scratch/start-old.sh" <<SCRIPT
#!/bin/sh
"$old_program"
SCRIPT
chmod +x "$scratch/start-old.sh"

cases <<'CASES'
--debug turns the diagnostics on|0|thread\[[0-9]+\] sig_usr_handler\(10\)|"$launcher" --debug "$demo"
the program's own status comes back|3||"$launcher" --stand-in liboldrt.so.2 "$old_program" "exit 3"
a SIGUSR1 from another process ends the program as it would without the libraries|138||bash -c '"$1" --stand-in liboldrt.so.2 "$2" "kill -USR1 \$PPID"' - "$launcher" "$old_program"
a script is run, and the 32-bit programs it starts get the libraries|0 quiet|^ok$|"$launcher" --stand-in liboldrt.so.2 "$scratch/start-old.sh"
... with --debug, a note says so|0|note: .*start-old.sh is a script|"$launcher" --debug --stand-in liboldrt.so.2 "$scratch/start-old.sh"
the loader named first (oldhost /lib/ld-linux.so.2 PROGRAM) runs it with the libraries|0|done +all good|"$launcher" /lib/ld-linux.so.2 "$demo"
... and refuses what the loader would run without them|125|will not run .*statically linked|"$launcher" /lib/ld-linux.so.2 "$static_program"
a statically linked program is refused|125|will not run .*statically linked|"$launcher" "$static_program"
a 64-bit program is refused|125|will not run /bin/true: it is a 64-bit x86 program|"$launcher" /bin/true
no program|125|no PROGRAM given|"$launcher"
CASES
expect "an unknown option: one line and a hint" 125 "^oldhost: unknown option '--frobnicate'.* Try 'oldhost --help'" -- \
    "$launcher" --frobnicate "$demo"
verify "... in two lines" -- test "$(wc -l <"$scratch/err")" -eq 2

# What a start costs: no process besides the program; the launcher becomes
# the program (one execve chain in one process).
starts() {
    local name options execs processes
    while IFS='|' read -r name options; do
        # shellcheck disable=SC2086
        strace -f -qq -e trace=execve,fork,vfork,clone,clone3 -e signal=none -o "$scratch/execs" \
            "$launcher" $options "$moved_headers_program" >/dev/null 2>&1
        execs=$(grep -c 'execve(.*= 0$' "$scratch/execs")
        # Threads of the emulator's own (CLONE_THREAD) are no process.
        processes=$(grep -E '(fork|clone3?)\(' "$scratch/execs" | grep -vc CLONE_THREAD)
        verify "a start $name: the launcher, then the program, in one process ($execs execve, $processes forks)" -- \
            test "$execs" -eq 2 -a "$processes" -eq 0 || sed 's/^/    /' "$scratch/execs"
    done
}
if command -v strace >/dev/null; then
    starts <<'CASES'
alone|
with stand-ins|--stand-in liboldrt.so.2 --stand-in liboldrt.so.3
CASES
else
    skip "the processes a start makes (needs strace)"
fi

finish
