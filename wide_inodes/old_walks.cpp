// ftw and nftw of a program built without large-file support. The C
// library's read each folder with its own 32-bit readdir and stat each
// entry with its own 32-bit stat, and end the walk with EOVERFLOW at the
// first entry whose inode number does not fit. These walk with ftw64 and
// nftw64 and hand the program's function each entry's stat narrowed as
// stat's is (narrow.h): an entry too large to describe in 32 bits ends
// the walk with EOVERFLOW, as it ends the C library's.

#include <errno.h>
#include <ftw.h>

#include "narrow.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

using ftw_fn = int (*)(const char *, const struct stat *, int);
using nftw_fn = int (*)(const char *, const struct stat *, int, struct FTW *);

EXPORT int ftw_old(const char *path, ftw_fn fn, int descriptors) __asm__("ftw");
// nftw has two versions: GLIBC_2.1, which keeps the four flags it knew and
// drops the rest, and GLIBC_2.3.3, which refuses a flag it does not know
// and knows FTW_ACTIONRETVAL (wideino.map).
EXPORT int nftw_old(const char *path, nftw_fn fn, int descriptors, int flags) __asm__("wideino_nftw");
EXPORT int nftw_2_1_old(const char *path, nftw_fn fn, int descriptors, int flags) __asm__("wideino_nftw_2_1");
__asm__(".symver wideino_nftw, nftw@@GLIBC_2.3.3");
__asm__(".symver wideino_nftw_2_1, nftw@GLIBC_2.1");

namespace {

// One walk: the program's function, and whether an entry did not fit.
struct Walk {
    ftw_fn ftw;
    nftw_fn nftw;
    bool overflowed;
};

// The walk this thread is in (a walk started inside a callback is another
// one; the outer one is put back when it ends). Static TLS: the library is
// loaded at start, never by dlopen, and needs no __tls_get_addr.
__thread Walk *current __attribute__((tls_model("initial-exec")));

// The entry's stat for the program's function; false (the walk ends)
// where the C library's own stat would have failed with EOVERFLOW. Where
// stat failed (FTW_NS) the contents are undefined, as they are there.
bool narrowed(const struct stat64 *wide, int flag, struct stat &out)
{
    if (flag == FTW_NS)
        return true;
    if (narrow_stat(*wide, out))
        return true;
    current->overflowed = true;
    return false;
}

int call_ftw(const char *path, const struct stat64 *wide, int flag)
{
    struct stat out;
    return narrowed(wide, flag, out) ? current->ftw(path, &out, flag) : -1;
}

int call_nftw(const char *path, const struct stat64 *wide, int flag, struct FTW *where)
{
    struct stat out;
    return narrowed(wide, flag, out) ? current->nftw(path, &out, flag, where) : -1;
}

int finish(Walk *outer, const Walk &walk, int result)
{
    current = outer;
    if (walk.overflowed) {
        errno = EOVERFLOW;
        return -1;
    }
    return result;
}

} // namespace

int ftw_old(const char *path, ftw_fn fn, int descriptors)
{
    Walk walk{fn, nullptr, false};
    Walk *outer = current;
    current = &walk;
    return finish(outer, walk, ftw64(path, call_ftw, descriptors));
}

int nftw_old(const char *path, nftw_fn fn, int descriptors, int flags)
{
    Walk walk{nullptr, fn, false};
    Walk *outer = current;
    current = &walk;
    return finish(outer, walk, nftw64(path, call_nftw, descriptors, flags));
}

int nftw_2_1_old(const char *path, nftw_fn fn, int descriptors, int flags)
{
    return nftw_old(path, fn, descriptors, flags & (FTW_PHYS | FTW_MOUNT | FTW_CHDIR | FTW_DEPTH));
}
