#!/usr/bin/env bash
# Counts, with callgrind, the instructions tidfreeze.so adds to a forwarded
# pthread_kill() with diagnostics off, against a direct call to the C library.
# Counting the loop at two lengths cancels out start-up and library loading.
# The x86-64 build and the i386 one alike (valgrind's i386 build needs the
# i386 C library's debugging symbols, libc6-dbg:i386).
# usage: pthread_kill_cost.sh LOOP_PROGRAM TIDFREEZE_SO [MOST_ALLOWED]
set -euo pipefail
program=$1 library=$2 most_allowed=${3:-11}
calls=20000

instructions() { # preload count
    local out preload=()
    out=$(mktemp)
    # By bare name along LD_LIBRARY_PATH: a space in the path does no harm.
    [ -z "$1" ] || preload=(LD_PRELOAD="$(basename "$1")" LD_LIBRARY_PATH="$(dirname "$1")")
    env -u DEBUG "${preload[@]}" \
        valgrind --tool=callgrind --callgrind-out-file="$out" "$program" "$2" >/dev/null 2>&1
    awk '/^totals:/ {print $2}' "$out"
    rm -f "$out"
}

per_call() { # preload
    local one two
    one=$(instructions "$1" "$calls")
    two=$(instructions "$1" $((2 * calls)))
    echo $(((two - one) / calls))
}

direct=$(per_call "")
interposed=$(per_call "$library")
added=$((interposed - direct))
echo "pthread_kill ($library): $direct instructions direct, $interposed through tidfreeze.so: $added added (target: at most $most_allowed)"
[ "$added" -le "$most_allowed" ]
