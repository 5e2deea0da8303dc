/* A library whose initialiser calls pthread_kill() before tidfreeze.so's own
 * initialiser has run: the loader initialises later preloads first. */
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

__attribute__((constructor)) static void call_before_set_up(void)
{
    static const char said[] = "early caller\n";
    if (write(STDERR_FILENO, said, sizeof said - 1) < 0)
        return;
    pthread_kill(pthread_self(), SIGCONT);
}
