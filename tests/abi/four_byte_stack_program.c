/* An old program as compilers built them when the i386 ABI promised a
 * stack aligned to 4 bytes only (built -O0 -mpreferred-stack-boundary=2):
 * its calls reach strcpy and the older runtime's names with %esp at any
 * multiple of 4. From each level of a short recursion, whose frames differ
 * in size, it copies texts of 0 to 298 bytes apart and overlapping, and
 * calls each older-runtime name. It exits 0 when every copy and answer is
 * right and its calls met all four stack positions; else it says which
 * failed and exits 1. */
#include "old_runtime.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { longest = 298, levels = 8 };

static char buffer[2 * longest + 256], reference[sizeof buffer];
static unsigned positions_met; /* bit n: %esp at 4 * n modulo 16 */
static int wrong;

static unsigned stack_position(void)
{
    unsigned sp;
    __asm__ volatile("mov %%esp, %0" : "=r"(sp));
    return sp & 15;
}

static void fill(void)
{
    static unsigned seed;
    unsigned value = ++seed, at;
    for (at = 0; at < sizeof buffer; ++at, value += 131)
        buffer[at] = (char)(1 + value % 255);
}

/* strcpy of a text of `length` at `source` to `destination`, against
 * memmove on a copy of the buffer. */
static void copy(int level, unsigned length, unsigned source, unsigned destination)
{
    fill();
    buffer[source + length] = '\0';
    memcpy(reference, buffer, sizeof buffer);
    memmove(reference + destination, reference + source, length + 1);
    positions_met |= 1u << (stack_position() / 4);
    if (strcpy(buffer + destination, buffer + source) != buffer + destination ||
        memcmp(buffer, reference, sizeof buffer) != 0) {
        fprintf(stderr, "level %d: strcpy of %u bytes from %u to %u is wrong\n", level, length, source,
                destination);
        ++wrong;
    }
}

static void use_old_runtime(int level)
{
    char place[8];
    char *object = old_new(64), *array = old_vec_new(300);
    if (object == NULL || array == NULL || old_set_new_handler(NULL) != NULL ||
        old_placement_new(8, place) != place) {
        fprintf(stderr, "level %d: an older-runtime name answered wrong\n", level);
        ++wrong;
    }
    if (object != NULL)
        strcpy(object, "an object");
    if (array != NULL)
        memset(array, 'x', 300);
    old_delete(object);
    old_vec_delete(array);
}

static void level_with_4(int level);
static void level_with_8(int level);
static void level_with_12(int level);

static void copy_texts(int level)
{
    unsigned length;
    int shift;
    use_old_runtime(level);
    for (length = 0; length <= longest; ++length) {
        copy(level, length, 100, 100 + longest + 40);
        for (shift = -17; shift <= 17; shift += 17)
            if (shift != 0) {
                copy(level, length, 100, 100 + shift);
                copy(level, length, 100, 100 + shift / 17);
            }
    }
    if (level + 1 < levels) {
        if (level % 3 == 0)
            level_with_4(level + 1);
        else if (level % 3 == 1)
            level_with_8(level + 1);
        else
            level_with_12(level + 1);
    }
}

static void level_with_4(int level)
{
    volatile char pad[4];
    pad[0] = 0;
    copy_texts(level);
}

static void level_with_8(int level)
{
    volatile char pad[8];
    pad[0] = 0;
    copy_texts(level);
}

static void level_with_12(int level)
{
    volatile char pad[12];
    pad[0] = 0;
    copy_texts(level);
}

int main(void)
{
    copy_texts(0);
    if (positions_met != 15) {
        fprintf(stderr, "the calls met %%esp modulo 16 only at:%s%s%s%s\n", positions_met & 1 ? " 0" : "",
                positions_met & 2 ? " 4" : "", positions_met & 4 ? " 8" : "", positions_met & 8 ? " 12" : "");
        return 1;
    }
    return wrong == 0 ? 0 : 1;
}
