/* A library an application ships itself (libz.so.1 here), and, built as
 * own_library_program, a program that prints which copy it got. */
#ifdef PROGRAM
#include <stdio.h>
const char *which_copy(void);
int main(void)
{
    puts(which_copy());
    return 0;
}
#else
const char *which_copy(void)
{
    return COPY;
}
#endif
