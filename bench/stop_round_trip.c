/* A stop and continue round trip through tidfreeze.so, side by side with
 * the textbook suspend handshake of stop-the-world code, in one run.
 *
 * The textbook: a suspend signal whose handler acknowledges with sem_post
 * and waits in sigsuspend for a restart signal, held off until then; here
 * SIGXCPU and SIGPWR. tidfreeze.so: pthread_kill with SIGSTOP and SIGCONT.
 * Both suspend with the lower number of their two: the kernel delivers
 * pending signals lowest first, so a continue sent right after the stop
 * finds the stop taken and waits for the wait.
 *
 * The worker is blocked in sem_wait. A round trip, the same for both: stop,
 * continue, then let the worker run one lap (sem_post) and wait for it to
 * say so (sem_wait): the worker takes the stop, finds the continue already
 * there, returns and laps. The textbook's acknowledgement is taken after the
 * lap (it is posted, never waited for). So both sides do the same work
 * around the stop, and only the stop differs.
 *
 * Rounds alternate the two, in turn first, so that a machine whose load
 * drifts weighs on both alike. For each: per round trip, the CPU time of
 * the whole process (both threads), of the worker alone, and the wall time;
 * medians over the rounds, and the median over the rounds of the ratio
 * tidfreeze.so / textbook.
 *
 * usage: stop_round_trip [ROUND_TRIPS [ROUNDS]]   (tidfreeze.so preloaded) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { suspend_signal = SIGXCPU, restart_signal = SIGPWR };

static sem_t go, done, acknowledged;
static sigset_t suspended_mask; /* all but the restart signal */
static volatile int quit;

static void suspend_handler(int sig)
{
    int saved_errno = errno;
    (void)sig;
    sem_post(&acknowledged);
    sigsuspend(&suspended_mask);
    errno = saved_errno;
}

static void restart_handler(int sig)
{
    (void)sig;
}

static void *worker(void *unused)
{
    for (;;) {
        while (sem_wait(&go) != 0 && errno == EINTR)
            ;
        if (quit)
            return unused;
        sem_post(&done);
    }
}

static void lap(void)
{
    sem_post(&go);
    while (sem_wait(&done) != 0 && errno == EINTR)
        ;
}

static void tidfreeze_round_trip(pthread_t target)
{
    pthread_kill(target, SIGSTOP);
    pthread_kill(target, SIGCONT);
    lap();
}

static void textbook_round_trip(pthread_t target)
{
    pthread_kill(target, suspend_signal);
    pthread_kill(target, restart_signal);
    lap();
    sem_wait(&acknowledged);
}

static double seconds(clockid_t clock)
{
    struct timespec now;
    clock_gettime(clock, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

struct sample {
    double cpu, worker_cpu, wall; /* per round trip, in microseconds */
};

static struct sample measure(void (*round_trip)(pthread_t), pthread_t target, clockid_t worker_clock, long count)
{
    double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID), worker_cpu = seconds(worker_clock),
           wall = seconds(CLOCK_MONOTONIC);
    for (long i = 0; i < count; ++i)
        round_trip(target);
    struct sample s = {(seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu) * 1e6 / count,
                       (seconds(worker_clock) - worker_cpu) * 1e6 / count,
                       (seconds(CLOCK_MONOTONIC) - wall) * 1e6 / count};
    return s;
}

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double median(double *values, int n)
{
    qsort(values, n, sizeof *values, by_value);
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int main(int argc, char **argv)
{
    long count = argc > 1 ? atol(argv[1]) : 20000;
    int rounds = argc > 2 ? atoi(argv[2]) : 11;
    if (count < 1 || rounds < 1 || rounds > 1000) {
        fprintf(stderr, "usage: %s [ROUND_TRIPS [ROUNDS]]\n", argv[0]);
        return 2;
    }
    if (dlopen("tidfreeze.so", RTLD_NOW | RTLD_NOLOAD) == NULL) {
        fprintf(stderr, "%s: tidfreeze.so is not preloaded\n", argv[0]);
        return 2;
    }

    sigfillset(&suspended_mask);
    sigdelset(&suspended_mask, restart_signal);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_flags = SA_RESTART;
    action.sa_handler = suspend_handler;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, restart_signal);
    sigaction(suspend_signal, &action, NULL);
    action.sa_handler = restart_handler;
    sigemptyset(&action.sa_mask);
    sigaction(restart_signal, &action, NULL);

    sem_init(&go, 0, 0);
    sem_init(&done, 0, 0);
    sem_init(&acknowledged, 0, 0);
    pthread_t target;
    clockid_t worker_clock;
    if (pthread_create(&target, NULL, worker, NULL) != 0 || pthread_getcpuclockid(target, &worker_clock) != 0)
        return 1;

    /* Warm up both. */
    measure(textbook_round_trip, target, worker_clock, count / 10 + 1);
    measure(tidfreeze_round_trip, target, worker_clock, count / 10 + 1);

    static double values[6][1000], ratios[3][1000];
    for (int round = 0; round < rounds; ++round) {
        struct sample textbook, ours;
        if (round % 2 == 0) {
            textbook = measure(textbook_round_trip, target, worker_clock, count);
            ours = measure(tidfreeze_round_trip, target, worker_clock, count);
        } else {
            ours = measure(tidfreeze_round_trip, target, worker_clock, count);
            textbook = measure(textbook_round_trip, target, worker_clock, count);
        }
        double row[6] = {textbook.cpu, ours.cpu, textbook.worker_cpu, ours.worker_cpu, textbook.wall, ours.wall};
        for (int i = 0; i < 6; ++i)
            values[i][round] = row[i];
        for (int i = 0; i < 3; ++i)
            ratios[i][round] = row[2 * i + 1] / row[2 * i];
    }
    quit = 1;
    sem_post(&go);
    pthread_join(target, NULL);

    const char *names[3] = {"CPU time, both threads", "CPU time, the stopped thread", "wall time"};
    printf("%ld round trips x %d rounds; medians, microseconds per round trip\n", count, rounds);
    printf("%-30s %10s %14s %8s\n", "", "textbook", "tidfreeze.so", "ratio");
    for (int i = 0; i < 3; ++i)
        printf("%-30s %10.3f %14.3f %8.3f\n", names[i], median(values[2 * i], rounds),
               median(values[2 * i + 1], rounds), median(ratios[i], rounds));
    return 0;
}
