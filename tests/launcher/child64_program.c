/* A 64-bit program an old one starts, which needs its own liboldrt.so.2
 * (beside it, along RUNPATH $ORIGIN). */
#include <stdio.h>

int oldrt_child_answer(void);

int main(void)
{
    printf("answer %d\n", oldrt_child_answer());
    return 0;
}
