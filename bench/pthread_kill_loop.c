/* Calls pthread_kill(target, SIGURG) COUNT times on a live thread. SIGURG is
 * ignored by default, so the kernel drops it and the loop measures the call
 * alone. Run with and without tidfreeze.so preloaded to see what it adds.
 * usage: pthread_kill_loop COUNT */
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

static void *wait_forever(void *unused)
{
    for (;;)
        pause();
    return unused;
}

int main(int argc, char **argv)
{
    long count = argc > 1 ? atol(argv[1]) : 1000000;
    pthread_t target;
    if (pthread_create(&target, NULL, wait_forever, NULL) != 0)
        return 1;
    for (long i = 0; i < count; ++i)
        if (pthread_kill(target, SIGURG) != 0)
            return 1;
    return 0;
}
