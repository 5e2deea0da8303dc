// The plain overlap-safe strcpy (strlen, then memmove) as a library of its
// own, built as pastlink.so is: the benchmark's plain form is part of the
// benchmark program, and a library's calls into the C library go through
// its PLT and time differently, so this one, in the before slot
// (PASTLINK_BEFORE_SO), compares like with like.

#include <string.h>

extern "C" __attribute__((visibility("default"))) char *plain_strcpy(char *destination, const char *source)
    __asm__("strcpy");

char *plain_strcpy(char *destination, const char *source)
{
    return static_cast<char *>(memmove(destination, source, strlen(source) + 1));
}
