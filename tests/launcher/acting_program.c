/* A program whose library acts when loaded and bound (acting_library.c),
 * or that names an audit library (linked with --audit): --check must run
 * none of it. */
#include <stdio.h>

#ifdef WITH_LIBRARY
int pick(void);
#endif

int main(void)
{
#ifdef WITH_LIBRARY
    printf("picked %d\n", pick());
#else
    puts("ok");
#endif
    return 0;
}
