/* Every old-layout entry point wideino.so takes over, on each path given:
 * its result, errno and the bytes it wrote (the struct filled with 0xaa
 * first), one line each. Run with and without the library on a file system
 * whose numbers fit, the lines must be the same: every field, padding,
 * failure and errno as the C library's own.
 *
 * usage: stat_dump FOLDER PATH... (FOLDER: read with readdir, readdir_r
 * and scandir, their GLIBC_2.1 versions of large-file support, and walked by both versions of nftw; each PATH: the stat
 * family, statfs and statvfs). */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

int __xstat(int layout, const char *path, struct stat *st);
int __lxstat(int layout, const char *path, struct stat *st);
int __fxstat(int layout, int fd, struct stat *st);
int __fxstatat(int layout, int dirfd, const char *path, struct stat *st, int flags);
__asm__(".symver __xstat,__xstat@GLIBC_2.0");
__asm__(".symver __lxstat,__lxstat@GLIBC_2.0");
__asm__(".symver __fxstat,__fxstat@GLIBC_2.0");
__asm__(".symver __fxstatat,__fxstatat@GLIBC_2.4");
/* The directory reading of programs built with large-file support on the
 * C library 2.1: an entry with a 32-bit inode number. */
struct old_dirent64 {
    unsigned long d_ino;
    long long d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[256];
};
struct old_dirent64 *readdir64_2_1(DIR *dir);
int readdir64_r_2_1(DIR *dir, struct old_dirent64 *entry, struct old_dirent64 **result);
int scandir64_2_1(const char *path, struct old_dirent64 ***list, int (*select)(const struct old_dirent64 *),
                  int (*compare)(const struct old_dirent64 **, const struct old_dirent64 **));
__asm__(".symver readdir64_2_1,readdir64@GLIBC_2.1");
__asm__(".symver readdir64_r_2_1,readdir64_r@GLIBC_2.1");
__asm__(".symver scandir64_2_1,scandir64@GLIBC_2.1");
/* nftw as programs built on the C library 2.1 to 2.3.2 bind it. */
int nftw_2_1(const char *path, int (*fn)(const char *, const struct stat *, int, struct FTW *), int descriptors,
             int flags);
__asm__(".symver nftw_2_1,nftw@GLIBC_2.1");

static unsigned char buffer[512];

static void *fresh(void)
{
    memset(buffer, 0xaa, sizeof buffer);
    errno = 12345;
    return buffer;
}

static void show(const char *call, const char *path, int result, size_t size)
{
    int error = errno;
    printf("%s %s: %d errno %d:", call, path, result, error);
    for (size_t i = 0; i < size; i++)
        printf("%s%02x", i % 4 == 0 ? " " : "", buffer[i]);
    printf("\n");
}

static void stat_calls(const char *path)
{
    /* The layouts __xstat and its kin are given: the kernel's, one that
     * has never been, and the library's (the one programs pass). */
    static const int layouts[] = {1, 2, 3};
    show("stat", path, stat(path, fresh()), sizeof(struct stat));
    show("lstat", path, lstat(path, fresh()), sizeof(struct stat));
    show("fstatat", path, fstatat(AT_FDCWD, path, fresh(), AT_SYMLINK_NOFOLLOW), sizeof(struct stat));
    for (unsigned i = 0; i < sizeof layouts / sizeof layouts[0]; i++) {
        char call[32];
        snprintf(call, sizeof call, "__xstat(%d)", layouts[i]);
        show(call, path, __xstat(layouts[i], path, fresh()), sizeof(struct stat));
        snprintf(call, sizeof call, "__lxstat(%d)", layouts[i]);
        show(call, path, __lxstat(layouts[i], path, fresh()), sizeof(struct stat));
        snprintf(call, sizeof call, "__fxstatat(%d)", layouts[i]);
        show(call, path, __fxstatat(layouts[i], AT_FDCWD, path, fresh(), 0), sizeof(struct stat));
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK);
    show("fstat", path, fstat(fd, fresh()), sizeof(struct stat));
    show("__fxstat(3)", path, __fxstat(3, fd, fresh()), sizeof(struct stat));
    show("fstatfs", path, fstatfs(fd, fresh()), sizeof(struct statfs));
    show("fstatvfs", path, fstatvfs(fd, fresh()), sizeof(struct statvfs));
    if (fd >= 0)
        close(fd);
    show("statfs", path, statfs(path, fresh()), sizeof(struct statfs));
    show("statvfs", path, statvfs(path, fresh()), sizeof(struct statvfs));
}

static int by_name(const struct dirent **a, const struct dirent **b)
{
    return strcmp((*a)->d_name, (*b)->d_name);
}

static void show_entry(const char *call, const struct dirent *entry)
{
    printf("%s: %s ino %lu off %ld reclen %u type %u\n", call, entry->d_name, (unsigned long)entry->d_ino,
           (long)entry->d_off, entry->d_reclen, entry->d_type);
}

static void show_old_entry(const char *call, const struct old_dirent64 *entry)
{
    printf("%s: %s ino %lu off %lld reclen %u type %u\n", call, entry->d_name, entry->d_ino, entry->d_off,
           entry->d_reclen, entry->d_type);
}

static int by_old_name(const struct old_dirent64 **a, const struct old_dirent64 **b)
{
    return strcmp((*a)->d_name, (*b)->d_name);
}

/* The versions of 1999, each ending with how many entries it gave. */
static void old_folder_calls(const char *folder)
{
    DIR *dir = opendir(folder);
    int n = 0;
    errno = 12345;
    for (struct old_dirent64 *entry; (entry = readdir64_2_1(dir)) != NULL; n++)
        show_old_entry("readdir64@GLIBC_2.1", entry);
    printf("readdir64@GLIBC_2.1 end: %d entries errno %d\n", n, errno);
    rewinddir(dir);
    struct old_dirent64 slot, *result;
    int status;
    n = 0;
    while ((status = readdir64_r_2_1(dir, &slot, &result)) == 0 && result != NULL && ++n)
        show_old_entry("readdir64_r@GLIBC_2.1", result);
    printf("readdir64_r@GLIBC_2.1 end: %d entries status %d\n", n, status);
    closedir(dir);
    struct old_dirent64 **list;
    errno = 12345;
    n = scandir64_2_1(folder, &list, NULL, by_old_name);
    for (int i = 0; i < n; i++) {
        show_old_entry("scandir64@GLIBC_2.1", list[i]);
        free(list[i]);
    }
    if (n >= 0)
        free(list);
    printf("scandir64@GLIBC_2.1 end: %d entries errno %d\n", n, errno);
}

static void folder_calls(const char *folder)
{
    DIR *dir = opendir(folder);
    errno = 12345;
    for (struct dirent *entry; (entry = readdir(dir)) != NULL;)
        show_entry("readdir", entry);
    printf("readdir end: errno %d\n", errno);
    rewinddir(dir);
    struct dirent slot, *result;
    int status;
    while ((status = readdir_r(dir, &slot, &result)) == 0 && result != NULL)
        show_entry("readdir_r", result);
    printf("readdir_r end: %d\n", status);
    closedir(dir);
    struct dirent **list;
    errno = 12345;
    int n = scandir(folder, &list, NULL, by_name);
    printf("scandir: %d errno %d\n", n, errno);
    for (int i = 0; i < n; i++) {
        show_entry("scandir", list[i]);
        free(list[i]);
    }
    if (n >= 0)
        free(list);
    errno = 12345;
    printf("scandir missing: %d errno %d\n", scandir("/nonexistent", &list, NULL, NULL), errno);
}

static int walked;

/* Ends the walk at the second entry under the older version, skips the
 * second entry's subtree under the newer with FTW_ACTIONRETVAL (2). */
static int count_entry(const char *path, const struct stat *st, int flag, struct FTW *where)
{
    (void)path, (void)st, (void)flag, (void)where;
    return ++walked == 2 ? 2 : 0;
}

/* Each version with the flags it knows, one it does not (0x20, 0x40) and
 * FTW_ACTIONRETVAL, which the older version drops. */
static void walks(const char *folder)
{
    static const int flags[] = {FTW_PHYS, FTW_PHYS | 0x20, FTW_PHYS | FTW_ACTIONRETVAL, 0x40};
    for (unsigned i = 0; i < sizeof flags / sizeof flags[0]; i++) {
        walked = 0;
        errno = 12345;
        int result = nftw_2_1(folder, count_entry, 8, flags[i]);
        printf("nftw@GLIBC_2.1 %#x: %d errno %d entries %d\n", flags[i], result, errno, walked);
        walked = 0;
        errno = 12345;
        result = nftw(folder, count_entry, 8, flags[i]);
        printf("nftw %#x: %d errno %d entries %d\n", flags[i], result, errno, walked);
    }
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s FOLDER PATH...\n", argv[0]);
        return 2;
    }
    folder_calls(argv[1]);
    old_folder_calls(argv[1]);
    walks(argv[1]);
    for (int i = 2; i < argc; i++)
        stat_calls(argv[i]);
    errno = 12345;
    show("fstat(-1)", "", fstat(-1, fresh()), sizeof(struct stat));
    show("fstat(AT_FDCWD)", "", fstat(AT_FDCWD, fresh()), sizeof(struct stat));
    return 0;
}
