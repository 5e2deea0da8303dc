/* A host whose thread copies a short text while another thread writes, with
 * no lock, the bytes right after the text's terminator: correct, as the copy
 * reads nothing past the terminator. Under a checker of races (helgrind,
 * drd), strcpy must not be seen reading those bytes, as a copy by blocks
 * reads them. Exits 0 when every copy is right. */
#include <pthread.h>
#include <string.h>

#define COPIES 2000

static char texts[64] __attribute__((aligned(64)));
static char copy[64];

/* Writes the bytes after the terminator, none of them zero. */
static void *write_after_text(void *unused)
{
    (void)unused;
    for (int round = 0; round < COPIES; ++round)
        for (int at = 13; at < 40; ++at)
            texts[at] = (char)(round % 255 + 1);
    return NULL;
}

int main(void)
{
    memset(texts, 'x', 12);
    texts[12] = '\0';
    pthread_t writer;
    if (pthread_create(&writer, NULL, write_after_text, NULL) != 0)
        return 2;
    int wrong = 0;
    for (int round = 0; round < COPIES; ++round) {
        strcpy(copy, texts);
        wrong += strlen(copy) != 12;
    }
    pthread_join(writer, NULL);
    return wrong == 0 ? 0 : 1;
}
