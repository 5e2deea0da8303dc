#include "safe_path.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int max_links = 40;   // as the kernel's ELOOP

bool users(const struct stat &st) { return st.st_uid == getuid() || st.st_uid == 0; }

bool others_write(const struct stat &st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// A folder: the user's or root's; writable by no one else, or (when
// passage) a shared sticky one, whose names of ours no one else can touch.
Status check_folder(const struct stat &st, const char *path, bool passage)
{
    const char *shown = path[0] != '\0' ? path : "/";
    if (!S_ISDIR(st.st_mode))
        return Status::failed("%.400s is not a folder", shown);
    if (!users(st))
        return Status::failed("%.400s belongs to another user (uid %u), who could swap what the loader opens", shown,
                              static_cast<unsigned>(st.st_uid));
    if (others_write(st) && !(passage && (st.st_mode & S_ISVTX) != 0))
        return Status::failed("%.400s is writable by others (mode %04o), who could swap what the loader opens",
                              shown, static_cast<unsigned>(st.st_mode & 07777));
    return Status::ok();
}

// A walk in progress: dir is where it stands (path "" for /), rest what is
// left of the path to walk.
struct Walk {
    SafeDir &dir;
    bool make;
    bool passage;       // folders on the way may be shared sticky ones
    int links;
    char rest[PATH_MAX];
};

// Moves the walk to fd, a folder whose path is path, once it passes.
Status enter(Walk &walk, UniqueFd fd, const char *path)
{
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        return Status::failed("cannot look at the folder %.400s: %s", path[0] != '\0' ? path : "/", strerror(errno));
    Status checked = check_folder(st, path, walk.passage);
    if (!checked.is_ok())
        return checked;
    walk.dir.fd = static_cast<UniqueFd &&>(fd);
    if (walk.dir.path != path)
        snprintf(walk.dir.path, sizeof walk.dir.path, "%s", path);
    return Status::ok();
}

Status step_to_root(Walk &walk)
{
    UniqueFd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        return Status::failed("cannot open /: %s", strerror(errno));
    return enter(walk, static_cast<UniqueFd &&>(root), "");
}

// "..": the folder above, as the kernel finds it (at / it is / again).
Status step_up(Walk &walk)
{
    UniqueFd up(openat(walk.dir.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up.valid())
        return Status::failed("cannot open the folder above %.400s: %s", walk.dir.path, strerror(errno));
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s", walk.dir.path);
    char *slash = strrchr(path, '/');
    if (slash != nullptr)
        *slash = '\0';
    return enter(walk, static_cast<UniqueFd &&>(up), path);
}

// A link of the user's or root's: what is left to walk becomes its target
// and then what followed the link (an absolute target starts again at /).
Status follow_link(Walk &walk, const char *name, const char *shown, const struct stat &st)
{
    if (!users(st))
        return Status::failed("%.400s is a link of another user's (uid %u), who could re-point it", shown,
                              static_cast<unsigned>(st.st_uid));
    if (++walk.links > max_links)
        return Status::failed("%.400s: %s", shown, strerror(ELOOP));
    char target[PATH_MAX];
    ssize_t n = readlinkat(walk.dir.fd.get(), name, target, sizeof target - 1);
    if (n <= 0)
        return Status::failed("cannot read the link %.400s: %s", shown, n == 0 ? "empty" : strerror(errno));
    target[n] = '\0';
    char next[PATH_MAX];
    if (snprintf(next, sizeof next, "%s%s", target, walk.rest) >= static_cast<int>(sizeof next))
        return Status::failed("%.400s: %s", shown, strerror(ENAMETOOLONG));
    memcpy(walk.rest, next, strlen(next) + 1);
    return target[0] == '/' ? step_to_root(walk) : Status::ok();
}

// Whether the next name of rest is "." or "..", which the kernel resolves
// inside the folder before it: one that is missing is ENOENT there.
bool next_goes_through(const char *rest)
{
    rest += strspn(rest, "/");
    size_t len = strcspn(rest, "/");
    return (len == 1 && rest[0] == '.') || (len == 2 && rest[0] == '.' && rest[1] == '.');
}

// One name below where the walk stands: a folder (made when missing and
// asked to, unless the path only passes through it), or a link to follow.
Status step_into(Walk &walk, const char *name)
{
    char shown[PATH_MAX];
    if (snprintf(shown, sizeof shown, "%s/%s", walk.dir.path, name) >= static_cast<int>(sizeof shown))
        return Status::failed("the path is too long: %.200s...", shown);
    int here = walk.dir.fd.get();
    struct stat st;
    if (fstatat(here, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT && next_goes_through(walk.rest))
            return Status::failed("%.400s: %s (the path steps through it with . or ..)", shown, strerror(ENOENT));
        if (errno != ENOENT || !walk.make || (mkdirat(here, name, 0700) != 0 && errno != EEXIST) ||
            fstatat(here, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return Status::failed("cannot make the folder %.400s: %s", shown, strerror(errno));
    }
    if (S_ISLNK(st.st_mode))
        return follow_link(walk, name, shown, st);
    // What is checked is the descriptor, which is what is used next.
    UniqueFd fd(openat(here, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return Status::failed("cannot open the folder %.400s: %s", shown, strerror(errno));
    return enter(walk, static_cast<UniqueFd &&>(fd), shown);
}

// Walks path from dir (from / when it starts with '/'), name by name; the
// folder it ends in must be writable by no one else, however it is reached.
Status walk_path(SafeDir &dir, const char *path, bool make, bool passage)
{
    Walk walk{dir, make, passage, 0, ""};
    if (snprintf(walk.rest, sizeof walk.rest, "%s", path) >= static_cast<int>(sizeof walk.rest))
        return Status::failed("the path is too long: %.200s...", path);
    if (walk.rest[0] == '/') {
        Status root = step_to_root(walk);
        if (!root.is_ok())
            return root;
    }
    for (;;) {
        const char *p = walk.rest + strspn(walk.rest, "/");
        if (*p == '\0')
            break;
        size_t len = strcspn(p, "/");
        if (len > NAME_MAX)
            return Status::failed("a name in %.200s is too long", path);
        char name[NAME_MAX + 1];
        memcpy(name, p, len);
        name[len] = '\0';
        // What follows the name is what is left, unless a link rewrites it.
        memmove(walk.rest, p + len, strlen(p + len) + 1);
        Status step = Status::ok();
        if (strcmp(name, "..") == 0)
            step = step_up(walk);
        else if (strcmp(name, ".") != 0)
            step = step_into(walk, name);
        if (!step.is_ok())
            return step;
    }
    struct stat st;
    if (fstat(dir.fd.get(), &st) != 0)
        return Status::failed("cannot look at the folder %.400s: %s", dir.path, strerror(errno));
    Status last = check_folder(st, dir.path, false);
    if (!last.is_ok())
        return last;
    if (dir.path[0] == '\0')
        snprintf(dir.path, sizeof dir.path, "/");
    return Status::ok();
}

// A new file or link put in place at once: a run starting meanwhile finds
// the old one or the new one, never a part of one.
void fresh_name(char (&name)[NAME_MAX + 1])
{
    snprintf(name, sizeof name, ".new.%ld", static_cast<long>(getpid()));
}

bool same_file(const SafeDir &dir, const char *name, const unsigned char *bytes, size_t size)
{
    UniqueFd fd(openat(dir.fd.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    unsigned char have[8192];
    return fd.valid() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && users(st) && !others_write(st) &&
           static_cast<size_t>(st.st_size) == size && size <= sizeof have &&
           pread(fd.get(), have, size, 0) == static_cast<ssize_t>(size) && memcmp(have, bytes, size) == 0;
}

} // namespace

Status cache_folder(char *path, size_t size)
{
    // A relative XDG_CACHE_HOME is to be ignored, as the XDG rules say.
    const char *xdg = getenv("XDG_CACHE_HOME");
    const char *home = getenv("HOME");
    int n;
    if (xdg != nullptr && xdg[0] == '/')
        n = snprintf(path, size, "%s", xdg);
    else if (home != nullptr && home[0] == '/')
        n = snprintf(path, size, "%s/.cache", home);
    else
        return Status::failed("neither XDG_CACHE_HOME nor HOME names a folder (an absolute path); set one of them");
    if (n < 0 || static_cast<size_t>(n) >= size)
        return Status::failed("the path of your cache folder is too long: %.200s...", path);
    return Status::ok();
}

Status open_safe_dir(const char *path, bool make, SafeDir &dir)
{
    if (path[0] != '/')
        return Status::failed("%.400s is not an absolute path", path);
    dir.fd.reset();
    dir.path[0] = '\0';
    // The folders down to path's own may be shared sticky ones; path itself
    // and whatever is made below it may not.
    return walk_path(dir, path, make, true);
}

Status open_safe_subdir(const SafeDir &parent, const char *name, bool make, SafeDir &dir)
{
    if (name[0] == '/')
        return Status::failed("%.400s is not below %.400s", name, parent.path);
    dir.fd = UniqueFd(fcntl(parent.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!dir.fd.valid())
        return Status::failed("cannot hold the folder %.400s: %s", parent.path, strerror(errno));
    snprintf(dir.path, sizeof dir.path, "%s", strcmp(parent.path, "/") == 0 ? "" : parent.path);
    return walk_path(dir, name, make, false);
}

Status put_file(const SafeDir &dir, const char *name, const unsigned char *bytes, size_t size)
{
    if (same_file(dir, name, bytes, size))
        return Status::ok();
    char fresh[NAME_MAX + 1];
    fresh_name(fresh);
    unlinkat(dir.fd.get(), fresh, 0);
    UniqueFd out(openat(dir.fd.get(), fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid())
        return Status::failed("cannot write %.400s/%s: %s", dir.path, name, strerror(errno));
    errno = ENOSPC;   // the reason for a short write
    bool written = write(out.get(), bytes, size) == static_cast<ssize_t>(size);
    int error = errno;
    if (out.close_now() != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written || renameat(dir.fd.get(), fresh, dir.fd.get(), name) != 0) {
        if (written)
            error = errno;
        unlinkat(dir.fd.get(), fresh, 0);
        return Status::failed("cannot write %.400s/%s: %s", dir.path, name, strerror(error));
    }
    return Status::ok();
}

Status put_link(const SafeDir &dir, const char *name, const char *target)
{
    char current[PATH_MAX];
    struct stat st;
    ssize_t len = readlinkat(dir.fd.get(), name, current, sizeof current - 1);
    if (len >= 0 && fstatat(dir.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && users(st)) {
        current[len] = '\0';
        if (strcmp(current, target) == 0)
            return Status::ok();
    }
    char fresh[NAME_MAX + 1];
    fresh_name(fresh);
    unlinkat(dir.fd.get(), fresh, 0);
    if (symlinkat(target, dir.fd.get(), fresh) != 0 || renameat(dir.fd.get(), fresh, dir.fd.get(), name) != 0) {
        int error = errno;
        unlinkat(dir.fd.get(), fresh, 0);
        return Status::failed("cannot make the link %.400s/%s: %s", dir.path, name, strerror(error));
    }
    return Status::ok();
}
