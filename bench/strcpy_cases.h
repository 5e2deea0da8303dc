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
#include <string>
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

// Where the source and the destination start, as offsets from a 64-byte line,
// for texts apart from their destination.
const struct {
    size_t source, destination;
} alignments[] = {{0, 0}, {3, 3}, {5, 42}};
constexpr long alignment_count = sizeof alignments / sizeof alignments[0];

const char *const directions[] = {"below", "above"};

// Every length to 64 bytes, where a method's first look ends, then a few
// longer ones; `sparse`, only the lengths at the edges of the first look's
// runs below 64 bytes.
inline std::vector<long> lengths_to(bool sparse)
{
    std::vector<long> all;
    for (long length = 0; length <= 64; ++length)
        if (!sparse || length <= 8 || length % 16 == 15 || length % 16 == 0 || length == 62)
            all.push_back(length);
    for (long length : {100, 127, 128, 255, 256, 511, 512, 600, 767, 1023, 1024, 1500, 2048, 4095, 4096, 16384,
                        65536, 1048576})
        all.push_back(length);
    return all;
}
const std::vector<long> lengths = lengths_to(false), sparse_lengths = lengths_to(true);

// Where a text and its destination lie, named as the tables name it:
//   below 5/42   apart, the destination more than the text's length below
//                (or above) the source; source/destination offsets from a
//                64-byte line;
//   end-37       apart, the destination below, the source 37 bytes before
//                the end of its page (the methods' near-page-end paths;
//                end-1 to end-64 every length to 64 bytes, end-37 and
//                end-203 every length to a page);
//   d-s=+14      overlapping, the destination 14 bytes after the source (a
//                negative figure: before), the source 5 bytes into a line.
// The first apart_count are the apart ones, directions[above] and
// alignments[alignment] at above * alignment_count + alignment; the
// benchmark times these alone (an overlapping copy changes its source).
struct layout {
    enum kind_t { apart, page_end, overlap } kind;
    char name[16];
    bool above;
    size_t source, destination; // apart: line offsets; page_end: bytes before the end of the page
    long delta;                 // overlap: destination - source
};
constexpr size_t apart_count = 2 * alignment_count;

inline std::vector<layout> layouts()
{
    std::vector<layout> all;
    for (int above = 0; above < 2; ++above)
        for (const auto &at : alignments) {
            layout one{layout::apart, "", above == 1, at.source, at.destination, 0};
            snprintf(one.name, sizeof one.name, "%s %zu/%zu", directions[above], at.source, at.destination);
            all.push_back(one);
        }
    std::vector<size_t> ends;
    for (size_t before_end = 1; before_end <= 64; ++before_end)
        ends.push_back(before_end);
    ends.push_back(203);
    for (size_t before_end : ends) {
        layout one{layout::page_end, "", false, before_end, 42, 0};
        snprintf(one.name, sizeof one.name, "end-%zu", before_end);
        all.push_back(one);
    }
    std::vector<long> deltas = {-4096};
    for (long delta = -64; delta <= 64; ++delta)
        if (delta != 0)
            deltas.push_back(delta);
    deltas.push_back(4096);
    for (long delta : deltas) {
        layout one{layout::overlap, "", delta > 0, 5, 0, delta};
        snprintf(one.name, sizeof one.name, "d-s=%+ld", delta);
        all.push_back(one);
    }
    return all;
}

// The lengths counted for a layout: near a page's end and overlapping, the
// texts up to a page; within 64 bytes of a page's end, up to 64 bytes (but
// for end-37, which stands for them at the longer lengths); overlapping by
// more than 16 bytes, the sparse lengths.
inline std::vector<long> lengths_of(const layout &where)
{
    bool near_end = where.kind == layout::page_end && where.source <= 64 && where.source != 37;
    long most = where.kind == layout::apart ? lengths.back() : near_end ? 64 : 4096;
    bool sparse = where.kind == layout::overlap && labs(where.delta) > 16;
    std::vector<long> of;
    for (long length : sparse ? sparse_lengths : lengths)
        if (length <= most)
            of.push_back(length);
    return of;
}

// A text of `length` bytes placed as `where` says in a page-aligned buffer of
// its own, so that every run sees the same addresses.
class text {
public:
    text(size_t length, const layout &where) : length(length)
    {
        const size_t page = 4096;
        size_t offset, gap = 0;
        if (where.kind == layout::overlap) {
            size_t reach = length + 1 + 2 * (size_t)labs(where.delta);
            size = (reach + 4 * page) / page * page;
            offset = 2 * page + where.source + (where.delta < 0 ? (size_t)-where.delta : 0);
        } else {
            gap = (length + 64) / 64 * 64 + 64 + where.destination - where.source % 64;
            size = (3 * gap + 4 * page + length) / page * page;
            offset = where.kind == layout::page_end
                         ? (gap + 2 * page) / page * page - where.source
                         : gap + page / 2 + where.source;
        }
        buffer = static_cast<char *>(aligned_alloc(page, size));
        memset(buffer, 'y', size);
        source = buffer + offset;
        destination = where.kind == layout::overlap ? source + where.delta
                      : where.above               ? source + gap
                                                  : source - gap;
        restore();
    }
    ~text() { free(buffer); }
    text(const text &) = delete;
    text &operator=(const text &) = delete;

    // The text as it was, after a copy over it.
    void restore()
    {
        memset(source, 'x', length);
        source[length] = '\0';
    }

    char *source, *destination;

private:
    size_t length, size;
    char *buffer;
};

// The targets for texts apart from their destination: at most this many
// times the C library's figure, in each band. Every text, overlapping too:
// at most the plain form's.
const struct {
    long from, to;
    double most;
} targets[] = {
    {0, 7, 1.0},
    {8, 63, 1.25},
    {64, 4096, 1.25},
    {4097, 1048576, 1.25},
};
constexpr double plain_most = 1.0;

using figure_fn = std::function<double(int who, size_t layout, long length)>;

// One row for each layout of `shown` and length of lengths_of it that
// `figure` knows (it gives 0 for what was not measured), then the worst
// ratios and the rows that miss a target. pastlink's ratio to another
// contender is `ratio`'s where given, else the ratio of their figures. The
// C library's strcpy is not counted on overlapping texts, which it need not
// copy right.
inline void print_table(const figure_fn &figure, const char *measure, int decimals, bool with_before,
                        const figure_fn &ratio = nullptr, size_t shown = (size_t)-1)
{
    const std::vector<layout> all = layouts();
    shown = std::min(shown, all.size());
    printf("%-12s %9s %10s %10s %10s %10s %10s%s\n", "layout", "length", "libc", "pastlink", "plain", "past/libc",
           "past/plain", with_before ? "     before past/before" : "");
    std::map<size_t, double> worst_against_libc;
    std::map<int, double> worst_against_plain;
    double worst_against_before = 0;
    std::vector<std::string> missed;
    for (size_t l = 0; l < shown; ++l)
        for (long length : lengths_of(all[l])) {
            double of[contender_count], against[contender_count];
            for (int who = 0; who < contender_count; ++who)
                of[who] = figure(who, l, length);
            for (int who = 0; who < contender_count; ++who)
                against[who] = ratio ? ratio(who, l, length) : of[who] != 0 ? of[pastlink] / of[who] : 0;
            if (of[pastlink] == 0 || of[plain] == 0)
                continue;
            char row[160];
            int at = snprintf(row, sizeof row, "%-12s %9ld ", all[l].name, length);
            if (of[libc] != 0)
                at += snprintf(row + at, sizeof row - at, "%10.*f ", decimals, of[libc]);
            else
                at += snprintf(row + at, sizeof row - at, "%10s ", "-");
            at += snprintf(row + at, sizeof row - at, "%10.*f %10.*f ", decimals, of[pastlink], decimals, of[plain]);
            if (of[libc] != 0)
                at += snprintf(row + at, sizeof row - at, "%10.2f ", against[libc]);
            else
                at += snprintf(row + at, sizeof row - at, "%10s ", "-");
            snprintf(row + at, sizeof row - at, "%10.2f", against[plain]);
            printf("%s", row);
            if (with_before && of[before] != 0)
                printf(" %10.*f %10.2f", decimals, of[before], against[before]);
            printf("\n");

            bool misses = against[plain] > plain_most;
            if (of[libc] != 0)
                for (size_t t = 0; t < sizeof targets / sizeof targets[0]; ++t)
                    if (length >= targets[t].from && length <= targets[t].to) {
                        worst_against_libc[t] = std::max(worst_against_libc[t], against[libc]);
                        misses = misses || against[libc] > targets[t].most;
                    }
            worst_against_plain[all[l].kind] = std::max(worst_against_plain[all[l].kind], against[plain]);
            if (with_before && of[before] != 0)
                worst_against_before = std::max(worst_against_before, against[before]);
            if (misses)
                missed.push_back(row);
        }

    printf("\nWorst ratio of %s (target in brackets):\n", measure);
    for (const auto &[t, worst] : worst_against_libc)
        printf("  %7ld to %7ld bytes, not overlapping past/libc %5.2f  (%.2f)\n", targets[t].from, targets[t].to,
               worst, targets[t].most);
    const char *const kinds[] = {"apart", "near a page end", "overlapping"};
    for (const auto &[kind, worst] : worst_against_plain)
        printf("  any length, %-19s past/plain %5.2f  (%.2f)\n", kinds[kind], worst, plain_most);
    if (with_before)
        printf("  any length, any layout      past/before %4.2f\n", worst_against_before);
    printf("Rows that miss a target: %zu\n", missed.size());
    for (const std::string &row : missed)
        printf("  %s\n", row.c_str());
}

} // namespace strcpy_cases
