// A host program for the diagnostics tests: it plays one scenario of stop and
// continue requests, waiting after each until the target has acted on it, and
// prints on standard output the ids the expected diagnostic lines carry:
//   main <tid> <handle>
//   worker <tid> <handle>
// Exit status 0 when every call answered as expected.
//
// usage: tidfreeze_host SCENARIO [DEBUG-VALUE-TO-SET-AFTER-LOAD]
//        tidfreeze_host SENDER SIGNAL
// The second form sends SIGNAL (10 or 12) to the whole process, not as a
// request: SENDER is "outside" (kill from another process), "kill" (kill
// from inside) or "sigqueue" (sigqueue from inside); "outside-while-stopped"
// sends it from another process while the worker is stopped. It prints
// "survived" and exits 0 when the process lives on and no thread was stopped
// or released by it.
//
// usage: tidfreeze_host child-of KIND
// Makes a child by KIND (fork, _Fork, clone or vfork), whose own requests to
// itself must be requests, and (but for vfork, whose parent waits until it
// is gone) whose parent then sends it SIGUSR2 with tgkill, which is not a
// request there and must end it. Prints "survived" and exits 0 when so.

#include "threads.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>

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

// Nothing waits for delivery to any thread of this process.
bool nothing_pending()
{
    return test::wait_for([] { return test::read_task_status(gettid()).shared_pending == 0; });
}

void send_from_outside(int sig)
{
    pid_t sender = fork();
    if (sender == 0)
        _exit(kill(getppid(), sig) == 0 ? 0 : 1);
    int status;
    expect(sender > 0 && waitpid(sender, &status, 0) == sender && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0,
           "sent from another process");
}

// Once the signal has been taken by some thread, the worker keeps running: a
// worker in a handler laps again only once the handler has returned.
void not_a_request(worker &w, const char *sender, int sig)
{
    if (strcmp(sender, "outside") == 0)
        send_from_outside(sig);
    else if (strcmp(sender, "kill") == 0)
        expect(kill(getpid(), sig) == 0, "kill");
    else if (strcmp(sender, "sigqueue") == 0)
        expect(sigqueue(getpid(), sig, sigval{}) == 0, "sigqueue");
    else
        exit(2);
    expect(nothing_pending(), "signal taken");
    expect(w.runs(), "worker runs on");
}

void outside_while_stopped(worker &w, int sig)
{
    worker other;
    expect(other.start(), "second worker");
    stop(w);
    send_from_outside(sig);
    expect(nothing_pending(), "signal taken");
    expect(test::stays_frozen(w, other), "stopped worker stays stopped");
    resume(w);
    other.finish();
}

// In a child: a continue request to itself, which a request leaves running
// and anything else ends (SIGUSR2's default action). Async-signal-safe
// calls only, as in a child of _Fork or vfork.
int child_requests_itself()
{
    return pthread_kill(pthread_self(), SIGCONT) == 0 ? 0 : 1;
}

int ready[2], go[2];

// The child tells its parent it has made its request, then waits until the
// parent closes `go`, and exits 0; unless ended by a signal meanwhile.
int child(void *)
{
    close(ready[0]);
    close(go[1]);
    if (child_requests_itself() != 0)
        _exit(3);
    char byte = 'r';
    if (write(ready[1], &byte, 1) != 1)
        _exit(4);
    while (read(go[0], &byte, 1) != 0)
        ;
    _exit(0);
}

pid_t make_child(const char *kind)
{
    if (strcmp(kind, "fork") == 0) {
        pid_t pid = fork();
        return pid == 0 ? child(nullptr) : pid;
    }
    if (strcmp(kind, "_Fork") == 0) {
        pid_t pid = _Fork();
        return pid == 0 ? child(nullptr) : pid;
    }
    if (strcmp(kind, "clone") == 0) {
        const size_t size = 256 * 1024;
        void *stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return stack == MAP_FAILED ? -1 : clone(child, (char *)stack + size, SIGCHLD, nullptr);
    }
    return -1;
}

void child_of(const char *kind)
{
    int status = 0;
    if (strcmp(kind, "vfork") == 0) {
        pid_t pid = vfork();
        if (pid == 0)
            _exit(child_requests_itself());
        expect(pid > 0 && waitpid(pid, &status, 0) == pid, "vfork child waited for");
        expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "vfork child's own request is one");
        return;
    }
    if (pipe(ready) != 0 || pipe(go) != 0)
        exit(2);
    pid_t pid = make_child(kind);
    expect(pid > 0, "child made");
    close(ready[1]);
    close(go[0]);
    char byte;
    expect(read(ready[0], &byte, 1) == 1, "child's own request is one");
    // Not a request in the child: sent from another process.
    expect(syscall(SYS_tgkill, pid, pid, SIGUSR2) == 0, "tgkill to the child");
    close(go[1]);
    expect(waitpid(pid, &status, 0) == pid, "child waited for");
    expect(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR2, "child ended by its parent's SIGUSR2");
}

} // namespace

int main(int argc, char **argv)
{
    alarm(120);
    if (!test::tidfreeze_loaded()) {
        printf("FAILED: tidfreeze.so is not preloaded\n");
        return 2;
    }
    const char *scenario = argc > 1 ? argv[1] : "none";
    if (strcmp(scenario, "child-of") == 0 && argc == 3) {
        child_of(argv[2]);
        if (failures == 0)
            printf("survived\n");
        return failures == 0 ? 0 : 1;
    }
    int sig = argc > 2 ? atoi(argv[2]) : 0;
    bool foreign = sig == SIGUSR1 || sig == SIGUSR2;
    if (argc > 2 && !foreign)
        setenv("DEBUG", argv[2], 1);

    printf("main %d %lu\n", (int)gettid(), (unsigned long)pthread_self());
    worker w;
    if (!w.start())
        return 2;
    printf("worker %d %lu\n", w.tid.load(), (unsigned long)w.handle);
    fflush(stdout);

    if (foreign) {
        if (strcmp(scenario, "outside-while-stopped") == 0)
            outside_while_stopped(w, sig);
        else
            not_a_request(w, scenario, sig);
        if (failures == 0)
            printf("survived\n");
    } else if (strcmp(scenario, "conversation") == 0)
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
