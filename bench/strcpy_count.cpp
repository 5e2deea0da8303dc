// The instructions each strcpy executes, for the same texts as the
// benchmark: a measure that holds where times cannot be taken, such as an
// i386 build run under qemu-user. Run under qemu with insn_count.so (see
// scripts/count.sh), which appends the number of instructions executed so
// far to COUNT_FILE at every getppid() call. Counts are not times: a 32-byte
// AVX2 instruction counts as one, as does each step of a `rep movs`.
//
// usage: strcpy_count COUNT_FILE

#include "strcpy_cases.h"

#include <map>
#include <tuple>

#include <sys/syscall.h>
#include <unistd.h>

using namespace strcpy_cases;

namespace {

void mark()
{
    syscall(SYS_getppid);
}

// The cost of the call itself, taken off every figure.
__attribute__((noinline)) char *nothing(char *destination, const char *)
{
    __asm__ volatile("" ::: "memory");
    return destination;
}

// After a copy that warms up (and lets strcpy pick its method), two copies
// of the text as it was, each between two marks. Counts come out the same on
// every run.
void copy_twice(strcpy_fn copy, text &at)
{
    copy(at.destination, at.source);
    for (int i = 0; i < 2; ++i) {
        at.restore();
        mark();
        copy(at.destination, at.source);
        mark();
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s COUNT_FILE (run it with scripts/count.sh)\n", argv[0]);
        return 2;
    }
    std::vector<contender> all = contenders();
    if (all[pastlink].copy == nullptr) {
        fprintf(stderr, "cannot load %s: %s\n", pastlink_so(), dlerror());
        return 1;
    }
    // Every copy in the same order as the counts arrive: the call alone,
    // then each contender, for every text; the C library's strcpy not on
    // overlapping texts.
    all.insert(all.begin(), {"nothing", nothing});
    const std::vector<layout> placed = layouts();
    std::map<std::tuple<int, size_t, long>, size_t> slot;
    for (size_t l = 0; l < placed.size(); ++l)
        for (long length : lengths_of(placed[l])) {
            text at((size_t)length, placed[l]);
            for (int who = 0; who < (int)all.size(); ++who)
                if (all[who].copy != nullptr && !(who == libc + 1 && placed[l].kind == layout::overlap)) {
                    slot[{who, l, length}] = 4 * slot.size();
                    copy_twice(all[who].copy, at);
                }
        }

    FILE *counts = fopen(argv[1], "r");
    std::vector<unsigned long long> marks;
    for (unsigned long long count; counts != nullptr && fscanf(counts, "%llu", &count) == 1;)
        marks.push_back(count);
    if (marks.size() != 4 * slot.size()) {
        fprintf(stderr, "%s: %zu counts, not %zu: run under qemu with insn_count.so (scripts/count.sh)\n", argv[1],
                marks.size(), 4 * slot.size());
        return 1;
    }
    auto copies = [&](int who, size_t l, long length) {
        auto found = slot.find({who, l, length});
        if (found == slot.end())
            return 0.0;
        const unsigned long long *at = &marks[found->second];
        return (double)(at[1] - at[0] + at[3] - at[2]) / 2;
    };

    printf("Instructions per copy, the call itself taken off; ratios against the C\n"
           "library's strcpy and against the plain form (strlen + memmove). Layouts:\n"
           "below/above S/D, apart, the source and destination S and D bytes into a\n"
           "64-byte line; end-N, apart, the source N bytes before its page's end;\n"
           "d-s=N, overlapping, the destination N bytes after the source.\n\n");
    print_table(
        [&](int who, size_t l, long length) {
            double one = copies(who + 1, l, length);
            return one == 0 ? 0.0 : one - copies(0, l, length);
        },
        "instructions", 0, all[before + 1].copy != nullptr);
    return 0;
}
