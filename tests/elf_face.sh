#!/usr/bin/env bash
# Checks what the loader and a host see of a preload library.
# usage: elf_face.sh LIBRARY [--init SYMBOL] EXPORT... (NAME, or NAME@VERSION and
#   NAME@@VERSION for a versioned one)
#   --init SYMBOL: DT_INIT must be SYMBOL; without it there must be no DT_INIT.
set -u
library=$1
shift
init=
if [ "${1-}" = --init ]; then
    init=$2
    shift 2
fi
expected_exports=$(printf '%s\n' "$@" | sort)

failures=0
fail() {
    echo "FAIL: $library: $*"
    failures=$((failures + 1))
}

header=$(readelf -hW "$library") || exit 1
dynamic=$(readelf -dW "$library")
segments=$(readelf -lW "$library")
dynsyms=$(readelf --dyn-syms -W "$library")

grep -q 'Class:[[:space:]]*ELF32' <<<"$header" || fail "not ELF32"
grep -q 'Machine:[[:space:]]*Intel 80386' <<<"$header" || fail "not i386"
grep -q 'Type:[[:space:]]*DYN' <<<"$header" || fail "not a shared object"

# Defined symbols that are visible to other objects, each with its version
# where it has one (NAME@VERSION, NAME@@VERSION for the default), and the
# versions defined: those the expected exports name, no others.
exports=$(awk '$7 != "UND" && $7 != "ABS" && ($5 == "GLOBAL" || $5 == "WEAK") && $8 != "" {print $8}' <<<"$dynsyms" | sort)
[ "$exports" = "$expected_exports" ] ||
    fail "exports [$(echo $exports)], expected [$(echo $expected_exports)]"
expected_versions=$(sed -n 's/^[^@]*@@*//p' <<<"$expected_exports" | sort -u | xargs)
versions=$(readelf -VW "$library" | sed -n '/Version definition/,/^$/p' |
    awk '/Rev:/ && !/BASE/ {print $NF}' | sort -u | xargs)
[ "$versions" = "$expected_versions" ] || fail "defines versions [$versions], expected [$expected_versions]"

# A call from inside the library to one of its own exports would go through
# the symbol table and could land on itself: strcpy calling strcpy.
# (A versioned export is only itself: readdir64@GLIBC_2.1 is ours, a call
# to readdir64@GLIBC_2.2 the C library's.)
relocated=$(readelf -rW "$library" | awk 'NF >= 5 {print $5}' | sort -u)
for name in "$@"; do
    case $name in
    *@*) grep -qx -- "${name/@@/@}" <<<"$relocated" ;;
    *) grep -Eqx -- "$name(@.*)?" <<<"$relocated" ;;
    esac && fail "refers to its own export $name through a relocation"
done

grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "not BIND_NOW"
grep -q 'GNU_RELRO' <<<"$segments" || fail "no GNU_RELRO segment"
grep -Eq 'TEXTREL' <<<"$dynamic" && fail "has text relocations"

needed=$(awk '/\(NEEDED\)/ {print $NF}' <<<"$dynamic" | tr -d '[]' | xargs)
[ "$needed" = "libc.so.6" ] || fail "NEEDED [$needed], expected [libc.so.6]"

soname=$(awk '/\(SONAME\)/ {print $NF}' <<<"$dynamic" | tr -d '[]')
[ "$soname" = "$(basename "$library")" ] || fail "SONAME [$soname], expected [$(basename "$library")]"

init_address=$(awk '/\(INIT\)/ {print $NF}' <<<"$dynamic")
if [ -n "$init" ]; then
    symbol_address=$(awk -v name="$init" '$8 == name {print $2}' <<<"$dynsyms")
    if [ -z "$init_address" ] || [ -z "$symbol_address" ] ||
        [ $((init_address)) -ne $((16#$symbol_address)) ]; then
        fail "DT_INIT [$init_address] is not $init [$symbol_address]"
    fi
else
    [ -z "$init_address" ] || fail "has a DT_INIT"
fi
grep -q '(FINI)' <<<"$dynamic" && fail "has a DT_FINI"

# Start files leave these behind; the library is linked without them.
readelf -sW "$library" |
    grep -Ew '__dso_handle|_fini|frame_dummy|__do_global_dtors_aux|register_tm_clones|deregister_tm_clones' &&
    fail "start files are linked in"

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "$(basename "$library"): ELF face as expected"
