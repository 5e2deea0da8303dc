/* What an old program was linked against: a runtime that defines the older
 * C++ runtime's entry points. Only its names matter; at run time an empty
 * library with the same soname stands in its place, so that the names can
 * be found only in a preloaded library. */
#include <stddef.h>
#include <stdlib.h>

#include "old_runtime.h"

void *old_new(size_t size) { (void)size; abort(); }
void *old_vec_new(size_t size) { (void)size; abort(); }
void old_delete(void *object) { (void)object; abort(); }
void old_vec_delete(void *array) { (void)array; abort(); }
old_new_handler old_set_new_handler(old_new_handler handler) { (void)handler; abort(); }
void *old_placement_new(size_t size, void *place) { (void)size; (void)place; abort(); }
void old_pure_virtual(void) { abort(); }
#ifdef WITH_EXTRA
/* A name of the older runtime that pastlink.so does not have. */
void oldrt_extra(void) { abort(); }
#endif
