// The instructions each strcpy executes, for the same texts as the
// benchmark: a measure that holds where times cannot be taken, such as an
// i386 build run under qemu-user. Run under qemu with insn_count.so (see
// scripts/count.sh), which appends the number of instructions executed so
// far to COUNT_FILE at every getppid() call. Counts are not times: a 32-byte
// AVX2 instruction counts as one, as does each step of a `rep movs`.
//
// usage: strcpy_count COUNT_FILE

#include "strcpy_cases.h"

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

// Two calls between two marks, after one that warms up (and lets strcpy pick
// its method). Counts come out the same on every run.
void copy_twice(strcpy_fn copy, const text &at)
{
    copy(at.destination, at.source);
    mark();
    copy(at.destination, at.source);
    copy(at.destination, at.source);
    mark();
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
    // then each contender, for every text.
    all.insert(all.begin(), {"nothing", nothing});
    for (int above = 0; above < 2; ++above)
        for (long alignment = 0; alignment < alignment_count; ++alignment)
            for (long length : lengths) {
                text at((size_t)length, alignment, above == 1);
                for (const contender &one : all)
                    if (one.copy != nullptr)
                        copy_twice(one.copy, at);
            }

    FILE *counts = fopen(argv[1], "r");
    std::vector<unsigned long long> marks;
    for (unsigned long long count; counts != nullptr && fscanf(counts, "%llu", &count) == 1;)
        marks.push_back(count);
    const size_t present = std::count_if(all.begin(), all.end(), [](const contender &one) { return one.copy; });
    const size_t expected = 2 * present * 2 * alignment_count * lengths.size();
    if (marks.size() != expected) {
        fprintf(stderr, "%s: %zu counts, not %zu: run under qemu with insn_count.so (scripts/count.sh)\n", argv[1],
                marks.size(), expected);
        return 1;
    }

    printf("Instructions per copy, the call itself taken off; ratios against the C\n"
           "library's strcpy and against the plain form (strlen + memmove).\n"
           "Alignment: source and destination offsets from a 64-byte line.\n\n");
    print_table(
        [&](int who, int above, long alignment, long length) {
            if (all[who + 1].copy == nullptr)
                return 0.0;
            size_t row = (above * alignment_count + alignment) * lengths.size() +
                         (std::find(lengths.begin(), lengths.end(), length) - lengths.begin());
            auto between = [&](size_t slot) {
                return (double)(marks[2 * (row * present + slot) + 1] - marks[2 * (row * present + slot)]);
            };
            return (between(who + 1) - between(0)) / 2;
        },
        "instructions", 0, all[before + 1].copy != nullptr);
    return 0;
}
