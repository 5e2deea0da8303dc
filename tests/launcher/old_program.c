/* An old program: it needs liboldrt.so.2 and, built WITH_EXTRA, one of its
 * names that pastlink.so does not have. With no argument it uses the older
 * runtime and prints "ok"; with arguments it runs them as a shell command,
 * as old programs did with system(), and exits with the command's status.
 * With OLD_PURE_VIRTUAL set it calls a pure virtual function. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include "old_runtime.h"

#ifdef WITH_EXTRA
void oldrt_extra(void);
#endif

int main(int argc, char **argv)
{
    if (argc > 1) {
        int status = system(argv[1]);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
#ifdef WITH_EXTRA
    if (argc < 0)
        oldrt_extra();
#endif
    /* A call of a pure virtual function, as the older runtime's programs
     * made it through a virtual table. */
    if (getenv("OLD_PURE_VIRTUAL") != NULL)
        old_pure_virtual();
    char *text = old_new(32);
    if (text == NULL)
        return 1;
    strcpy(text, "..ok");
    strcpy(text, text + 2);
    puts(text);
    old_delete(text);
    return 0;
}
