/* A program that needs, at start, a library that asks for an executable
 * stack (tests/inodes/plugin.c linked with -z execstack). */
#include <stdio.h>

int plugin_answer(void);

int main(void)
{
    printf("plugin: %d\n", plugin_answer());
    return 0;
}
