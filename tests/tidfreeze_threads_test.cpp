// Stop and continue on real threads, in a host with tidfreeze.so preloaded.

#include "threads.h"

#include <cerrno>
#include <climits>
#include <gtest/gtest.h>

using test::stays_frozen;
using test::worker;

namespace {

// Each test gets three busy workers. TearDown sends every worker a continue before finishing it,
// so a test that stops early with a worker still stopped lets that worker run on and end.
class ThreadStop : public ::testing::Test {
protected:
    worker a, b, c;

    void SetUp() override
    {
        ASSERT_TRUE(test::tidfreeze_loaded()) << "tidfreeze.so is not preloaded";
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(b.start());
        ASSERT_TRUE(c.start());
    }

    void TearDown() override
    {
        for (worker *w : {&a, &b, &c}) {
            pthread_kill(w->handle, SIGCONT);
            w->finish();
        }
    }

    static void stop(worker &w)
    {
        // The switch count is read before the stop is sent, so suspended_since is asked about a
        // suspension that began after this request, not an earlier one.
        long switches = w.switches();
        // A failing ASSERT here returns only from this helper; the calling test goes on, with the
        // failure recorded.
        ASSERT_EQ(0, pthread_kill(w.handle, SIGSTOP));
        ASSERT_TRUE(w.suspended_since(switches));
    }

    static void resume(worker &w)
    {
        ASSERT_EQ(0, pthread_kill(w.handle, SIGCONT));
        ASSERT_TRUE(w.runs());
    }
};

TEST_F(ThreadStop, StopFreezesTheTargetAloneUntilContinued)
{
    stop(b);
    // Going by how it is called here, b is the worker that must stay stopped, while a and c are
    // expected to keep running.
    EXPECT_TRUE(stays_frozen(b, a, c));
    resume(b);
    EXPECT_TRUE(a.runs());
    EXPECT_TRUE(c.runs());
}

TEST_F(ThreadStop, EachStoppedThreadNeedsItsOwnContinue)
{
    stop(a);
    stop(b);
    stop(c);
    // Only b is continued: a and c must stay stopped while b runs, then c while a and b run.
    resume(b);
    EXPECT_TRUE(stays_frozen(a, b));
    EXPECT_TRUE(stays_frozen(c, b));
    resume(a);
    EXPECT_TRUE(stays_frozen(c, a, b));
    resume(c);
}

TEST_F(ThreadStop, ContinueToARunningThreadIsNotRemembered)
{
    // A continue sent to a running worker must not be stored, or the stop that follows would be
    // undone at once.
    resume(a);
    stop(a);
    EXPECT_TRUE(stays_frozen(a, b, c));
    resume(a);
}

TEST_F(ThreadStop, SecondStopDuringASuspensionNeedsASecondContinue)
{
    stop(a);
    // The second stop stays pending while the worker is stopped. The switch count is read after
    // it, so the suspension that the pending stop causes after the continue is the one checked.
    ASSERT_EQ(0, pthread_kill(a.handle, SIGSTOP));
    long switches = a.switches();
    ASSERT_EQ(0, pthread_kill(a.handle, SIGCONT));
    ASSERT_TRUE(a.suspended_since(switches)) << "the pending stop did not suspend it again";
    EXPECT_TRUE(stays_frozen(a, b, c));
    resume(a);
}

TEST_F(ThreadStop, AThreadThatStopsItselfIsSuspendedInsideTheCall)
{
    long switches = a.switches();
    // The worker sends the stop to itself. The call must not return while it is frozen, and it
    // answers 0 once continued.
    a.stop_self = true;
    ASSERT_TRUE(a.suspended_since(switches));
    EXPECT_TRUE(stays_frozen(a, b, c));
    EXPECT_FALSE(a.self_stop_returned);

    ASSERT_EQ(0, pthread_kill(a.handle, SIGCONT));
    ASSERT_TRUE(test::wait_for([&] { return a.self_stop_returned.load(); }));
    EXPECT_EQ(0, a.self_stop_result);
    EXPECT_TRUE(a.runs());
}

// A continue that lands between the stop's delivery and the start of the
// wait must still end that wait, however the two race.
TEST_F(ThreadStop, BackToBackStopAndContinueNeverLeaveTheThreadSuspended)
{
    for (int pair = 0; pair < 5000; ++pair) {
        // Neither request waits for the other to be acted on, so the continue can arrive before
        // the handler starts waiting; runs() must hold after each of the 5000 pairs.
        ASSERT_EQ(0, pthread_kill(a.handle, SIGSTOP));
        ASSERT_EQ(0, pthread_kill(a.handle, SIGCONT));
        ASSERT_TRUE(a.runs()) << "left suspended after pair " << pair;
    }
}

TEST_F(ThreadStop, SigusrGivenDirectlyStopsAndContinuesToo)
{
    long switches = a.switches();
    // SIGUSR1 and SIGUSR2 are not translated, but sent to one thread from this process they count
    // as requests, like a translated stop and continue.
    ASSERT_EQ(0, pthread_kill(a.handle, SIGUSR1));
    ASSERT_TRUE(a.suspended_since(switches));
    EXPECT_TRUE(stays_frozen(a, b, c));
    ASSERT_EQ(0, pthread_kill(a.handle, SIGUSR2));
    EXPECT_TRUE(a.runs());
}

std::atomic<int> winch_tid{0};

TEST_F(ThreadStop, OtherSignalsReachTheTargetThreadUnchanged)
{
    // The handler records which thread took the signal; it must be b, because pthread_kill passes
    // SIGWINCH on unchanged.
    signal(SIGWINCH, [](int) { winch_tid = gettid(); });
    ASSERT_EQ(0, pthread_kill(b.handle, SIGWINCH));
    ASSERT_TRUE(test::wait_for([] { return winch_tid != 0; }));
    EXPECT_EQ(b.tid.load(), winch_tid.load());
    signal(SIGWINCH, SIG_DFL);
}

TEST_F(ThreadStop, AnswersOfTheCLibraryComeBackUnchanged)
{
    const struct {
        int sig;
        int result;
    } cases[] = {
        {SIGURG, 0},      // ignored by default: delivered and dropped
        {65, EINVAL},     // past the last real-time signal
        {-1, EINVAL},
        {INT_MAX, EINVAL},
    };
    for (const auto &each : cases)
        EXPECT_EQ(each.result, pthread_kill(a.handle, each.sig)) << "signal " << each.sig;
}

TEST(ThreadStopAnswers, HandleZeroIsEsrchWhateverTheSignal)
{
    // forward answers ESRCH for handle 0 before it looks at the signal, so 0 and 999 get it too.
    for (int sig : {0, SIGSTOP, SIGCONT, SIGURG, 999})
        EXPECT_EQ(ESRCH, pthread_kill(0, sig)) << "signal " << sig;
}

// An ended thread that has not been joined: signal 0 is answered without
// asking the C library; a stop gets the ESRCH that the GLIBC_2.0 contract of
// an old i386 program promises (the current default would say 0).
TEST(ThreadStopAnswers, EndedThread)
{
    pthread_t ended;
    ASSERT_EQ(0, pthread_create(&ended, nullptr, [](void *) -> void * { return nullptr; }, nullptr));
    EXPECT_EQ(0, pthread_kill(ended, 0));
    if (sizeof(void *) == 4) {
        // Polls until the thread has ended, when an ordinary signal is answered ESRCH; only then
        // are stop and continue compared.
        EXPECT_TRUE(test::wait_for([&] { return pthread_kill(ended, SIGURG) == ESRCH; }));
        EXPECT_EQ(ESRCH, pthread_kill(ended, SIGSTOP));
        EXPECT_EQ(ESRCH, pthread_kill(ended, SIGCONT));
    }
    EXPECT_EQ(0, pthread_kill(ended, 0));
    pthread_join(ended, nullptr);
}

} // namespace
