/* What an old program was linked against: liboldrt.so.2, the older C++
 * runtime, which a current system no longer has. Only its names matter. */
#include <stdlib.h>

#include "old_runtime.h"

void *old_new(size_t size) { (void)size; abort(); }
void *old_vec_new(size_t size) { (void)size; abort(); }
void old_delete(void *object) { (void)object; abort(); }
void old_vec_delete(void *array) { (void)array; abort(); }
old_new_handler old_set_new_handler(old_new_handler handler) { (void)handler; abort(); }
void *old_placement_new(size_t size, void *place) { (void)size; (void)place; abort(); }
#ifdef WITH_EXTRA
/* A name of the older runtime that pastlink.so does not have. */
void oldrt_extra(void) { abort(); }
#endif
