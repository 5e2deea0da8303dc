/* Says what the kernel and the loader decided for this process: whether it
 * started in secure mode (AT_SECURE), and whether tidfreeze.so is loaded.
 * Copies of it, set-ID or with file capabilities, are the launcher's
 * secure-mode cases: its verdict must be the kernel's. */
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>

int main(void)
{
    FILE *maps = fopen("/proc/self/maps", "r");
    char line[1024];
    int loaded = 0;
    while (maps != NULL && fgets(line, sizeof line, maps) != NULL)
        loaded |= strstr(line, "/oldhost/tidfreeze.so") != NULL;
    printf("secure=%lu libraries=%s\n", getauxval(AT_SECURE), loaded ? "loaded" : "absent");
    return 0;
}
