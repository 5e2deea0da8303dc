// The soak: a host where four controllers stop and continue sixteen busy
// workers in every sequence the host knows, with diagnostics off and on. It
// must end by itself with every worker running; a crash, a lost continue or a
// hang fails (a hang once the bound is up). And a worker on a small stack
// stopped again and again.

#include "child.h"

#include <gtest/gtest.h>
#include <iostream>
#include <sstream>

namespace {

const int bound_seconds = 240;

struct soak_case {
    const char *name;
    const char *debug; // nullptr: DEBUG not set
};

void PrintTo(const soak_case &each, std::ostream *out)
{
    *out << "DEBUG " << (each.debug ? each.debug : "unset");
}

class Soak : public ::testing::TestWithParam<soak_case> {};

// The diagnostic lines of the thread a failure names, the last ones it wrote.
std::string lines_of_failed_worker(const test::child_result &host)
{
    size_t at = host.out.find(": worker ");
    if (at == std::string::npos)
        return "";
    std::string mark = "thread[" + std::to_string(atoi(host.out.c_str() + at + 9)) + "] ";
    std::vector<std::string> lines;
    std::istringstream err(host.err);
    for (std::string line; std::getline(err, line);)
        if (line.find(mark) != std::string::npos)
            lines.push_back(line);
    std::string last;
    for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i)
        last += lines[i] + "\n";
    return last;
}

TEST_P(Soak, EveryStopIsTakenAndEveryContinueReleases)
{
    test::child_result host = test::run({SOAK_HOST, "4", "4", "150"},
                                        {{"LD_PRELOAD", "tidfreeze.so"},
                                         {"LD_LIBRARY_PATH", LIBRARY_PATH},
                                         {"DEBUG", GetParam().debug}},
                                        {}, bound_seconds);
    EXPECT_FALSE(host.hung) << "still running after " << bound_seconds << " s\n" << host.out;
    EXPECT_EQ(0, host.signal) << "ended by signal " << host.signal << "\n"
                              << host.out << host.err.substr(host.err.size() > 2000 ? host.err.size() - 2000 : 0);
    EXPECT_EQ(0, host.exit_code) << host.out << lines_of_failed_worker(host);
    if (!HasFailure())
        std::cout << host.out;
}

// Back-to-back stops on a 64 KiB stack, each taken at the same depth: a
// stack that grew by a frame for each stop would overflow within a few dozen.
TEST_P(Soak, BackToBackStopsOnASmallStackKeepItsDepth)
{
    test::child_result host = test::run({SOAK_HOST, "small-stack", "1000"},
                                        {{"LD_PRELOAD", "tidfreeze.so"},
                                         {"LD_LIBRARY_PATH", LIBRARY_PATH},
                                         {"DEBUG", GetParam().debug}},
                                        {}, bound_seconds);
    EXPECT_FALSE(host.hung) << "still running after " << bound_seconds << " s\n" << host.out;
    EXPECT_EQ(0, host.signal) << "ended by signal " << host.signal << "\n" << host.out;
    EXPECT_EQ(0, host.exit_code) << host.out;
    if (!HasFailure())
        std::cout << host.out;
}

INSTANTIATE_TEST_SUITE_P(, Soak,
                         ::testing::Values(soak_case{"DebugOff", nullptr}, soak_case{"DebugOn", "1"}),
                         [](const ::testing::TestParamInfo<soak_case> &info) { return info.param.name; });

} // namespace
