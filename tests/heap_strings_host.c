/* A host that copies texts on the heap, each in a block of exactly its
 * length and terminator, as most programs' strings are: to blocks of their
 * own, and shifted one byte either way within one block. Exits 0 when every
 * copy is right. Faults a memory checker must report, as a faulty host
 * makes them, one for each argument (faults below). */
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

/* Reads one byte past a block, in the host's own code. */
static void read_past_block(void)
{
    char *block = malloc(16);
    if (block == NULL)
        exit(2);
    memset(block, 'x', 16);
    volatile char *past = block + 16;
    wrong += *past == 'y';
    free(block);
}

/* Copies a text of `length` into a block of `room` bytes. */
static void copy_into(size_t length, size_t room)
{
    char *text = malloc(length + 1), *small = malloc(room);
    if (text == NULL || small == NULL)
        exit(2);
    fill(text, length);
    strcpy(small, text);
    free(small);
    free(text);
}

/* 60 bytes into 50: past a block by less than a checker's guard zone. */
static void overflow(void) { copy_into(60, 50); }

/* 5 bytes into 5: the terminator one byte past the block. */
static void off_by_one(void) { copy_into(5, 5); }

/* A source of 16 bytes with no terminator in its block. */
static void unterminated(void)
{
    char *text = malloc(16), *destination = malloc(64);
    if (text == NULL || destination == NULL)
        exit(2);
    memset(text, 'x', 16);
    strcpy(destination, text);
    free(destination);
    free(text);
}

/* A source never written. */
static void uninitialised(void)
{
    char *text = malloc(16), *destination = malloc(64);
    if (text == NULL || destination == NULL)
        exit(2);
    strcpy(destination, text);
    free(destination);
    free(text);
}

static const struct {
    const char *name;
    void (*make)(void);
} faults[] = {
    {"overread", read_past_block},
    {"overflow", overflow},
    {"off_by_one", off_by_one},
    {"unterminated", unterminated},
    {"uninitialised", uninitialised},
};

int main(int argc, char **argv)
{
    static const size_t longer[] = {511, 512, 1000, 4095, 4096, 4097, 10000};
    /* "cleared_environment": the host empties its environment before its
     * first copy, LD_PRELOAD with the rest, as some programs do; then
     * copies as without an argument. */
    if (argc > 1 && strcmp(argv[1], "cleared_environment") == 0) {
        clearenv();
        argc = 1;
    }
    for (size_t length = 0; length <= 300; ++length) {
        copy_apart(length);
        copy_shifted(length);
    }
    for (size_t at = 0; at < sizeof longer / sizeof *longer; ++at) {
        copy_apart(longer[at]);
        copy_shifted(longer[at]);
    }
    if (argc > 1) {
        size_t at = 0;
        while (at < sizeof faults / sizeof *faults && strcmp(argv[1], faults[at].name) != 0)
            ++at;
        if (at == sizeof faults / sizeof *faults)
            return 2;
        faults[at].make();
    }
    return wrong == 0 ? 0 : 1;
}
