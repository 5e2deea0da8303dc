// strcpy side by side: the C library's own (not overlap-safe), pastlink.so's,
// and the plain overlap-safe form (strlen, then memmove), on the same texts,
// with the destination above and below the source, at several alignments.
// Prints a table of the best of several runs at the end, and the worst ratio
// in each band of lengths against its target.
//
// usage: strcpy_bench [GOOGLE_BENCHMARK_OPTION...]
//        strcpy_bench --rounds[=N] [--direction=below|above] [--lengths=L,L...]
// --rounds measures in rounds instead, each direction alone (see
// median_ratios): the fair measure on a machine with other work on it.

#include "strcpy_cases.h"

#include <benchmark/benchmark.h>

#include <string>
#include <time.h>

using namespace strcpy_cases;

namespace {

void copy_text(benchmark::State &state, strcpy_fn copy, bool destination_above)
{
    const size_t length = (size_t)state.range(0);
    text at(length, layouts()[(destination_above ? alignment_count : 0) + state.range(1)]);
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

double now_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e9 + now.tv_nsec;
}

// Nanoseconds per copy over `copies` copies.
double time_copies(strcpy_fn copy, const text &at, long copies)
{
    double start = now_ns();
    for (long i = 0; i < copies; ++i) {
        benchmark::DoNotOptimize(copy(at.destination, at.source));
        benchmark::ClobberMemory();
    }
    return (now_ns() - start) / copies;
}

double median(std::vector<double> of)
{
    std::nth_element(of.begin(), of.begin() + of.size() / 2, of.end());
    return of[of.size() / 2];
}

// Rounds over all texts of one direction: in each, every contender copies
// each text in a few short batches, one contender after the other, and the
// round gives pastlink's ratio to each from the best batch of each. A load
// that comes and goes moves a round's times but hardly its ratios, and the
// median over rounds leaves out the rounds it did move.
void median_ratios(const std::vector<contender> &all, int rounds, int above, const std::vector<long> &measured,
                   std::map<std::string, double> &ns, std::map<std::string, double> &ratios)
{
    const double batch_ns = 50e3;
    const int batches = 3;
    for (long alignment = 0; alignment < alignment_count; ++alignment)
        for (long length : measured) {
            text at((size_t)length, layouts()[above * alignment_count + alignment]);
            long copies = 1;
            while (time_copies(plain_form, at, copies) * copies < batch_ns)
                copies *= 2;
            std::vector<double> times[contender_count], against[contender_count];
            for (int round = 0; round < rounds; ++round) {
                double best[contender_count] = {};
                for (int batch = 0; batch < batches; ++batch)
                    for (int who = 0; who < contender_count; ++who)
                        if (all[who].copy != nullptr) {
                            double one = time_copies(all[who].copy, at, copies);
                            best[who] = batch == 0 ? one : std::min(best[who], one);
                        }
                for (int who = 0; who < contender_count; ++who)
                    if (all[who].copy != nullptr) {
                        times[who].push_back(best[who]);
                        against[who].push_back(best[pastlink] / best[who]);
                    }
            }
            for (int who = 0; who < contender_count; ++who)
                if (all[who].copy != nullptr) {
                    std::string key = std::to_string(who) + "/" + std::to_string(above) + "/" +
                                      std::to_string(alignment) + "/" + std::to_string(length);
                    ns[key] = median(times[who]);
                    ratios[key] = median(against[who]);
                }
        }
}

int run_rounds(const std::vector<contender> &all, int argc, char **argv)
{
    int rounds = 21;
    std::vector<int> directions_measured = {0, 1};
    std::vector<long> measured = lengths;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option.rfind("--rounds=", 0) == 0)
            rounds = std::max(1, atoi(option.c_str() + 9));
        else if (option == "--direction=below" || option == "--direction=above")
            directions_measured = {option == "--direction=above"};
        else if (option.rfind("--lengths=", 0) == 0) {
            measured.clear();
            for (const char *at = option.c_str() + 10; *at != '\0';) {
                char *end;
                long length = strtol(at, &end, 10);
                if (end == at || length < 0 || (*end != ',' && *end != '\0')) {
                    fprintf(stderr, "%s: not a list of lengths: %s\n", argv[0], option.c_str());
                    return 2;
                }
                measured.push_back(length);
                at = *end == ',' ? end + 1 : end;
            }
        } else if (option != "--rounds") {
            fprintf(stderr, "%s: unknown option with --rounds: %s\n", argv[0], option.c_str());
            return 2;
        }
    }
    std::map<std::string, double> ns, ratios;
    for (int above : directions_measured)
        median_ratios(all, rounds, above, measured, ns, ratios);

    printf("Each direction alone, %d rounds: the median of each contender's time per copy\n"
           "(nanoseconds), and the median of pastlink's ratio to it in each round; against\n"
           "the C library's strcpy and the plain form (strlen + memmove). Alignment: source\n"
           "and destination offsets from a 64-byte line.\n\n",
           rounds);
    auto from = [](const std::map<std::string, double> &figures) {
        return [&figures](int who, size_t l, long length) {
            auto found = figures.find(std::to_string(who) + "/" + std::to_string(l / alignment_count) + "/" +
                                      std::to_string(l % alignment_count) + "/" + std::to_string(length));
            return found == figures.end() ? 0.0 : found->second;
        };
    };
    print_table(from(ns), "median ratios", 2, all[before].copy != nullptr, from(ratios), apart_count);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::vector<contender> all = contenders();
    if (all[pastlink].copy == nullptr) {
        fprintf(stderr, "cannot load %s: %s\n", pastlink_so(), dlerror());
        return 1;
    }
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--rounds", 0) == 0)
            return run_rounds(all, argc, argv);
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
        [&](int who, size_t l, long length) {
            std::string name = std::string(all[who].name) + "/" + directions[l / alignment_count] + "/" +
                               std::to_string(length) + "/" + std::to_string(l % alignment_count);
            auto found = reporter.best_ns.find(name);
            return found == reporter.best_ns.end() ? 0.0 : found->second;
        },
        "times", 2, all[before].copy != nullptr, nullptr, apart_count);
    return 0;
}
