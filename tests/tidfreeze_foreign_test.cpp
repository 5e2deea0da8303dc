// SIGUSR1 and SIGUSR2 that are not stop or continue requests (sent from
// another process, or to the whole process) do what they would do without
// tidfreeze.so: end the process, or nothing where the program started with
// them ignored. Host programs run with the library preloaded.

#include "child.h"

#include <gtest/gtest.h>

namespace {

// A host the library left stopped is killed after this long.
const int bound_seconds = 20;

struct foreign_case {
    const char *sender; // a scenario of tidfreeze_host
    int sig;
    const char *debug;  // nullptr: DEBUG not set
    bool ignored;       // the host starts with the signal ignored
};

void PrintTo(const foreign_case &each, std::ostream *out)
{
    *out << each.sender << " sends " << each.sig << ", DEBUG " << (each.debug ? each.debug : "unset")
         << (each.ignored ? ", ignored from the start" : "");
}

std::string describe(const ::testing::TestParamInfo<foreign_case> &info)
{
    std::string name = std::string(info.param.sender) + "_" + std::to_string(info.param.sig) +
                       (info.param.debug ? "_debug" : "") + (info.param.ignored ? "_ignored" : "");
    for (char &c : name)
        if (!isalnum((unsigned char)c))
            c = '_';
    return name;
}

class ForeignSignal : public ::testing::TestWithParam<foreign_case> {};

TEST_P(ForeignSignal, GetsTheActionItHasWithoutTheLibrary)
{
    const foreign_case &each = GetParam();
    std::vector<int> ignored;
    if (each.ignored)
        ignored.push_back(each.sig);
    test::child_result host = test::run({TIDFREEZE_HOST, each.sender, std::to_string(each.sig)},
                                        {{"LD_PRELOAD", "tidfreeze.so"}, {"LD_LIBRARY_PATH", LIBRARY_PATH}, {"DEBUG", each.debug}},
                                        ignored, bound_seconds);
    ASSERT_FALSE(host.hung) << "the host hung\n" << host.out << host.err;
    if (each.ignored) {
        EXPECT_EQ(0, host.exit_code) << host.out << host.err;
        EXPECT_NE(std::string::npos, host.out.find("survived\n")) << host.out;
    } else {
        // A shell shows 128 + the signal: 138 for SIGUSR1, 140 for SIGUSR2.
        EXPECT_EQ(each.sig, host.signal) << "exit " << host.exit_code << "\n" << host.out << host.err;
    }
    if (each.debug == nullptr)
        EXPECT_EQ("", host.err);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, ForeignSignal,
    ::testing::Values(foreign_case{"outside", SIGUSR1, nullptr, false},
                      foreign_case{"outside", SIGUSR2, nullptr, false},
                      foreign_case{"outside", SIGUSR1, "1", false},
                      foreign_case{"outside", SIGUSR2, "1", false},
                      foreign_case{"kill", SIGUSR1, nullptr, false},
                      foreign_case{"kill", SIGUSR2, "1", false},
                      foreign_case{"sigqueue", SIGUSR1, "1", false},
                      foreign_case{"sigqueue", SIGUSR2, nullptr, false},
                      foreign_case{"outside-while-stopped", SIGUSR2, nullptr, false},
                      foreign_case{"outside-while-stopped", SIGUSR2, "1", false},
                      foreign_case{"outside", SIGUSR1, nullptr, true},
                      foreign_case{"outside", SIGUSR2, "1", true},
                      foreign_case{"outside-while-stopped", SIGUSR2, nullptr, true},
                      foreign_case{"outside-while-stopped", SIGUSR2, "1", true}),
    describe);

// A child's own requests are requests, and its parent's signals to it are
// not, however it was made: by fork, by _Fork (which runs no fork handlers),
// by clone, or by vfork (whose parent cannot reach it: its own request only).
TEST(ForeignSignalChild, IsToldFromItsOwnRequests)
{
    for (const char *kind : {"fork", "_Fork", "clone", "vfork"})
        for (const char *debug : {(const char *)nullptr, "1"}) {
            test::child_result host =
                test::run({TIDFREEZE_HOST, "child-of", kind},
                          {{"LD_PRELOAD", "tidfreeze.so"}, {"LD_LIBRARY_PATH", LIBRARY_PATH}, {"DEBUG", debug}}, {},
                          bound_seconds);
            EXPECT_EQ(0, host.exit_code) << kind << (debug ? ", DEBUG=1" : "") << "\n" << host.out << host.err;
        }
}

// With diagnostics on, the handler's first line is written before the
// signal takes its action.
TEST(ForeignSignalDiagnostics, TheHandlersFirstLineComesFirst)
{
    for (int sig : {SIGUSR1, SIGUSR2}) {
        test::child_result host = test::run({TIDFREEZE_HOST, "kill", std::to_string(sig)},
                                            {{"LD_PRELOAD", "tidfreeze.so"}, {"LD_LIBRARY_PATH", LIBRARY_PATH}, {"DEBUG", "1"}}, {},
                                            bound_seconds);
        ASSERT_EQ(sig, host.signal);
        std::string line = "] sig_usr_handler(" + std::to_string(sig) + ")\n";
        EXPECT_NE(std::string::npos, host.err.find(line)) << host.err;
        EXPECT_EQ(std::string::npos, host.err.find("blocking")) << host.err;
    }
}

} // namespace
