/* Prints the argv[0] it was given, as the kernel or an emulator passed it. */
#include <stdio.h>

int main(int argc, char **argv)
{
    (void)argc;
    return puts(argv[0]) < 0;
}
