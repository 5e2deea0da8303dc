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

enum { short_text = 128, page_size = 4096 };

// Finding the terminator reads whole blocks of the first short_text bytes, so
// the block holding the terminator is read past it. That is safe where those
// bytes all lie in one page; the sanitizer is told so. A text that starts
// nearer the end of its page is left to strlen.
#if defined(__SSE2__)
enum { block_size = 16, mask_bits_per_byte = 1 };

// One bit for each zero byte of the block, lowest address lowest.
__attribute__((no_sanitize("address"))) static unsigned long zero_bytes(const char *block)
{
    __m128i bytes = _mm_loadu_si128((const __m128i *)block);
    return (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()));
}
#else
enum { block_size = sizeof(unsigned long), mask_bits_per_byte = 8 };

// The top bit of each byte that is zero, exactly (no borrow between bytes).
__attribute__((no_sanitize("address"))) static unsigned long zero_bytes(const char *block)
{
    const unsigned long low_bits = (unsigned long)-1 / 0xff * 0x7f;
    unsigned long bytes;
    __builtin_memcpy(&bytes, block, sizeof bytes);
    return ~(((bytes & low_bits) + low_bits) | bytes | low_bits);
}
#endif

template <size_t size>
struct chunk {
    char bytes[size];
};

template <size_t size>
static chunk<size> load(const char *from)
{
    chunk<size> loaded;
    __builtin_memcpy(&loaded, from, size);
    return loaded;
}

template <size_t size>
static void store(char *to, const chunk<size> &stored)
{
    __builtin_memcpy(to, &stored, size);
}

// Moves `count` bytes, size < count <= 2 * size, with two runs of `size`
// bytes that cover the range from either end (overlapping in the middle),
// all loaded before the first store. Runs longer than 16 bytes go in 16-byte
// pieces, which stay in registers.
template <size_t size>
static void move_ends(char *destination, const char *source, size_t count)
{
    constexpr size_t piece = size < 16 ? size : 16, pieces = size / piece;
    chunk<piece> head[pieces], tail[pieces];
#pragma GCC unroll 8
    for (size_t i = 0; i < pieces; ++i) {
        head[i] = load<piece>(source + i * piece);
        tail[i] = load<piece>(source + count - size + i * piece);
    }
#pragma GCC unroll 8
    for (size_t i = 0; i < pieces; ++i) {
        store(destination + i * piece, head[i]);
        store(destination + count - size + i * piece, tail[i]);
    }
}

// 1 <= size <= short_text.
static void move_short(char *destination, const char *source, size_t size)
{
    if (size <= 2)
        move_ends<1>(destination, source, size);
    else if (size <= 4)
        move_ends<2>(destination, source, size);
    else if (size <= 8)
        move_ends<4>(destination, source, size);
    else if (size <= 16)
        move_ends<8>(destination, source, size);
    else if (size <= 32)
        move_ends<16>(destination, source, size);
    else if (size <= 64)
        move_ends<32>(destination, source, size);
    else
        move_ends<64>(destination, source, size);
}

// The plain form, for a long text or one that starts near the end of a page;
// its first `known` bytes are known not to hold the terminator.
__attribute__((noinline)) static char *move_long(char *destination, const char *source, size_t known)
{
    size_t size = known + strlen(source + known) + 1;
    return static_cast<char *>(memmove(destination, source, size));
}

char *overlap_safe_strcpy(char *destination, const char *source)
{
    if ((uintptr_t)source % page_size > page_size - short_text)
        return move_long(destination, source, 0);
    // Unrolled, the block offsets become constants in the loads.
#pragma GCC unroll 16
    for (size_t offset = 0; offset < short_text; offset += block_size) {
        unsigned long zeros = zero_bytes(source + offset);
        if (zeros != 0) {
            move_short(destination, source, offset + (size_t)__builtin_ctzl(zeros) / mask_bits_per_byte + 1);
            return destination;
        }
    }
    return move_long(destination, source, short_text);
}
