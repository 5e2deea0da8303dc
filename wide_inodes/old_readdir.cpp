// Directory reading of a program built without large-file support: readdir
// and readdir_r, and scandir and scandirat, which the C library builds on
// its own readdir. Its readdir stops with EOVERFLOW at the first entry whose
// inode number (XFS, btrfs, NFS, overlayfs) or position (ext4, for an
// emulated 32-bit program) does not fit in 32 bits, and a program that does
// not look at errno sees the folder end there. These read the same DIR with
// readdir64 and narrow each entry, folding what does not fit (fold.h).
//
// The same for the C library's versions of 1999 of readdir64, readdir64_r
// and scandir64 (GLIBC_2.1, programs built on the C library 2.1 with
// large-file support), whose entry has a 32-bit inode number ahead of a
// 64-bit position: there the folder ends without an error.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fold.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

using select_fn = int (*)(const struct dirent *);
using compare_fn = int (*)(const struct dirent **, const struct dirent **);

EXPORT struct dirent *readdir_old(DIR *dir) __asm__("readdir");
EXPORT int readdir_r_old(DIR *dir, struct dirent *entry, struct dirent **result) __asm__("readdir_r");
EXPORT int scandir_old(const char *path, struct dirent ***list, select_fn select, compare_fn compare)
    __asm__("scandir");
EXPORT int scandirat_old(int dirfd, const char *path, struct dirent ***list, select_fn select, compare_fn compare)
    __asm__("scandirat");

// The entry of the GLIBC_2.1 versions, as the C library 2.1 laid it out.
struct old_dirent64 {
    uint32_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[256];
};
using old_select_fn = int (*)(const struct old_dirent64 *);
using old_compare_fn = int (*)(const struct old_dirent64 **, const struct old_dirent64 **);

EXPORT struct old_dirent64 *readdir64_2_1_old(DIR *dir) __asm__("wideino_readdir64_2_1");
EXPORT int readdir64_r_2_1_old(DIR *dir, struct old_dirent64 *entry, struct old_dirent64 **result)
    __asm__("wideino_readdir64_r_2_1");
EXPORT int scandir64_2_1_old(const char *path, struct old_dirent64 ***list, old_select_fn select,
                             old_compare_fn compare) __asm__("wideino_scandir64_2_1");
__asm__(".symver wideino_readdir64_2_1, readdir64@GLIBC_2.1");
__asm__(".symver wideino_readdir64_r_2_1, readdir64_r@GLIBC_2.1");
__asm__(".symver wideino_scandir64_2_1, scandir64@GLIBC_2.1");

static_assert(offsetof(struct old_dirent64, d_off) == 4 && offsetof(struct old_dirent64, d_name) == 15,
              "the GLIBC_2.1 entry of i386");
static_assert(offsetof(struct dirent, d_name) == 11 && offsetof(struct dirent64, d_name) == 19,
              "built for i386 without large-file support (_FILE_OFFSET_BITS must be unset)");

namespace {

// The 32-bit entry is 8 bytes shorter ahead of its name.
constexpr size_t narrowing = offsetof(struct dirent64, d_name) - offsetof(struct dirent, d_name);

// Writes the 32-bit form of the entry wide at out, which may be the same
// memory (the narrow entry is shorter and begins at the same place). Its
// record length is the 64-bit one less the 8 bytes, as the C library's.
struct dirent *narrow_entry(const struct dirent64 *wide, void *out)
{
    uint32_t inode = fold_inode(wide->d_ino);
    int32_t position = fold_position(wide->d_off);
    unsigned short length = static_cast<unsigned short>(wide->d_reclen - narrowing);
    unsigned char type = wide->d_type;
    auto *bytes = static_cast<char *>(out);
    memmove(bytes + offsetof(struct dirent, d_name), wide->d_name, strlen(wide->d_name) + 1);
    memcpy(bytes + offsetof(struct dirent, d_ino), &inode, sizeof inode);
    memcpy(bytes + offsetof(struct dirent, d_off), &position, sizeof position);
    memcpy(bytes + offsetof(struct dirent, d_reclen), &length, sizeof length);
    memcpy(bytes + offsetof(struct dirent, d_type), &type, sizeof type);
    return static_cast<struct dirent *>(out);
}

// The same for the GLIBC_2.1 entry, 4 bytes shorter ahead of its name, with
// the 64-bit position and the record length kept, as the C library keeps
// them.
struct old_dirent64 *narrow_old_entry(const struct dirent64 *wide, void *out)
{
    uint32_t inode = fold_inode(wide->d_ino);
    int64_t position = wide->d_off;
    unsigned short length = wide->d_reclen;
    unsigned char type = wide->d_type;
    auto *bytes = static_cast<char *>(out);
    memmove(bytes + offsetof(struct old_dirent64, d_name), wide->d_name, strlen(wide->d_name) + 1);
    memcpy(bytes + offsetof(struct old_dirent64, d_ino), &inode, sizeof inode);
    memcpy(bytes + offsetof(struct old_dirent64, d_off), &position, sizeof position);
    memcpy(bytes + offsetof(struct old_dirent64, d_reclen), &length, sizeof length);
    memcpy(bytes + offsetof(struct old_dirent64, d_type), &type, sizeof type);
    return static_cast<struct old_dirent64 *>(out);
}

// The C library's opendir, at a folder relative to dirfd.
DIR *open_at(int dirfd, const char *path)
{
    int fd = openat(dirfd, path, O_RDONLY | O_NDELAY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return dir;
}

// The next entry, narrowed in the DIR's own buffer (readdir below).
struct dirent *read_narrow(DIR *dir)
{
    struct dirent64 *wide = readdir64(dir);
    return wide != nullptr ? narrow_entry(wide, wide) : nullptr;
}

struct old_dirent64 *read_old(DIR *dir)
{
    struct dirent64 *wide = readdir64(dir);
    return wide != nullptr ? narrow_old_entry(wide, wide) : nullptr;
}

template <typename Entry>
void free_list(Entry **list, size_t count)
{
    while (count > 0)
        free(list[--count]);
    free(list);
}

// scandir's work once the folder is open, as the C library does it: the
// entries select takes, each copied to memory of its own (its record
// length), sorted with compare; errno as it was on success; on a failure
// of readdir or of memory, nothing kept and -1.
template <typename Entry>
int scan(DIR *dir, Entry ***list, int (*select)(const Entry *), int (*compare)(const Entry **, const Entry **),
         Entry *(*read)(DIR *))
{
    if (dir == nullptr)
        return -1;
    int saved = errno;
    errno = 0;
    Entry **kept = nullptr;
    size_t count = 0, room = 0;
    while (Entry *entry = read(dir)) {
        if (select != nullptr) {
            int selected = select(entry);
            errno = 0;
            if (!selected)
                continue;
        }
        if (count == room) {
            size_t more = room == 0 ? 10 : room * 2;
            auto *grown = static_cast<Entry **>(realloc(kept, more * sizeof *kept));
            if (grown == nullptr)
                break;
            kept = grown;
            room = more;
        }
        auto *copy = static_cast<Entry *>(malloc(entry->d_reclen));
        if (copy == nullptr)
            break;
        kept[count++] = static_cast<Entry *>(memcpy(copy, entry, entry->d_reclen));
        errno = 0;
    }
    if (errno != 0) {
        int error = errno;
        free_list(kept, count);
        closedir(dir);
        errno = error;
        return -1;
    }
    closedir(dir);
    if (compare != nullptr)
        qsort(kept, count, sizeof *kept, reinterpret_cast<int (*)(const void *, const void *)>(compare));
    *list = kept;
    errno = saved;
    return static_cast<int>(count);
}

// readdir64_r copies the entry out under the DIR's lock, so that another
// thread reading the same DIR cannot overwrite it before it is narrowed
// into the caller's entry.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
template <class Entry>
int read_copied(DIR *dir, Entry *entry, Entry **result, Entry *(*narrow)(const struct dirent64 *, void *))
{
    struct dirent64 wide;
    struct dirent64 *read = nullptr;
    int error = readdir64_r(dir, &wide, &read);
    if (error != 0 || read == nullptr) {
        *result = nullptr;
        return error;
    }
    *result = narrow(&wide, entry);
    return 0;
}
#pragma GCC diagnostic pop

} // namespace

// The narrow entry takes the place of the wide one in the DIR's own buffer,
// which readdir64 has already moved past: it lasts, as the C library's
// does, until the next call on the same DIR.
struct dirent *readdir_old(DIR *dir)
{
    return read_narrow(dir);
}

int readdir_r_old(DIR *dir, struct dirent *entry, struct dirent **result)
{
    return read_copied(dir, entry, result, narrow_entry);
}

int scandir_old(const char *path, struct dirent ***list, select_fn select, compare_fn compare)
{
    return scan(opendir(path), list, select, compare, read_narrow);
}

int scandirat_old(int dirfd, const char *path, struct dirent ***list, select_fn select, compare_fn compare)
{
    return scan(open_at(dirfd, path), list, select, compare, read_narrow);
}

struct old_dirent64 *readdir64_2_1_old(DIR *dir)
{
    return read_old(dir);
}

int readdir64_r_2_1_old(DIR *dir, struct old_dirent64 *entry, struct old_dirent64 **result)
{
    return read_copied(dir, entry, result, narrow_old_entry);
}

int scandir64_2_1_old(const char *path, struct old_dirent64 ***list, old_select_fn select, old_compare_fn compare)
{
    return scan(opendir(path), list, select, compare, read_old);
}
