/* A host that copies texts on the heap, each in a block of exactly its
 * length and terminator, as most programs' strings are: to blocks of their
 * own, and shifted one byte either way within one block. Exits 0 when every
 * copy is right. Faults a memory checker must report, as a faulty host
 * makes them: with the argument "overread" it also reads one byte past a
 * block in its own code; with "overflow", it copies a text of 60 bytes
 * into a block of 50 (no further than a checker's guard zone reaches). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int wrong;

static void fill(char *text, size_t length)
{
    for (size_t at = 0; at < length; ++at)
        text[at] = (char)('a' + (at * 7 + length) % 26);
    text[length] = '\0';
}

static void check(const char *copy, size_t length)
{
    for (size_t at = 0; at < length; ++at)
        if (copy[at] != (char)('a' + (at * 7 + length) % 26))
            goto bad;
    if (copy[length] == '\0')
        return;
bad:
    fprintf(stderr, "strcpy of %zu bytes is wrong\n", length);
    ++wrong;
}

static void copy_apart(size_t length)
{
    char *source = malloc(length + 1), *destination = malloc(length + 1);
    if (source == NULL || destination == NULL)
        exit(2);
    fill(source, length);
    if (strcpy(destination, source) != destination)
        ++wrong;
    check(destination, length);
    free(source);
    free(destination);
}

/* A text and one byte more in one block, moved one byte towards its end and
 * back. */
static void copy_shifted(size_t length)
{
    char *block = malloc(length + 2);
    if (block == NULL)
        exit(2);
    fill(block, length);
    strcpy(block + 1, block);
    check(block + 1, length);
    strcpy(block, block + 1);
    check(block, length);
    free(block);
}

int main(int argc, char **argv)
{
    static const size_t longer[] = {511, 512, 1000, 4095, 4096, 4097, 10000};
    for (size_t length = 0; length <= 300; ++length) {
        copy_apart(length);
        copy_shifted(length);
    }
    for (size_t at = 0; at < sizeof longer / sizeof *longer; ++at) {
        copy_apart(longer[at]);
        copy_shifted(longer[at]);
    }
    if (argc > 1 && strcmp(argv[1], "overread") == 0) {
        char *block = malloc(16);
        volatile char *past = block + 16;
        if (block == NULL)
            return 2;
        memset(block, 'x', 16);
        wrong += *past == 'y';
        free(block);
    }
    if (argc > 1 && strcmp(argv[1], "overflow") == 0) {
        char *text = malloc(61), *small = malloc(50);
        if (text == NULL || small == NULL)
            return 2;
        fill(text, 60);
        strcpy(small, text);
        free(small);
        free(text);
    }
    return wrong == 0 ? 0 : 1;
}
