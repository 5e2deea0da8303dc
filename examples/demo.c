/* demo: a small program written the way an old 32-bit program is.
 *
 * Three workers count steps. The main thread stops worker B with
 * pthread_kill(..., SIGSTOP), shows that B froze while A and C went on,
 * continues B with SIGCONT, then uses the older C++ runtime's allocation
 * entry points and copies a text onto itself with strcpy.
 *
 * It needs tidfreeze.so and pastlink.so preloaded: run it through bin/oldhost.
 * Exits 0 when everything behaved. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "old_runtime.h"

#define WORKERS 3

static volatile long steps[WORKERS];
static volatile int finished;
static struct timespec started;

static void nap(long milliseconds)
{
    struct timespec pause = {milliseconds / 1000, milliseconds % 1000 * 1000000L};
    nanosleep(&pause, NULL);
}

static void *count_steps(void *arg)
{
    volatile long *mine = arg;
    while (!finished) {
        ++*mine;
        nap(10);
    }
    return NULL;
}

static void say(const char *what)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double elapsed = (double)(now.tv_sec - started.tv_sec) + (now.tv_nsec - started.tv_nsec) / 1e9;
    printf("%6.2fs  %s\n", elapsed, what);
}

/* Shows the workers' progress for a while; `moved` gets how far each got. */
static void watch(int rounds, long moved[WORKERS])
{
    long before[WORKERS];
    for (int w = 0; w < WORKERS; ++w)
        before[w] = steps[w];
    for (int round = 0; round < rounds; ++round) {
        nap(250);
        char line[128];
        snprintf(line, sizeof line, "progress   A %4ld   B %4ld   C %4ld", steps[0], steps[1], steps[2]);
        say(line);
    }
    for (int w = 0; w < WORKERS; ++w)
        moved[w] = steps[w] - before[w];
}

/* Without tidfreeze.so, SIGSTOP would stop this whole process. */
static int thread_stop_loaded(void)
{
    Dl_info info;
    return dladdr((void *)pthread_kill, &info) && info.dli_fname && strstr(info.dli_fname, "tidfreeze");
}

static int freeze_and_thaw(pthread_t workers[WORKERS])
{
    char line[128];
    long moved[WORKERS];
    watch(2, moved);

    snprintf(line, sizeof line, "main       pthread_kill(B, SIGSTOP) -> %d", pthread_kill(workers[1], SIGSTOP));
    say(line);
    nap(50); /* let the stop land before measuring */
    watch(3, moved);
    int froze = moved[1] == 0 && moved[0] > 0 && moved[2] > 0;
    say(froze ? "check      B froze while A and C went on" : "check      FAILED: B did not freeze alone");

    snprintf(line, sizeof line, "main       pthread_kill(B, SIGCONT) -> %d", pthread_kill(workers[1], SIGCONT));
    say(line);
    watch(2, moved);
    int thawed = moved[1] > 0;
    say(thawed ? "check      B counts again" : "check      FAILED: B did not continue");
    return froze && thawed;
}

static int old_runtime_calls(void)
{
    int ok = 1;
    char *object = old_new(32);
    char *array = old_vec_new(64);
    ok &= object != NULL && array != NULL;
    old_delete(object);
    old_vec_delete(array);
    ok &= old_set_new_handler(NULL) == NULL;
    char place[16];
    ok &= old_placement_new(sizeof place, place) == place;
    say(ok ? "runtime    __builtin_new/__builtin_delete, vec forms, set_new_handler, placement new: ok"
           : "runtime    FAILED: an older-runtime entry point misbehaved");
    return ok;
}

static int overlapping_copies(void)
{
    char text[64] = "..an old program moves text onto itself";
    char line[160];

    strcpy(text, text + 2); /* one step towards the start */
    int left = strcmp(text, "an old program moves text onto itself") == 0;
    snprintf(line, sizeof line, "strcpy     shifted left:  \"%s\" %s", text, left ? "ok" : "CORRUPTED");
    say(line);

    strcpy(text + 3, text); /* three steps towards the end */
    int right = strcmp(text + 3, "an old program moves text onto itself") == 0;
    snprintf(line, sizeof line, "strcpy     shifted right: \"%s\" %s", text + 3, right ? "ok" : "CORRUPTED");
    say(line);
    return left && right;
}

int main(void)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    clock_gettime(CLOCK_MONOTONIC, &started);

    if (!thread_stop_loaded()) {
        fprintf(stderr, "demo: tidfreeze.so is not loaded; run me through bin/oldhost\n");
        return 2;
    }

    pthread_t workers[WORKERS];
    say("start      workers A, B and C count a step every 10 ms");
    for (int w = 0; w < WORKERS; ++w)
        pthread_create(&workers[w], NULL, count_steps, (void *)&steps[w]);

    int ok = freeze_and_thaw(workers);
    finished = 1;
    for (int w = 0; w < WORKERS; ++w)
        pthread_join(workers[w], NULL);

    ok &= old_runtime_calls();
    ok &= overlapping_copies();
    say(ok ? "done       all good" : "done       SOMETHING WENT WRONG");
    return ok ? 0 : 1;
}
