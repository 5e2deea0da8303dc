/* A program that needs libXext.so.6, a library Debian packages for 32-bit
 * x86 (libxext6). Built with LIBRARY, a library of that soname of our own,
 * there when the program is linked and absent when it runs: --check names
 * the package that brings the real one. */
#ifdef LIBRARY
int xext_answer(void)
{
    return 6;
}
#else
#include <stdio.h>

int xext_answer(void);

int main(void)
{
    printf("%d\n", xext_answer());
    return 0;
}
#endif
