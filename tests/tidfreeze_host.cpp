// A host program for the diagnostics tests: it plays one scenario of stop and
// continue requests, waiting after each until the target has acted on it, and
// prints on standard output the ids the expected diagnostic lines carry:
//   main <tid> <handle>
//   worker <tid> <handle>
// Exit status 0 when every call answered as expected.
//
// usage: tidfreeze_host SCENARIO [DEBUG-VALUE-TO-SET-AFTER-LOAD]

#include "threads.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using test::worker;

namespace {

int failures = 0;

void expect(bool ok, const char *what)
{
    if (!ok) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

void expect_answer(int expected, pthread_t thread, int sig)
{
    int result = pthread_kill(thread, sig);
    if (result != expected) {
        printf("FAILED: pthread_kill(%lu, %d) answered %d, expected %d\n",
               (unsigned long)thread, sig, result, expected);
        ++failures;
    }
}

void stop(worker &w)
{
    long switches = w.switches();
    expect_answer(0, w.handle, SIGSTOP);
    expect(w.suspended_since(switches), "stopped worker suspended");
}

void resume(worker &w)
{
    expect_answer(0, w.handle, SIGCONT);
    expect(w.runs(), "continued worker runs");
}

void conversation(worker &w)
{
    expect_answer(ESRCH, 0, 0);
    expect_answer(0, (pthread_t)0x80000000UL, 0);
    expect_answer(0, (pthread_t)0xffffffffUL, 0);
    expect_answer(0, w.handle, 0);
    stop(w);
    resume(w);
    resume(w); // to a running thread: seen by the handler, then forgotten
    expect_answer(EINVAL, w.handle, 999);
}

void self_stop(worker &w)
{
    long switches = w.switches();
    w.stop_self = true;
    expect(w.suspended_since(switches), "self-stopped worker suspended");
    expect(!w.self_stop_returned, "self-stop call still inside");
    expect_answer(0, w.handle, SIGCONT);
    expect(test::wait_for([&] { return w.self_stop_returned.load(); }), "self-stop call returned");
    expect(w.self_stop_result == 0, "self-stop call answered 0");
}

void second_stop(worker &w)
{
    stop(w);
    expect_answer(0, w.handle, SIGSTOP);
    long switches = w.switches();
    expect_answer(0, w.handle, SIGCONT);
    expect(w.suspended_since(switches), "pending second stop suspended it again");
    resume(w);
}

// Every diagnostic write fails with standard error closed; neither the caller
// of pthread_kill nor the interrupted worker may see errno change.
void errno_kept(worker &w)
{
    close(STDERR_FILENO);
    errno = ERANGE;
    stop(w);
    resume(w);
    self_stop(w);
    expect(errno == ERANGE, "caller's errno kept");
    expect(!w.errno_disturbed, "worker's errno kept");
}

// The worker holds standard error's stdio lock while it is stopped and
// continued: diagnostics written through stdio would wait for it forever.
void stdio_locked(worker &w)
{
    w.hold_stderr = true;
    expect(test::wait_for([&] { return w.holding_stderr.load(); }), "worker holds stderr");
    stop(w);
    resume(w);
    w.hold_stderr = false;
    expect(test::wait_for([&] { return !w.holding_stderr.load(); }), "worker let go of stderr");
}

} // namespace

int main(int argc, char **argv)
{
    alarm(120);
    if (argc > 2)
        setenv("DEBUG", argv[2], 1);

    printf("main %d %lu\n", (int)gettid(), (unsigned long)pthread_self());
    worker w;
    if (!w.start())
        return 2;
    printf("worker %d %lu\n", w.tid.load(), (unsigned long)w.handle);
    fflush(stdout);

    const char *scenario = argc > 1 ? argv[1] : "none";
    if (strcmp(scenario, "conversation") == 0)
        conversation(w);
    else if (strcmp(scenario, "self-stop") == 0)
        self_stop(w);
    else if (strcmp(scenario, "second-stop") == 0)
        second_stop(w);
    else if (strcmp(scenario, "errno") == 0)
        errno_kept(w);
    else if (strcmp(scenario, "stdio-locked") == 0)
        stdio_locked(w);
    else if (strcmp(scenario, "none") != 0)
        return 2;

    w.finish();
    return failures == 0 ? 0 : 1;
}
