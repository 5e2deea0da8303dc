// The stat family of a program built without large-file support, on the
// C library's 64-bit calls: the names of the C library 2.33 on (stat,
// lstat, fstat, fstatat), and those every older program binds to (__xstat,
// __lxstat, __fxstat at GLIBC_2.0, __fxstatat at GLIBC_2.4), whose first
// argument is the layout the program was built for. Each gives what the C
// library's gives, the same checks and errno, but an inode number that
// does not fit is folded (fold.h) instead of failing with EOVERFLOW. A
// file of 2 GiB or more still fails: its size cannot be told in 32 bits.
//
// The 64-bit calls are bound as any program's are (stat64, lstat64,
// fstat64, fstatat64), never made as system calls of our own: a preload
// library of the user's that answers them (a file-system shim, a clock
// faker) is heard through us as it is by a program built with large-file
// support.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fold.h"
#include "narrow.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int stat_old(const char *path, struct stat *out) __asm__("stat");
EXPORT int lstat_old(const char *path, struct stat *out) __asm__("lstat");
EXPORT int fstat_old(int fd, struct stat *out) __asm__("fstat");
EXPORT int fstatat_old(int dirfd, const char *path, struct stat *out, int flags) __asm__("fstatat");
EXPORT int xstat_old(int layout, const char *path, struct stat *out) __asm__("__xstat");
EXPORT int lxstat_old(int layout, const char *path, struct stat *out) __asm__("__lxstat");
EXPORT int fxstat_old(int layout, int fd, struct stat *out) __asm__("__fxstat");
EXPORT int fxstatat_old(int layout, int dirfd, const char *path, struct stat *out, int flags)
    __asm__("__fxstatat");

namespace {

// The layouts the first argument of __xstat and its kin names: the
// kernel's own old struct stat, and the C library's struct stat.
constexpr int kernel_layout = 1;
constexpr int library_layout = 3;

template <typename Narrow, typename Wide>
bool fits(Narrow narrow, Wide wide)
{
    return static_cast<Wide>(narrow) == wide;
}

int overflow()
{
    errno = EOVERFLOW;
    return -1;
}

// What the older names do with the kernel's struct stat64 for a program
// built for the library's layout: each field written in turn (the padding
// between them left as it was), the size and block count checked.
int narrow_kernel_stat(int layout, const struct stat64 &wide, struct stat &out)
{
    if (layout != library_layout) {
        errno = EINVAL;
        return -1;
    }
    out.st_dev = wide.st_dev;
    out.__pad1 = 0;
    out.st_ino = fold_inode(wide.st_ino);
    out.st_mode = wide.st_mode;
    out.st_nlink = wide.st_nlink;
    out.st_uid = wide.st_uid;
    out.st_gid = wide.st_gid;
    out.st_rdev = wide.st_rdev;
    out.__pad2 = 0;
    out.st_size = static_cast<__off_t>(wide.st_size);
    if (!fits(out.st_size, wide.st_size))
        return overflow();
    out.st_blksize = wide.st_blksize;
    out.st_blocks = static_cast<__blkcnt_t>(wide.st_blocks);
    if (!fits(out.st_blocks, wide.st_blocks))
        return overflow();
    out.st_atim = wide.st_atim;
    out.st_mtim = wide.st_mtim;
    out.st_ctim = wide.st_ctim;
    out.__glibc_reserved4 = 0;
    out.__glibc_reserved5 = 0;
    return 0;
}

// The C library's older names make the kernel's stat64 call themselves,
// which passes a time past 2038 on (the 32-bit field read as unsigned),
// where its 64-bit functions refuse it with EOVERFLOW: for that refusal
// alone the kernel's call is asked as they ask it.
template <typename Call, typename Kernel>
int old_name(int layout, struct stat *out, Call call, Kernel kernel)
{
    struct stat64 wide;
    int error = errno;
    if (call(&wide) != 0) {
        if (errno != EOVERFLOW)
            return -1;
        errno = error;
        if (kernel(&wide) != 0)
            return -1;
    }
    return narrow_kernel_stat(layout, wide, *out);
}

int narrowed(int result, const struct stat64 &wide, struct stat *out)
{
    if (result != 0)
        return -1;
    return narrow_stat(wide, *out) ? 0 : -1;
}

} // namespace

bool narrow_stat(const struct stat64 &wide, struct stat &out)
{
    if (static_cast<__off_t>(wide.st_size) != wide.st_size || static_cast<__blkcnt_t>(wide.st_blocks) != wide.st_blocks) {
        errno = EOVERFLOW;
        return false;
    }
    memset(&out, 0, sizeof out);
    out.st_dev = wide.st_dev;
    out.st_ino = fold_inode(wide.st_ino);
    out.st_mode = wide.st_mode;
    out.st_nlink = wide.st_nlink;
    out.st_uid = wide.st_uid;
    out.st_gid = wide.st_gid;
    out.st_rdev = wide.st_rdev;
    out.st_size = static_cast<__off_t>(wide.st_size);
    out.st_blksize = wide.st_blksize;
    out.st_blocks = static_cast<__blkcnt_t>(wide.st_blocks);
    out.st_atim = wide.st_atim;
    out.st_mtim = wide.st_mtim;
    out.st_ctim = wide.st_ctim;
    return true;
}

int stat_old(const char *path, struct stat *out)
{
    struct stat64 wide;
    return narrowed(stat64(path, &wide), wide, out);
}

int lstat_old(const char *path, struct stat *out)
{
    struct stat64 wide;
    return narrowed(lstat64(path, &wide), wide, out);
}

int fstatat_old(int dirfd, const char *path, struct stat *out, int flags)
{
    struct stat64 wide;
    return narrowed(fstatat64(dirfd, path, &wide, flags), wide, out);
}

int fstat_old(int fd, struct stat *out)
{
    struct stat64 wide;
    return narrowed(fstat64(fd, &wide), wide, out);
}

// The kernel's layout is the kernel's old call itself, as the C library
// makes it (its inode field is 32 bits wide: no stat64 to narrow); every
// other layout is the 64-bit call, narrowed.
int xstat_old(int layout, const char *path, struct stat *out)
{
    if (layout == kernel_layout)
        return static_cast<int>(syscall(SYS_stat, path, out));
    return old_name(
        layout, out, [&](struct stat64 *wide) { return stat64(path, wide); },
        [&](struct stat64 *wide) { return static_cast<int>(syscall(SYS_stat64, path, wide)); });
}

int lxstat_old(int layout, const char *path, struct stat *out)
{
    if (layout == kernel_layout)
        return static_cast<int>(syscall(SYS_lstat, path, out));
    return old_name(
        layout, out, [&](struct stat64 *wide) { return lstat64(path, wide); },
        [&](struct stat64 *wide) { return static_cast<int>(syscall(SYS_lstat64, path, wide)); });
}

int fxstat_old(int layout, int fd, struct stat *out)
{
    if (layout == kernel_layout)
        return static_cast<int>(syscall(SYS_fstat, fd, out));
    return old_name(
        layout, out, [&](struct stat64 *wide) { return fstat64(fd, wide); },
        [&](struct stat64 *wide) { return static_cast<int>(syscall(SYS_fstat64, fd, wide)); });
}

int fxstatat_old(int layout, int dirfd, const char *path, struct stat *out, int flags)
{
    return old_name(
        layout, out, [&](struct stat64 *wide) { return fstatat64(dirfd, path, wide, flags); },
        [&](struct stat64 *wide) { return static_cast<int>(syscall(SYS_fstatat64, dirfd, path, wide, flags)); });
}
