/* Another user's library, planted where a stand-in would be: if it ever
 * loads into a run, it says so. */
#include <stdio.h>

__attribute__((constructor)) static void announce(void)
{
    fputs("RIVAL LIBRARY LOADED\n", stderr);
}
