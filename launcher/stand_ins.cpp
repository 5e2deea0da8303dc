#include "stand_ins.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool exists_in(const char *dir, size_t dir_len, const char *soname, char *found, size_t size)
{
    if (dir_len == 0) {
        dir = ".";
        dir_len = 1;
    }
    int n = snprintf(found, size, "%.*s/%s", static_cast<int>(dir_len), dir, soname);
    return n > 0 && static_cast<size_t>(n) < size && access(found, F_OK) == 0;
}

bool in_search_path(const SearchPath &path, const char *soname, char *found, size_t size)
{
    for (int i = 0; i < path.count; i++) {
        if (exists_in(path.dirs[i], strlen(path.dirs[i]), soname, found, size))
            return true;
    }
    return false;
}

// The loader splits LD_LIBRARY_PATH at ':' and ';'; an empty entry is the
// current folder.
bool in_library_path(const char *list, const char *soname, char *found, size_t size)
{
    if (list == nullptr || *list == '\0')
        return false;
    for (const char *p = list;; p++) {
        size_t len = strcspn(p, ":;");
        if (exists_in(p, len, soname, found, size))
            return true;
        p += len;
        if (*p == '\0')
            return false;
    }
}

// A folder on the way to the stand-in, made when missing: a folder, the
// user's or root's, writable by no one else.
bool safe_folder(const char *path, char *why, size_t why_size)
{
    struct stat st;
    if (stat(path, &st) != 0 && (errno != ENOENT || mkdir(path, 0700) != 0 || stat(path, &st) != 0)) {
        snprintf(why, why_size, "cannot make the folder %s: %s", path, strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        snprintf(why, why_size, "%s is not a folder", path);
        return false;
    }
    if (st.st_uid != getuid() && st.st_uid != 0) {
        snprintf(why, why_size, "%s belongs to another user (uid %u), who could swap the stand-in", path,
                 static_cast<unsigned>(st.st_uid));
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        snprintf(why, why_size, "%s is writable by others (mode %04o), who could swap the stand-in", path,
                 static_cast<unsigned>(st.st_mode & 07777));
        return false;
    }
    return true;
}

} // namespace

bool own_copy(const ElfFacts &facts, const char *library_path, const char *soname, char *found, size_t size)
{
    return in_search_path(facts.rpath, soname, found, size) ||
           in_library_path(library_path, soname, found, size) ||
           in_search_path(facts.runpath, soname, found, size);
}

bool make_stand_in(const char *top, const char *target, const char *soname, char *dir, size_t dir_size, char *why,
                   size_t why_size)
{
    if (strlen(top) + strlen(soname) + 40 > PATH_MAX) {
        snprintf(why, why_size, "the cache folder's path is too long: %s", top);
        return false;
    }
    char levels[3][PATH_MAX];
    snprintf(levels[0], PATH_MAX, "%s", top);
    snprintf(levels[1], PATH_MAX, "%s/oldhost", top);
    snprintf(levels[2], PATH_MAX, "%s/oldhost/stand-ins", top);
    snprintf(dir, dir_size, "%s/oldhost/stand-ins/%s", top, soname);
    for (const char *level : levels) {
        if (!safe_folder(level, why, why_size))
            return false;
    }
    if (!safe_folder(dir, why, why_size))
        return false;

    char link[PATH_MAX], current[PATH_MAX], fresh[PATH_MAX];
    snprintf(link, sizeof link, "%s/%s", dir, soname);
    ssize_t len = readlink(link, current, sizeof current - 1);
    if (len >= 0) {
        current[len] = '\0';
        if (strcmp(current, target) == 0)
            return true;   // made by an earlier run: nothing to write
    }
    // A new link put in place at once, so that a run starting meanwhile
    // finds the old link or the new one, never none.
    snprintf(fresh, sizeof fresh, "%s/.%s.%ld", dir, soname, static_cast<long>(getpid()));
    unlink(fresh);
    if (symlink(target, fresh) != 0 || rename(fresh, link) != 0) {
        snprintf(why, why_size, "cannot make the stand-in for %s in %s: %s", soname, dir, strerror(errno));
        unlink(fresh);
        return false;
    }
    return true;
}
