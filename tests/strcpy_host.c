/* A host whose own library, bound at load (-z now), calls strcpy: the loader
 * must bind that call to the preloaded strcpy without a word, with or
 * without LD_BIND_NOW. Prints nothing; exits 0 when the copy is right. */
#include <string.h>

char *shift_left(char *text);

int main(void)
{
    char text[] = "..kept whole";
    return strcmp(shift_left(text), "kept whole") == 0 ? 0 : 1;
}
