// pastlink: the older C++ runtime's allocation entry points, mapped onto the
// C library, and a strcpy that copies correctly when source and destination
// overlap.
//
// The exported names are the older runtime's own, given letter for letter as
// assembler labels, so no name mangling of ours is involved.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#define EXPORT extern "C" __attribute__((visibility("default")))

using new_handler = void (*)();

EXPORT void *builtin_new(size_t size) __asm__("__builtin_new");
EXPORT void *builtin_vec_new(size_t size) __asm__("__builtin_vec_new");
EXPORT void builtin_delete(void *object) __asm__("__builtin_delete");
EXPORT void builtin_vec_delete(void *array) __asm__("__builtin_vec_delete");
EXPORT new_handler set_new_handler(new_handler handler) __asm__("set_new_handler__FPFv_v");
EXPORT void *placement_new(size_t size, void *place) __asm__("__nw__FUiPv");
EXPORT char *overlap_safe_strcpy(char *destination, const char *source) __asm__("strcpy");

// ---------------------------------------------------------------------------
// Allocation: one malloc, no handler, no retry; exhaustion gives null.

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

// ---------------------------------------------------------------------------
// strcpy. The result is what moving strlen(source) + 1 bytes would give, but a
// short text (the common case) is found and moved without calling anything:
// it is read whole into registers before the first byte is stored, which is
// overlap-safe in either direction. A long text gets strlen and memmove.

enum { short_text = 64 };

// Finding the terminator reads whole aligned blocks. An aligned block never
// straddles a page, so the bytes it holds beyond the terminator (or before the
// start) are always readable, though they are not part of the text.
#if defined(__SSE2__)
enum { block_size = 16, mask_bits_per_byte = 1 };

// One bit for each zero byte of the block, lowest address lowest.
__attribute__((no_sanitize("address"))) static unsigned long zero_bytes(const char *block)
{
    __m128i bytes = _mm_load_si128((const __m128i *)block);
    return (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()));
}
#else
typedef unsigned long __attribute__((may_alias)) word;
enum { block_size = sizeof(word), mask_bits_per_byte = 8 };

// The top bit of each byte that is zero, exactly (no borrow between bytes).
__attribute__((no_sanitize("address"))) static unsigned long zero_bytes(const char *block)
{
    const word low_bits = (word)-1 / 0xff * 0x7f;
    word bytes = *(const word *)block;
    return ~(((bytes & low_bits) + low_bits) | bytes | low_bits);
}
#endif

// strlen(text) + 1.
static size_t text_size(const char *text)
{
    size_t misalignment = (uintptr_t)text % block_size;
    const char *block = text - misalignment;
    unsigned long zeros = zero_bytes(block) >> (misalignment * mask_bits_per_byte);
    size_t block_offset = 0; // of `block` from text, once aligned
    for (size_t scanned = block_size - misalignment; zeros == 0; scanned += block_size) {
        if (scanned >= short_text)
            return scanned + strlen(text + scanned) + 1;
        block_offset = scanned;
        zeros = zero_bytes(text + scanned);
    }
    return block_offset + (size_t)__builtin_ctzl(zeros) / mask_bits_per_byte + 1;
}

template <size_t size>
struct chunk {
    char bytes[size];
};

// Moves `size` bytes, 1 <= size <= short_text, loading all before storing:
// two chunks that cover the range from either end, overlapping in the middle.
template <size_t size>
static void move_ends(char *destination, const char *source, size_t count)
{
    chunk<size> head, tail;
    __builtin_memcpy(&head, source, size);
    __builtin_memcpy(&tail, source + count - size, size);
    __builtin_memcpy(destination, &head, size);
    __builtin_memcpy(destination + count - size, &tail, size);
}

static void move_short(char *destination, const char *source, size_t size)
{
    if (size > 32)
        move_ends<32>(destination, source, size);
    else if (size > 16)
        move_ends<16>(destination, source, size);
    else if (size > 8)
        move_ends<8>(destination, source, size);
    else if (size > 4)
        move_ends<4>(destination, source, size);
    else if (size > 2)
        move_ends<2>(destination, source, size);
    else
        move_ends<1>(destination, source, size);
}

char *overlap_safe_strcpy(char *destination, const char *source)
{
    size_t size = text_size(source);
    if (size <= short_text)
        move_short(destination, source, size);
    else
        memmove(destination, source, size);
    return destination;
}
