/* A program with room, past its first 4 KiB, into which elf_cases moves its
 * program headers, as tools that add headers to a built program leave them. */
#include <stdio.h>

__attribute__((used, aligned(64))) static const char room[4096] = "program headers go here";

int main(void)
{
    puts("ok");
    return 0;
}
