// strcpy, overlap-safe: its entry point, and which method copies on this CPU.
//
// The methods, one for each block type of strcpy_blocks.h, chosen on the
// first call from the CPU features the C library reports and kept:
//   avx512 on x86-64, the avx2 method's look, then 64-byte blocks to find
//          a longer text's end, on a CPU with AVX-512BW whose clock 512-bit
//          loads do not slow: one with AVX-VNNI too, the C library's own
//          test for moving in 64-byte blocks;
//   avx2   32-byte blocks, on a CPU with AVX2;
//   sse2   16-byte blocks, on one with SSE2 but not AVX2;
//   words  machine words, on any other i386 CPU. (The x86-64 build has no
//          use for it: the C library there does not start on a CPU without
//          SSE2.)
// Each method's functions below are built for its instructions, with the
// copy of strcpy_copy.h inlined into them. On x86-64, strcpy looks at a
// text's first 16 bytes itself, before the choice.
//
// Why not an ifunc, which the loader would resolve once: a host library
// bound at load (linked with -z now, or run with LD_BIND_NOW) that calls
// strcpy is relocated before pastlink.so, which is preloaded, has been; the
// loader then prints "Relink `LIBRARY' with `pastlink.so' for IFUNC symbol
// `strcpy'" on every start. So nothing of ours runs at load: the first call
// chooses.

#include "strcpy_copy.h"

#include <sys/platform/x86.h>

extern "C" __attribute__((visibility("default"))) char *overlap_safe_strcpy(char *destination, const char *source)
    __asm__("strcpy");

enum strcpy_method { not_chosen, words, sse2, avx2, avx512 };

// Chosen on first use; threads that race to choose all choose the same.
static int strcpy_method;

using copy_fn = char *(*)(char *, const char *);

// Out of line, so that the copies that follow the first need no stack frame.
__attribute__((cold, noinline)) static char *choose_then_copy(char *destination, const char *source, copy_fn again)
{
    int method = CPU_FEATURE_ACTIVE(AVX2) ? avx2 : CPU_FEATURE_ACTIVE(SSE2) ? sse2 : words;
#if defined(__x86_64__)
    if (CPU_FEATURE_ACTIVE(AVX512BW) && CPU_FEATURE_ACTIVE(AVX_VNNI))
        method = avx512;
#endif
    __atomic_store_n(&strcpy_method, method, __ATOMIC_RELAXED);
    return again(destination, source);
}

// Hands the copy to the function of the chosen method; on first use,
// chooses and comes back through `again`.
ALWAYS_INLINE char *copy_by_method(char *destination, const char *source, copy_fn with_avx512, copy_fn with_avx2,
                                   copy_fn with_sse2, copy_fn with_words, copy_fn again)
{
    int method = __atomic_load_n(&strcpy_method, __ATOMIC_RELAXED);
    if (with_avx512 != nullptr && __builtin_expect(method == avx512, 1))
        return with_avx512(destination, source);
    if (__builtin_expect(method == avx2, 1))
        return with_avx2(destination, source);
    if (method == sse2)
        return with_sse2(destination, source);
    if (method == words)
        return with_words(destination, source);
    return choose_then_copy(destination, source, again);
}

#if defined(__x86_64__)
// Every x86-64 CPU has SSE2, so strcpy itself looks at the first 16 bytes
// before the method is chosen, and checks the page once for both looks
// (copy_head): a text that ends there pays for no choice and no vzeroupper.
// The method then looks on from there to 128 bytes in its own blocks, four
// tests with AVX2 (the last block over half of the one before), and moves a
// text that ends there from registers; the C library's strlen and memmove
// take any other text on (copy_measured), or with avx512 our own 64-byte
// blocks find its end (copy_scanned). None is left to words.
constexpr size_t head_look = sse2_blocks::size, first_look = 128;

// How far a text is moved from registers once its end is found:
// with AVX2 up to 256 bytes (eight blocks; 512 bytes moved so lose to
// memmove); with SSE2, on a CPU whose C library reads 16-byte blocks too, no
// further than the look, as the build before the methods did.
constexpr size_t avx2_held = 256;

// Where avx512 moves a longer text by the destination's lines
// (move_by_lines) rather than by memmove: below 2 KiB only where memmove's
// blocks could straddle a page (elsewhere memmove measured faster); from 2
// to 16 KiB always (lines measured 10 to 28% faster, wherever the
// destination lies); beyond, never (memmove measured as fast or faster).
constexpr size_t avx512_lined_always = 2048, avx512_lined_most = 16384;

__attribute__((target("avx2"), flatten, noinline)) static char *move_held_avx2(char *destination, const char *source,
                                                                              size_t count)
{
    return move_held<avx2_blocks, first_look, avx2_held>(destination, source, count);
}

template <size_t held, char *(*move)(char *, const char *, size_t)>
__attribute__((noinline)) static char *measure_then_move(char *destination, const char *source)
{
    return copy_measured<first_look, held>(destination, source, move);
}

__attribute__((target("sse2"), flatten, noinline)) static char *copy_sse2(char *destination, const char *source)
{
    return copy_ahead<sse2_blocks, first_look, head_look>(destination, source, measure_then_move<first_look, nullptr>);
}

__attribute__((target("avx2"), flatten, noinline)) static char *copy_avx2(char *destination, const char *source)
{
    return copy_ahead<avx2_blocks, first_look, head_look>(destination, source,
                                                          measure_then_move<avx2_held, move_held_avx2>);
}

// The look as avx2's; past it, where the C library's memmove reads 64-byte
// blocks, so do we (copy_scanned), in the same function: nothing is called
// before memmove, so nothing needs a stack frame (with the scan in a
// function of its own, texts of 767 bytes to 2 KiB measured 5 to 15%
// slower).
__attribute__((target("avx2,avx512bw"), flatten)) static char *scan_avx512(char *destination, const char *source)
{
    return copy_scanned<avx512_blocks, avx2_blocks, first_look, avx2_held, avx512_lined_always, avx512_lined_most>(
        destination, source);
}

__attribute__((target("avx2,avx512bw"), flatten, noinline)) static char *copy_avx512(char *destination,
                                                                                     const char *source)
{
    return copy_ahead<avx2_blocks, first_look, head_look>(destination, source, scan_avx512);
}

constexpr copy_fn copy_words = copy_sse2;
#else
constexpr copy_fn copy_avx512 = nullptr;
// On i386, where a CPU may have no SSE2, the choice comes first. The first
// look is one word with words; 32 bytes in 16-byte blocks with SSE2 and with
// AVX2, where no 32-byte register means no vzeroupper and no stack frame
// aligned for one. The C library's strlen there is for SSE2 at best.
constexpr size_t word_look = word_blocks::size, vector_look = 2 * sse2_blocks::size;

// copy_rest_* takes a text on from the first look, which covered its first
// `looked` bytes (copy_text).
template <size_t looked>
__attribute__((flatten, noinline)) static char *copy_rest_words(char *destination, const char *source)
{
    return copy_text<word_blocks, looked>(destination, source);
}

template <size_t looked>
__attribute__((target("sse2"), flatten, noinline)) static char *copy_rest_sse2(char *destination, const char *source)
{
    return copy_text<sse2_blocks, looked>(destination, source);
}

template <size_t looked>
__attribute__((target("avx2"), flatten, noinline)) static char *copy_rest_avx2(char *destination, const char *source)
{
    return copy_text<avx2_blocks, looked>(destination, source);
}

__attribute__((flatten, noinline)) static char *copy_words(char *destination, const char *source)
{
    return copy_start<word_blocks, word_look>(destination, source, copy_rest_words<word_look>);
}

__attribute__((target("sse2"), flatten, noinline)) static char *copy_sse2(char *destination, const char *source)
{
    return copy_start<sse2_blocks, vector_look>(destination, source, copy_rest_sse2<vector_look>);
}

__attribute__((target("avx2"), flatten, noinline)) static char *copy_avx2(char *destination, const char *source)
{
    return copy_start<sse2_blocks, vector_look>(destination, source, copy_rest_avx2<vector_look>);
}
#endif

static char *copy_chosen(char *destination, const char *source)
{
    return copy_by_method(destination, source, copy_avx512, copy_avx2, copy_sse2, copy_words, copy_chosen);
}

#if defined(__x86_64__)
__attribute__((flatten)) char *overlap_safe_strcpy(char *destination, const char *source)
{
    return copy_head<sse2_blocks, first_look>(destination, source, copy_chosen);
}
#else
char *overlap_safe_strcpy(char *destination, const char *source)
{
    return copy_chosen(destination, source);
}
#endif
