// Worker threads whose progress and suspension the tests can observe.
//
// A worker makes one system call per lap, so a signal sent to it is acted on
// before its next lap is counted: two laps after a request prove the request
// has been handled. A suspended worker sleeps in the kernel, which shows as
// state S in /proc with one more voluntary context switch than before; a
// working one never sleeps. A worker `in_libc` also spends its laps in malloc
// and stdio, where requests interrupt it with the C library's locks held.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace test {

// Without tidfreeze.so, a stop request stops the whole test: check first.
inline bool tidfreeze_loaded()
{
    return dlopen("tidfreeze.so", RTLD_NOW | RTLD_NOLOAD) != nullptr;
}

// Nanoseconds on the monotonic clock.
inline long long monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Polls `done` until it holds, for at most `seconds` (to the nanosecond:
// a bound of whole seconds read off tv_sec alone would run out anywhere in
// its last second).
template <typename Predicate>
bool wait_for(Predicate done, int seconds = 30)
{
    const long long deadline = monotonic_ns() + seconds * 1000000000LL;
    for (long tries = 0;; ++tries) {
        if (done())
            return true;
        if (monotonic_ns() >= deadline)
            return false;
        if (tries < 1000) {
            sched_yield();
        } else {
            timespec pause = {0, 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
}

struct task_status {
    char state = '?';
    long voluntary_switches = -1;
    unsigned long long shared_pending = ~0ULL; // signals pending for the whole process
};

// Reads /proc/self/task/TID/NAME into `text`. Without stdio or malloc: a
// stopped worker may hold the C library's locks, and the controller reading
// this must not wait for them.
inline bool read_task_file(int tid, const char *name, char *text, size_t size)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/%s", tid, name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t length = 0;
    for (ssize_t n; length < size - 1 && (n = read(fd, text + length, size - 1 - length)) > 0;)
        length += (size_t)n;
    close(fd);
    text[length] = '\0';
    return length > 0;
}

inline task_status read_task_status(int tid)
{
    task_status status;
    char text[2048];
    if (!read_task_file(tid, "status", text, sizeof text))
        return status;
    for (char *line = text; line != nullptr; line = strchr(line, '\n')) {
        line += *line == '\n';
        sscanf(line, "State: %c", &status.state);
        sscanf(line, "voluntary_ctxt_switches: %ld", &status.voluntary_switches);
        sscanf(line, "ShdPnd: %llx", &status.shared_pending);
    }
    return status;
}

// The number of the system call that thread `tid` sleeps in, or -1 while it
// runs.
inline long sleeping_in(int tid)
{
    char text[32];
    if (!read_task_file(tid, "syscall", text, sizeof text) || text[0] < '0' || text[0] > '9')
        return -1;
    return strtol(text, nullptr, 10);
}

// Asleep in tidfreeze.so's wait for a continue, the only rt_sigtimedwait a
// host makes, where the kernel sleeps only while no continue is pending. The
// system call alone would not prove it: a thread that a continue has just
// woken shows it until it runs. So one sleep is seen around it: state S on
// both sides, with no voluntary switch in between. Under an emulator on
// x86-64 the kernel sees the emulator's own call, number 128. `switches`
// receives the switch count of that sleep.
inline bool waits_for_continue(int tid, long *switches = nullptr)
{
    task_status before = read_task_status(tid);
    long call = sleeping_in(tid);
    task_status after = read_task_status(tid);
    if (switches != nullptr)
        *switches = after.voluntary_switches;
    return (call == SYS_rt_sigtimedwait || call == 128) && before.state == 'S' && after.state == 'S' &&
           before.voluntary_switches == after.voluntary_switches;
}

struct worker {
    pthread_t handle{};
    std::atomic<int> tid{0};
    std::atomic<long> laps{0};
    std::atomic<bool> quit{false};
    std::atomic<bool> stop_self{false};
    std::atomic<bool> self_stop_returned{false};
    std::atomic<int> self_stop_result{-1};
    std::atomic<bool> errno_disturbed{false};
    std::atomic<bool> hold_stderr{false};
    std::atomic<bool> holding_stderr{false};
    bool in_libc = false; // set before start()

    void libc_lap(FILE *sink)
    {
        long lap = laps;
        char *block = static_cast<char *>(malloc(16 + lap % 4096));
        if (block == nullptr)
            return;
        snprintf(block, 16, "%ld", lap);
        fputs(block, sink);
        if (lap % 64 == 0)
            fflush(sink);
        free(block);
    }

    static void *loop(void *arg)
    {
        auto *self = static_cast<worker *>(arg);
        self->tid = gettid();
        FILE *sink = self->in_libc ? fopen("/dev/null", "w") : nullptr;
        errno = EDOM;
        while (!self->quit) {
            if (sink != nullptr) {
                self->libc_lap(sink);
                errno = EDOM;
            }
            if (errno != EDOM)
                self->errno_disturbed = true;
            if (self->hold_stderr != self->holding_stderr) {
                if (self->hold_stderr)
                    flockfile(stderr);
                else
                    funlockfile(stderr);
                self->holding_stderr = self->hold_stderr.load();
            }
            if (self->stop_self.exchange(false)) {
                self->self_stop_result = pthread_kill(pthread_self(), SIGSTOP);
                self->self_stop_returned = true;
            }
            getppid();
            ++self->laps;
        }
        if (sink != nullptr)
            fclose(sink);
        return nullptr;
    }

    bool start()
    {
        if (pthread_create(&handle, nullptr, loop, this) != 0)
            return false;
        return wait_for([this] { return tid != 0 && laps > 0; });
    }

    void finish()
    {
        quit = true;
        pthread_join(handle, nullptr);
    }

    long switches() const { return read_task_status(tid).voluntary_switches; }

    // Call with the switch count read before the continue that ended its
    // previous wait, to see it wait again.
    bool waits_again_since(long switches_before) const
    {
        return wait_for([&] {
            long now;
            return waits_for_continue(tid, &now) && now > switches_before;
        });
    }

    // Call with the switch count read before the request that suspends it.
    bool suspended_since(long switches_before) const
    {
        return wait_for([&] {
            task_status status = read_task_status(tid);
            return status.state == 'S' && status.voluntary_switches > switches_before;
        });
    }

    bool runs() const
    {
        long from = laps;
        return wait_for([&] { return laps >= from + 2; });
    }
};

// True when `frozen` does not move while each of `others` laps 1000 times.
template <typename... Others>
bool stays_frozen(const worker &frozen, const Others &...others)
{
    long before = frozen.laps;
    bool others_ran = (... && [&] {
        long from = others.laps;
        return wait_for([&] { return others.laps >= from + 1000; });
    }());
    return others_ran && frozen.laps == before;
}

} // namespace test
