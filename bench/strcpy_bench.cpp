// strcpy side by side: the C library's own (not overlap-safe), pastlink.so's,
// and the plain overlap-safe form (strlen, then memmove), on the same texts,
// with the destination above and below the source, at several alignments.
// Prints a table of the best of several runs at the end, and the worst ratio
// in each band of lengths against its target.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using strcpy_fn = char *(*)(char *, const char *);

__attribute__((noinline)) char *plain_form(char *destination, const char *source)
{
    return static_cast<char *>(memmove(destination, source, strlen(source) + 1));
}

// PASTLINK_SO in the environment names another build to measure.
const char *pastlink_so()
{
    const char *chosen = getenv("PASTLINK_SO");
    return chosen != nullptr ? chosen : PASTLINK_SO;
}

strcpy_fn strcpy_of(const char *path)
{
    void *library = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    return library ? reinterpret_cast<strcpy_fn>(dlsym(library, "strcpy")) : nullptr;
}

const struct {
    const char *name;
    strcpy_fn copy;
} contenders[] = {
    {"libc", strcpy},
    {"pastlink", strcpy_of(pastlink_so())},
    {"plain", plain_form},
    // PASTLINK_BEFORE_SO in the environment: an earlier build, side by side.
    {"before", strcpy_of(getenv("PASTLINK_BEFORE_SO"))},
};

// Where the source and the destination start, as offsets from a 64-byte line.
const struct {
    size_t source, destination;
} alignments[] = {{0, 0}, {3, 3}, {5, 42}};

// The text sits in the middle of a page-aligned buffer, so that every run
// sees the same alignments; the destination lies more than the text's length
// above or below it.
void copy_text(benchmark::State &state, strcpy_fn copy, bool destination_above)
{
    const size_t length = (size_t)state.range(0);
    const auto &alignment = alignments[state.range(1)];
    const size_t gap = (length + 64) / 64 * 64 + 64 + alignment.destination - alignment.source;
    const size_t page = 4096, size = (3 * gap + 2 * page) / page * page;
    char *buffer = static_cast<char *>(aligned_alloc(page, size));
    char *source = buffer + gap + page / 2 + alignment.source;
    memset(buffer, 'y', size);
    memset(source, 'x', length);
    source[length] = '\0';
    char *destination = destination_above ? source + gap : source - gap;
    for (auto _ : state) {
        benchmark::DoNotOptimize(copy(destination, source));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * (length + 1)));
    free(buffer);
}

// Keeps the best time of each benchmark over its repetitions.
class table_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> best_ns;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration)
                continue;
            double ns = run.GetAdjustedRealTime();
            auto [entry, fresh] = best_ns.emplace(run.run_name.function_name + "/" + run.run_name.args, ns);
            if (!fresh && ns < entry->second)
                entry->second = ns;
        }
    }
};

const std::vector<long> lengths = {0,   1,   2,    3,    4,    5,    6,    7,     8,     15,    16,
                                   31,  32,  47,   48,   62,   63,   64,   100,   127,   128,   255,
                                   256, 512, 1023, 1024, 2048, 4095, 4096, 16384, 65536, 1048576};

// The targets: at most this many times the C library's time, in each band.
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

} // namespace

int main(int argc, char **argv)
{
    if (contenders[1].copy == nullptr) {
        fprintf(stderr, "cannot load %s: %s\n", pastlink_so(), dlerror());
        return 1;
    }
    const char *directions[] = {"below", "above"};
    const long alignment_count = sizeof alignments / sizeof alignments[0];
    for (const auto &contender : contenders)
        for (int above = 0; above < 2 && contender.copy != nullptr; ++above) {
            std::string name = std::string(contender.name) + "/" + directions[above];
            auto *bench = benchmark::RegisterBenchmark(name.c_str(), copy_text, contender.copy, above == 1);
            for (long alignment = 0; alignment < alignment_count; ++alignment)
                for (long length : lengths)
                    bench->Args({length, alignment});
            bench->Repetitions(5)->ReportAggregatesOnly(false)->MinTime(0.01);
        }

    benchmark::Initialize(&argc, argv);
    table_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nBest of 5, nanoseconds per copy; ratios against the C library's strcpy\n"
           "and against the plain form (strlen + memmove). Alignment: source and\n"
           "destination offsets from a 64-byte line.\n\n");
    printf("%-6s %6s %9s %10s %10s %10s %10s %10s%s\n", "dest", "align", "length", "libc", "pastlink",
           "plain", "past/libc", "past/plain", contenders[3].copy ? "     before past/before" : "");
    std::map<size_t, double> worst_against_libc;
    double worst_against_plain = 0;
    for (const char *direction : directions)
        for (long alignment = 0; alignment < alignment_count; ++alignment)
            for (long length : lengths) {
                auto time_of = [&](const char *who) {
                    return reporter.best_ns[std::string(who) + "/" + direction + "/" + std::to_string(length) +
                                            "/" + std::to_string(alignment)];
                };
                double libc = time_of("libc"), ours = time_of("pastlink"), plain = time_of("plain");
                double before = time_of("before");
                if (libc == 0 || ours == 0 || plain == 0)
                    continue; // left out by --benchmark_filter
                char align[16];
                snprintf(align, sizeof align, "%zu/%zu", alignments[alignment].source,
                         alignments[alignment].destination);
                printf("%-6s %6s %9ld %10.2f %10.2f %10.2f %10.2f %10.2f", direction, align, length, libc,
                       ours, plain, ours / libc, ours / plain);
                if (before != 0)
                    printf(" %10.2f %10.2f", before, ours / before);
                printf("\n");
                for (size_t t = 0; t < sizeof targets / sizeof targets[0]; ++t)
                    if (length >= targets[t].from && length <= targets[t].to &&
                        (targets[t].direction == nullptr || strcmp(targets[t].direction, direction) == 0))
                        worst_against_libc[t] = std::max(worst_against_libc[t], ours / libc);
                worst_against_plain = std::max(worst_against_plain, ours / plain);
            }

    printf("\nWorst ratio in each band (target in brackets):\n");
    for (const auto &[t, worst] : worst_against_libc)
        printf("  %6ld to %6ld bytes, %-5s  past/libc %5.2f  (%.2f)\n", targets[t].from, targets[t].to,
               targets[t].direction ? targets[t].direction : "both", worst, targets[t].most);
    printf("  any length, both         past/plain %4.2f  (1.05)\n", worst_against_plain);
    return 0;
}
