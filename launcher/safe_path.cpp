#include "safe_path.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int max_links = 40;   // as the kernel's ELOOP
constexpr int max_depth = 128;

bool users(const struct stat &st) { return st.st_uid == getuid() || st.st_uid == 0; }

bool others_write(const struct stat &st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// A folder on the way: the user's or root's; writable by no one else, or
// (when passage_only) a shared sticky one, whose names of ours no one else
// can touch.
bool check_folder(const struct stat &st, const char *path, bool passage_only, char *why, size_t why_size)
{
    if (!S_ISDIR(st.st_mode)) {
        snprintf(why, why_size, "%s is not a folder", path);
        return false;
    }
    if (!users(st)) {
        snprintf(why, why_size, "%s belongs to another user (uid %u), who could swap what the loader opens",
                 path, static_cast<unsigned>(st.st_uid));
        return false;
    }
    if (others_write(st) && !(passage_only && (st.st_mode & S_ISVTX) != 0)) {
        snprintf(why, why_size, "%s is writable by others (mode %04o), who could swap what the loader opens", path,
                 static_cast<unsigned>(st.st_mode & 07777));
        return false;
    }
    return true;
}

// Walks path (relative to dir unless it starts with '/') name by name.
// The folders from index strict_from of the walk on must be writable by no
// one else; those before it may be shared sticky folders.
bool walk(SafeDir &dir, const char *start_path, bool make, bool strict_all, char *why, size_t why_size)
{
    char rest[PATH_MAX * 2];
    if (strlen(start_path) >= PATH_MAX) {
        snprintf(why, why_size, "the path is too long: %.200s...", start_path);
        return false;
    }
    snprintf(rest, sizeof rest, "%s", start_path);
    int links = 0;
    // Folders from the top that may be passed through only: none when
    // walking below a folder already checked.
    struct Level {
        int fd;
        size_t len;
    } levels[max_depth];
    int depth = 0;
    levels[depth++] = Level{dir.fd, strlen(dir.path)};
    char *p = rest;
    auto reset_to_root = [&]() -> bool {
        for (int i = 1; i < depth; i++)
            close(levels[i].fd);
        int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (root < 0 || fstat(root, &st) != 0 || !check_folder(st, "/", !strict_all, why, why_size)) {
            if (root >= 0)
                close(root);
            if (root < 0)
                snprintf(why, why_size, "cannot open /: %s", strerror(errno));
            return false;
        }
        if (dir.fd >= 0)
            close(dir.fd);
        dir.fd = root;
        dir.path[0] = '\0';
        depth = 0;
        levels[depth++] = Level{dir.fd, 0};
        return true;
    };
    bool ok = true;
    while (ok) {
        while (*p == '/') {
            if (p == rest && !reset_to_root())
                return false;
            p++;
        }
        if (*p == '\0')
            break;
        size_t len = strcspn(p, "/");
        char name[NAME_MAX + 1];
        if (len > NAME_MAX) {
            snprintf(why, why_size, "a name in %.200s is too long", start_path);
            ok = false;
            break;
        }
        memcpy(name, p, len);
        name[len] = '\0';
        p += len;
        if (strcmp(name, ".") == 0)
            continue;
        int here = levels[depth - 1].fd;
        if (strcmp(name, "..") == 0) {
            if (depth > 1) {
                close(levels[depth - 1].fd);
                depth--;
                dir.path[levels[depth - 1].len] = '\0';
            }
            continue;
        }
        size_t here_len = levels[depth - 1].len;
        char shown[PATH_MAX];
        snprintf(shown, sizeof shown, "%s/%s", dir.path, name);
        struct stat st;
        if (fstatat(here, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !make || (mkdirat(here, name, 0700) != 0 && errno != EEXIST) ||
                fstatat(here, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                snprintf(why, why_size, "cannot make the folder %s: %s", shown, strerror(errno));
                ok = false;
                break;
            }
        }
        if (S_ISLNK(st.st_mode)) {
            // Only a link of the user's or root's is followed: its folder
            // has been checked, so no one else can swap it either.
            if (!users(st)) {
                snprintf(why, why_size, "%s is a link of another user's (uid %u), who could re-point it", shown,
                         static_cast<unsigned>(st.st_uid));
                ok = false;
                break;
            }
            if (++links > max_links) {
                snprintf(why, why_size, "%s: %s", start_path, strerror(ELOOP));
                ok = false;
                break;
            }
            char target[PATH_MAX];
            ssize_t n = readlinkat(here, name, target, sizeof target - 1);
            if (n <= 0 || static_cast<size_t>(n) + strlen(p) + 2 > sizeof rest) {
                snprintf(why, why_size, "cannot read the link %s", shown);
                ok = false;
                break;
            }
            target[n] = '\0';
            // rest becomes the target and then what was left after the link.
            size_t left = strlen(p);
            memmove(rest + n, p, left + 1);
            memcpy(rest, target, static_cast<size_t>(n));
            p = rest;   // an absolute target starts again from / above
            continue;
        }
        int fd = openat(here, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // What is checked is the descriptor, which is what is used next.
        if (fd < 0 || fstat(fd, &st) != 0) {
            snprintf(why, why_size, "cannot open the folder %s: %s", shown, strerror(errno));
            if (fd >= 0)
                close(fd);
            ok = false;
            break;
        }
        bool last = *p == '\0' || p[strspn(p, "/")] == '\0';
        if (!check_folder(st, shown, !strict_all && !last, why, why_size) || depth == max_depth) {
            close(fd);
            ok = false;
            break;
        }
        if (here_len + 1 + len >= sizeof dir.path) {
            close(fd);
            snprintf(why, why_size, "the path is too long: %.200s...", start_path);
            ok = false;
            break;
        }
        dir.path[here_len] = '/';
        memcpy(dir.path + here_len + 1, name, len + 1);
        levels[depth++] = Level{fd, here_len + 1 + len};
    }
    int keep = levels[depth - 1].fd;
    for (int i = 1; i < depth - 1; i++)
        close(levels[i].fd);
    if (!ok) {
        if (depth > 1)
            close(keep);
        return false;
    }
    if (depth > 1) {
        if (levels[0].fd != keep)
            close(levels[0].fd);
        dir.fd = keep;
    }
    if (dir.path[0] == '\0')
        snprintf(dir.path, sizeof dir.path, "/");
    return true;
}

} // namespace

bool open_safe_dir(const char *path, bool make, SafeDir &dir, char *why, size_t why_size)
{
    if (path[0] != '/') {
        snprintf(why, why_size, "%s is not an absolute path", path);
        return false;
    }
    dir.fd = -1;
    dir.path[0] = '\0';
    // The folders down to path's own may be shared sticky ones; path itself
    // and whatever is made below it may not.
    if (!walk(dir, path, make, false, why, why_size)) {
        if (dir.fd >= 0)
            close(dir.fd);
        dir.fd = -1;
        return false;
    }
    return true;
}

bool open_safe_subdir(const SafeDir &parent, const char *name, bool make, SafeDir &dir, char *why, size_t why_size)
{
    dir.fd = dup(parent.fd);
    snprintf(dir.path, sizeof dir.path, "%s", strcmp(parent.path, "/") == 0 ? "" : parent.path);
    if (dir.fd < 0 || name[0] == '/' || !walk(dir, name, make, true, why, why_size)) {
        if (dir.fd >= 0)
            close(dir.fd);
        dir.fd = -1;
        return false;
    }
    return true;
}

bool put_file(const SafeDir &dir, const char *name, const unsigned char *bytes, size_t size, char *why,
              size_t why_size)
{
    int fd = openat(dir.fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        unsigned char have[8192];
        bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && users(st) && !others_write(st) &&
                    static_cast<size_t>(st.st_size) == size && size <= sizeof have &&
                    pread(fd, have, size, 0) == static_cast<ssize_t>(size) && memcmp(have, bytes, size) == 0;
        close(fd);
        if (same)
            return true;
    }
    // A new file put in place at once: a run starting meanwhile finds the
    // old one or the new one, never a part of one.
    char fresh[NAME_MAX + 1];
    snprintf(fresh, sizeof fresh, ".new.%ld", static_cast<long>(getpid()));
    unlinkat(dir.fd, fresh, 0);
    int out = openat(dir.fd, fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = out >= 0 && write(out, bytes, size) == static_cast<ssize_t>(size);
    if (out >= 0 && close(out) != 0)
        ok = false;
    if (!ok || renameat(dir.fd, fresh, dir.fd, name) != 0) {
        snprintf(why, why_size, "cannot write %s/%s: %s", dir.path, name, strerror(errno));
        unlinkat(dir.fd, fresh, 0);
        return false;
    }
    return true;
}

bool put_link(const SafeDir &dir, const char *name, const char *target, char *why, size_t why_size)
{
    char current[PATH_MAX];
    struct stat st;
    ssize_t len = readlinkat(dir.fd, name, current, sizeof current - 1);
    if (len >= 0 && fstatat(dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && users(st)) {
        current[len] = '\0';
        if (strcmp(current, target) == 0)
            return true;
    }
    char fresh[NAME_MAX + 1];
    snprintf(fresh, sizeof fresh, ".new.%ld", static_cast<long>(getpid()));
    unlinkat(dir.fd, fresh, 0);
    if (symlinkat(target, dir.fd, fresh) != 0 || renameat(dir.fd, fresh, dir.fd, name) != 0) {
        snprintf(why, why_size, "cannot make the link %s/%s: %s", dir.path, name, strerror(errno));
        unlinkat(dir.fd, fresh, 0);
        return false;
    }
    return true;
}
