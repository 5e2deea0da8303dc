# The launcher tests' shared set-up, sourced by each tests/launcher/*.sh.
#
# A test is given its fixtures by name, NAME=PATH, as tests/CMakeLists.txt
# lists them: cmake, build (the build folder to install from) and each
# program, library or folder, which become shell variables of that name
# ($demo, $old_program, ...). Each test installs the build under a prefix
# whose path holds a space, in a scratch folder others can reach, and then
# runs tables of cases:
#
#   cases <<CASES
#   name|status|pattern|command
#   CASES
#
# The command is shell words, expanded when its row runs (arrays such as
# "${nobody[@]}" included). It must end with STATUS (a number, followed by
# "quiet" where nothing may be written to standard error) and its output and
# errors together must match the extended regular expression PATTERN, on a
# line of their own or all of them read as one line. PATTERN is expanded as
# a double-quoted word when its row runs ("[$]" for a dollar sign). A row
# must end within $bound seconds: a hang is status 124.
set -u

for fixture in "$@"; do
    name=${fixture%%=*}
    [[ $fixture == *=* && $name =~ ^[a-zA-Z_][a-zA-Z0-9_]*$ ]] || { echo "FAIL: not NAME=PATH: $fixture"; exit 1; }
    printf -v "$name" '%s' "${fixture#*=}"
done
unset fixture name
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# needs NAME...: the fixtures this test uses, each given and there.
needs() {
    local name
    for name in "$@"; do
        [ -n "${!name-}" ] && [ -e "${!name}" ] || { echo "FAIL: fixture $name not given, or not there"; exit 1; }
    done
}

scratch=$(mktemp -d)
trap 'chmod -R u+rwX "$scratch"; rm -rf "$scratch"' EXIT
chmod 755 "$scratch"   # other users reach what is in it
failures=0
bound=300

# install PREFIX: the build, installed there.
install_at() { "$cmake" --install "$build" --prefix "$1" >/dev/null; }

needs cmake build
# The prefix's path holds a space, which LD_PRELOAD cannot carry: the
# launcher keeps a link to it in the user's cache. A test whose cases are
# about that cache itself, or run as users without one, sets prefix_name
# before it sources this file.
# OLDHOST_TEST_PREFIX=/usr runs the cases on an installed package instead.
if [ -n "${OLDHOST_TEST_PREFIX:-}" ]; then
    prefix=$OLDHOST_TEST_PREFIX
else
    prefix="$scratch/${prefix_name:-my tools}"
    install_at "$prefix" || { echo "FAIL: install"; exit 1; }
fi
launcher=$prefix/bin/oldhost
export XDG_CACHE_HOME=$scratch/cache

pass() { echo "ok: $1"; }
fail() {
    echo "FAIL: $1"
    failures=$((failures + 1))
}
skip() { echo "skipped: $1"; }

# expect NAME STATUS PATTERN -- COMMAND...: one case (STATUS and PATTERN as
# in a table's row). COMMAND's standard error is left in $scratch/err.
expect() {
    local name=$1 status=${2%% *} quiet= pattern=$3 output actual
    [ "$2" = "$status quiet" ] && quiet=yes
    shift 4
    output=$(timeout "$bound" "$@" 2>"$scratch/err" </dev/null)
    actual=$?
    [ -n "$output" ] && output+=$'\n'
    output+=$(cat "$scratch/err")
    if [ "$actual" -ne "$status" ] ||
        ! { grep -Eq -- "$pattern" <<<"$output" || tr '\n' ' ' <<<"$output" | grep -Eq -- "$pattern"; }; then
        fail "$name: status $actual (wanted $status), output:"
        sed 's/^/    /' <<<"$output"
    elif [ -n "$quiet" ] && [ -s "$scratch/err" ]; then
        fail "$name: standard error was not empty:"
        sed 's/^/    /' "$scratch/err"
    else
        pass "$name"
    fi
}

# cases: a table of rows name|status|pattern|command on standard input
# (blank lines and lines starting with '#' are left out).
cases() {
    local name status pattern command words
    while IFS='|' read -r name status pattern command; do
        [[ -z $name || $name == '#'* ]] && continue
        eval "words=($command)"
        eval "pattern=\"$pattern\""
        expect "$name" "$status" "$pattern" -- "${words[@]}"
    done
}

# verify NAME -- COMMAND...: a case that holds where COMMAND succeeds (its
# status: 1 where it failed).
verify() {
    local name=$1
    shift 2
    if "$@"; then
        pass "$name"
    else
        fail "$name"
        return 1
    fi
}

# The test's verdict, its last command.
finish() { [ "$failures" -eq 0 ]; }

# The emulators this system has installed, each once (one may be a link to
# the other): never one a script fetched into a build folder.
system_emulators() {
    local emulator
    for emulator in $( (command -v qemu-i386; command -v qemu-i386-static) | xargs -r readlink -f | sort -u); do
        case $emulator in
        "$source_dir"/* | "$build"/*) ;;
        *) [ -x "$emulator" ] && echo "$emulator" ;;
        esac
    done
}

# Root, and another user to be (nobody, with a cache of its own).
mkdir -p "$scratch/nobody-cache"
chown 65534 "$scratch/nobody-cache" 2>/dev/null
chmod 700 "$scratch/nobody-cache"
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups -- env XDG_CACHE_HOME="$scratch/nobody-cache")
as_root_with_nobody() { [ "$(id -u)" -eq 0 ] && "${nobody[@]}" true 2>/dev/null; }
# closed_to_nobody PATH...: the first path nobody cannot read (a folder on
# the way closed to others, as root's home is), or nothing.
closed_to_nobody() {
    local path
    for path in "$@"; do
        "${nobody[@]}" test -r "$path" || { echo "$path"; return; }
    done
}
with_mount_namespace() { [ "$(id -u)" -eq 0 ] && unshare --mount -- true 2>/dev/null; }
# Why there is no mount namespace to be had: no root, or the kernel's
# refusal (in a chroot whose root is no mount point of its own, say).
no_mount_namespace() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "needs root, for a mount namespace"
    else
        echo "no mount namespace here, as in a chroot whose root is no mount point: $(unshare --mount -- true 2>&1 | head -n 1)"
    fi
}
