#!/usr/bin/env bash
# What a start through oldhost adds: an i386 program that exits at once
# (bench/exit_at_once), started with LD_PRELOAD set by hand as oldhost sets
# it, and through build/i386/bin/oldhost; with --old REV, also through the
# launcher of that revision of this repository (built in a folder of its
# own), such as the bash launcher before the one program. Timed by
# hyperfine, from Debian (installed here the first time, as root; no test
# needs it), without a shell:
# the start by hand goes through env, so that each command is one x86-64
# program that replaces itself with the i386 one, and the difference is
# what the launcher itself does.
# hyperfine times one command's runs, then the next's: a machine whose load
# drifts shows it as a difference. So the comparison is made in ROUNDS short
# rounds, each round's figures printed, and at the end the median over the
# rounds of each difference.
# usage: bench/launcher_start.sh [--old REV] [RUNS [ROUNDS]]   (default 20 runs, 15 rounds)
# Prints hyperfine's table (markdown) and the differences, in ms, each round,
# then their medians.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
old=
if [ "${1-}" = --old ]; then
    old=$2
    shift 2
fi
runs=${1:-20}
rounds=${2:-15}
if ! command -v hyperfine >/dev/null; then
    [ "$(id -u)" -eq 0 ] || { echo "launcher_start: run as root once to install hyperfine" >&2; exit 1; }
    echo "launcher_start: installing hyperfine"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends hyperfine
fi

cmake --preset i386 >/dev/null
cmake --build --preset i386 -j "$(nproc)" >/dev/null
build=$root/build/i386
program=$build/bench/exit_at_once
# As oldhost hands it to the loader: a literal $LIB, for the loader to expand.
preload="$build/\$LIB/oldhost/tidfreeze.so $build/\$LIB/oldhost/pastlink.so"
for class in i386 x86_64; do
    for library in tidfreeze.so pastlink.so; do
        [ -f "$build/lib/$class-linux-gnu/oldhost/$library" ] ||
            { echo "launcher_start: $build/lib/$class-linux-gnu/oldhost/$library is not built" >&2; exit 1; }
    done
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# hyperfine splits a command (-N) as a shell would split words: the paths
# must hold no space or quote.
case $build$scratch in *[[:space:]\'\"]*)
    echo "launcher_start: a path holds a space or a quote: $build, $scratch" >&2; exit 1 ;;
esac

commands=(-n "LD_PRELOAD by hand" "env 'LD_PRELOAD=$preload' $program"
          -n "oldhost" "$build/bin/oldhost $program")
if [ -n "$old" ]; then
    # That revision's tree, built for its launcher alone.
    mkdir "$scratch/old"
    git -C "$root" archive "$old" | tar -x -C "$scratch/old"
    cmake -S "$scratch/old" --preset i386 >/dev/null
    cmake --build "$scratch/old/build/i386" -j "$(nproc)" >/dev/null
    commands+=(-n "oldhost of $old" "$scratch/old/bin/oldhost $program")
fi
for round in $(seq "$rounds"); do
    echo "round $round of $rounds, $runs runs each:"
    hyperfine -N --warmup 5 --runs "$runs" --export-markdown "$scratch/table.md" \
        --export-csv "$scratch/times.csv" "${commands[@]}" >"$scratch/hyperfine.log" 2>&1 ||
        { cat "$scratch/hyperfine.log" >&2; exit 1; }
    cat "$scratch/table.md"
    # command,mean,stddev,median,user,system,min,max, in seconds; the first
    # row is the start by hand. On a loaded machine the minimum and the CPU
    # time (user + system) move least.
    awk -F, -v diffs="$scratch/differences" 'NR == 2 { median = $4; cpu = $5 + $6; least = $7 }
        NR > 2 { printf "%s adds, in ms: median %.2f (%.2f against %.2f), minimum %.2f, CPU time %.2f (%.2f against %.2f)\n",
                        $1, ($4 - median) * 1000, $4 * 1000, median * 1000, ($7 - least) * 1000,
                        ($5 + $6 - cpu) * 1000, ($5 + $6) * 1000, cpu * 1000
                 printf "%s\t%.3f\t%.3f\t%.3f\n", $1, ($4 - median) * 1000, ($7 - least) * 1000,
                        ($5 + $6 - cpu) * 1000 >>diffs }' "$scratch/times.csv"
done
echo "the median over $rounds rounds of $runs runs of what each adds, in ms:"
cut -f1 "$scratch/differences" | sort -u | while IFS= read -r command; do
    line="  $command:"
    for column in 2:median 3:minimum 4:"CPU time"; do
        middle=$(awk -F'\t' -v c="$command" -v k="${column%%:*}" '$1 == c { print $k }' "$scratch/differences" |
            sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')
        line+=" ${column#*:} $middle,"
    done
    echo "${line%,}"
done
