// strcpy, overlap-safe: its entry point, and which method copies on this CPU.
//
// strcpy looks at a text's first bytes itself, one at a time (moved_first in
// strcpy_copy.h): a text that ends there, the commonest kind, costs no
// method, no load of our own data and no further call. Any other goes on
// through copy_rest, a pointer that starts at the chooser; the first such
// text chooses, from the CPU features the C library reports, and the
// pointer keeps the choice (all but the plain one: see copy_rest). The
// methods, one for each block type of strcpy_blocks.h:
//   avx2   32-byte blocks, on a CPU with AVX2;
//   sse2   16-byte blocks, on one with SSE2 but not AVX2;
//   words  32-bit words, on any other;
// and a fourth, plain, when the process runs under a valgrind tool that
// judges the bytes a program reads (memcheck, helgrind, drd).
// Each method's functions below are built for its instructions, with the
// copy of strcpy_copy.h inlined into them. The x86-64 build, a test build,
// compiles the same methods and chooses the same way (words where the C
// library is told to report no SSE2: GLIBC_TUNABLES=glibc.cpu.hwcaps=-SSE2).
//
// Why not an ifunc, which the loader would resolve once: a host library
// bound at load (linked with -z now, or run with LD_BIND_NOW) that calls
// strcpy is relocated before pastlink.so, which is preloaded, has been; the
// loader then prints "Relink `LIBRARY' with `pastlink.so' for IFUNC symbol
// `strcpy'" on every start. So nothing of ours runs at load: the first call
// that needs a method chooses.

#include "strcpy_copy.h"
#include "valgrind_request.h"

#include <stdlib.h>
#include <string.h>
#include <sys/platform/x86.h>

extern "C" __attribute__((visibility("default"))) char *overlap_safe_strcpy(char *destination, const char *source)
    __asm__("strcpy");

// On i386 the methods take their arguments in registers, as every function
// does on x86-64: strcpy has them there after its first look, and jumps on
// to the method with no stack to set up again.
#if defined(__i386__)
#define IN_REGISTERS __attribute__((regparm(2)))
#else
#define IN_REGISTERS
#endif

// How far the vector methods' first look goes (copy_start): 64 bytes, in
// the method's own blocks. Its moves jump to a function of their own
// (move_found_*), so the look saves no register, and no 32-byte register is
// kept, so the stack needs no 32-byte alignment; a text that ends there never
// meets the stack frame of copy_rest_*.
constexpr size_t vector_look = 64;

// copy_long out of line for the words method, so that its short moves need
// no stack frame. Inlined into the vector methods, whose copy_rest_* has a
// frame anyway for its call of memmove, and whose loops lay out better in
// place.
__attribute__((flatten, noinline)) static char *copy_long_words(char *destination, const char *source, size_t known)
{
    return copy_long<word_blocks>(destination, source, known);
}

// The methods. The words method takes a text on from moved_first's bytes
// itself; the vector methods first look as far as vector_look (copy_start),
// then jump to move_found_* with a text that ends there, to copy_rest_* with
// any longer one, or to copy_edge_* when their short_text bytes from the
// source's start do not lie in its page. None keeps a vector on the stack
// (move_blocks), so none needs more than the 4-byte alignment the i386 ABI
// promises at a call.
__attribute__((flatten, noinline)) IN_REGISTERS static char *copy_words(char *destination, const char *source)
{
    return copy_text<word_blocks, known_first, copy_long_words>(destination, source);
}

__attribute__((target("sse2"), flatten, noinline)) IN_REGISTERS static char *copy_rest_sse2(char *destination,
                                                                                           const char *source)
{
    return copy_with_room<sse2_blocks, vector_look, copy_long<sse2_blocks>>(destination, source);
}

// Near the end of its page, the look on from vector_look in aligned blocks,
// and the copy of a longer text.
__attribute__((target("sse2"), flatten, noinline)) IN_REGISTERS static char *copy_edge_sse2(char *destination,
                                                                                           const char *source)
{
    return copy_near_page_end<sse2_blocks, vector_look, sse2_blocks::short_text, copy_long<sse2_blocks>>(destination,
                                                                                                    source);
}

__attribute__((target("avx2"), flatten, noinline)) IN_REGISTERS static char *copy_rest_avx2(char *destination,
                                                                                           const char *source)
{
    return copy_with_room<avx2_blocks, vector_look, copy_long<avx2_blocks>>(destination, source);
}

__attribute__((target("avx2"), flatten, noinline)) IN_REGISTERS static char *copy_edge_avx2(char *destination,
                                                                                           const char *source)
{
    return copy_near_page_end<avx2_blocks, vector_look, avx2_blocks::short_text, copy_long<avx2_blocks>>(destination,
                                                                                                    source);
}

// A text that ends in the first look, moved.
__attribute__((target("sse2"), flatten, noinline)) static char *move_found_sse2(char *destination, const char *source,
                                                                               size_t count)
{
    move_short<sse2_blocks, known_first, vector_look, true>(destination, source, count);
    return destination;
}

__attribute__((target("avx2"), flatten, noinline)) static char *move_found_avx2(char *destination, const char *source,
                                                                               size_t count)
{
    move_short<avx2_blocks, known_first, vector_look, true>(destination, source, count);
    return destination;
}

__attribute__((target("sse2"), flatten, noinline)) IN_REGISTERS static char *copy_sse2(char *destination,
                                                                                      const char *source)
{
    return copy_start<sse2_blocks, vector_look, move_found_sse2, copy_rest_sse2, copy_edge_sse2>(
        destination, source);
}

__attribute__((target("avx2"), flatten, noinline)) IN_REGISTERS static char *copy_avx2(char *destination,
                                                                                      const char *source)
{
    return copy_start<avx2_blocks, vector_look, move_found_avx2, copy_rest_avx2, copy_edge_avx2>(
        destination, source);
}

// The C library's own length and move, for a process under memcheck,
// helgrind or drd.
__attribute__((noinline)) IN_REGISTERS static char *copy_plain(char *destination, const char *source)
{
    return static_cast<char *>(memmove(destination, source, strlen(source) + 1));
}

// Whether a valgrind tool that judges every byte a program reads runs this
// process: memcheck (reads of bytes never written or past a block), or
// helgrind or drd (reads that race with another thread's writes). Asked of
// the tool itself (valgrind_request.h), not of the environment, which the
// program may have changed before its first long copy.
static bool under_read_checker()
{
    return valgrind_request(valgrind_memcheck_check_addressable, 1) == 0 ||
           valgrind_request(valgrind_helgrind_clean_memory, 1) == 0;
}

using copy_fn = IN_REGISTERS char *(*)(char *, const char *);

IN_REGISTERS static char *choose_then_copy(char *destination, const char *source);

// The method for texts longer than the first look; the chooser until the
// first of them. Threads that race to choose all choose the same, and
// store the same. The plain method is never stored: under helgrind and drd
// that store would be reported as a race with another thread's load (they
// take relaxed atomics for plain accesses), so under the three tools that
// choose it the pointer is never written, and every longer text asks the
// tool again (two client requests, a cost those tools' runs alone pay).
static copy_fn copy_rest = choose_then_copy;

__attribute__((cold, noinline)) IN_REGISTERS static char *choose_then_copy(char *destination, const char *source)
{
    // Under memcheck, helgrind or drd, the plain method: the other methods
    // read whole words and blocks past a text's end (never past its page),
    // which memcheck would report as invalid reads, and helgrind and drd as
    // races with a thread that writes the bytes after the text; a
    // suppression of those would hide real faults of the same size too.
    // These tools put their own strlen and memmove in place of the C
    // library's, so with them every real fault (a destination too small, a
    // source unterminated or uninitialised) is reported where it is, and
    // nothing else. Under valgrind's other tools (none, callgrind,
    // cachegrind, ...) the CPU's method runs, as it does natively.
    copy_fn chosen = under_read_checker()       ? copy_plain
                     : CPU_FEATURE_ACTIVE(AVX2) ? copy_avx2
                     : CPU_FEATURE_ACTIVE(SSE2) ? copy_sse2
                                                : copy_words;
    if (chosen != copy_plain)
        __atomic_store_n(&copy_rest, chosen, __ATOMIC_RELAXED);
    return chosen(destination, source);
}

// Out of line, so that strcpy's own first look needs no base register for
// our data (on i386, no call to fetch it and no register saved to hold it).
__attribute__((noinline)) IN_REGISTERS static char *copy_on(char *destination, const char *source)
{
    return __atomic_load_n(&copy_rest, __ATOMIC_RELAXED)(destination, source);
}

char *overlap_safe_strcpy(char *destination, const char *source)
{
    // One byte past known_first: an 8-byte text, as common as a name or a
    // number, then needs no method.
    if (moved_first<known_first + 1>(destination, source))
        return destination;
    return copy_on(destination, source);
}
