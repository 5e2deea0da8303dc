#!/usr/bin/env bash
# The stand-in cache: where it may be (the user's own folders, however the
# path is written and however deep), every refusal in one line with its
# reason (no home, folders others can write to, another user's folders, more
# names than LD_PRELOAD holds), a read-only cache, and another user racing a
# link in a shared sticky folder.
# usage: cache.sh NAME=PATH... (tests/launcher/lib.sh)
source "$(dirname "$0")/lib.sh"
needs old_program rival
cp "$old_program" "$scratch/old_program"
old_program=$scratch/old_program   # other users reach it there

preload_of='printenv LD_PRELOAD | tr : "\n" | grep liboldrt'
mkdir -p "$scratch/shared/oldhost/stand-ins/lib32"
chmod 700 "$scratch/shared"
chmod 777 "$scratch/shared/oldhost/stand-ins/lib32"
ln -s cache "$scratch/my-cache-link"

expect "a cache folder others can write to" 125 \
    "^oldhost: --stand-in: $scratch/shared/oldhost/stand-ins/lib32 is writable by others \(mode 0777\)" -- \
    env XDG_CACHE_HOME="$scratch/shared" "$launcher" --stand-in liboldrt.so.2 "$old_program"
verify "... in one line" -- test "$(wc -l <"$scratch/err")" -eq 1
verify "... and no stand-in is made there" -- test ! -e "$scratch/shared/oldhost/stand-ins/lib32/liboldrt.so.2"
chmod 1777 "$scratch/shared"

cases <<'CASES'
no HOME and no XDG_CACHE_HOME|125|neither XDG_CACHE_HOME nor HOME|env -u HOME -u XDG_CACHE_HOME "$launcher" --stand-in liboldrt.so.2 "$old_program"
a cache top others can write to|125|$scratch/shared is writable by others \(mode 1777\)|env XDG_CACHE_HOME="$scratch/shared" "$launcher" --stand-in liboldrt.so.2 "$old_program"
a cache reached through a link of the user's own: the path walked, without it|0|^$scratch/cache/oldhost/stand-ins/[$]LIB/liboldrt.so.2$|env XDG_CACHE_HOME="$scratch/my-cache-link" "$launcher" --stand-in liboldrt.so.2 "$old_program" "$preload_of"
CASES

# Every path walked as the kernel resolves it, by a launcher whose prefix
# needs no link in the cache walked.
install_at "$scratch/prefix"
plain_launcher=$scratch/prefix/bin/oldhost
deep=$scratch/deep$(printf '/d%.0s' $(seq 140))
mkdir -p "$scratch/home/.cache" "$scratch/sticky/x" "$scratch/passing"
ln -s ../elsewhere "$scratch/home/.cache/oldhost"
chmod 1777 "$scratch/sticky"
# 64 stand-ins (the most taken) of 250-byte names in a cache 1,800 bytes
# deep: more than the kernel passes in one string (128 KiB).
long_names=()
for i in $(seq 64); do
    long_names+=(--stand-in "liboldhost-test-$(printf 'n%.0s' $(seq 225))-$i.so.1")
done
long_cache=$scratch/cache$(for _ in $(seq 8); do printf '/%s' "$(printf 'c%.0s' $(seq 230))"; done)
shared="^oldhost: --stand-in: $scratch/sticky is writable by others \\(mode 1777\\)"
cases <<'CASES'
140 folders deep|0|^$deep/oldhost/stand-ins/[$]LIB/liboldrt.so.2$|env XDG_CACHE_HOME="$deep" "$plain_launcher" --stand-in liboldrt.so.2 "$old_program" "$preload_of"
a link of the user's to ../elsewhere|0|^$scratch/home/elsewhere/stand-ins/[$]LIB/liboldrt.so.2$|env XDG_CACHE_HOME="$scratch/home/.cache" "$plain_launcher" --stand-in liboldrt.so.2 "$old_program" "$preload_of"
a shared sticky folder|125|$shared|env XDG_CACHE_HOME="$scratch/sticky" "$plain_launcher" --stand-in liboldrt.so.2 "$old_program"
... written DIR/.|125|$shared|env XDG_CACHE_HOME="$scratch/sticky/." "$plain_launcher" --stand-in liboldrt.so.2 "$old_program"
... written DIR/x/..|125|$shared|env XDG_CACHE_HOME="$scratch/sticky/x/.." "$plain_launcher" --stand-in liboldrt.so.2 "$old_program"
... written DIR/x/../.|125|$shared|env XDG_CACHE_HOME="$scratch/sticky/x/../." "$plain_launcher" --stand-in liboldrt.so.2 "$old_program"
a path through a missing folder with ..: refused as the kernel would, nothing made|125|^oldhost: --stand-in: $scratch/passing/x: No such file or directory|env XDG_CACHE_HOME="$scratch/passing/x/../mine" "$plain_launcher" --stand-in liboldrt.so.2 "$old_program"
... and through one with .|125|^oldhost: --stand-in: $scratch/passing/y: No such file or directory|env XDG_CACHE_HOME="$scratch/passing/y/./mine" "$plain_launcher" --stand-in liboldrt.so.2 "$old_program"
stand-ins whose paths LD_PRELOAD cannot hold|125|^oldhost: --stand-in: the stand-ins' paths would make LD_PRELOAD longer than [0-9]+ bytes|env XDG_CACHE_HOME="$long_cache" "$plain_launcher" "${long_names[@]}" "$old_program"
CASES
verify "... the folder passed through is not made" -- test ! -e "$scratch/passing/x" -a ! -e "$scratch/passing/y"

if ! as_root_with_nobody; then
    skip "the cache as another user (needs root, setpriv and another user to be)"
    finish
    exit
fi

# As another user, with a cache of their own; then root's cache holding a
# folder of theirs.
mkdir -p "$scratch/root-cache/oldhost/stand-ins"
chmod -R 700 "$scratch/root-cache"
chown 65534 "$scratch/root-cache/oldhost/stand-ins"
cases <<'CASES'
a stand-in made by the user|0|^ok$|"${nobody[@]}" "$launcher" --stand-in liboldrt.so.2 "$old_program"
a cache folder of another user|125|^oldhost: --stand-in: $scratch/root-cache/oldhost/stand-ins belongs to another user \(uid 65534\)|env XDG_CACHE_HOME="$scratch/root-cache" "$launcher" --stand-in liboldrt.so.2 "$old_program"
CASES
chmod -R a-w "$scratch/nobody-cache"
cases <<'CASES'
the stand-in already made, in a read-only cache|0|^ok$|"${nobody[@]}" "$launcher" --stand-in liboldrt.so.2 "$old_program"
CASES
chmod -R u+w "$scratch/nobody-cache"
chown 0 "$scratch/nobody-cache/oldhost/stand-ins"
chmod 755 "$scratch/nobody-cache/oldhost/stand-ins"
cases <<'CASES'
a cache folder of root's is trusted|0|^ok$|"${nobody[@]}" "$launcher" --stand-in liboldrt.so.2 "$old_program"
CASES

# The cache raced by another user. XDG_CACHE_HOME is a name in a shared
# sticky folder; another user made it a link and re-points it, in a loop,
# between the user's real cache and one of theirs that holds their own
# library where the stand-in would be. None of 100 runs may load it.
rival_user=oldhost-test-rival
if ! command -v useradd >/dev/null; then
    skip "the race with another user (needs useradd to make one)"
    finish
    exit
fi
id "$rival_user" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$rival_user"
shared_tmp=$scratch/shared-tmp
mkdir -p "$shared_tmp" "$scratch/victim-cache" "$scratch/rival-cache/oldhost/stand-ins"
chmod 1777 "$shared_tmp"
chown 65534 "$scratch/victim-cache"
chmod 700 "$scratch/victim-cache"
for lib in lib32 lib/i386-linux-gnu; do
    mkdir -p "$scratch/rival-cache/oldhost/stand-ins/$lib"
    cp "$rival" "$scratch/rival-cache/oldhost/stand-ins/$lib/liboldrt.so.2"
done
chown -R "$rival_user" "$scratch/rival-cache"
chmod -R go-w "$scratch/rival-cache"
as_rival=(setpriv --reuid="$rival_user" --regid="$(id -g "$rival_user")" --clear-groups --)
"${as_rival[@]}" ln -s "$scratch/rival-cache" "$shared_tmp/cache"
"${as_rival[@]}" bash -c 'while :; do ln -sfn "$2" "$1/cache.new" && mv -T "$1/cache.new" "$1/cache"
                 ln -sfn "$3" "$1/cache.new" && mv -T "$1/cache.new" "$1/cache"; done' - \
    "$shared_tmp" "$scratch/victim-cache" "$scratch/rival-cache" &
racer=$!
rival_loads=0 refused=0
for _ in $(seq 100); do
    out=$("${nobody[@]}" env XDG_CACHE_HOME="$shared_tmp/cache" "$launcher" --stand-in liboldrt.so.2 "$old_program" 2>&1)
    grep -q "RIVAL LIBRARY LOADED" <<<"$out" && rival_loads=$((rival_loads + 1))
    grep -q "is a link of another user's" <<<"$out" && refused=$((refused + 1))
done
kill "$racer"
wait "$racer" 2>/dev/null
verify "100 runs against a re-pointed link: the rival's library loaded in $rival_loads, $refused refused" -- \
    test "$rival_loads" -eq 0 -a "$refused" -eq 100
# The same with a folder of the rival's in the shared one.
rm -f "$shared_tmp/cache"
mkdir "$shared_tmp/rival-folder"
chown "$rival_user" "$shared_tmp/rival-folder"
cases <<'CASES'
a folder of another user's in a shared one|125|rival-folder belongs to another user|"${nobody[@]}" env XDG_CACHE_HOME="$shared_tmp/rival-folder" "$launcher" --stand-in liboldrt.so.2 "$old_program"
CASES
userdel "$rival_user" 2>/dev/null

finish
