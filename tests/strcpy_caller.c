/* The host's library: its strcpy is bound when it is loaded. */
#include <string.h>

char *shift_left(char *text)
{
    return strcpy(text, text + 2);
}
