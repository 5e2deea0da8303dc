/* A user's own preload library for the stat calls and directory reading,
 * as a file-system shim or a clock faker is: it answers __xstat and stat
 * (the owner made 4242) and readdir (entries named "secret..." hidden),
 * each on the next definition of its name. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <string.h>
#include <sys/stat.h>

int __xstat(int layout, const char *path, struct stat *st)
{
    int (*next)(int, const char *, struct stat *) = (int (*)(int, const char *, struct stat *))dlsym(RTLD_NEXT, "__xstat");
    int result = next(layout, path, st);
    if (result == 0)
        st->st_uid = 4242;
    return result;
}

int stat(const char *path, struct stat *st)
{
    int (*next)(const char *, struct stat *) = (int (*)(const char *, struct stat *))dlsym(RTLD_NEXT, "stat");
    int result = next(path, st);
    if (result == 0)
        st->st_uid = 4242;
    return result;
}

struct dirent *readdir(DIR *dir)
{
    struct dirent *(*next)(DIR *) = (struct dirent * (*)(DIR *)) dlsym(RTLD_NEXT, "readdir");
    struct dirent *entry;
    while ((entry = next(dir)) != NULL && strncmp(entry->d_name, "secret", 6) == 0) {
    }
    return entry;
}
