// What the strcpy benchmark and the instruction count share: the contenders,
// the texts they copy, the targets, and the table they print.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <algorithm>
#include <functional>
#include <map>
#include <vector>

namespace strcpy_cases {

using strcpy_fn = char *(*)(char *, const char *);

__attribute__((noinline)) inline char *plain_form(char *destination, const char *source)
{
    return static_cast<char *>(memmove(destination, source, strlen(source) + 1));
}

// PASTLINK_SO in the environment names another build to measure.
inline const char *pastlink_so()
{
    const char *chosen = getenv("PASTLINK_SO");
    return chosen != nullptr ? chosen : PASTLINK_SO;
}

inline strcpy_fn strcpy_of(const char *path)
{
    void *library = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    return library ? reinterpret_cast<strcpy_fn>(dlsym(library, "strcpy")) : nullptr;
}

enum contender_index { libc, pastlink, plain, before, contender_count };

struct contender {
    const char *name;
    strcpy_fn copy;
};

// pastlink is null when its library cannot be loaded; before, unless
// PASTLINK_BEFORE_SO in the environment names an earlier build.
inline std::vector<contender> contenders()
{
    return {{"libc", strcpy},
            {"pastlink", strcpy_of(pastlink_so())},
            {"plain", plain_form},
            {"before", strcpy_of(getenv("PASTLINK_BEFORE_SO"))}};
}

// Where the source and the destination start, as offsets from a 64-byte line.
const struct {
    size_t source, destination;
} alignments[] = {{0, 0}, {3, 3}, {5, 42}};
constexpr long alignment_count = sizeof alignments / sizeof alignments[0];

const char *const directions[] = {"below", "above"};

const std::vector<long> lengths = {0,   1,   2,   3,   4,    5,    6,    7,    8,    15,    16,    31,
                                   32,  47,  48,  62,  63,   64,   100,  127,  128,  255,   256,   511,
                                   512, 600, 767, 1023, 1024, 1500, 2048, 4095, 4096, 16384, 65536, 1048576};

// A text of `length` bytes in the middle of a page-aligned buffer, so that
// every run sees the same alignments, and a destination more than its length
// above or below it.
class text {
public:
    text(size_t length, long alignment, bool destination_above)
    {
        const auto &at = alignments[alignment];
        const size_t gap = (length + 64) / 64 * 64 + 64 + at.destination - at.source;
        const size_t page = 4096, size = (3 * gap + 2 * page) / page * page;
        buffer = static_cast<char *>(aligned_alloc(page, size));
        source = buffer + gap + page / 2 + at.source;
        memset(buffer, 'y', size);
        memset(source, 'x', length);
        source[length] = '\0';
        destination = destination_above ? source + gap : source - gap;
    }
    ~text() { free(buffer); }
    text(const text &) = delete;
    text &operator=(const text &) = delete;

    char *source, *destination;

private:
    char *buffer;
};

// The targets: at most this many times the C library's figure, in each band.
const struct {
    long from, to;
    const char *direction; // nullptr: both
    double most;
} targets[] = {
    {0, 63, nullptr, 1.25},
    {64, 16384, nullptr, 1.0},
    {65536, 65536, "above", 1.2},
    {65536, 65536, "below", 1.0},
};

using figure_fn = std::function<double(int who, int above, long alignment, long length)>;

// One row for each direction, alignment and length of `printed` that `figure`
// knows (it gives 0 for what was not measured), then the worst ratio in each
// band. pastlink's ratio to another contender is `ratio`'s where given, else
// the ratio of their figures.
inline void print_table(const figure_fn &figure, const char *measure, int decimals, bool with_before,
                        const figure_fn &ratio = nullptr, const std::vector<long> &printed = lengths)
{
    printf("%-6s %6s %9s %10s %10s %10s %10s %10s%s\n", "dest", "align", "length", "libc", "pastlink", "plain",
           "past/libc", "past/plain", with_before ? "     before past/before" : "");
    std::map<size_t, double> worst_against_libc;
    double worst_against_plain = 0, worst_against_before = 0;
    for (int above = 0; above < 2; ++above)
        for (long alignment = 0; alignment < alignment_count; ++alignment)
            for (long length : printed) {
                double of[contender_count];
                for (int who = 0; who < contender_count; ++who)
                    of[who] = figure(who, above, alignment, length);
                if (of[libc] == 0 || of[pastlink] == 0 || of[plain] == 0)
                    continue;
                double against[contender_count];
                for (int who = 0; who < contender_count; ++who)
                    against[who] = ratio ? ratio(who, above, alignment, length) : of[pastlink] / of[who];
                char align[16];
                snprintf(align, sizeof align, "%zu/%zu", alignments[alignment].source,
                         alignments[alignment].destination);
                printf("%-6s %6s %9ld %10.*f %10.*f %10.*f %10.2f %10.2f", directions[above], align, length, decimals,
                       of[libc], decimals, of[pastlink], decimals, of[plain], against[libc], against[plain]);
                if (with_before && of[before] != 0)
                    printf(" %10.*f %10.2f", decimals, of[before], against[before]);
                printf("\n");
                for (size_t t = 0; t < sizeof targets / sizeof targets[0]; ++t)
                    if (length >= targets[t].from && length <= targets[t].to &&
                        (targets[t].direction == nullptr || strcmp(targets[t].direction, directions[above]) == 0))
                        worst_against_libc[t] = std::max(worst_against_libc[t], against[libc]);
                worst_against_plain = std::max(worst_against_plain, against[plain]);
                if (with_before && of[before] != 0)
                    worst_against_before = std::max(worst_against_before, against[before]);
            }

    printf("\nWorst ratio of %s in each band (target in brackets):\n", measure);
    for (const auto &[t, worst] : worst_against_libc)
        printf("  %6ld to %6ld bytes, %-5s  past/libc %5.2f  (%.2f)\n", targets[t].from, targets[t].to,
               targets[t].direction ? targets[t].direction : "both", worst, targets[t].most);
    printf("  any length, both         past/plain %4.2f  (1.05)\n", worst_against_plain);
    if (with_before)
        printf("  any length, both        past/before %4.2f  (1.05)\n", worst_against_before);
}

} // namespace strcpy_cases
