/* The older C++ runtime's entry points as an old program refers to them. */
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
void *old_new(size_t size) __asm__("__builtin_new");
void *old_vec_new(size_t size) __asm__("__builtin_vec_new");
void old_delete(void *object) __asm__("__builtin_delete");
void old_vec_delete(void *array) __asm__("__builtin_vec_delete");
typedef void (*old_new_handler)(void);
old_new_handler old_set_new_handler(old_new_handler handler) __asm__("set_new_handler__FPFv_v");
void *old_placement_new(size_t size, void *place) __asm__("__nw__FUiPv");
/* What the older compilers put in a virtual table's slot for a pure virtual
 * function. */
void old_pure_virtual(void) __asm__("__pure_virtual");
#ifdef __cplusplus
}
#endif
