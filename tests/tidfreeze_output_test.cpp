// The diagnostic lines of tidfreeze.so, read from host programs run with it
// preloaded and DEBUG set in various ways.

#include "child.h"

#include <gtest/gtest.h>
#include <sstream>

namespace {

// The banner is two separate entries in the main thread's expected writes, so each half must
// appear whole and in this order, though the worker's lines may fall between them.
const std::string banner_first = "tidfreeze - hijacking pthread_kill() & ";
const std::string banner_second = "setting up SIGUSR1 & SIGUSR2 handler\n";

// Fields stay zero when the host printed no such line; every expected line then names thread 0 and
// fails to match.
struct host_ids {
    int main_tid = 0, worker_tid = 0;
    unsigned long main_handle = 0, worker_handle = 0;
};

host_ids parse_ids(const std::string &out)
{
    host_ids ids;
    std::istringstream lines(out);
    std::string word;
    // Reads word by word, so "main 123 456" fills main_tid and main_handle, and any other word,
    // such as "survived", is skipped.
    while (lines >> word) {
        if (word == "main")
            lines >> ids.main_tid >> ids.main_handle;
        else if (word == "worker")
            lines >> ids.worker_tid >> ids.worker_handle;
    }
    return ids;
}

std::string said(int tid, const std::string &text)
{
    // Every diagnostic line begins with the writing thread's kernel tid in brackets: said(42, "x")
    // gives "thread[42] x".
    return "thread[" + std::to_string(tid) + "] " + text;
}

// The first half of pthread_kill's line: the handle printed as a signed long.
std::string call(int tid, unsigned long handle, int sig)
{
    // Where long has 32 bits, 0x80000000 becomes -2147483648 and 0xffffffff becomes -1; with 64
    // bits both stay positive.
    return said(tid, "pthread_kill(" + std::to_string((long)handle) + ", " + std::to_string(sig) + ")");
}

std::string answer(int result)
{
    // The space before the newline belongs to the expected line: answer(22) is " -> 22 \n".
    return " -> " + std::to_string(result) + " \n";
}

const std::string handler_usr1 = "sig_usr_handler(10)\n";
const std::string handler_usr2 = "sig_usr_handler(12)\n";
// These texts are compared byte for byte with what the library writes, so they must not be edited
// to read better.
const std::string blocking = "blocking, waiting for SIGUSR2...\n";
const std::string released = "SIGUSR2 recieved, unblocking thread\n";

test::child_result run_host(const std::string &scenario, const char *debug,
                            const char *set_after_load = nullptr)
{
    std::vector<std::string> argv = {TIDFREEZE_HOST, scenario};
    // The host sets this as DEBUG after the library has loaded; it must not be 10 or 12, which the
    // host takes as a signal to send instead.
    if (set_after_load)
        argv.push_back(set_after_load);
    return test::run(argv, {{"LD_PRELOAD", "tidfreeze.so"}, {"LD_LIBRARY_PATH", LIBRARY_PATH}, {"DEBUG", debug}});
}

// What one host writes to standard error: for each thread, its writes in order.
using thread_lines = std::vector<std::vector<std::string>>;

// What each thread of the "conversation" scenario writes.
thread_lines conversation_lines(const host_ids &ids)
{
    int m = ids.main_tid, w = ids.worker_tid;
    unsigned long wh = ids.worker_handle;
    // The main thread's list holds its calls and answers: 3 is ESRCH for handle 0 and 22 is EINVAL
    // for signal 999. The worker's list has the handler, blocking and release lines from the stop
    // (19) and continue (18), then a SIGUSR2 handler line from the second continue, sent while the
    // worker was already running.
    return {
        {banner_first, banner_second,
         call(m, 0, 0), answer(3),
         call(m, 0x80000000UL, 0), answer(0),
         call(m, 0xffffffffUL, 0), answer(0),
         call(m, wh, 0), answer(0),
         call(m, wh, 19), answer(0),
         call(m, wh, 18), answer(0),
         call(m, wh, 18), answer(0),
         call(m, wh, 999), answer(22)},
        {said(w, handler_usr1), said(w, blocking), said(w, released),
         said(w, handler_usr2)},
    };
}

struct debug_case {
    const char *debug;          // nullptr: not set
    const char *set_after_load; // nullptr: left alone
    bool on;
};

class DebugSwitch : public ::testing::TestWithParam<debug_case> {};

TEST_P(DebugSwitch, DecidesAtLoadWhetherEveryLineIsWritten)
{
    const debug_case &each = GetParam();
    test::child_result host = run_host("conversation", each.debug, each.set_after_load);
    ASSERT_EQ(0, host.exit_code) << host.out;
    // With diagnostics off, nothing at all may reach standard error, not even the banner.
    if (!each.on) {
        EXPECT_EQ("", host.err);
        return;
    }
    host_ids ids = parse_ids(host.out);
    EXPECT_TRUE(test::is_interleaving(host.err, conversation_lines(ids))) << host.err;
}

// DEBUG counts as off only when unset or exactly "0"; empty, "00" and " 0" all turn it on, and a
// value set after load changes nothing.
INSTANTIATE_TEST_SUITE_P(Values, DebugSwitch,
                         ::testing::Values(debug_case{nullptr, nullptr, false},
                                           debug_case{"0", nullptr, false},
                                           debug_case{"", nullptr, true},
                                           debug_case{"00", nullptr, true},
                                           debug_case{" 0", nullptr, true},
                                           debug_case{"1", nullptr, true},
                                           debug_case{"1", "0", true},
                                           debug_case{nullptr, "1", false}));

TEST(Diagnostics, HandlesFromTwoToTheThirtyOnePrintNegative)
{
    // With a 64-bit long these handles print as positive numbers, so the check means something
    // only on 32-bit builds.
    if (sizeof(long) != 4)
        GTEST_SKIP() << "a long holds every handle on this build";
    test::child_result host = run_host("conversation", "1");
    int m = parse_ids(host.out).main_tid;
    EXPECT_NE(std::string::npos, host.err.find(said(m, "pthread_kill(-2147483648, 0) -> 0 \n")));
    EXPECT_NE(std::string::npos, host.err.find(said(m, "pthread_kill(-1, 0) -> 0 \n")));
}

// Runs `scenario` with diagnostics on and expects standard error to be an
// interleaving of what `expected` gives for the host's ids.
void expect_diagnostics(const std::string &scenario, thread_lines (*expected)(const host_ids &))
{
    test::child_result host = run_host(scenario, "1");
    ASSERT_EQ(0, host.exit_code) << host.out;
    EXPECT_TRUE(test::is_interleaving(host.err, expected(parse_ids(host.out)))) << host.err;
}

TEST(Diagnostics, ASelfStopIsSuspendedBeforeTheSecondHalfOfItsLine)
{
    expect_diagnostics("self-stop", [](const host_ids &ids) -> thread_lines {
        int m = ids.main_tid, w = ids.worker_tid;
        unsigned long wh = ids.worker_handle;
        // The worker's own pthread_kill line is split: its call half, then the handler and
        // blocking lines, and only after the main thread's continue the release line and the
        // answer half.
        return {{banner_first, banner_second, call(m, wh, 18), answer(0)},
                {call(w, wh, 19), said(w, handler_usr1), said(w, blocking), said(w, released), answer(0)}};
    });
}

TEST(Diagnostics, AStopPendingAtTheContinueSuspendsAgainBeforeTheRelease)
{
    expect_diagnostics("second-stop", [](const host_ids &ids) -> thread_lines {
        int m = ids.main_tid, w = ids.worker_tid;
        unsigned long wh = ids.worker_handle;
        // The second stop is still pending when the first continue releases the worker, so its
        // handler and blocking lines come before the first release line; the second continue then
        // releases it again.
        return {{banner_first, banner_second, call(m, wh, 19), answer(0), call(m, wh, 19), answer(0),
                 call(m, wh, 18), answer(0), call(m, wh, 18), answer(0)},
                {said(w, handler_usr1), said(w, blocking), said(w, handler_usr1), said(w, blocking),
                 said(w, released), said(w, released)}};
    });
}

// Would hang (until the host's alarm) if a diagnostic waited for stdio.
TEST(Diagnostics, AreWrittenWhileTheStoppedThreadHoldsTheStdioLock)
{
    expect_diagnostics("stdio-locked", [](const host_ids &ids) -> thread_lines {
        int m = ids.main_tid, w = ids.worker_tid;
        unsigned long wh = ids.worker_handle;
        return {{banner_first, banner_second, call(m, wh, 19), answer(0), call(m, wh, 18), answer(0)},
                {said(w, handler_usr1), said(w, blocking), said(w, released)}};
    });
}

TEST(Diagnostics, FailedWritesLeaveErrnoAsItWas)
{
    // The scenario closes standard error, so there is no output to compare; the host's exit code
    // carries every check.
    test::child_result host = run_host("errno", "1");
    EXPECT_EQ(0, host.exit_code) << host.out;
}

// Another preloaded library's initialiser calls pthread_kill before the
// loader has run ours: the call sets up first, then behaves as usual.
TEST(EarlyCall, SetsUpOnceThenForwards)
{
    test::child_result host = test::run(
        {TIDFREEZE_HOST, "none"},
        {{"LD_PRELOAD", "tidfreeze.so early_caller.so"}, {"LD_LIBRARY_PATH", LIBRARY_PATH}, {"DEBUG", "1"}});
    ASSERT_EQ(0, host.exit_code) << host.out;
    host_ids ids = parse_ids(host.out);
    int m = ids.main_tid;
    // An exact match: the early caller's line comes before the banner, so setup happens inside
    // that first call. The main thread's continue to itself runs the SIGUSR2 handler before the
    // answer is written.
    EXPECT_EQ("early caller\n" + banner_first + banner_second + call(m, ids.main_handle, 18) +
                  said(m, handler_usr2) + answer(0),
              host.err);
}

// Loaded behind the C library, nothing after tidfreeze defines pthread_kill.
TEST(EarlyCall, NoCLibraryPthreadKillAnswersEnosys)
{
    // A nullptr value leaves LD_PRELOAD unset, as it does for DEBUG; the host reports through its
    // exit code alone.
    test::child_result host = test::run({BEHIND_LIBC_HOST}, {{"LD_PRELOAD", nullptr}});
    EXPECT_EQ(0, host.exit_code) << host.out << host.err;
}

} // namespace
