#!/usr/bin/env bash
# Plots strcpy's instruction counts on the i386 build against the text's
# length, one panel for each CPU model, from the layouts of scripts/count.sh:
# the C library's strcpy, the plain form (strlen + memmove) and pastlink.so's
# for a text apart from its destination (below 0/0: the destination below,
# both on a 64-byte line), and pastlink.so's and the plain form's for a text
# that overlaps its destination by all but one byte (d-s=+1) and for one near
# its page's end (end-203). Reads the output of scripts/count.sh (runs it
# when given no file); needs gnuplot,
# which it installs the first time (as root): no test needs it, so the set-up
# does not.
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

# For each model and layout a file: length, libc, pastlink, plain.
models=()
while read -r model; do
    models+=("$model")
    awk -v model="$model" -v dir="$work" '
        /^== CPU model / { current = $4; table = 1 }
        /^Worst ratio/ { table = 0 }
        current != model || !table { next }
        $1 == "below" && $2 == "0/0" && $3 ~ /^[0-9]+$/ && $3 > 0 { print $3, $4, $5, $6 > (dir "/" model ".apart") }
        $1 == "d-s=+1" && $2 ~ /^[0-9]+$/ && $2 > 0 { print $2, 0, $4, $5 > (dir "/" model ".overlap") }
        $1 == "end-203" && $2 ~ /^[0-9]+$/ && $2 > 0 { print $2, $3, $4, $5 > (dir "/" model ".end") }
    ' "$counts"
done < <(awk '/^== CPU model / { print $4 }' "$counts")
[ ${#models[@]} -gt 0 ] || { echo "plot: no counts in $counts" >&2; exit 1; }

{
    echo "set terminal pngcairo size 1500,560 font 'sans,10'"
    echo "set output '$png'"
    echo "set multiplot layout 1,${#models[@]} title 'strcpy on the i386 build: instructions per copy (scripts/count.sh)'"
    echo "set logscale xy 2"
    echo "set xlabel 'text length'"
    echo "set ylabel 'instructions'"
    echo "set xtics ('1 B' 1, '8 B' 8, '64 B' 64, '512 B' 512, '4 KiB' 4096, '32 KiB' 32768, '1 MiB' 1048576)"
    echo "set format y '%.0f'"
    echo "set key top left"
    echo "set grid"
    for model in "${models[@]}"; do
        echo "set title '$model'"
        echo "plot '$work/$model.apart' using 1:2 with linespoints title 'C library strcpy, below 0/0', \\"
        echo "     '' using 1:4 with linespoints title 'plain form, below 0/0', \\"
        echo "     '' using 1:3 with linespoints lw 2 title 'pastlink.so, below 0/0', \\"
        echo "     '$work/$model.overlap' using 1:4 with lines dt 2 title 'plain form, d-s=+1 (overlapping)', \\"
        echo "     '' using 1:3 with lines lw 2 dt 2 title 'pastlink.so, d-s=+1 (overlapping)', \\"
        echo "     '$work/$model.end' using 1:3 with lines lw 2 dt 3 title 'pastlink.so, end-203 (near a page end)'"
    done
    echo "unset multiplot"
} >"$work/plot.gp"
gnuplot "$work/plot.gp"
echo "plot: $png"
