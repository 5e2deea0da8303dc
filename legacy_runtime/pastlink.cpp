// pastlink: the older C++ runtime's allocation entry points, mapped onto the
// C library, and a strcpy that copies correctly when source and destination
// overlap.
//
// The exported names are the older runtime's own, given letter for letter as
// assembler labels, so no name mangling of ours is involved. Nothing of ours
// runs at load: strcpy picks its method for this CPU on its first call.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/platform/x86.h>
#include <immintrin.h>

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
// strcpy. The result is exactly what moving strlen(source) + 1 bytes would
// give, for every overlap, at the speed of a strcpy that does not care.
//
// The text is looked for in blocks that never cross into another page, so
// reading past the terminator (or before the source) never faults: aligned
// blocks, or blocks from the source's own start where the page has room.
// The block is 32 bytes with AVX2, 16 with SSE2, and a machine word on any
// other i386 CPU; the CPU decides on first use.
//
// - A short text is loaded whole into registers before the first store.
// - A longer one with the destination at least a vector block below the
//   source is copied in a single forward pass, each block stored after it
//   was loaded: a store then lands only on source bytes already read.
// - Any other is found whole first, then handed to memmove.

enum { page_size = 4096 };

// Every helper below is inlined into the variant that uses it, whatever the
// optimisation level: a vector passed between a function built for AVX2 and
// one built without it would not arrive intact.

template <size_t size>
struct chunk {
    char bytes[size];
};

template <size_t size>
__attribute__((always_inline)) static inline chunk<size> load_chunk(const char *from)
{
    chunk<size> loaded;
    __builtin_memcpy(&loaded, from, size);
    return loaded;
}

template <size_t size>
__attribute__((always_inline)) static inline void store_chunk(char *to, const chunk<size> &stored)
{
    __builtin_memcpy(to, &stored, size);
}

// A block type gives load (any address), load_aligned (a multiple of size),
// store, any_zeros (non-zero when any of a group of four blocks holds a zero
// byte) and zeros: bits_per_byte bits for each zero byte of the block, lowest
// address lowest. short_text is the longest text moved from registers;
// copies_forward, whether a longer one may be copied in a single pass.
//
// load_aligned reads the whole block, and load_ahead a block from the start
// of a text that ends nearer, both bytes outside the text included; the
// sanitizer is told so.

struct word_ops {
    using block = unsigned long;
    static constexpr size_t size = sizeof(block), bits_per_byte = 8, short_text = 64;
    // Loading, testing and storing one word at a time costs more than
    // finding the end and handing the copy to memmove.
    static constexpr bool copies_forward = false;

    static block load(const char *from)
    {
        block value;
        __builtin_memcpy(&value, from, size);
        return value;
    }

    __attribute__((no_sanitize("address"))) static block load_aligned(const char *from)
    {
        return load(static_cast<const char *>(__builtin_assume_aligned(from, size)));
    }

    __attribute__((no_sanitize("address"))) static block load_ahead(const char *from) { return load(from); }

    static void store(char *to, block value) { __builtin_memcpy(to, &value, size); }

    // The top bit of each byte that is zero, exactly (no borrow between bytes).
    static unsigned long zeros(block value)
    {
        const block low_bits = (block)-1 / 0xff * 0x7f;
        return ~(((value & low_bits) + low_bits) | value | low_bits);
    }

    static unsigned long any_zeros(const block (&group)[4])
    {
        return zeros(group[0]) | zeros(group[1]) | zeros(group[2]) | zeros(group[3]);
    }
};

struct sse2_ops {
    using block = __m128i;
    static constexpr size_t size = 16, bits_per_byte = 1, short_text = 256;
    static constexpr bool copies_forward = true;

    __attribute__((target("sse2"))) static block load(const char *from)
    {
        return _mm_loadu_si128(reinterpret_cast<const block *>(from));
    }

    __attribute__((target("sse2"), no_sanitize("address"))) static block load_aligned(const char *from)
    {
        return _mm_load_si128(reinterpret_cast<const block *>(from));
    }

    __attribute__((target("sse2"), no_sanitize("address"))) static block load_ahead(const char *from)
    {
        return _mm_loadu_si128(reinterpret_cast<const block *>(from));
    }

    __attribute__((target("sse2"))) static void store(char *to, block value)
    {
        _mm_storeu_si128(reinterpret_cast<block *>(to), value);
    }

    __attribute__((target("sse2"))) static unsigned long zeros(block value)
    {
        return (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(value, _mm_setzero_si128()));
    }

    __attribute__((target("sse2"))) static unsigned long any_zeros(const block (&group)[4])
    {
        return zeros(_mm_min_epu8(_mm_min_epu8(group[0], group[1]), _mm_min_epu8(group[2], group[3])));
    }
};

struct avx2_ops {
    using block = __m256i;
    static constexpr size_t size = 32, bits_per_byte = 1, short_text = 512;
    static constexpr bool copies_forward = true;

    __attribute__((target("avx2"))) static block load(const char *from)
    {
        return _mm256_loadu_si256(reinterpret_cast<const block *>(from));
    }

    __attribute__((target("avx2"), no_sanitize("address"))) static block load_aligned(const char *from)
    {
        return _mm256_load_si256(reinterpret_cast<const block *>(from));
    }

    __attribute__((target("avx2"), no_sanitize("address"))) static block load_ahead(const char *from)
    {
        return _mm256_loadu_si256(reinterpret_cast<const block *>(from));
    }

    __attribute__((target("avx2"))) static void store(char *to, block value)
    {
        _mm256_storeu_si256(reinterpret_cast<block *>(to), value);
    }

    __attribute__((target("avx2"))) static unsigned long zeros(block value)
    {
        return (unsigned)_mm256_movemask_epi8(_mm256_cmpeq_epi8(value, _mm256_setzero_si256()));
    }

    __attribute__((target("avx2"))) static unsigned long any_zeros(const block (&group)[4])
    {
        return zeros(_mm256_min_epu8(_mm256_min_epu8(group[0], group[1]), _mm256_min_epu8(group[2], group[3])));
    }
};

template <class ops>
__attribute__((always_inline)) static inline size_t first_zero(unsigned long zeros)
{
    return (size_t)__builtin_ctzl(zeros) / ops::bits_per_byte;
}

// Moves `count` bytes, size < count <= 2 * size, as two runs of `size` bytes
// that cover the range from either end (overlapping in the middle), all
// loaded before the first store.
template <class ops, size_t size>
__attribute__((always_inline)) static inline void move_ends(char *destination, const char *source, size_t count)
{
    if constexpr (size >= ops::size) {
        constexpr size_t pieces = size / ops::size;
        typename ops::block head[pieces], tail[pieces];
#pragma GCC unroll 8
        for (size_t i = 0; i < pieces; ++i) {
            head[i] = ops::load(source + i * ops::size);
            tail[i] = ops::load(source + count - size + i * ops::size);
        }
#pragma GCC unroll 8
        for (size_t i = 0; i < pieces; ++i) {
            ops::store(destination + i * ops::size, head[i]);
            ops::store(destination + count - size + i * ops::size, tail[i]);
        }
    } else if constexpr (size == sse2_ops::size) {
        // Within an AVX2 variant: one SSE2 block in a register. A plain
        // 16-byte copy went through the stack, and the 32-byte-aligned frame
        // it needed cost every short copy.
        sse2_ops::block head = sse2_ops::load(source), tail = sse2_ops::load(source + count - size);
        sse2_ops::store(destination, head);
        sse2_ops::store(destination + count - size, tail);
    } else {
        chunk<size> head = load_chunk<size>(source), tail = load_chunk<size>(source + count - size);
        store_chunk(destination, head);
        store_chunk(destination + count - size, tail);
    }
}

// 1 <= count <= most <= ops::short_text.
template <class ops, size_t most>
__attribute__((always_inline)) static inline void move_short(char *destination, const char *source, size_t count)
{
    if (count <= 2)
        move_ends<ops, 1>(destination, source, count);
    else if (most <= 4 || count <= 4)
        move_ends<ops, 2>(destination, source, count);
    else if (most <= 8 || count <= 8)
        move_ends<ops, 4>(destination, source, count);
    else if (most <= 16 || count <= 16)
        move_ends<ops, 8>(destination, source, count);
    else if (most <= 32 || count <= 32)
        move_ends<ops, 16>(destination, source, count);
    else if (most <= 64 || count <= 64)
        move_ends<ops, 32>(destination, source, count);
    else if (most <= 128 || count <= 128)
        move_ends<ops, 64>(destination, source, count);
    else if (most <= 256 || count <= 256)
        move_ends<ops, 128>(destination, source, count);
    else
        move_ends<ops, 256>(destination, source, count);
}

// Long texts are read in groups of four aligned blocks, which share a page.
constexpr size_t group_blocks = 4;

template <class ops>
__attribute__((always_inline)) static inline void load_group(typename ops::block (&group)[group_blocks],
                                                             const char *from)
{
#pragma GCC unroll 4
    for (size_t i = 0; i < group_blocks; ++i)
        group[i] = ops::load_aligned(from + i * ops::size);
}

// The length of the text at `from`, which lies on a block boundary.
template <class ops>
__attribute__((always_inline)) static inline size_t length_from_aligned(const char *from)
{
    const size_t size = ops::size;
    size_t at = 0;
    for (; (uintptr_t)(from + at) % (group_blocks * size) != 0; at += size) {
        unsigned long zeros = ops::zeros(ops::load_aligned(from + at));
        if (zeros != 0)
            return at + first_zero<ops>(zeros);
    }
    for (;; at += group_blocks * size) {
        typename ops::block group[group_blocks];
        load_group<ops>(group, from + at);
        if (ops::any_zeros(group)) {
            // Unrolled, so that the group stays in registers.
#pragma GCC unroll 4
            for (size_t i = 0; i < group_blocks - 1; ++i) {
                unsigned long zeros = ops::zeros(group[i]);
                if (zeros != 0)
                    return at + i * size + first_zero<ops>(zeros);
            }
            return at + (group_blocks - 1) * size + first_zero<ops>(ops::zeros(group[group_blocks - 1]));
        }
    }
}

// The destination is at least a block below the source, and the first
// `known` bytes, at least a block and ending on a block boundary, hold no
// terminator.
template <class ops>
__attribute__((always_inline)) static inline void copy_forward(char *destination, const char *source, size_t known)
{
    const size_t size = ops::size;
#pragma GCC unroll 8
    for (size_t at = 0; at < known - size; at += size)
        ops::store(destination + at, ops::load(source + at));
    ops::store(destination + known - size, ops::load(source + known - size));

    size_t at = known;
    unsigned long zeros = 0;
    for (; (uintptr_t)(source + at) % (group_blocks * size) != 0; at += size) {
        typename ops::block one = ops::load_aligned(source + at);
        zeros = ops::zeros(one);
        if (zeros != 0)
            break;
        ops::store(destination + at, one);
    }
    while (zeros == 0) {
        typename ops::block group[group_blocks];
        load_group<ops>(group, source + at);
        if (ops::any_zeros(group)) {
#pragma GCC unroll 4
            for (size_t i = 0; i < group_blocks; ++i) {
                zeros = ops::zeros(group[i]);
                if (zeros != 0)
                    break;
                ops::store(destination + at, group[i]);
                at += size;
            }
        } else {
#pragma GCC unroll 4
            for (size_t i = 0; i < group_blocks; ++i)
                ops::store(destination + at + i * size, group[i]);
            at += group_blocks * size;
        }
    }
    // The last block of the text, which may overlap the one before.
    size_t count = at + first_zero<ops>(zeros) + 1;
    ops::store(destination + count - size, ops::load(source + count - size));
}

// A text longer than ops::short_text: its first `known` bytes, at least a
// block and ending on a block boundary, hold no terminator.
template <class ops>
__attribute__((always_inline)) static inline char *copy_long(char *destination, const char *source, size_t known)
{
    uintptr_t to = (uintptr_t)destination, from = (uintptr_t)source;
    if (ops::copies_forward && to < from && from - to >= ops::size)
        copy_forward<ops>(destination, source, known);
    else
        memmove(destination, source, known + length_from_aligned<ops>(source + known) + 1);
    return destination;
}

// How much of a text the first look covers where its page has room: on
// x86-64, which always has SSE2, 128 bytes before any choice is made; on
// i386, one block of the chosen method.
template <class ops>
constexpr size_t first_look = sizeof(void *) == 8 ? 128 : ops::size;

// Looks for the terminator in the blocks from `from` to `to` bytes past the
// source, read from the source's own start (the caller has checked that they
// lie in its page), and moves the text when it ends there.
template <class ops, size_t from, size_t to>
__attribute__((always_inline)) static inline bool moved_ahead(char *destination, const char *source)
{
#pragma GCC unroll 16
    for (size_t offset = from; offset < to; offset += ops::size) {
        unsigned long zeros = ops::zeros(ops::load_ahead(source + offset));
        if (zeros != 0) {
            move_short<ops, to>(destination, source, offset + first_zero<ops>(zeros) + 1);
            return true;
        }
    }
    return false;
}

// The zero bytes of the aligned block that holds the source's start, from
// that start on.
template <class ops>
__attribute__((always_inline)) static inline unsigned long first_block_zeros(const char *source)
{
    size_t misaligned = (uintptr_t)source % ops::size;
    return ops::zeros(ops::load_aligned(source - misaligned)) >> (misaligned * ops::bits_per_byte);
}

template <class ops>
__attribute__((always_inline)) static inline char *copy_text(char *destination, const char *source)
{
    const size_t size = ops::size;
    size_t misaligned = (uintptr_t)source % size;
    // The common case: the first short_text bytes lie in one page, so blocks
    // read from the source's own start cannot fault; the first look has
    // covered the start of them.
    if ((uintptr_t)source % page_size <= page_size - ops::short_text) {
        constexpr size_t looked = first_look<ops> <= ops::short_text ? first_look<ops> : 0;
        if (moved_ahead<ops, looked, ops::short_text>(destination, source))
            return destination;
        return copy_long<ops>(destination, source, ops::short_text - misaligned);
    }
    unsigned long zeros = first_block_zeros<ops>(source);
    if (zeros != 0) {
        move_short<ops, ops::short_text>(destination, source, first_zero<ops>(zeros) + 1);
        return destination;
    }
    // Unrolled, the blocks lie at constant offsets from the first one.
    const char *first = source - misaligned;
#pragma GCC unroll 16
    for (size_t offset = size; offset < ops::short_text; offset += size) {
        zeros = ops::zeros(ops::load_aligned(first + offset));
        if (zeros != 0) {
            move_short<ops, ops::short_text>(destination, source, offset - misaligned + first_zero<ops>(zeros) + 1);
            return destination;
        }
    }
    return copy_long<ops>(destination, source, ops::short_text - misaligned);
}

// The first `span` bytes, where most texts end; any other text goes on to
// `rest`, out of line, so that a short text pays only for what it uses.
template <class ops, size_t span>
__attribute__((always_inline)) static inline char *copy_start(char *destination, const char *source,
                                                              char *(*rest)(char *, const char *))
{
    if ((uintptr_t)source % page_size <= page_size - span) {
        if (moved_ahead<ops, 0, span>(destination, source))
            return destination;
    } else {
        unsigned long zeros = first_block_zeros<ops>(source);
        if (zeros != 0) {
            move_short<ops, ops::size>(destination, source, first_zero<ops>(zeros) + 1);
            return destination;
        }
    }
    return rest(destination, source);
}

// Each variant has the block type's instructions enabled and everything it
// calls of ours inlined, so no call leaves it with a vector in hand. A
// variant's copy_rest_* takes a text on from its first look.
__attribute__((flatten, noinline)) static char *copy_rest_words(char *destination, const char *source)
{
    return copy_text<word_ops>(destination, source);
}

__attribute__((target("sse2"), flatten, noinline)) static char *copy_rest_sse2(char *destination, const char *source)
{
    return copy_text<sse2_ops>(destination, source);
}

__attribute__((target("avx2"), flatten, noinline)) static char *copy_rest_avx2(char *destination, const char *source)
{
    return copy_text<avx2_ops>(destination, source);
}

enum strcpy_method { not_chosen, words, sse2, avx2 };

// Chosen on first use; threads that race to choose all choose the same.
static int strcpy_method;

using copy_fn = char *(*)(char *, const char *);

// Out of line, so that the copies that follow the first need no stack frame.
__attribute__((cold, noinline)) static char *choose_then_copy(char *destination, const char *source, copy_fn again)
{
    int method = CPU_FEATURE_ACTIVE(AVX2) ? avx2 : CPU_FEATURE_ACTIVE(SSE2) ? sse2 : words;
    __atomic_store_n(&strcpy_method, method, __ATOMIC_RELAXED);
    return again(destination, source);
}

// Hands the copy to the one of the three that fits the chosen method; on
// first use, chooses and comes back through `again`.
__attribute__((always_inline)) static inline char *copy_by_method(char *destination, const char *source,
                                                                  copy_fn with_avx2, copy_fn with_sse2,
                                                                  copy_fn with_words, copy_fn again)
{
    int method = __atomic_load_n(&strcpy_method, __ATOMIC_RELAXED);
    if (__builtin_expect(method == avx2, 1))
        return with_avx2(destination, source);
    if (method == sse2)
        return with_sse2(destination, source);
    if (method == words)
        return with_words(destination, source);
    return choose_then_copy(destination, source, again);
}

#if defined(__x86_64__)
static char *copy_rest(char *destination, const char *source)
{
    return copy_by_method(destination, source, copy_rest_avx2, copy_rest_sse2, copy_rest_words, copy_rest);
}

// Every x86-64 CPU has SSE2: the first look needs no choice.
char *overlap_safe_strcpy(char *destination, const char *source)
{
    return copy_start<sse2_ops, first_look<sse2_ops>>(destination, source, copy_rest);
}
#else
// On i386 the first look is one block of the chosen method.
__attribute__((flatten, noinline)) static char *copy_words(char *destination, const char *source)
{
    return copy_start<word_ops, first_look<word_ops>>(destination, source, copy_rest_words);
}

__attribute__((target("sse2"), flatten, noinline)) static char *copy_sse2(char *destination, const char *source)
{
    return copy_start<sse2_ops, first_look<sse2_ops>>(destination, source, copy_rest_sse2);
}

__attribute__((target("avx2"), flatten, noinline)) static char *copy_avx2(char *destination, const char *source)
{
    return copy_start<avx2_ops, first_look<avx2_ops>>(destination, source, copy_rest_avx2);
}

static char *copy_chosen(char *destination, const char *source)
{
    return copy_by_method(destination, source, copy_avx2, copy_sse2, copy_words, copy_chosen);
}

char *overlap_safe_strcpy(char *destination, const char *source)
{
    return copy_chosen(destination, source);
}
#endif
