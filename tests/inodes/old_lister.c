/* An old-style program: lists a folder, stats every entry and checks free
 * space, as a program built without large-file support does. Built three
 * ways: as is (the current names stat, lstat, fstat, fstatat, readdir), with
 * OLD_ENTRY_POINTS (the names programs built before the C library 2.33 bind
 * to: __xstat@GLIBC_2.0 and its kin), and with _FILE_OFFSET_BITS=64 (the
 * comparison: a program with large-file support).
 *
 * usage: old_lister FOLDER NEED_MIB
 * Prints one line per entry (name, and whether stat, lstat, fstatat, fstat
 * and readdir agree on the inode number), then what scandir, ftw, nftw and
 * glob find, then the free-space verdict; on standard error every failure.
 * Exits 1 when anything failed. With INODES set, each entry's line also
 * shows its inode number. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#ifdef OLD_ENTRY_POINTS
/* As the headers before the C library 2.33 made every stat call. */
int __xstat(int version, const char *path, struct stat *st);
int __lxstat(int version, const char *path, struct stat *st);
int __fxstat(int version, int fd, struct stat *st);
int __fxstatat(int version, int dirfd, const char *path, struct stat *st, int flags);
__asm__(".symver __xstat,__xstat@GLIBC_2.0");
__asm__(".symver __lxstat,__lxstat@GLIBC_2.0");
__asm__(".symver __fxstat,__fxstat@GLIBC_2.0");
__asm__(".symver __fxstatat,__fxstatat@GLIBC_2.4");
#define STAT_VERSION 3
#define stat_path(path, st) __xstat(STAT_VERSION, path, st)
#define lstat_path(path, st) __lxstat(STAT_VERSION, path, st)
#define fstat_fd(fd, st) __fxstat(STAT_VERSION, fd, st)
#define fstatat_path(dirfd, path, st, flags) __fxstatat(STAT_VERSION, dirfd, path, st, flags)
#else
#define stat_path(path, st) stat(path, st)
#define lstat_path(path, st) lstat(path, st)
#define fstat_fd(fd, st) fstat(fd, st)
#define fstatat_path(dirfd, path, st, flags) fstatat(dirfd, path, st, flags)
#endif

static int failures;

static void failed(const char *what, const char *name)
{
    fprintf(stderr, "%s %s: %s\n", what, name, strerror(errno));
    failures++;
}

/* Each entry: every stat call must succeed and agree with readdir. */
static void check_entry(const char *folder, int dirfd, const struct dirent *entry)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
    struct stat st, lst, at, fst;
    int ok = 1;
    if (stat_path(path, &st) != 0) { failed("stat", path); ok = 0; }
    if (lstat_path(path, &lst) != 0) { failed("lstat", path); ok = 0; }
    if (fstatat_path(dirfd, entry->d_name, &at, AT_SYMLINK_NOFOLLOW) != 0) { failed("fstatat", path); ok = 0; }
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) {
        if (fstat_fd(fd, &fst) != 0) { failed("fstat", path); ok = 0; }
        close(fd);
    } else {
        fst = lst;
    }
    if (!ok)
        return;
    const char *same = "same inode";
    if (strcmp(entry->d_name, "..") == 0)
        same = "parent";
    else if (lst.st_ino != entry->d_ino || at.st_ino != lst.st_ino || fst.st_ino != lst.st_ino ||
             (!S_ISLNK(lst.st_mode) && st.st_ino != lst.st_ino)) {
        same = "inodes differ";
        failures++;
    }
    if (getenv("INODES") != NULL)
        printf("%s: %s %llu\n", entry->d_name, same, (unsigned long long)lst.st_ino);
    else
        printf("%s: %s\n", entry->d_name, same);
}

static int list(const char *folder)
{
    DIR *dir = opendir(folder);
    if (dir == NULL) {
        failed("opendir", folder);
        return 0;
    }
    int count = 0;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(dir);
        if (entry == NULL) {
            if (errno != 0)
                failed("readdir", folder);
            break;
        }
        count++;
        check_entry(folder, dirfd(dir), entry);
    }
    closedir(dir);
    return count;
}

static int walked;
static int count_ftw(const char *path, const struct stat *st, int flag)
{
    (void)st;
    if (flag == FTW_NS || flag == FTW_DNR) {
        fprintf(stderr, "ftw %s: %s\n", path, flag == FTW_NS ? "cannot stat" : "cannot read");
        failures++;
    }
    walked++;
    return 0;
}
static int count_nftw(const char *path, const struct stat *st, int flag, struct FTW *ftw)
{
    (void)ftw;
    return count_ftw(path, st, flag);
}

static void library_walks(const char *folder)
{
    struct dirent **names;
    errno = 0;
    int n = scandir(folder, &names, NULL, alphasort);
    if (n < 0)
        failed("scandir", folder);
    else {
        printf("scandir: %d entries\n", n);
        while (n-- > 0)
            free(names[n]);
        free(names);
    }
    walked = 0;
    if (ftw(folder, count_ftw, 8) != 0)
        failed("ftw", folder);
    printf("ftw: %d\n", walked);
    walked = 0;
    if (nftw(folder, count_nftw, 8, FTW_PHYS) != 0)
        failed("nftw", folder);
    printf("nftw: %d\n", walked);
    char pattern[4096];
    snprintf(pattern, sizeof pattern, "%s/*", folder);
    glob_t found;
    int status = glob(pattern, GLOB_ERR | GLOB_MARK, NULL, &found);
    if (status != 0 && status != GLOB_NOMATCH) {
        fprintf(stderr, "glob %s: %d (%s)\n", pattern, status, strerror(errno));
        failures++;
    } else
        printf("glob: %zu\n", status == 0 ? found.gl_pathc : 0);
    if (status == 0)
        globfree(&found);
}

/* An installer's question: is there room for need MiB? */
static void free_space(const char *folder, unsigned long long need)
{
    struct statfs fs;
    struct statvfs vfs;
    if (statfs(folder, &fs) != 0)
        failed("statfs", folder);
    else
        printf("statfs: %s\n", (unsigned long long)fs.f_bavail * fs.f_bsize >> 20 >= need ? "room" : "no room");
    if (statvfs(folder, &vfs) != 0)
        failed("statvfs", folder);
    else
        printf("statvfs: %s\n", (unsigned long long)vfs.f_bavail * vfs.f_frsize >> 20 >= need ? "room" : "no room");
    int fd = open(folder, O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        if (fstatfs(fd, &fs) != 0)
            failed("fstatfs", folder);
        else
            printf("fstatfs: %s\n", (unsigned long long)fs.f_bavail * fs.f_bsize >> 20 >= need ? "room" : "no room");
        if (fstatvfs(fd, &vfs) != 0)
            failed("fstatvfs", folder);
        else
            printf("fstatvfs: %s\n",
                   (unsigned long long)vfs.f_bavail * vfs.f_frsize >> 20 >= need ? "room" : "no room");
        close(fd);
    }
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s FOLDER NEED_MIB\n", argv[0]);
        return 2;
    }
    printf("entries: %d\n", list(argv[1]));
    library_walks(argv[1]);
    free_space(argv[1], strtoull(argv[2], NULL, 10));
    return failures == 0 ? 0 : 1;
}
