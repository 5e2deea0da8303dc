#!/usr/bin/env bash
# The --check reports that the README and the manual show are the
# program's own: each sample "$ oldhost --check ./NAME" is run on the
# fixture of that name, in a folder of its own, and must print the lines
# shown. Which packages are named is made the same everywhere: apt's lists
# are, for the run, a Contents index that has libXext.so.6 alone. The
# emulator's lines (emulator:, binfmt:, caution:) are this machine's and
# are left out of the comparison on both sides.
# usage: samples.sh NAME=PATH... (tests/launcher/lib.sh)
source "$(dirname "$0")/lib.sh"
needs old_program xext_program

# The sample's program name, as the documents give it, and its fixture.
declare -A fixture_of=([old-program]=$old_program [old-game]=$xext_program)

# The samples of a document, already in plain text: "NAME<TAB>LINE" for each
# line of the report that follows "$ oldhost --check ./NAME".
samples() {
    awk -v OFS='\t' '
        /^\$ oldhost --check \.\// { name = substr($4, 3); next }
        /^(\$ |```|\.RE)/ { name = ""; next }
        name != "" { print name, $0 }'
}
readme_text() { cat "$source_dir/README.md"; }
# The manual's lines as read: groff's escapes of these samples undone.
manual_text() { sed -e 's/\\-/-/g' -e 's/^\\&//' "$source_dir/man/oldhost.1"; }
machine_lines='^  (emulator|binfmt|caution): '

if ! with_mount_namespace; then
    skip "the --check samples: apt's lists of the run need a mount namespace ($(no_mount_namespace))"
    finish
    exit
fi
lists=$scratch/lists
mkdir -p "$lists" "$scratch/samples"
printf 'usr/lib/i386-linux-gnu/libXext.so.6   libs/libxext6\n' >"$lists/example.org_debian_dists_test_main_Contents-i386"
report() { # NAME: the report on ./NAME, run where it is
    (cd "$scratch/samples" && unshare --mount -- sh -c \
        'mount --bind "$1" /var/lib/apt/lists && exec "$2" --check "./$3"' - "$lists" "$launcher" "$1")
}

for document in readme manual; do
    text=$("${document}_text" | samples)
    names=$(cut -f1 <<<"$text" | sort -u)
    verify "$document: has --check samples" -- test -n "$names" || continue
    for name in $names; do
        [ -n "${fixture_of[$name]-}" ] || { fail "$document: ./$name is no sample this test knows"; continue; }
        cp "${fixture_of[$name]}" "$scratch/samples/$name"
        shown=$(awk -F'\t' -v name="$name" '$1 == name { print substr($0, length(name) + 2) }' <<<"$text" |
            grep -Ev "$machine_lines")
        printed=$(report "$name" | grep -Ev "$machine_lines")
        [ "$shown" = "$printed" ] && pass "$document: the --check sample for ./$name is the program's output" ||
            fail "$document: the --check sample for ./$name differs from the program's output (< shown, > printed)
$(diff <(echo "$shown") <(echo "$printed") | grep '^[<>]' | sed 's/^/    /')"
    done
done

finish
