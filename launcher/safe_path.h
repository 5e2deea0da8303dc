// Folders and files in the user's cache that the loader is handed by path:
// the stand-ins, and a link to the libraries' prefix when its path cannot
// be carried in LD_PRELOAD. The path is walked one name at a time from /
// with openat(O_NOFOLLOW) and each step checked on its descriptor, so what
// is checked is what is used: every folder on the way belongs to the user
// or root and no one else can write to it (a shared sticky folder, such as
// /tmp, is passed through only to a name of the user's or root's, which no
// one else can then rename or remove, and is never where the walk ends,
// however the path is written); a link on the way is followed only when it
// belongs to the user or root (as protected_symlinks does), and resolved as
// the kernel resolves it ("..", absolute targets). The path handed on is
// the one walked, with the links resolved: no other user can change what it
// names between this check and the loader's open.
#pragma once

#include <limits.h>
#include <stddef.h>

#include "status.h"
#include "unique_fd.h"

// The user's cache folder: XDG_CACHE_HOME when absolute, else ~/.cache.
Status cache_folder(char *path, size_t size);

struct SafeDir {
    UniqueFd fd;               // O_PATH descriptor of the folder
    char path[PATH_MAX];       // its path from /, without links
};

// Opens (making what is missing, mode 0700) the folder at path, an absolute
// path.
Status open_safe_dir(const char *path, bool make, SafeDir &dir);

// The same for a folder below one already opened (name may hold '/'); every
// folder this walk meets must be writable by no one else.
Status open_safe_subdir(const SafeDir &parent, const char *name, bool make, SafeDir &dir);

// Makes sure dir holds a regular file name with exactly these bytes, the
// user's or root's, writable by no one else: an equal one is used as it is
// (a read-only cache works), anything else there is replaced at once.
Status put_file(const SafeDir &dir, const char *name, const unsigned char *bytes, size_t size);

// Makes sure dir holds a link name to target, the user's or root's.
Status put_link(const SafeDir &dir, const char *name, const char *target);
