#!/usr/bin/env bash
# oldhost --check's verdicts as a user reads them: ready, or what is missing
# with the advice that answers it (a stand-in, or Debian's package and the
# apt-get line), names left undefined, statically linked programs, the
# loader named first, scripts and their interpreters, programs reached
# through a link, long RUNPATHs, odd paths, closed standard streams; its
# exit statuses mean one thing each (0 ready, 1 not, 125 usage).
# usage: check.sh NAME=PATH... (tests/launcher/lib.sh)
source "$(dirname "$0")/lib.sh"
needs user_shim old_lister old_lister_xstat demo old_program extra_program static_program own_runtime_program oldrt_old long_runpath_program xext_program \
    some_needed_program many_needed_program

# LD_PRELOAD parts its list at blanks, and the build's path may hold one:
# the user's own preload library is taken from a scratch folder's copy.
cp "$user_shim" "$scratch/libuser_shim.so"
user_shim=$scratch/libuser_shim.so

# Scripts: one run by a 64-bit shell, one by the old program (the kernel
# ends a #! path at the first space, and the build's path may hold one: a
# copy of the old program in the scratch folder), one whose interpreter is
# missing.
printf '#!/bin/sh\nexec "$@"\n' >"$scratch/start.sh"
printf '#!/no/such/interpreter\n' >"$scratch/lost.sh"
cp "$old_program" "$scratch/old_program"
printf '#!%s\n' "$scratch/old_program" >"$scratch/old-script"
chmod +x "$scratch/start.sh" "$scratch/lost.sh" "$scratch/old-script"
# A program that ships its library, reached through a link whose RUNPATH
# says $ORIGIN: the file's folder, not the link's.
mkdir -p "$scratch/shipped/lib" "$scratch/elsewhere"
cp "$own_runtime_program" "$scratch/shipped/app"
cp "$oldrt_old" "$scratch/shipped/lib/liboldrt.so.2"
ln -s ../shipped/app "$scratch/elsewhere/app"
# Paths that hold '[' or a newline.
mkdir "$scratch/odd[1]" "$scratch/new"$'\n'"line"
cp "$demo" "$scratch/odd[1]/demo"
cp "$demo" "$scratch/new"$'\n'"line/demo"

cases <<'CASES'
a program that would start|0|load into it.*taken over: .*pthread_kill.*strcpy.*ready|"$launcher" --check "$demo"
a missing library that a stand-in answers|1|missing: +liboldrt.so.2 \(answered by --stand-in liboldrt.so.2\)|"$launcher" --check "$old_program"
--stand-in honoured|0|taken over: __builtin_delete __builtin_new __pure_virtual strcpy|"$launcher" --check --stand-in liboldrt.so.2 "$old_program"
the old-layout stat and directory names, wideino.so's|0|taken over: __fxstat __fxstatat __lxstat __xstat fstatfs fstatvfs ftw nftw readdir scandir statfs statvfs$|"$launcher" --check "$old_lister_xstat"
... less those a user's own preload library takes first|0|taken over: __fxstat __fxstatat __lxstat fstatfs fstatvfs ftw nftw scandir statfs statvfs$|env LD_PRELOAD="$user_shim" "$launcher" --check "$old_lister_xstat"
... and the current ones|0|taken over: fstat fstatat fstatfs fstatvfs ftw lstat nftw readdir scandir stat statfs statvfs$|"$launcher" --check "$old_lister"
a name no library has|125|a stand-in cannot help: .*oldrt_extra|"$launcher" --check --stand-in liboldrt.so.2 "$extra_program"
no stand-in advised where names would still be missing|1|^  missing: +liboldrt.so.2( \(no Debian package has it for 32-bit x86; no stand-in: the program needs names the libraries do not have\))?$|"$launcher" --check "$extra_program"
... the names listed with --debug|1|^  undefined: +oldrt_extra$|"$launcher" --debug --check "$extra_program"
a stand-in the program does not need is said, not refused (a program it starts may need it)|0|^  stand-in: +liboldrt.so.2 is not needed by the program: nothing of that name is missing|"$launcher" --check --stand-in liboldrt.so.2 "$demo"
... and a run with --debug notes it|0|^oldhost: note: the program does not need liboldrt.so.3|"$launcher" --debug --stand-in liboldrt.so.2 --stand-in liboldrt.so.3 "$old_program"
... of which a run without says nothing|0 quiet|^ok$|"$launcher" --stand-in liboldrt.so.2 --stand-in liboldrt.so.3 "$old_program"
a static program|1|statically linked.*cannot be loaded: it is statically linked|"$launcher" --check "$static_program"
the loader named first: the program it is to load|0|program: +$demo: 32-bit x86 program.*taken over: .*pthread_kill.*ready|"$launcher" --check /lib/ld-linux.so.2 "$demo"
a start script whose interpreter is there: the programs it starts are checked when run|0|interpreter: /bin/sh.*check those with oldhost --check PROGRAM|"$launcher" --check "$scratch/start.sh"
a start script whose interpreter is missing|1|missing: +the script's interpreter /no/such/interpreter|"$launcher" --check "$scratch/lost.sh"
a script run by an old program checks that program|0|interpreter: .*old_program: 32-bit.*taken over: __builtin_delete __builtin_new __pure_virtual strcpy.*ready|"$launcher" --check --stand-in liboldrt.so.2 "$scratch/old-script"
a program reached through a link finds its library beside the real file|0|ready|"$launcher" --check "$scratch/elsewhere/app"
... as the run does|0|^ok$|"$launcher" "$scratch/elsewhere/app"
... and --stand-in agrees: the program has its own|125|has its own liboldrt.so.2|"$launcher" --stand-in liboldrt.so.2 "$scratch/elsewhere/app"
a program whose RUNPATH passes 4 KiB|0|ready|"$launcher" --check "$long_runpath_program"
... which runs as the loader takes it|0|^ok$|"$launcher" "$long_runpath_program"
a program that loads 300 libraries|0|ready|"$launcher" --check "$some_needed_program"
a program whose dynamic section passes 64 KiB (8,300 libraries)|1|not checked: the program would load more than 4096 objects|"$launcher" --check "$many_needed_program"
... which runs as the loader takes it|0|^ok$|"$launcher" "$many_needed_program"
a path with '['|0|taken over: .*pthread_kill.*strcpy|"$launcher" --check "$scratch/odd[1]/demo"
a path with a newline|0|taken over: .*pthread_kill.*strcpy|"$launcher" --check "$scratch/new"$'\n'"line/demo"
standard input and output closed|0||bash -c '"$1" --check "$2" <&- >&-' - "$launcher" "$demo"
a report that cannot be written (a full device) is not ready|1|^oldhost: cannot write the report: No space left on device$|bash -c '"$1" --check "$2" >/dev/full' - "$launcher" "$demo"
... nor one for a program not found|1|^oldhost: cannot write the report|bash -c '"$1" --check "$2" >/dev/full' - "$launcher" "$scratch/nowhere"
a program that is not there|1|/nonexistent: cannot check it: No such file or directory|"$launcher" --check /nonexistent
an unknown option|125|unknown option|"$launcher" --check --frobnicate "$demo"
CASES

# setup-emulator's trixie source and pin of Debian 12, left on a Debian
# 13, or on a 12 whose sources name trixie (an upgrade under way), keep
# every package of trixie out: --check names the files. On a Debian 12
# they are what they should be, and nothing is said. (apt's sources and
# os-release of our own, in a mount namespace.)
if with_mount_namespace; then
    left_on() { # CODENAME SUITE: that release, its apt source naming SUITE
        printf 'VERSION_CODENAME=%s\n' "$1" >"$scratch/os-release-$1"
        printf 'Types: deb\nURIs: http://deb.debian.org/debian\nSuites: %s %s-updates\nComponents: main\n' \
            "$2" "$2" >"$scratch/debian.sources-$2"
        : >"$scratch/sources.list"
        left=(unshare --mount -- sh -c 'mount --bind "$0" /etc/os-release &&
            { [ ! -e /etc/apt/sources.list ] || mount --bind "$2" /etc/apt/sources.list; } &&
            mount -t tmpfs none /etc/apt/sources.list.d && mount -t tmpfs none /etc/apt/preferences.d &&
            cp "$1" /etc/apt/sources.list.d/debian.sources &&
            : >/etc/apt/sources.list.d/oldhost-trixie.sources && : >/etc/apt/preferences.d/oldhost-trixie &&
            shift 2 && exec "$@"' "$scratch/os-release-$1" "$scratch/debian.sources-$2" "$scratch/sources.list")
    }
    files="/etc/apt/sources.list.d/oldhost-trixie.sources /etc/apt/preferences.d/oldhost-trixie"
    caution="^  caution: +$files \(setup-emulator's, for Debian 12\) keep every package of trixie out, and this system is, or is being, upgraded to trixie: as root, rm $files$"
    left_on trixie trixie
    expect "on Debian 13, the trixie source and pin of 12 left: named, with what to remove" 0 "$caution" -- \
        "${left[@]}" "$launcher" --check "$demo"
    left_on bookworm trixie
    expect "on Debian 12 whose sources name trixie (an upgrade under way): the same" 0 "$caution" -- \
        "${left[@]}" "$launcher" --check "$demo"
    left_on bookworm bookworm
    output=$("${left[@]}" "$launcher" --check "$demo" 2>&1)
    verify "on Debian 12, the same files are no caution" -- test -z "$(grep 'oldhost-trixie' <<<"$output")" ||
        sed 's/^/    /' <<<"$output"
else
    skip "the trixie source and pin left on Debian 13 ($(no_mount_namespace))"
fi

# A library Debian packages for i386 (libXext.so.6, in libxext6): --check
# names the package where this system can tell (apt-file's Contents
# indexes list the file, or dpkg has the package of another architecture);
# elsewhere, how to have it named. Asked of the system here, not of the
# launcher.
lists_xext() {
    local index
    for index in /var/lib/apt/lists/*_Contents-i386*; do
        [ -e "$index" ] && /usr/lib/apt/apt-helper cat-file "$index" 2>/dev/null |
            grep -Eq '^(usr/)?lib/i386-linux-gnu/libXext\.so\.6[[:space:]].*libxext6' && return 0
    done
    dpkg-query -S '*/libXext.so.6' 2>/dev/null | grep -q '^libxext6:'
}
named="missing: +libXext.so.6, in Debian's package libxext6:i386"
install_line="install: +apt-get install libxext6:i386"
unnamed="packages: +(to have them named, as root: apt-get install apt-file && apt-file update \\(about [0-9]+ MB, [^)]*\\)|apt-file is here, but no i386 Contents index is: .*)"
if dpkg-query -W -f='${Status}' libxext6:i386 2>/dev/null | grep -q 'ok installed'; then
    skip "a library Debian packages: this system has libxext6:i386"
else
    output=$("$launcher" --check "$xext_program" 2>&1)
    status=$?
    if lists_xext; then
        verify "a library Debian packages: named, with the apt-get line (status $status)" -- \
            test "$status" -eq 1 -a -n "$(grep -E "^  $named$" <<<"$output")" \
            -a -n "$(grep -E "^  $install_line$" <<<"$output")" -a -z "$(grep -E "$unnamed" <<<"$output")"
    else
        verify "a library Debian packages, which this system cannot name: how to have it named (status $status)" -- \
            test "$status" -eq 1 -a -n "$(grep -E "^  $unnamed$" <<<"$output")" -a -z "$(grep -E "$named" <<<"$output")"
    fi || sed 's/^/    /' <<<"$output"
fi

finish
