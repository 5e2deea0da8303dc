/* Calls pthread_kill(pthread_self(), SIGURG) COUNT times. SIGURG is ignored
 * by default, so the kernel drops it and the loop measures the call alone.
 * Run with and without tidfreeze.so preloaded to see what it adds. One
 * thread: a second one, blocked, keeps valgrind's i386 build under qemu-user
 * from ever ending the program.
 * usage: pthread_kill_loop COUNT */
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    long count = argc > 1 ? atol(argv[1]) : 1000000;
    pthread_t self = pthread_self();
    for (long i = 0; i < count; ++i)
        if (pthread_kill(self, SIGURG) != 0)
            return 1;
    return 0;
}
