// The blocks strcpy reads a text in, one type for each method: 32-bit words,
// 16-byte SSE2 vectors and 32-byte AVX2 vectors. strcpy_copy.h writes the
// copy once over them; strcpy.cpp chooses the method. The words are 32 bits
// in the x86-64 build too, so that its sanitizers run the very copy the i386
// build ships.
//
// A block type gives load (any address), load_aligned (a multiple of size),
// store, any_zeros (non-zero when any of a group of blocks holds a zero
// byte: four words; two or four vectors) and zeros (bits_per_byte bits for
// the block's first zero byte, lowest address lowest, and maybe for later
// ones). short_text is the longest text moved from registers;
// copies_forward, whether a longer one may be copied in a single pass;
// tests_together, whether testing several blocks at once costs less than
// testing each.
//
// load_aligned reads the whole block, and load_ahead a block from the start
// of a text that ends nearer, both bytes outside the text included; the
// sanitizer does not check them.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <immintrin.h>

// Everything strcpy's methods call of ours is inlined into the method's own
// function (ALWAYS_INLINE here, `flatten` on the method), whatever the
// optimisation level: a vector passed between a function built for AVX2 and
// one built without it would not arrive intact.
#define ALWAYS_INLINE __attribute__((always_inline)) static inline

struct word_blocks {
    using block = uint32_t;
    static constexpr size_t size = sizeof(block), bits_per_byte = 8, short_text = 64;
    // Loading, testing and storing one word at a time costs more than
    // finding the end and handing the copy to memmove; and each word of a
    // group needs its own test anyway.
    static constexpr bool copies_forward = false, tests_together = false;

    static block load(const char *from)
    {
        block value;
        __builtin_memcpy(&value, from, size);
        return value;
    }

    __attribute__((no_sanitize("address"))) static block load_aligned(const char *from)
    {
        return load_unchecked(static_cast<const char *>(__builtin_assume_aligned(from, size)));
    }

    __attribute__((no_sanitize("address"))) static block load_ahead(const char *from) { return load_unchecked(from); }

    // Once inlined into a method, which is instrumented, a plain load is
    // checked whatever the attribute says; so under AddressSanitizer the
    // word is read by an instruction of our own, which it does not see.
    // (Vector loads are builtins it does not check.)
    __attribute__((no_sanitize("address"))) static block load_unchecked(const char *from)
    {
#if defined(__SANITIZE_ADDRESS__)
        block value;
        __asm__("movl %1, %0" : "=r"(value) : "m"(*reinterpret_cast<const block *>(from)));
        return value;
#else
        return load(from);
#endif
    }

    static void store(char *to, block value) { __builtin_memcpy(to, &value, size); }

    // The top bit of the first zero byte, and maybe of bytes after it (a
    // zero byte's borrow can mark the byte above it): exact for whether the
    // word holds a zero and where the first one lies, which is all a caller
    // asks, as none reads a word that holds a zero before the text's bytes.
    // A subtraction, a complement and two ands: fewer than a test exact for
    // every byte needs.
    static unsigned long zeros(block value)
    {
        return (value - 0x01010101u) & ~value & 0x80808080u;
    }

    template <size_t count>
    static unsigned long any_zeros(const block (&some)[count])
    {
        static_assert(count == 4, "a group of four words");
        return zeros(some[0]) | zeros(some[1]) | zeros(some[2]) | zeros(some[3]);
    }
};

struct sse2_blocks {
    using block = __m128i;
    static constexpr size_t size = 16, bits_per_byte = 1, short_text = 256;
    static constexpr bool copies_forward = true, tests_together = true;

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

    template <size_t count>
    __attribute__((target("sse2"))) static unsigned long any_zeros(const block (&some)[count])
    {
        static_assert(count == 2 || count == 4, "two or four blocks");
        if constexpr (count == 2)
            return zeros(_mm_min_epu8(some[0], some[1]));
        else
            return zeros(_mm_min_epu8(_mm_min_epu8(some[0], some[1]), _mm_min_epu8(some[2], some[3])));
    }
};

struct avx2_blocks {
    using block = __m256i;
    static constexpr size_t size = 32, bits_per_byte = 1, short_text = 512;
    static constexpr bool copies_forward = true, tests_together = true;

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

    template <size_t count>
    __attribute__((target("avx2"))) static unsigned long any_zeros(const block (&some)[count])
    {
        static_assert(count == 2 || count == 4, "two or four blocks");
        if constexpr (count == 2)
            return zeros(_mm256_min_epu8(some[0], some[1]));
        else
            return zeros(_mm256_min_epu8(_mm256_min_epu8(some[0], some[1]), _mm256_min_epu8(some[2], some[3])));
    }
};
