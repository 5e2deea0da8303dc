// strcpy side by side: the C library's own (not overlap-safe), pastlink.so's,
// and the plain overlap-safe form (strlen, then memmove), on the same texts,
// with the destination above and below the source, at several alignments.
// Prints a table of the best of several runs at the end, and the worst ratio
// in each band of lengths against its target.

#include "strcpy_cases.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace strcpy_cases;

namespace {

void copy_text(benchmark::State &state, strcpy_fn copy, bool destination_above)
{
    const size_t length = (size_t)state.range(0);
    text at(length, state.range(1), destination_above);
    for (auto _ : state) {
        benchmark::DoNotOptimize(copy(at.destination, at.source));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * (length + 1)));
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

} // namespace

int main(int argc, char **argv)
{
    const std::vector<contender> all = contenders();
    if (all[pastlink].copy == nullptr) {
        fprintf(stderr, "cannot load %s: %s\n", pastlink_so(), dlerror());
        return 1;
    }
    for (const contender &one : all)
        for (int above = 0; above < 2 && one.copy != nullptr; ++above) {
            std::string name = std::string(one.name) + "/" + directions[above];
            auto *bench = benchmark::RegisterBenchmark(name.c_str(), copy_text, one.copy, above == 1);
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
    print_table(
        [&](int who, int above, long alignment, long length) {
            auto found = reporter.best_ns.find(std::string(all[who].name) + "/" + directions[above] + "/" +
                                               std::to_string(length) + "/" + std::to_string(alignment));
            return found == reporter.best_ns.end() ? 0.0 : found->second;
        },
        "times", 2, all[before].copy != nullptr);
    return 0;
}
