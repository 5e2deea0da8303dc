#!/usr/bin/env bash
# The manual's by-hand steps for the emulator are setup-emulator's: on
# Debian 12 the files it writes (trixie's source, the pin) hold the same
# lines, at the same paths; and the steps name the package, the definition
# and the link the script uses. Comments in the script's files are left
# out, and its mirror is Debian's own, as the manual writes it.
# usage: manual_steps_test.sh SOURCE_DIR
set -u
source_dir=$1
script=$source_dir/scripts/setup-emulator.sh
manual=$(sed -e 's/\\-/-/g' -e 's/^\\&//' "$source_dir/man/oldhost.1")
failures=0
pass() { echo "ok: $1"; }
fail() {
    echo "FAIL: $1"
    [ $# -lt 2 ] || sed 's/^/    /' <<<"$2"
    failures=$((failures + 1))
}

# The script's value of a variable set on a line of its own (NAME=VALUE).
value() { sed -n "s/^$1=\\([^ ]*\\).*/\\1/p" "$script" | head -n 1; }
name=$(value name)
definition=$(value definition | sed "s/\$name/$name/")
binfmt_file=$(value binfmt_file | sed "s/\$name/$name/")
trixie_sources=$(value trixie_sources)
trixie_pin=$(value trixie_pin)

# The lines of a here-document: in the script, the one that writes to the
# variable named; in the manual, the one that writes to the path.
script_file() {
    sed -n "/^    cat >\"\\\$$1\" <</,/^EOF\$/p" "$script" | sed '1d;$d' | grep -v '^#' |
        sed -e 's|^URIs: $(mirror)$|URIs: http://deb.debian.org/debian|' \
            -e 's|^$(\[ -e "$keyring" \] && echo "Signed-By: $keyring")$|Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg|'
}
manual_file() { sed -n "\\|^cat >$1 <<END\$|,/^END\$/p" <<<"$manual" | sed '1d;$d'; }

for file in trixie_sources trixie_pin; do
    path=${!file}
    wanted=$(script_file "$file")
    shown=$(manual_file "$path")
    if [ -z "$wanted" ] || [ -z "$path" ]; then
        fail "$file: not found in setup-emulator"
    elif [ -z "$shown" ]; then
        fail "$file: the manual writes no $path"
    elif [ "$wanted" = "$shown" ]; then
        pass "$path: the manual's lines are setup-emulator's"
    else
        fail "$path: the manual's lines differ from setup-emulator's (< script, > manual)" \
            "$(diff <(echo "$wanted") <(echo "$shown") | grep '^[<>]')"
    fi
done

# The steps both take: the package, the link to the definition, the
# registration from it.
grep -q 'apt-get install .*--no-install-recommends .*"${packages\[@\]}"' "$script" && grep -q '^ *packages=(qemu-user)$' "$script" &&
    grep -qx 'apt-get install --no-install-recommends qemu-user' <<<"$manual" &&
    pass "both install qemu-user, without what it recommends" || fail "the manual's install line is not setup-emulator's"
grep -qx "ln -sf $definition ${binfmt_file%/*}/" <<<"$manual" &&
    pass "both link $binfmt_file to $definition" || fail "the manual does not link $binfmt_file to $definition"
grep -qx "/lib/systemd/systemd-binfmt $binfmt_file" <<<"$manual" && grep -q '^registration >"$binfmt/register"' "$script" &&
    pass "both register the definition's line now" || fail "the manual does not register $binfmt_file now"

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
