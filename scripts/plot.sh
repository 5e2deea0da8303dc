#!/usr/bin/env bash
# Plots strcpy's instruction counts on the i386 build against the text's
# length, one panel for each CPU model: the C library's strcpy, the plain
# form (strlen + memmove) and pastlink.so's, the destination below the source,
# source and destination on a 64-byte line. Reads the output of
# scripts/count.sh (runs it when given no file); needs gnuplot, which it
# installs the first time (as root): no test needs it, so the set-up does not.
#
# usage: scripts/plot.sh [COUNT_OUTPUT] [PNG]   (PNG: docs/strcpy-counts.png)
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v gnuplot >/dev/null; then
    [ "$(id -u)" -eq 0 ] || { echo "plot: run as root once to install gnuplot-nox"; exit 1; }
    echo "plot: installing gnuplot-nox"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends gnuplot-nox
fi

counts=${1:-}
png=${2:-docs/strcpy-counts.png}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$counts" ]; then
    counts=$work/counts.txt
    scripts/count.sh >"$counts"
fi

# One file for each model: length, libc, pastlink, plain.
models=()
while read -r model; do
    models+=("$model")
    awk -v model="$model" '
        /^== CPU model / { current = $4 }
        current == model && $1 == "below" && $2 == "0/0" && $3 ~ /^[0-9]+$/ && $3 > 0 { print $3, $4, $5, $6 }
    ' "$counts" >"$work/$model.dat"
done < <(awk '/^== CPU model / { print $4 }' "$counts")
[ ${#models[@]} -gt 0 ] || { echo "plot: no counts in $counts" >&2; exit 1; }

{
    echo "set terminal pngcairo size 1500,520 font 'sans,10'"
    echo "set output '$png'"
    echo "set multiplot layout 1,${#models[@]} title 'strcpy on the i386 build: instructions per copy (scripts/count.sh; destination below the source, both on a 64-byte line)'"
    echo "set logscale xy 2"
    echo "set xlabel 'text length, bytes'"
    echo "set ylabel 'instructions'"
    echo "set format x '%.0f'; set format y '%.0f'"
    echo "set key top left"
    echo "set grid"
    for model in "${models[@]}"; do
        echo "set title '$model'"
        echo "plot '$work/$model.dat' using 1:2 with linespoints title 'C library strcpy', \\"
        echo "     '' using 1:4 with linespoints title 'plain form (strlen + memmove)', \\"
        echo "     '' using 1:3 with linespoints lw 2 title 'pastlink.so'"
    done
    echo "unset multiplot"
} >"$work/plot.gp"
gnuplot "$work/plot.gp"
echo "plot: $png"
