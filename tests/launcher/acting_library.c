/* Code that runs as soon as the loader binds or starts it: built as an
 * audit library (AUDIT: its la_version), and as a library with a
 * constructor and an IFUNC resolver, which acting_program calls. Each
 * leaves a file named after itself in WITNESS_DIR when it runs, so that a
 * test can tell that nothing ran. Plain system calls: they run before the
 * C library may be ready. */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

static void leave_witness(const char *name)
{
    char path[4096] = WITNESS_DIR "/";
    strncat(path, name, sizeof path - strlen(path) - 1);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0)
        close(fd);
}

#ifdef AUDIT
unsigned int la_version(unsigned int version)
{
    leave_witness("audit");
    return version;
}
#else
__attribute__((constructor)) static void constructor(void)
{
    leave_witness("constructor");
}

static int picked(void)
{
    return 7;
}

static int (*resolve_pick(void))(void)
{
    leave_witness("resolver");
    return picked;
}

int pick(void) __attribute__((ifunc("resolve_pick")));
#endif
