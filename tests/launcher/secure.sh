#!/usr/bin/env bash
# Secure mode exactly where the kernel sets AT_SECURE. Each case is a copy
# of a probe that prints its own AT_SECURE, run alone (the kernel's verdict)
# and through the launcher, which must refuse (125) exactly where the kernel
# said secure, and elsewhere run it with the libraries. First on this
# machine as it is registered and with the emulator registered with the C
# flag (set-ID bits and capabilities count); then in user namespaces that
# leave an ID unmapped, with F and with FC (tests/launcher/private_binfmt.sh).
# usage: secure.sh NAME=PATH... (tests/launcher/lib.sh)
prefix_name=prefix   # callers without a cache of their own: no link to make
source "$(dirname "$0")/lib.sh"
needs secure_probe
private=$source_dir/tests/launcher/private_binfmt.sh
emulator=$(system_emulators | head -n 1)

if [ "$(id -u)" -ne 0 ] || ! "${nobody[@]}" true 2>/dev/null || [ -z "$emulator" ]; then
    skip "secure mode (needs root, setpriv and an installed qemu-i386)"
    finish
    exit
fi
secure_dir=$scratch/secure
mkdir -p "$secure_dir"
chmod 755 "$secure_dir"
# Where binfmt_misc is not mounted here (a chroot, a container), an
# emulator's flags cannot be seen: a file whose own bits would make it
# secure (a kernel that runs i386 itself, or C) is refused, with a line that
# says what to mount.
binfmt_seen=yes
[ -r /proc/sys/fs/binfmt_misc/status ] || binfmt_seen=

# make_case FILE SETUP OWNER: the probe at FILE, set up as SETUP says: a
# mode; caps:CAPABILITIES; script (a set-user-ID script of the probe); or
# chain:MODES, a script whose interpreter is a script whose interpreter is
# the probe, the modes of each, last first.
make_case() {
    local file=$1 setup=$2 owner probe_mode inner_mode outer_mode
    eval "owner=$3"
    rm -f "$file" "$file".*
    cp "$secure_probe" "$file"
    chown "$owner" "$file"
    case $setup in
    script)
        cp "$secure_probe" "$file.probe"
        printf '#!%s\n' "$file.probe" >"$file"
        chmod 4755 "$file" ;;
    caps:*) setcap "${setup#caps:}" "$file" 2>/dev/null ;;
    chain:*)
        read -r probe_mode inner_mode outer_mode <<<"${setup#chain:}"
        cp "$secure_probe" "$file.probe"
        printf '#!%s\n' "$file.probe" >"$file.inner"
        printf '#!%s\n' "$file.inner" >"$file"
        chown "$owner" "$file.probe" "$file.inner" "$file"
        chmod "$probe_mode" "$file.probe"
        chmod "$inner_mode" "$file.inner"
        chmod "$outer_mode" "$file" ;;
    *) chmod "$setup" "$file" ;;
    esac
}

# judge LABEL WHERE: the table's rows name|caller|setup|owner|own bits, each
# run by the caller (words expanded when the row runs) under WHERE (a
# command prefix, none for this machine as it is registered). The last
# column: whether the file's own bits make it secure where set-ID bits count.
judge() {
    local label=$1 where=$2 name as setup owner own file kernel verdict
    while IFS='|' read -r name as setup owner own; do
        file=$secure_dir/${name//[^a-z0-9]/-}
        if ! make_case "$file" "$setup" "$owner"; then
            skip "$name (setcap)"
            continue
        fi
        eval "who=($where $as)"
        kernel=$("${who[@]}" "$file" </dev/null)
        verdict="$label: $name"
        if [ "$kernel" = "secure=1 libraries=absent" ]; then
            expect "$verdict: secure, refused" 125 "^oldhost: will not run $file: " -- "${who[@]}" "$launcher" "$file"
        elif [ "$kernel" != "secure=0 libraries=absent" ]; then
            fail "$verdict: the probe alone said '$kernel'"
        elif [ -z "$where" ] && [ -z "$binfmt_seen" ] && [ "$own" = secure ]; then
            expect "$verdict: not secure, but binfmt_misc is not mounted here: refused, saying so" 125 \
                "^oldhost: will not run $file: .*mount /proc/sys/fs/binfmt_misc" -- "${who[@]}" "$launcher" "$file"
        else
            expect "$verdict: not secure, runs with the libraries" 0 "^secure=0 libraries=loaded$" -- \
                "${who[@]}" "$launcher" "$file"
        fi
    done
}

# Callers. Where every ID is mapped: root, another user (nobody), nobody
# under no_new_privs. Where 65534 and above are not: a user 1001, callers
# whose real and effective IDs differ.
no_new_privs=(setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs --
    env XDG_CACHE_HOME="$scratch/nobody-cache")
user=(setpriv --reuid=1001 --regid=1001 --clear-groups --)
ruid=(setpriv --ruid=1001 --euid=0 --)
rgid=(setpriv --rgid=1001 --egid=0 --clear-groups --)
unmapped=70000

owners_mapped() {
    cat <<'CASES'
set-user-ID root, run by another user|"${nobody[@]}"|4755|0:0|secure
set-group-ID root, run by another user|"${nobody[@]}"|2755|0:0|secure
set-group-ID without group execute|"${nobody[@]}"|2745|0:0|no
set-user-ID root, run by root||4755|0:0|no
set-user-ID under no_new_privs|"${no_new_privs[@]}"|4755|0:0|no
a set-user-ID script|"${nobody[@]}"|script|0:0|no
file capabilities +ep, run by another user|"${nobody[@]}"|caps:cap_net_raw+ep|0:0|secure
file capabilities +p, run by another user|"${nobody[@]}"|caps:cap_net_raw+p|0:0|secure
file capabilities, run by root||caps:cap_net_raw+ep|0:0|no
inheritable capabilities alone|"${nobody[@]}"|caps:cap_net_raw+i|0:0|no
file capabilities +p under no_new_privs|"${no_new_privs[@]}"|caps:cap_net_raw+p|0:0|no
CASES
}
owners_unmapped() {
    cat <<'CASES'
set-user-ID root, run by another user|"${user[@]}"|4755|0:0
set-user-ID, its owner not mapped here|"${user[@]}"|4755|$unmapped:0
set-group-ID, its group not mapped here|"${user[@]}"|2755|0:$unmapped
set-user-ID root, its group not mapped here|"${user[@]}"|4755|0:$unmapped
set-user-ID, owner and group not mapped, run by root||6755|$unmapped:$unmapped
a caller whose real and effective user IDs differ|"${ruid[@]}"|755|0:0
a caller whose real and effective group IDs differ|"${rgid[@]}"|755|0:0
a script of a set-ID script of a set-ID program|"${user[@]}"|chain:4755 4755 755|0:0
a script of a script of a set-ID program, owner not mapped|"${user[@]}"|chain:4755 755 755|$unmapped:0
a script of a script of a plain program|"${user[@]}"|chain:755 4755 4755|0:0
a script, run by a caller whose user IDs differ|"${ruid[@]}"|chain:755 755 755|0:0
CASES
}

judge "as registered here" "" < <(owners_mapped)
if "$private" FC 65536 "$emulator" true 2>/dev/null; then
    judge "FC, IDs 0-65535" '"$private" FC 65536 "$emulator"' < <(owners_mapped)
    for flags in F FC; do
        judge "$flags, IDs 0-65533" "\"\$private\" $flags 65534 \"\$emulator\"" < <(owners_unmapped)
    done
    # Five set-user-ID scripts over a set-user-ID program: with the
    # emulator that is six rewrites, past the kernel's limit, whatever the
    # flags; ELOOP comes before any secure mode.
    make_case "$secure_dir/deep" 4755 0:0
    previous=$secure_dir/deep
    for depth in 1 2 3 4 5; do
        printf '#!%s\n' "$previous" >"$secure_dir/deep$depth"
        chmod 4755 "$secure_dir/deep$depth"
        previous=$secure_dir/deep$depth
    done
    for flags in F FC; do
        cases <<CASES
$flags: five set-user-ID scripts over a set-user-ID program|126|deep5: Too many levels of symbolic links|"\$private" $flags 65536 "\$emulator" "\${user[@]}" "\$launcher" "\$secure_dir/deep5"
... env agrees|126|Too many levels of symbolic links|"\$private" $flags 65536 "\$emulator" "\${user[@]}" env "\$secure_dir/deep5"
CASES
    done
else
    if ! unshare --user true 2>/dev/null; then
        skip "secure mode with the emulator registered by the test: no user namespace here, as in a chroot"
    else
        skip "secure mode with the emulator registered by the test: no binfmt_misc of a user namespace's own here (Linux 6.7 or later)"
    fi
fi

finish
