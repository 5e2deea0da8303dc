/* Starts and joins a thread, forks, and starts and joins a thread in the
 * child; the parent waits for the child. Nothing else: no library of ours is
 * loaded. Under an emulator whose fork does not leave its own locks sound,
 * the child's thread can wait for ever. bench/fork_hang.sh runs it. */
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

static void *nothing(void *arg) { return arg; }

static int start_and_join(void)
{
    pthread_t thread;
    return pthread_create(&thread, NULL, nothing, NULL) == 0 && pthread_join(thread, NULL) == 0;
}

int main(void)
{
    if (!start_and_join())
        return 2;
    pid_t child = fork();
    if (child < 0)
        return 2;
    if (child == 0)
        _exit(start_and_join() ? 0 : 3);
    int status;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}
