// A host for the soak: several controller threads stop and continue busy
// workers at once, each controller its own workers, in the sequences of the
// table below, and check after each what the worker does. Workers run inside
// the C library too (malloc, stdio). Every wait is bounded, so a continue
// that is lost, or a stop that is not taken, fails instead of hanging.
//
// usage: tidfreeze_soak_host CONTROLLERS WORKERS-EACH CYCLES-EACH
// Prints one line per failure ("FAILED: ... worker TID ...") and a summary;
// exits 0 when every cycle went as it must, 1 at the first failure.
//
// usage: tidfreeze_soak_host pairs COUNT
// Sends COUNT stop and continue pairs to one worker among four busy ones,
// each pair waited for; prints how long the target took to run on after
// each pair was sent (median, 99.9th percentile, worst) and counts the pairs
// that left it waiting for another continue (after 30 s), which it then
// gets. Exits 1 when a continue was lost so. For measuring emulators.
//
// usage: tidfreeze_soak_host small-stack CYCLES
// Stops a worker on a 64 KiB stack, waits until it is stopped, continues it
// and stops it again at once, CYCLES times, and compares how deep its stack
// has been used after all of them with after the first. Prints both; exits 0
// when they are equal, 1 when not or when a request was not acted on. A
// stack that grows with the cycles ends the process with SIGSEGV.

#include "threads.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/mman.h>
#include <vector>

using test::worker;

namespace {

// Each sequence, read left to right:
//   S  stop request          C  continue request
//   +  wait until it waits for a continue
//   ^  wait until it waits again, in a wait begun after the last continue
//   .  wait until it runs
//   ~  wait until it runs or waits for a continue; if it waits, C and .
// Requests sent back to back coalesce as the kernel's standard signals do,
// so "~" allows both outcomes where the order of arrival decides.
const struct {
    const char *name;
    const char *steps;
} sequences[] = {
    {"pair", "SC."},
    {"held stop", "S+C."},
    {"stop during a suspension", "S+SC^C."},
    {"double stop", "SSC~"},
    {"back-to-back pairs", "SCSC~"},
    {"continue to a running thread", "C.S+C."},
};

struct controller {
    std::vector<std::unique_ptr<worker>> workers;
    int cycles = 0;
    unsigned seed = 0;
    pthread_t thread{};
    long settled_waiting = 0; // "~" that found the worker waiting
    bool failed = false;

    void fail(const char *sequence, char step, int cycle, const worker &w)
    {
        printf("FAILED: %s, step '%c', cycle %d: worker %d (handle %ld) %s\n", sequence, step, cycle,
               w.tid.load(), (long)w.handle,
               step == '.' || step == '~' ? "does not run" : "does not wait for a continue");
        // What the kernel says the worker is doing.
        char text[2048];
        if (test::read_task_file(w.tid, "syscall", text, sizeof text))
            printf("  system call: %s", text);
        if (test::read_task_file(w.tid, "status", text, sizeof text))
            for (const char *key : {"State:", "SigPnd:", "SigBlk:", "ShdPnd:"})
                if (const char *at = strstr(text, key))
                    printf("  %.*s\n", (int)strcspn(at, "\n"), at);
        fflush(stdout);
        failed = true;
    }

    bool request(worker &w, int sig, const char *sequence, int cycle)
    {
        int result = pthread_kill(w.handle, sig);
        if (result == 0)
            return true;
        printf("FAILED: %s, cycle %d: pthread_kill(worker %d, %d) answered %d\n", sequence, cycle,
               w.tid.load(), sig, result);
        fflush(stdout);
        failed = true;
        return false;
    }

    bool play(worker &w, const char *name, const char *steps, int cycle)
    {
        long switches = -1;
        for (const char *step = steps; *step; ++step) {
            bool ok = true;
            switch (*step) {
            case 'S':
                ok = request(w, SIGSTOP, name, cycle);
                break;
            case 'C':
                switches = w.switches();
                ok = request(w, SIGCONT, name, cycle);
                break;
            case '+':
                ok = test::wait_for([&] { return test::waits_for_continue(w.tid); });
                break;
            case '^':
                ok = w.waits_again_since(switches);
                break;
            case '.':
                ok = w.runs();
                break;
            case '~': {
                long from = w.laps;
                ok = test::wait_for([&] { return w.laps >= from + 2 || test::waits_for_continue(w.tid); });
                if (ok && w.laps < from + 2) {
                    ++settled_waiting;
                    ok = request(w, SIGCONT, name, cycle) && w.runs();
                }
                break;
            }
            }
            if (!ok) {
                if (!failed)
                    fail(name, *step, cycle, w);
                return false;
            }
        }
        return true;
    }

    static void *run(void *arg)
    {
        auto *self = static_cast<controller *>(arg);
        for (int cycle = 0; cycle < self->cycles; ++cycle) {
            worker &w = *self->workers[rand_r(&self->seed) % self->workers.size()];
            const auto &sequence = sequences[rand_r(&self->seed) % (sizeof sequences / sizeof *sequences)];
            if (!self->play(w, sequence.name, sequence.steps, cycle))
                _exit(1); // a worker may be left stopped: no joining
        }
        return nullptr;
    }
};

int pairs(int count)
{
    worker target, busy[4];
    for (worker *w : {&target, &busy[0], &busy[1], &busy[2], &busy[3]})
        if (!w->start())
            return 2;
    std::vector<long long> latencies;
    latencies.reserve(count);
    int lost = 0;
    for (int pair = 0; pair < count; ++pair) {
        long long sent = test::monotonic_ns();
        pthread_kill(target.handle, SIGSTOP);
        pthread_kill(target.handle, SIGCONT);
        long from = target.laps;
        auto ran = [&] { return target.laps >= from + 2; };
        if (test::wait_for(ran, 30)) {
            latencies.push_back(test::monotonic_ns() - sent);
            continue;
        }
        ++lost;
        while (!ran())
            pthread_kill(target.handle, SIGCONT), test::wait_for(ran, 1);
    }
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double share) {
        return latencies.empty() ? 0.0 : latencies[(size_t)(share * (double)(latencies.size() - 1))] / 1e6;
    };
    printf("%d pairs: %d left waiting for another continue; acted on within (ms): median %.3f, 99.9%% %.3f, "
           "worst %.3f\n",
           count, lost, at(0.5), at(0.999), at(1.0));
    for (worker *w : {&target, &busy[0], &busy[1], &busy[2], &busy[3]})
        w->finish();
    return lost == 0 ? 0 : 1;
}

// A worker that spins on a stack of its own, with a page it cannot touch
// below: an overflow ends the process. Its loop calls nothing, so a signal
// always finds its stack pointer at the same place.
struct small_stack_worker {
    static constexpr size_t stack_size = 64 * 1024;
    static constexpr unsigned char unused = 0xa5;
    char *stack = nullptr;
    worker w; // only its tid, laps and quit are used

    static void *loop(void *arg)
    {
        auto *self = static_cast<worker *>(arg);
        self->tid = gettid();
        while (!self->quit.load(std::memory_order_relaxed))
            self->laps.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }

    bool start()
    {
        long page = sysconf(_SC_PAGESIZE);
        void *area = mmap(nullptr, page + stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED || mprotect(area, page, PROT_NONE) != 0)
            return false;
        stack = static_cast<char *>(area) + page;
        memset(stack, unused, stack_size);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstack(&attr, stack, stack_size);
        bool started = pthread_create(&w.handle, &attr, loop, &w) == 0;
        pthread_attr_destroy(&attr);
        return started && test::wait_for([this] { return w.tid != 0 && w.laps > 0; });
    }

    // Bytes from the top of the stack down to the deepest one ever written.
    size_t depth() const
    {
        size_t untouched = 0;
        while (untouched < stack_size && (unsigned char)stack[untouched] == unused)
            ++untouched;
        return stack_size - untouched;
    }
};

int small_stack(int cycles)
{
    small_stack_worker target;
    if (!target.start()) {
        printf("FAILED: worker did not start\n");
        return 2;
    }
    worker &w = target.w;
    auto failed = [&](const char *what, int cycle) {
        printf("FAILED: cycle %d: worker %d %s\n", cycle, w.tid.load(), what);
        return 1;
    };
    auto stopped = [&] { return test::wait_for([&] { return test::waits_for_continue(w.tid); }); };

    pthread_kill(w.handle, SIGSTOP);
    if (!stopped())
        return failed("does not wait for a continue", 0);
    pthread_kill(w.handle, SIGCONT);
    if (!w.runs())
        return failed("does not run", 0);
    size_t after_one = target.depth();

    pthread_kill(w.handle, SIGSTOP);
    if (!stopped())
        return failed("does not wait for a continue", 1);
    for (int cycle = 2; cycle <= cycles; ++cycle) {
        long switches = w.switches();
        pthread_kill(w.handle, SIGCONT);
        pthread_kill(w.handle, SIGSTOP);
        if (!w.waits_again_since(switches))
            return failed("does not wait again", cycle);
    }
    pthread_kill(w.handle, SIGCONT);
    if (!w.runs())
        return failed("does not run", cycles);
    size_t after_all = target.depth();

    w.finish();
    printf("stack used after one stop: %zu bytes; after %d back-to-back stops: %zu bytes\n", after_one, cycles,
           after_all);
    // The deepest byte touched is a high-water mark, and where the spinning
    // worker was interrupted moves the signal frame by a few words: over
    // many stops it may reach a little deeper than after one. A stop taken
    // inside another adds a whole handler frame, thousands of bytes.
    constexpr size_t where_interrupted = 256;
    return after_all <= after_one + where_interrupted ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "pairs") == 0)
        return test::tidfreeze_loaded() ? pairs(atoi(argv[2])) : 2;
    if (argc == 3 && strcmp(argv[1], "small-stack") == 0)
        return test::tidfreeze_loaded() ? small_stack(atoi(argv[2])) : 2;
    if (argc != 4) {
        fprintf(stderr, "usage: %s CONTROLLERS WORKERS-EACH CYCLES-EACH\n       %s pairs COUNT\n       %s small-stack CYCLES\n",
                argv[0], argv[0], argv[0]);
        return 2;
    }
    if (!test::tidfreeze_loaded()) {
        printf("FAILED: tidfreeze.so is not preloaded\n");
        return 2;
    }
    int controllers = atoi(argv[1]), workers_each = atoi(argv[2]), cycles = atoi(argv[3]);

    std::vector<controller> all(controllers);
    for (int c = 0; c < controllers; ++c) {
        all[c].cycles = cycles;
        all[c].seed = 1 + c;
        for (int w = 0; w < workers_each; ++w) {
            all[c].workers.emplace_back(new worker);
            all[c].workers.back()->in_libc = w % 2 == 1;
            if (!all[c].workers.back()->start()) {
                printf("FAILED: worker did not start\n");
                return 2;
            }
        }
    }
    for (auto &each : all)
        pthread_create(&each.thread, nullptr, controller::run, &each);

    long settled_waiting = 0;
    for (auto &each : all) {
        pthread_join(each.thread, nullptr);
        settled_waiting += each.settled_waiting;
        for (auto &w : each.workers)
            w->finish();
    }
    printf("%d controllers x %d workers, %d cycles: passed (%ld back-to-back sequences left the worker "
           "waiting for one more continue)\n",
           controllers, workers_each, controllers * cycles, settled_waiting);
    return 0;
}
