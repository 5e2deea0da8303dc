/* A host that takes strcpy down every path of its methods in a few
 * thousand copies, small enough for valgrind's tools under emulation:
 * texts of 0 to 300 bytes and a few longer (moved from registers, block by
 * block, by the backward pass and by memmove), apart at three alignments,
 * overlapping both ways by distances around each block size, ending just
 * before an unreadable page, running from near a page's end into the next,
 * and starting right after an unreadable page. Each copy is checked against
 * memmove on a twin of its buffer. Exits 0 when every copy is right. */
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

enum { longest = 5000, margin = 64 };

static const size_t long_lengths[] = {383, 511, 512, 513, 1500, 4095, 4096, longest};
static const int distances[] = {1, 3, 4, 8, 15, 16, 17, 31, 32, 33, 64, 100};

static int wrong;

/* Non-zero bytes, in a pattern that differs from call to call. */
static void fill(char *from, char *to)
{
    static unsigned seed;
    unsigned value = ++seed;
    for (char *at = from; at < to; ++at, value += 131)
        *at = (char)(1 + value % 255);
}

/* Copies the text of `length` at `source` to `destination`, both in
 * `buffer`, and compares the buffer, from `margin` bytes before the stretch
 * the copy touches to `margin` bytes after it, with a twin copied by
 * memmove. */
static void check_copy(char *buffer, size_t size, size_t source, size_t destination, size_t length)
{
    static char twin[2 * longest + 4 * margin + 4096];
    size_t from = source < destination ? source : destination;
    size_t to = (source > destination ? source : destination) + length + 1;
    from = from > margin ? from - margin : 0;
    to = to + margin < size ? to + margin : size;
    fill(buffer + from, buffer + to);
    buffer[source + length] = '\0';
    memcpy(twin + from, buffer + from, to - from);
    memmove(twin + destination, twin + source, length + 1);
    if (strcpy(buffer + destination, buffer + source) != buffer + destination ||
        memcmp(buffer + from, twin + from, to - from) != 0) {
        fprintf(stderr, "strcpy of %zu bytes from %zu to %zu is wrong\n", length, source, destination);
        ++wrong;
    }
}

/* Every length to 300, then the long ones. */
static void for_each_length(void (*copy)(size_t length, void *layout), void *layout)
{
    for (size_t length = 0; length <= 300; ++length)
        copy(length, layout);
    for (size_t at = 0; at < sizeof long_lengths / sizeof *long_lengths; ++at)
        copy(long_lengths[at], layout);
}

static char buffer[2 * longest + 4 * margin + 4096];

/* Apart, some 60 bytes or more between the two: the destination below,
 * then above; `offsets` are the two places' offsets from a 64-byte line. */
static void copy_apart(size_t length, void *offsets)
{
    const size_t *offset = offsets;
    size_t low = margin + offset[0], high = 3 * margin + length - length % margin + offset[1];
    check_copy(buffer, sizeof buffer, high, low, length);
    check_copy(buffer, sizeof buffer, low, high, length);
}

/* Overlapping, the destination `distance` bytes after the source, and
 * before it. */
static void copy_overlapping(size_t length, void *distance)
{
    size_t source = 2 * margin + 5, shift = (size_t)*(const int *)distance;
    check_copy(buffer, sizeof buffer, source, source + shift, length);
    check_copy(buffer, sizeof buffer, source + shift, source, length);
}

/* Two readable pages between unreadable ones. */
static char *guarded_pages(size_t page)
{
    char *mapping = mmap(NULL, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return NULL;
    mprotect(mapping, page, PROT_NONE);
    mprotect(mapping + 3 * page, page, PROT_NONE);
    return mapping + page;
}

/* Near a page's end: texts that end right before the unreadable page after
 * the second, and texts from the first page's last bytes into the second;
 * texts from the first page's start, right after the unreadable page before
 * it. Copied to a buffer of their own. */
static void copy_near_page_ends(size_t page)
{
    char *pages = guarded_pages(page);
    if (pages == NULL) {
        ++wrong;
        return;
    }
    static char destination[longest + 1];
    for (size_t room = 1; room <= 70; ++room) {
        char *source = pages + 2 * page - room;
        for (size_t length = 0; length < room; ++length) {
            fill(source, pages + 2 * page);
            source[length] = '\0';
            if (strcpy(destination, source) != destination || strcmp(destination, source) != 0)
                ++wrong;
        }
        source = pages + page - room;
        for (size_t past = 0; past <= 300; past += 15) {
            fill(source, source + room + past);
            source[room + past] = '\0';
            if (strcpy(destination, source) != destination || strcmp(destination, source) != 0)
                ++wrong;
        }
    }
    for (size_t length = 0; length <= 300; length += 3) {
        fill(pages, pages + length);
        pages[length] = '\0';
        if (strcpy(destination, pages) != destination || strcmp(destination, pages) != 0)
            ++wrong;
    }
    munmap(pages - page, 4 * page);
}

int main(void)
{
    static const size_t offsets[][2] = {{0, 0}, {3, 3}, {5, 42}};
    for (size_t at = 0; at < sizeof offsets / sizeof *offsets; ++at)
        for_each_length(copy_apart, (void *)offsets[at]);
    for (size_t at = 0; at < sizeof distances / sizeof *distances; ++at)
        for_each_length(copy_overlapping, (void *)&distances[at]);
    copy_near_page_ends((size_t)sysconf(_SC_PAGESIZE));
    if (wrong != 0)
        fprintf(stderr, "%d copies wrong\n", wrong);
    return wrong == 0 ? 0 : 1;
}
