/* What a program built before the C library 2.33 sees of a folder: the
 * owner from __xstat@GLIBC_2.0 and stat, and how many entries readdir
 * gives. With tests/inodes/user_shim.c preloaded: 4242, and no "secret...".
 * usage: shim_user FOLDER */
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

int __xstat(int layout, const char *path, struct stat *st);
__asm__(".symver __xstat,__xstat@GLIBC_2.0");

int main(int argc, char **argv)
{
    struct stat st;
    if (argc != 2)
        return 2;
    int result = __xstat(3, argv[1], &st);
    printf("__xstat: %d owner %u\n", result, (unsigned)st.st_uid);
    result = stat(argv[1], &st);
    printf("stat: %d owner %u\n", result, (unsigned)st.st_uid);
    DIR *dir = opendir(argv[1]);
    int entries = 0;
    while (dir != NULL && readdir(dir) != NULL)
        entries++;
    printf("entries: %d\n", entries);
    return 0;
}
