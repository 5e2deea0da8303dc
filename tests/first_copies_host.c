/* A host whose threads make the process's first texts longer than 8 bytes
 * at once, after a barrier, each from a text of its own to a buffer of its
 * own: correct, as nothing is shared. Under a checker of races (helgrind,
 * drd), strcpy's choice of method must not be seen as a race between the
 * threads. Exits 0 when every copy is right. */
#include <pthread.h>
#include <string.h>

#define THREADS 4
#define LENGTH 40

static pthread_barrier_t all_started;

static void *copy_own_text(void *index)
{
    char text[LENGTH + 1], copy[LENGTH + 1];
    memset(text, 'a' + (int)(long)index, LENGTH);
    text[LENGTH] = '\0';
    pthread_barrier_wait(&all_started);
    int wrong = 0;
    for (int round = 0; round < 3; ++round) {
        strcpy(copy, text);
        wrong += memcmp(copy, text, LENGTH + 1) != 0;
    }
    return (void *)(long)wrong;
}

int main(void)
{
    pthread_t threads[THREADS];
    pthread_barrier_init(&all_started, NULL, THREADS);
    for (long index = 0; index < THREADS; ++index)
        if (pthread_create(&threads[index], NULL, copy_own_text, (void *)index) != 0)
            return 2;
    long wrong = 0;
    for (int index = 0; index < THREADS; ++index) {
        void *result;
        pthread_join(threads[index], &result);
        wrong += (long)result;
    }
    return wrong == 0 ? 0 : 1;
}
