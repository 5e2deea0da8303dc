/* A program linked against the C library first and tidfreeze.so after it, so
 * that nothing after tidfreeze.so in the search order defines pthread_kill.
 * Its pthread_kill, reached through dlsym, must answer ENOSYS. */
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>

int main(void)
{
    void *library = dlopen("tidfreeze.so", RTLD_NOW | RTLD_NOLOAD);
    if (library == NULL) {
        printf("tidfreeze.so is not loaded\n");
        return 2;
    }
    int (*its_pthread_kill)(pthread_t, int) =
        (int (*)(pthread_t, int))dlsym(library, "pthread_kill");
    int result = its_pthread_kill(pthread_self(), SIGURG);
    if (result != ENOSYS) {
        printf("answered %d, expected ENOSYS\n", result);
        return 1;
    }
    return 0;
}
