// The older C++ runtime's allocation entry points, mapped onto the C library:
// one malloc, no handler, no retry; exhaustion gives null.
//
// The exported names are the older runtime's own, given letter for letter as
// assembler labels, so no name mangling of ours is involved.

#include <stdlib.h>

#define EXPORT extern "C" __attribute__((visibility("default")))

using new_handler = void (*)();

EXPORT void *builtin_new(size_t size) __asm__("__builtin_new");
EXPORT void *builtin_vec_new(size_t size) __asm__("__builtin_vec_new");
EXPORT void builtin_delete(void *object) __asm__("__builtin_delete");
EXPORT void builtin_vec_delete(void *array) __asm__("__builtin_vec_delete");
EXPORT new_handler set_new_handler(new_handler handler) __asm__("set_new_handler__FPFv_v");
EXPORT void *placement_new(size_t size, void *place) __asm__("__nw__FUiPv");

void *builtin_new(size_t size)
{
    return malloc(size);
}

void *builtin_vec_new(size_t size)
{
    return malloc(size);
}

void builtin_delete(void *object)
{
    free(object);
}

void builtin_vec_delete(void *array)
{
    free(array);
}

// No handler is ever called, so none is recorded.
new_handler set_new_handler(new_handler)
{
    return nullptr;
}

void *placement_new(size_t, void *place)
{
    return place;
}
