// strcpy side by side: the C library's own (not overlap-safe), pastlink.so's,
// and the plain overlap-safe form (strlen, then memmove), on the same texts,
// with the destination above and below the source. Prints a table of the best
// of several runs at the end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <string>
#include <vector>

namespace {

using strcpy_fn = char *(*)(char *, const char *);

__attribute__((noinline)) char *plain_form(char *destination, const char *source)
{
    return static_cast<char *>(memmove(destination, source, strlen(source) + 1));
}

strcpy_fn pastlink_strcpy()
{
    void *library = dlopen(PASTLINK_SO, RTLD_NOW | RTLD_LOCAL);
    return library ? reinterpret_cast<strcpy_fn>(dlsym(library, "strcpy")) : nullptr;
}

const struct {
    const char *name;
    strcpy_fn copy;
} contenders[] = {
    {"libc", strcpy},
    {"pastlink", pastlink_strcpy()},
    {"plain", plain_form},
};

// The text sits in the middle of a page-aligned buffer, on an odd offset, so
// that every run sees the same alignments; the destination lies a little more
// than the text's length above or below it.
void copy_text(benchmark::State &state, strcpy_fn copy, bool destination_above)
{
    const size_t length = (size_t)state.range(0);
    const size_t gap = length + 64 + 3;
    const size_t page = 4096, size = (3 * gap + 2 * page) / page * page;
    char *buffer = static_cast<char *>(aligned_alloc(page, size));
    char *source = buffer + gap + page / 2 + 3;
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

const std::vector<long> lengths = {0,    1,    3,    7,     8,     15,     16,     31,     32,
                                   47,   48,   62,   63,    64,    100,    127,    128,    256,
                                   512,  1000, 2048, 4096,  16384, 65536,  262144, 1048576};

} // namespace

int main(int argc, char **argv)
{
    if (contenders[1].copy == nullptr) {
        fprintf(stderr, "cannot load %s: %s\n", PASTLINK_SO, dlerror());
        return 1;
    }
    const char *directions[] = {"below", "above"};
    for (const auto &contender : contenders)
        for (int above = 0; above < 2; ++above) {
            std::string name = std::string(contender.name) + "/" + directions[above];
            auto *bench = benchmark::RegisterBenchmark(name.c_str(), copy_text, contender.copy, above == 1);
            for (long length : lengths)
                bench->Arg(length);
            bench->Repetitions(5)->ReportAggregatesOnly(false)->MinTime(0.02);
        }

    benchmark::Initialize(&argc, argv);
    table_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nBest of 5, nanoseconds per copy; ratios against the C library's strcpy\n"
           "and against the plain form (strlen + memmove).\n\n");
    printf("%-6s %9s %12s %12s %12s %12s %12s\n", "dest", "length", "libc", "pastlink", "plain",
           "past/libc", "past/plain");
    for (const char *direction : directions)
        for (long length : lengths) {
            auto time_of = [&](const char *who) {
                return reporter.best_ns[std::string(who) + "/" + direction + "/" + std::to_string(length)];
            };
            double libc = time_of("libc"), ours = time_of("pastlink"), plain = time_of("plain");
            if (libc == 0 || ours == 0 || plain == 0)
                continue; // left out by --benchmark_filter
            printf("%-6s %9ld %12.2f %12.2f %12.2f %12.2f %12.2f\n", direction, length, libc, ours,
                   plain, ours / libc, ours / plain);
        }
    return 0;
}
