// statfs, fstatfs, statvfs and fstatvfs of a program built without
// large-file support, on the 64-bit calls. The C library fails them with
// EOVERFLOW when a count (blocks, free blocks, files) does not fit in 32
// bits, as on any volume past 16 TiB of 4 KiB blocks; such a program asks
// "is there room enough?", so a count that does not fit is given as the
// largest that does, and every other field and failure is the C library's.

#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int statfs_old(const char *path, struct statfs *out) __asm__("statfs");
EXPORT int fstatfs_old(int fd, struct statfs *out) __asm__("fstatfs");
EXPORT int statvfs_old(const char *path, struct statvfs *out) __asm__("statvfs");
EXPORT int fstatvfs_old(int fd, struct statvfs *out) __asm__("fstatvfs");

static_assert(sizeof(struct statfs) == 64 && sizeof(struct statvfs) == 72,
              "built for i386 without large-file support (_FILE_OFFSET_BITS must be unset)");

namespace {

// A count, or the largest a 32-bit count can hold.
unsigned long clamp(unsigned long long count)
{
    return count > ULONG_MAX ? ULONG_MAX : static_cast<unsigned long>(count);
}

void narrow(const struct statfs64 &wide, struct statfs &out)
{
    out.f_type = wide.f_type;
    out.f_bsize = wide.f_bsize;
    out.f_blocks = clamp(wide.f_blocks);
    out.f_bfree = clamp(wide.f_bfree);
    out.f_bavail = clamp(wide.f_bavail);
    out.f_files = clamp(wide.f_files);
    out.f_ffree = clamp(wide.f_ffree);
    out.f_fsid = wide.f_fsid;
    out.f_namelen = wide.f_namelen;
    out.f_frsize = wide.f_frsize;
    out.f_flags = wide.f_flags;
    memcpy(out.f_spare, wide.f_spare, sizeof out.f_spare);
}

// What follows f_namemax: spare words in older C libraries, the file
// system's type and fewer spare words from 2.39 on, named by the headers of
// the C library the build has. Taken whole from the 64-bit call, which
// lays it out the same, so every C library's fields come through.
void copy_tail(const struct statvfs64 &wide, struct statvfs &out)
{
    constexpr size_t out_tail = offsetof(struct statvfs, f_namemax) + sizeof out.f_namemax;
    constexpr size_t wide_tail = offsetof(struct statvfs64, f_namemax) + sizeof wide.f_namemax;
    static_assert(sizeof out - out_tail == sizeof wide - wide_tail, "the two tails are laid out alike");
    memcpy(reinterpret_cast<char *>(&out) + out_tail, reinterpret_cast<const char *>(&wide) + wide_tail,
           sizeof out - out_tail);
}

void narrow(const struct statvfs64 &wide, struct statvfs &out)
{
    out.f_bsize = wide.f_bsize;
    out.f_frsize = wide.f_frsize;
    out.f_blocks = clamp(wide.f_blocks);
    out.f_bfree = clamp(wide.f_bfree);
    out.f_bavail = clamp(wide.f_bavail);
    out.f_files = clamp(wide.f_files);
    out.f_ffree = clamp(wide.f_ffree);
    out.f_favail = clamp(wide.f_favail);
    out.f_fsid = wide.f_fsid;
    out.f_flag = wide.f_flag;
    out.f_namemax = wide.f_namemax;
    out.__f_unused = wide.__f_unused;
    copy_tail(wide, out);
}

// The 64-bit call's answer, narrowed into the caller's; a failure, with
// its errno, as it is.
template <class Wide, class Narrow>
int narrowed(int status, const Wide &wide, Narrow *out)
{
    if (status != 0)
        return status;
    narrow(wide, *out);
    return 0;
}

} // namespace

int statfs_old(const char *path, struct statfs *out)
{
    struct statfs64 wide;
    return narrowed(statfs64(path, &wide), wide, out);
}

int fstatfs_old(int fd, struct statfs *out)
{
    struct statfs64 wide;
    return narrowed(fstatfs64(fd, &wide), wide, out);
}

int statvfs_old(const char *path, struct statvfs *out)
{
    struct statvfs64 wide;
    return narrowed(statvfs64(path, &wide), wide, out);
}

int fstatvfs_old(int fd, struct statvfs *out)
{
    struct statvfs64 wide;
    return narrowed(fstatvfs64(fd, &wide), wide, out);
}
