// Worker threads whose progress and suspension the tests can observe.
//
// A worker makes one system call per lap, so a signal sent to it is acted on
// before its next lap is counted: two laps after a request prove the request
// has been handled. A suspended worker sleeps in the kernel, which shows as
// state S in /proc with one more voluntary context switch than before; a
// working one never sleeps.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace test {

// Without tidfreeze.so, a stop request stops the whole test: check first.
inline bool tidfreeze_loaded()
{
    return dlopen("tidfreeze.so", RTLD_NOW | RTLD_NOLOAD) != nullptr;
}

// Polls `done` until it holds, for at most `seconds`.
template <typename Predicate>
bool wait_for(Predicate done, int seconds = 30)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long tries = 0;; ++tries) {
        if (done())
            return true;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= seconds)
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

inline task_status read_task_status(int tid)
{
    task_status status;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/status", tid);
    FILE *file = fopen(path, "r");
    if (file == nullptr)
        return status;
    char line[256];
    while (fgets(line, sizeof line, file)) {
        sscanf(line, "State: %c", &status.state);
        sscanf(line, "voluntary_ctxt_switches: %ld", &status.voluntary_switches);
        sscanf(line, "ShdPnd: %llx", &status.shared_pending);
    }
    fclose(file);
    return status;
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

    static void *loop(void *arg)
    {
        auto *self = static_cast<worker *>(arg);
        self->tid = gettid();
        errno = EDOM;
        while (!self->quit) {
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
