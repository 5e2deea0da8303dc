/* A 64-bit program that an old one starts, linked against the system's
 * libz: it must load that libz, whatever names the old program's stand-ins
 * carry. Declared here, so that no zlib headers are needed to build it. */
#include <stdio.h>

const char *zlibVersion(void);
int inflateEnd(void *stream);

int main(void)
{
    printf("zlib %s inflateEnd=%d\n", zlibVersion(), inflateEnd(NULL));
    return 0;
}
