// strcpy's copy, written once over a block type (strcpy_blocks.h). The result
// is exactly what moving strlen(source) + 1 bytes would give, for every
// overlap, at the speed of a strcpy that does not care.
//
// The text is looked for in blocks that never cross into another page, so
// reading past the terminator (or before the source) never faults: aligned
// blocks, or blocks from the source's own start where the page has room.
//
// - A short text is loaded whole into registers before the first store.
// - A longer one with the destination at least a vector block below the
//   source is copied in a single forward pass, each block stored after it
//   was loaded: a store then lands only on source bytes already read.
//   (Not where the C library's strlen and memmove read wider blocks than
//   ours: copy_measured.)
// - Any other is found whole first, then handed to memmove.
#pragma once

#include "strcpy_blocks.h"

#include <stdint.h>
#include <string.h>

enum { page_size = 4096 };

template <size_t size>
struct chunk {
    char bytes[size];
};

template <size_t size>
ALWAYS_INLINE chunk<size> load_chunk(const char *from)
{
    chunk<size> loaded;
    __builtin_memcpy(&loaded, from, size);
    return loaded;
}

template <size_t size>
ALWAYS_INLINE void store_chunk(char *to, const chunk<size> &stored)
{
    __builtin_memcpy(to, &stored, size);
}

template <class blocks>
ALWAYS_INLINE size_t first_zero(unsigned long zeros)
{
    return (size_t)__builtin_ctzl(zeros) / blocks::bits_per_byte;
}

// Moves `count` bytes, size <= count <= 2 * size, as two runs of `size` bytes
// that cover the range from either end (overlapping in the middle), all
// loaded before the first store.
template <class blocks, size_t size>
ALWAYS_INLINE void move_ends(char *destination, const char *source, size_t count)
{
    if constexpr (size >= blocks::size) {
        constexpr size_t pieces = size / blocks::size;
        typename blocks::block head[pieces], tail[pieces];
#pragma GCC unroll 8
        for (size_t i = 0; i < pieces; ++i) {
            head[i] = blocks::load(source + i * blocks::size);
            tail[i] = blocks::load(source + count - size + i * blocks::size);
        }
#pragma GCC unroll 8
        for (size_t i = 0; i < pieces; ++i) {
            blocks::store(destination + i * blocks::size, head[i]);
            blocks::store(destination + count - size + i * blocks::size, tail[i]);
        }
    } else if constexpr (size == 1) {
        // The last byte is the terminator: a zero stored, not a byte moved,
        // which leaves one register free for the shortest texts.
        char head = source[0];
        destination[0] = head;
        destination[count - 1] = '\0';
    } else if constexpr (size == sse2_blocks::size) {
        // Within the AVX2 method: one SSE2 block in a register. A plain
        // 16-byte copy went through the stack, and the 32-byte-aligned frame
        // it needed cost every short copy.
        sse2_blocks::block head = sse2_blocks::load(source), tail = sse2_blocks::load(source + count - size);
        sse2_blocks::store(destination, head);
        sse2_blocks::store(destination + count - size, tail);
    } else {
        chunk<size> head = load_chunk<size>(source), tail = load_chunk<size>(source + count - size);
        store_chunk(destination, head);
        store_chunk(destination + count - size, tail);
    }
}

// The largest power of two that is at most `n` (1 for 0).
constexpr size_t power_of_two_within(size_t n)
{
    size_t power = 1;
    while (2 * power <= n)
        power *= 2;
    return power;
}

// least < count <= most <= blocks::short_text: the runs of move_ends, each
// a power of two long, tried from the shortest that can hold `count`.
template <class blocks, size_t least, size_t most, size_t run = power_of_two_within(least)>
ALWAYS_INLINE void move_short(char *destination, const char *source, size_t count)
{
    if constexpr (2 * run >= most)
        move_ends<blocks, run>(destination, source, count);
    // Laid out as a chain of tests. With a bit for each byte, on the
    // terminator's offset, which the caller has at hand, rather than on the
    // count (with 8, on the count: the offset there is a bit number / 8).
    else if (__builtin_expect(blocks::bits_per_byte == 1 ? count - 1 < 2 * run : count <= 2 * run, 0))
        move_ends<blocks, run>(destination, source, count);
    else
        move_short<blocks, least, most, 2 * run>(destination, source, count);
}

// run <= count <= 3 * run: three runs of `run` bytes, from the start, the
// middle and the end, all loaded before the first store. Where move_short
// would test the count (a block found from copy_head's 16 bytes on: 17 to 48
// bytes, 49 to 80), no test: measured, a cycle off those texts.
template <class blocks, size_t run>
ALWAYS_INLINE void move_thirds(char *destination, const char *source, size_t count)
{
    size_t middle = count / 2 - run / 2;
    if constexpr (run < blocks::size) {
        static_assert(run == sse2_blocks::size, "a run of one SSE2 block");
        sse2_blocks::block head = sse2_blocks::load(source), centre = sse2_blocks::load(source + middle),
                           tail = sse2_blocks::load(source + count - run);
        sse2_blocks::store(destination, head);
        sse2_blocks::store(destination + middle, centre);
        sse2_blocks::store(destination + count - run, tail);
    } else {
        constexpr size_t pieces = run / blocks::size;
        typename blocks::block head[pieces], centre[pieces], tail[pieces];
#pragma GCC unroll 4
        for (size_t i = 0; i < pieces; ++i) {
            head[i] = blocks::load(source + i * blocks::size);
            centre[i] = blocks::load(source + middle + i * blocks::size);
            tail[i] = blocks::load(source + count - run + i * blocks::size);
        }
#pragma GCC unroll 4
        for (size_t i = 0; i < pieces; ++i) {
            blocks::store(destination + i * blocks::size, head[i]);
            blocks::store(destination + middle + i * blocks::size, centre[i]);
            blocks::store(destination + count - run + i * blocks::size, tail[i]);
        }
    }
}

// Long texts are read in groups of four aligned blocks, which share a page.
constexpr size_t group_blocks = 4;

template <class blocks>
ALWAYS_INLINE void load_group(typename blocks::block (&group)[group_blocks], const char *from)
{
#pragma GCC unroll 4
    for (size_t i = 0; i < group_blocks; ++i)
        group[i] = blocks::load_aligned(from + i * blocks::size);
}

// Where the first zero byte of `count` blocks that hold one lies, from the
// start of the first. Unrolled, so that the blocks stay in registers.
template <class blocks, size_t count>
ALWAYS_INLINE size_t first_zero_of(const typename blocks::block (&some)[count])
{
#pragma GCC unroll 4
    for (size_t i = 0; i < count - 1; ++i) {
        unsigned long zeros = blocks::zeros(some[i]);
        if (zeros != 0)
            return i * blocks::size + first_zero<blocks>(zeros);
    }
    return (count - 1) * blocks::size + first_zero<blocks>(blocks::zeros(some[count - 1]));
}

// The length of the text at `from`, which lies on a block boundary.
template <class blocks>
ALWAYS_INLINE size_t length_from_aligned(const char *from)
{
    const size_t size = blocks::size;
    const char *at = from;
    for (; (uintptr_t)at % (group_blocks * size) != 0; at += size) {
        unsigned long zeros = blocks::zeros(blocks::load_aligned(at));
        if (zeros != 0)
            return (size_t)(at - from) + first_zero<blocks>(zeros);
    }
    for (;; at += group_blocks * size) {
        typename blocks::block group[group_blocks];
        load_group<blocks>(group, at);
        if (blocks::template any_zeros<group_blocks>(group))
            return (size_t)(at - from) + first_zero_of<blocks, group_blocks>(group);
    }
}

// The destination is at least a block below the source, and the first
// `known` bytes, at least a block and ending on a block boundary, hold no
// terminator.
template <class blocks>
ALWAYS_INLINE void copy_forward(char *destination, const char *source, size_t known)
{
    const size_t size = blocks::size;
#pragma GCC unroll 8
    for (size_t at = 0; at < known - size; at += size)
        blocks::store(destination + at, blocks::load(source + at));
    blocks::store(destination + known - size, blocks::load(source + known - size));

    size_t at = known;
    unsigned long zeros = 0;
    for (; (uintptr_t)(source + at) % (group_blocks * size) != 0; at += size) {
        typename blocks::block one = blocks::load_aligned(source + at);
        zeros = blocks::zeros(one);
        if (zeros != 0)
            break;
        blocks::store(destination + at, one);
    }
    while (zeros == 0) {
        typename blocks::block group[group_blocks];
        load_group<blocks>(group, source + at);
        if (blocks::template any_zeros<group_blocks>(group)) {
#pragma GCC unroll 4
            for (size_t i = 0; i < group_blocks; ++i) {
                zeros = blocks::zeros(group[i]);
                if (zeros != 0)
                    break;
                blocks::store(destination + at, group[i]);
                at += size;
            }
        } else {
#pragma GCC unroll 4
            for (size_t i = 0; i < group_blocks; ++i)
                blocks::store(destination + at + i * size, group[i]);
            at += group_blocks * size;
        }
    }
    // The last block of the text, which may overlap the one before.
    size_t count = at + first_zero<blocks>(zeros) + 1;
    blocks::store(destination + count - size, blocks::load(source + count - size));
}

// Whether a text may go in one forward pass: the destination at least a
// block below the source.
template <class blocks>
ALWAYS_INLINE bool goes_forward(char *destination, const char *source)
{
    uintptr_t to = (uintptr_t)destination, from = (uintptr_t)source;
    return blocks::copies_forward && to < from && from - to >= blocks::size;
}

// A text longer than blocks::short_text: its first `known` bytes, at least a
// block and ending on a block boundary, hold no terminator.
template <class blocks>
ALWAYS_INLINE char *copy_long(char *destination, const char *source, size_t known)
{
    if (goes_forward<blocks>(destination, source))
        copy_forward<blocks>(destination, source, known);
    else
        memmove(destination, source, known + length_from_aligned<blocks>(source + known) + 1);
    return destination;
}

// Looks for the terminator in the blocks from `offset` to `to` bytes past
// the source, read from the source's own start (the caller has checked that
// they lie in its page), and moves the text when it ends there. The first
// 64 bytes, where most texts end, are tested a block at a time; beyond, where
// blocks test together, each test covers as many bytes as came before it, up
// to a group, so that a long text pays for few tests (`one_by_one` moves
// that boundary). Unrolled by recursion, so that each move knows how long its
// text can be: and longer than `known` bytes, which the caller knows hold no
// terminator.
template <class blocks, size_t offset, size_t to, size_t one_by_one = 64, size_t known = 0>
ALWAYS_INLINE bool moved_ahead(char *destination, const char *source)
{
    constexpr size_t size = blocks::size, least = offset > known ? offset : known;
    constexpr size_t tested = !blocks::tests_together || offset < one_by_one ? 1
                              : offset < group_blocks * size               ? offset / size
                                                                           : group_blocks;
    static_assert(offset >= to || ((tested == 1 || offset % (tested * size) == 0) && (tested & (tested - 1)) == 0),
                  "whole tests, a power of two");
    if constexpr (offset >= to) {
        return false;
    } else if constexpr (!blocks::tests_together) {
        // One at a time. As a loop: unrolled by recursion instead, the word
        // method on i386 loses a register to it.
#pragma GCC unroll 16
        for (size_t at = offset; at < to; at += size) {
            unsigned long zeros = blocks::zeros(blocks::load_ahead(source + at));
            if (zeros != 0) {
                move_short<blocks, known, to>(destination, source, at + first_zero<blocks>(zeros) + 1);
                return true;
            }
        }
        return false;
    } else {
        typename blocks::block ahead[tested];
#pragma GCC unroll 4
        for (size_t i = 0; i < tested; ++i)
            ahead[i] = blocks::load_ahead(source + offset + i * size);
        if (blocks::template any_zeros<tested>(ahead)) {
            size_t count = offset + first_zero_of<blocks, tested>(ahead) + 1;
            constexpr size_t most = offset + tested * size, run = power_of_two_within(least);
            if constexpr (known > 0 && 2 * run < most && most <= 3 * run)
                move_thirds<blocks, run>(destination, source, count);
            else
                move_short<blocks, least, most>(destination, source, count);
            return true;
        }
        // From `known` on, the last block may not fit whole: it ends at `to`,
        // over part of the one before, which holds no terminator.
        constexpr size_t next = offset + tested * size, fitted = next < to && next + size > to ? to - size : next;
        return moved_ahead<blocks, fitted, to, one_by_one, known>(destination, source);
    }
}

// The zero bytes of the aligned block that holds the source's start, from
// that start on.
template <class blocks>
ALWAYS_INLINE unsigned long first_block_zeros(const char *source)
{
    size_t misaligned = (uintptr_t)source % blocks::size;
    return blocks::zeros(blocks::load_aligned(source - misaligned)) >> (misaligned * blocks::bits_per_byte);
}

// A text on from the first look (copy_start), which covered its first
// `looked` bytes where the page had room.
template <class blocks, size_t looked>
ALWAYS_INLINE char *copy_text(char *destination, const char *source)
{
    const size_t size = blocks::size;
    size_t misaligned = (uintptr_t)source % size;
    // The common case: the first short_text bytes lie in one page, so blocks
    // read from the source's own start cannot fault.
    if ((uintptr_t)source % page_size <= page_size - blocks::short_text) {
        constexpr size_t skipped = looked <= blocks::short_text ? looked : 0;
        if (moved_ahead<blocks, skipped, blocks::short_text>(destination, source))
            return destination;
        return copy_long<blocks>(destination, source, blocks::short_text - misaligned);
    }
    unsigned long zeros = first_block_zeros<blocks>(source);
    if (zeros != 0) {
        move_short<blocks, 0, blocks::short_text>(destination, source, first_zero<blocks>(zeros) + 1);
        return destination;
    }
    // Unrolled, the blocks lie at constant offsets from the first one.
    const char *first = source - misaligned;
#pragma GCC unroll 16
    for (size_t offset = size; offset < blocks::short_text; offset += size) {
        zeros = blocks::zeros(blocks::load_aligned(first + offset));
        if (zeros != 0) {
            move_short<blocks, 0, blocks::short_text>(destination, source,
                                                      offset - misaligned + first_zero<blocks>(zeros) + 1);
            return destination;
        }
    }
    return copy_long<blocks>(destination, source, blocks::short_text - misaligned);
}

// The first `span` bytes, where most texts end, tested a block at a time
// throughout (each text that ends there pays only for the blocks before its
// end), the caller having checked that they lie in the source's page, and
// that the first `known` of them hold no terminator (copy_head): the blocks
// start after those, which saves texts of 32 bytes and more a test, and
// their moves need no test on the count (move_thirds). Any other text goes
// on to `rest`, out of line, so that a short text pays only for what it
// uses.
template <class blocks, size_t span, size_t known>
ALWAYS_INLINE char *copy_ahead(char *destination, const char *source, char *(*rest)(char *, const char *))
{
    if (moved_ahead<blocks, known, span, span, known>(destination, source))
        return destination;
    return rest(destination, source);
}

// copy_ahead, where the page has room; where not, the aligned block that
// holds the source's start.
template <class blocks, size_t span>
ALWAYS_INLINE char *copy_start(char *destination, const char *source, char *(*rest)(char *, const char *))
{
    if ((uintptr_t)source % page_size <= page_size - span)
        return copy_ahead<blocks, span, 0>(destination, source, rest);
    unsigned long zeros = first_block_zeros<blocks>(source);
    if (zeros != 0) {
        move_short<blocks, 0, blocks::size>(destination, source, first_zero<blocks>(zeros) + 1);
        return destination;
    }
    return rest(destination, source);
}

// The plain form, out of line, so that its callers have no call to keep a
// stack frame for.
__attribute__((noinline)) static char *copy_plainly(char *destination, const char *source)
{
    return static_cast<char *>(memmove(destination, source, strlen(source) + 1));
}

// 1 <= count <= 16, as a tree of tests on the count: a text of 2 or 3 bytes
// takes no jump, one of 0 or 1 or of 8 to 15 bytes one, of 4 to 7 two.
// (move_short's chain, each run out of line, measured a cycle slower at 2
// and 3 bytes, and two at 4 to 7.)
template <class blocks>
ALWAYS_INLINE void move_few(char *destination, const char *source, size_t count)
{
    if (__builtin_expect(count <= 4, 1)) {
        if (__builtin_expect(count <= 2, 0))
            move_ends<blocks, 1>(destination, source, count);
        else
            move_ends<blocks, 2>(destination, source, count);
    } else if (__builtin_expect(count <= 8, 0)) {
        move_ends<blocks, 4>(destination, source, count);
    } else {
        move_ends<blocks, 8>(destination, source, count);
    }
}

// The first block, where the shortest texts end, looked at before anything
// else: a text that ends in it pays for the look and its move alone. Where
// the page has room for `rest`'s look of `span` bytes (copy_ahead), any
// other text goes on to `rest`, which need not check the page again; where
// not, a text that does not end in the aligned block that holds the source's
// start is copied plainly.
template <class blocks, size_t span>
ALWAYS_INLINE char *copy_head(char *destination, const char *source, char *(*rest)(char *, const char *))
{
    static_assert(blocks::size == 16, "move_few moves up to 16 bytes");
    unsigned long zeros;
    if (__builtin_expect((uintptr_t)source % page_size <= page_size - span, 1)) {
        zeros = blocks::zeros(blocks::load_ahead(source));
        if (__builtin_expect(zeros == 0, 0))
            return rest(destination, source);
    } else {
        zeros = first_block_zeros<blocks>(source);
        if (zeros == 0)
            return copy_plainly(destination, source);
    }
    move_few<blocks>(destination, source, first_zero<blocks>(zeros) + 1);
    return destination;
}

// Where the C library has a strlen and a memmove for blocks as wide as ours
// or wider (x86-64), a text that the first look (copy_ahead) did not end in
// is measured by that strlen from where the look stopped, then moved: by
// `move` (from registers) up to `held` bytes, by memmove beyond. Measured
// there, our look block by block beyond the first, our forward pass, our own
// moves of longer texts in vector blocks (with avx512, moves by the
// destination's lines can win: copy_scanned), and a scan of our own in
// aligned groups from the look on with no call (past 384 bytes, behind a
// memmove in 64-byte registers) all lose to the C library's strlen and
// memmove. The look itself is what a longer text pays over the plain form;
// fewer or joined tests in it cost texts of 33 to 127 bytes more than they
// gain longer ones. So does a look in 64-byte AVX-512BW blocks, two tests
// into mask registers: 2 to 3% off texts of 384 to 1500 bytes (still 4 to 9%
// over the plain form), 15 to 25% onto texts of 16 to 48 bytes; the same
// look in 32-byte blocks tested into mask registers runs as AVX2's does.
// In a function of no vector instructions of its own, so that it needs no
// vzeroupper and its moves are jumps.
template <size_t looked, size_t held>
ALWAYS_INLINE char *copy_measured(char *destination, const char *source, char *(*move)(char *, const char *, size_t))
{
    size_t count = looked + strlen(source + looked) + 1;
    if (held > looked && count <= held)
        return move(destination, source, count);
    return static_cast<char *>(memmove(destination, source, count));
}

// Whether a move from the lowest byte up is sound: the destination below
// the source, or clear of it above (as one unsigned comparison).
ALWAYS_INLINE bool moves_upward(char *destination, const char *source, size_t count)
{
    return (uintptr_t)destination - (uintptr_t)source >= count;
}

// Whether a move in blocks of `size` bytes could straddle a page: the
// destination crosses a page's end, and does not start and end on a block
// boundary (where it does, every block laid from either end is aligned).
template <size_t size>
ALWAYS_INLINE bool could_straddle(char *destination, size_t count)
{
    return (uintptr_t)destination % page_size + count > page_size && ((uintptr_t)destination | count) % size != 0;
}

// Moves `count` bytes, count > blocks::size, with every store inside one
// line of the destination: none straddles two pages. Such a store costs
// some 30 cycles here, as much as the rest of a 600-byte move, and the C
// library's memmove makes one wherever the destination's first or last
// blocks cross a page's end. From the lowest line up, each line loaded
// before it is stored (moves_upward); the first and last lines in part.
template <class blocks>
ALWAYS_INLINE void move_by_lines(char *destination, const char *source, size_t count)
{
    const size_t size = blocks::size, misaligned = (uintptr_t)destination % size;
    char *line = destination - misaligned;
    const char *from = source - misaligned;
    char *last = destination + count - 1, *last_line = last - (uintptr_t)last % size;
    static_assert(group_blocks == 4, "the lines left after the groups: two, then one");
    blocks::move_line_part(line, from, ~0ul << misaligned);
    for (line += size, from += size; line + group_blocks * size <= last_line;
         line += group_blocks * size, from += group_blocks * size)
        blocks::template move_lines<group_blocks>(line, from);
    size_t lines_left = (size_t)(last_line - line) / size;
    if (lines_left & 2) {
        blocks::template move_lines<2>(line, from);
        line += 2 * size, from += 2 * size;
    }
    if (lines_left & 1) {
        blocks::template move_lines<1>(line, from);
        line += size, from += size;
    }
    blocks::move_line_part(line, from, ~0ul >> (size - 1 - (uintptr_t)last % size));
}

// Where the C library moves in 64-byte blocks, a text that the first look
// (copy_ahead) did not end in is measured on from there in aligned `blocks`
// as wide, one at a time, with no call: measured there, this runs ahead of
// the C library's strlen, which reads 32-byte blocks, at every length, and
// groups of four or two blocks, or a hand-over to strlen further on, lose
// to it. Then moved from registers in `held_blocks` up to `held` bytes; by
// the destination's lines (move_by_lines) up to `lined_most` bytes where a
// move in blocks could straddle a page, and from `lined_always` bytes on
// anyway; by memmove otherwise, and where the destination lies above the
// source and overlaps it.
template <class blocks, class held_blocks, size_t looked, size_t held, size_t lined_always, size_t lined_most>
ALWAYS_INLINE char *copy_scanned(char *destination, const char *source)
{
    // From the block that holds the look's end: the look's bytes before it
    // hold no terminator, and aligned blocks stay in the source's pages.
    const char *at = reinterpret_cast<const char *>(((uintptr_t)source + looked) & -(uintptr_t)blocks::size);
    unsigned long zeros;
    while ((zeros = blocks::zeros_aligned(at)) == 0)
        at += blocks::size;
    size_t count = (size_t)(at - source) + first_zero<blocks>(zeros) + 1;
    if (count <= held) {
        move_short<held_blocks, looked, held>(destination, source, count);
        return destination;
    }
    if ((count > lined_always || could_straddle<blocks::size>(destination, count)) && count <= lined_most &&
        moves_upward(destination, source, count)) {
        move_by_lines<blocks>(destination, source, count);
        return destination;
    }
    return static_cast<char *>(memmove(destination, source, count));
}

// `count` bytes, looked < count <= held, from registers (the move of
// copy_measured).
template <class blocks, size_t looked, size_t held>
ALWAYS_INLINE char *move_held(char *destination, const char *source, size_t count)
{
    move_short<blocks, looked, held>(destination, source, count);
    return destination;
}
