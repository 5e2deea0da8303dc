// strcpy's copy, written once over a block type (strcpy_blocks.h). The result
// is exactly what moving strlen(source) + 1 bytes would give, for every
// overlap, at the speed of a strcpy that does not care.
//
// The text is looked for in blocks that never cross into another page, so
// reading past the terminator (or before the source) never faults: aligned
// blocks, or blocks from the source's own start where the page has room.
//
// - The first few bytes are looked at one at a time, before any method is
//   chosen (moved_first); a text that ends there is moved by fixed loads
//   and stores.
// - A short text is loaded whole into registers before the first store.
// - A longer one with the destination at least a vector block below the
//   source is copied in a single forward pass, each block stored after it
//   was loaded: a store then lands only on source bytes already read.
// - Any other is found whole first, by our own aligned blocks, then copied:
//   up to a page long with the destination at least a vector block above
//   the source, in a single backward pass; any other by memmove.
#pragma once

#include "strcpy_blocks.h"

#include <stdint.h>
#include <string.h>

enum { page_size = 4096 };

// How many bytes the first look (moved_first) has found not zero, at least:
// what the methods count on. Texts of up to 8 bytes, the commonest, end
// there (strcpy.cpp looks at one byte more than this).
constexpr size_t known_first = 8;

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

// move_ends for runs whose blocks, all loaded first, would not fit in the
// vector registers: the compiler kept the rest in 16-byte-aligned stack
// slots, which a caller may not give, as the i386 ABI promises only 4-byte
// alignment at a call. Apart, each block is stored as it is loaded; over
// each other, one pass in the direction that reads each source block
// before a store reaches it, the block at the far end loaded first.
template <class blocks, size_t size>
ALWAYS_INLINE void move_blocks(char *destination, const char *source, size_t count)
{
    constexpr size_t pieces = size / blocks::size, step = blocks::size;
    uintptr_t to = (uintptr_t)destination, from = (uintptr_t)source;
    if (to - from + count >= 2 * count) {
#pragma GCC unroll 8
        for (size_t i = 0; i < pieces; ++i)
            blocks::store(destination + i * step, blocks::load(source + i * step));
#pragma GCC unroll 8
        for (size_t i = 0; i < pieces; ++i)
            blocks::store(destination + count - size + i * step, blocks::load(source + count - size + i * step));
    } else if (to < from) {
        typename blocks::block last = blocks::load(source + count - step);
        for (size_t at = 0; at + step < count; at += step)
            blocks::store(destination + at, blocks::load(source + at));
        blocks::store(destination + count - step, last);
    } else {
        typename blocks::block first = blocks::load(source);
        for (size_t at = count; at > step; at -= step)
            blocks::store(destination + at - step, blocks::load(source + at - step));
        blocks::store(destination, first);
    }
}

// The vector registers of i386, which the x86-64 build's copy keeps to as
// well: a move whose runs take more than these goes block by block.
constexpr size_t vector_registers = 8;

// Moves `count` bytes, size <= count <= 2 * size, as two runs of `size` bytes
// that cover the range from either end (overlapping in the middle), all
// loaded before the first store.
template <class blocks, size_t size>
ALWAYS_INLINE void move_ends(char *destination, const char *source, size_t count)
{
    if constexpr (size >= blocks::size && 2 * size / blocks::size > vector_registers) {
        move_blocks<blocks, size>(destination, source, count);
    } else if constexpr (size >= blocks::size) {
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
// `on_count` where the count is all the caller has (a function of its own).
template <class blocks, size_t least, size_t most, bool on_count = false, size_t run = power_of_two_within(least)>
ALWAYS_INLINE void move_short(char *destination, const char *source, size_t count)
{
    if constexpr (2 * run >= most)
        move_ends<blocks, run>(destination, source, count);
    // Laid out as a chain of tests. With a bit for each byte, on the
    // terminator's offset, which the caller has at hand, rather than on the
    // count (with 8, on the count: the offset there is a bit number / 8).
    else if (__builtin_expect(blocks::bits_per_byte == 1 && !on_count ? count - 1 < 2 * run : count <= 2 * run, 0))
        move_ends<blocks, run>(destination, source, count);
    else
        move_short<blocks, least, most, on_count, 2 * run>(destination, source, count);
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
    // Words: a word alone first, also where a group starts (which then tests
    // it again): the texts that just miss the words method's look, of 64
    // bytes or a little more, end there. Not the vectors: a block there
    // covers as much as the look did.
    if constexpr (!blocks::tests_together) {
        unsigned long zeros = blocks::zeros(blocks::load_aligned(at));
        if (zeros != 0)
            return first_zero<blocks>(zeros);
        if ((uintptr_t)at % (group_blocks * size) != 0)
            at += size;
    }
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

// The longest text copied in one backward pass (copy_backward); a longer one
// goes to memmove. Below a page, what the call of the C library's memmove
// costs before it copies is much of the copy; above, the C library's copy,
// tuned for each CPU, is the one that knows what a long copy needs there.
constexpr size_t backward_most = page_size;

// Whether a text of `count` bytes may go in one backward pass: the
// destination at least a block above the source, and the text no longer
// than backward_most.
template <class blocks>
ALWAYS_INLINE bool goes_backward(char *destination, const char *source, size_t count)
{
    uintptr_t to = (uintptr_t)destination, from = (uintptr_t)source;
    return blocks::copies_forward && to > from && to - from >= blocks::size && count <= backward_most;
}

// `count` bytes, more than a group of blocks, from the end down, each group
// loaded before it is stored: with the destination at least a block above
// the source, a store lands only on source bytes already read. The source
// is read unaligned: the text's length is known, so no block need stay
// within a page.
template <class blocks>
ALWAYS_INLINE void copy_backward(char *destination, const char *source, size_t count)
{
    const size_t size = blocks::size;
    size_t at = count;
    for (; at > group_blocks * size; at -= group_blocks * size) {
        typename blocks::block group[group_blocks];
#pragma GCC unroll 4
        for (size_t i = 0; i < group_blocks; ++i)
            group[i] = blocks::load(source + at - (group_blocks - i) * size);
#pragma GCC unroll 4
        for (size_t i = 0; i < group_blocks; ++i)
            blocks::store(destination + at - (group_blocks - i) * size, group[i]);
    }
    for (; at > size; at -= size)
        blocks::store(destination + at - size, blocks::load(source + at - size));
    // The first block, over part of the one after it.
    blocks::store(destination, blocks::load(source));
}

// A text longer than blocks::short_text: its first `known` bytes, at least a
// block and ending on a block boundary, hold no terminator.
template <class blocks>
ALWAYS_INLINE char *copy_long(char *destination, const char *source, size_t known)
{
    if (goes_forward<blocks>(destination, source)) {
        copy_forward<blocks>(destination, source, known);
        return destination;
    }
    size_t count = known + length_from_aligned<blocks>(source + known) + 1;
    if (goes_backward<blocks>(destination, source, count))
        copy_backward<blocks>(destination, source, count);
    else
        memmove(destination, source, count);
    return destination;
}

// Looks for the terminator in the blocks from `offset` to `to` bytes past
// the source, read from the source's own start (the caller has checked that
// they lie in its page), and moves the text when it ends there; the first
// `offset` bytes hold no terminator. Words are tested one at a time; blocks
// that test together, as many at once as came before them, up to a group,
// so that a long text pays for few tests. Unrolled by recursion, so that
// each move knows how long its text can be.
template <class blocks, size_t offset, size_t to>
ALWAYS_INLINE bool moved_ahead(char *destination, const char *source)
{
    constexpr size_t size = blocks::size;
    if constexpr (!blocks::tests_together) {
        // One at a time. As a loop: unrolled by recursion instead, the word
        // method on i386 loses a register to it.
#pragma GCC unroll 16
        for (size_t at = offset; at < to; at += size) {
            unsigned long zeros = blocks::zeros(blocks::load_ahead(source + at));
            if (zeros != 0) {
                move_short<blocks, offset, to>(destination, source, at + first_zero<blocks>(zeros) + 1);
                return true;
            }
        }
        return false;
    } else if constexpr (offset >= to) {
        return false;
    } else {
        constexpr size_t tested = offset < group_blocks * size ? offset / size : group_blocks;
        static_assert(tested >= 2 && offset % (tested * size) == 0 && to % (tested * size) == 0 &&
                          (tested & (tested - 1)) == 0,
                      "whole tests of two or four blocks");
        typename blocks::block ahead[tested];
#pragma GCC unroll 4
        for (size_t i = 0; i < tested; ++i)
            ahead[i] = blocks::load_ahead(source + offset + i * size);
        if (blocks::template any_zeros<tested>(ahead)) {
            size_t count = offset + first_zero_of<blocks, tested>(ahead) + 1;
            // The move loads the blocks again: kept from the look instead,
            // they were spilled to the stack.
            const char *from = source;
            __asm__("" : "+r"(from));
            move_short<blocks, offset, offset + tested * size>(destination, from, count);
            return true;
        }
        return moved_ahead<blocks, offset + tested * size, to>(destination, source);
    }
}

// A text that has no terminator in its first `looked` bytes, where the page
// has room for its first short_text bytes: looked for from the source's own
// start, moved from registers when it ends there, else handed on to
// `copy_long_text` (a template argument, so that it is called directly).
template <class blocks, size_t looked, auto copy_long_text>
ALWAYS_INLINE char *copy_with_room(char *destination, const char *source)
{
    static_assert(looked <= blocks::short_text, "a look within the short texts");
    if (moved_ahead<blocks, looked, blocks::short_text>(destination, source))
        return destination;
    return copy_long_text(destination, source, blocks::short_text - (uintptr_t)source % blocks::size);
}

// The same where the page may end within the first short_text bytes: in
// aligned blocks, which never cross into another page, those that start
// `from` to `to` bytes past the source's aligned start. From 0: words from
// the one that holds byte known_first, as moved_first has found none of the
// bytes before it zero; a vector block from the one that holds the source's
// start, its bytes before the start shifted out, so that a zero there marks
// nothing. A text that goes on past `to` goes on to `copy_on`: the rest of
// the look (taking the source alone), or past short_text, copy_long.
template <class blocks, size_t from, size_t to, auto copy_on>
ALWAYS_INLINE char *copy_near_page_end(char *destination, const char *source)
{
    const size_t size = blocks::size;
    constexpr size_t skipped = from == 0 && known_first % size == 0 ? known_first : from;
    size_t misaligned = (uintptr_t)source % size;
    const char *aligned = source - misaligned;
    if constexpr (from == 0) {
        unsigned long zeros = blocks::zeros(blocks::load_aligned(aligned + skipped));
        if constexpr (skipped == 0)
            zeros &= ~0ul << misaligned * blocks::bits_per_byte;
        if (zeros != 0) {
            move_short<blocks, known_first, to>(destination, source,
                                                skipped - misaligned + first_zero<blocks>(zeros) + 1);
            return destination;
        }
    }
    // Unrolled, the blocks lie at constant offsets from the aligned start.
    constexpr size_t least = from == 0 ? known_first : from - size;
#pragma GCC unroll 16
    for (size_t offset = from == 0 ? skipped + size : from; offset < to; offset += size) {
        unsigned long zeros = blocks::zeros(blocks::load_aligned(aligned + offset));
        if (zeros != 0) {
            move_short<blocks, least, to>(destination, source, offset - misaligned + first_zero<blocks>(zeros) + 1);
            return destination;
        }
    }
    if constexpr (to < blocks::short_text)
        return copy_on(destination, source);
    else
        return copy_on(destination, source, blocks::short_text - misaligned);
}

// The words method's text on from moved_first: with or without room in the
// page for short_text bytes.
template <class blocks, size_t looked, auto copy_long_text>
ALWAYS_INLINE char *copy_text(char *destination, const char *source)
{
    if ((uintptr_t)source % page_size <= page_size - blocks::short_text)
        return copy_with_room<blocks, looked, copy_long_text>(destination, source);
    return copy_near_page_end<blocks, 0, blocks::short_text, copy_long_text>(destination, source);
}

// The first look of a method: from `offset` to `span` bytes past the source,
// a block at a time (each text that ends there pays only for the blocks
// before its end; the last block fitted to end at `span`), read from the
// source's own start, where the caller has checked that the page has room.
// A text that ends there goes to `found` with its length + 1, any other to
// `rest`; both jumped to, out of line, so that the look itself needs no
// register saved.
template <class blocks, size_t offset, size_t span, auto found, auto rest>
ALWAYS_INLINE char *look_first(char *destination, const char *source)
{
    if constexpr (offset >= span) {
        return rest(destination, source);
    } else {
        constexpr size_t at = offset + blocks::size > span ? span - blocks::size : offset;
        unsigned long zeros = blocks::zeros(blocks::load_ahead(source + at));
        if (zeros != 0) {
            // The texts that end soonest, in the block's first known_first
            // bytes, moved here: two runs of known_first bytes need no
            // register saved, where `found` is one more jump.
            size_t zero = first_zero<blocks>(zeros);
            if constexpr (at == known_first) {
                if (zero < known_first) {
                    move_ends<blocks, known_first>(destination, source, at + zero + 1);
                    return destination;
                }
            }
            return found(destination, source, at + zero + 1);
        }
        return look_first<blocks, at + blocks::size, span, found, rest>(destination, source);
    }
}

// A method's entry: the first `span` bytes after moved_first's, where most
// texts end. Where the page has room for them, read from the source's own
// start (look_first); nearer its end, in aligned blocks (copy_near_page_end).
// A longer text goes on to `rest` where the page has room for the method's
// short_text bytes, which `rest` counts on and checks no more; else to
// `edge`, which looks on in aligned blocks from `span`. The common case,
// room for short_text bytes, takes one test of the page.
template <class blocks, size_t span, auto found, auto rest, auto edge>
ALWAYS_INLINE char *copy_start(char *destination, const char *source)
{
    size_t in_page = (uintptr_t)source % page_size;
    if (__builtin_expect(in_page <= page_size - blocks::short_text, 1))
        return look_first<blocks, known_first, span, found, rest>(destination, source);
    if (in_page <= page_size - span)
        return look_first<blocks, known_first, span, found, edge>(destination, source);
    return copy_near_page_end<blocks, 0, span, edge>(destination, source);
}

// The first `count` bytes of a text whose terminator is the last of them,
// all loaded before the first store.
template <size_t count>
ALWAYS_INLINE void move_exact(char *destination, const char *source)
{
    constexpr size_t run = power_of_two_within(count);
    if constexpr (count == 1) {
        destination[0] = '\0';
    } else if constexpr (run == count) {
        store_chunk(destination, load_chunk<count>(source));
    } else if constexpr (run == count - 1) {
        // The terminator stored, not moved: one load fewer.
        chunk<run> head = load_chunk<run>(source);
        store_chunk(destination, head);
        destination[run] = '\0';
    } else {
        chunk<run> head = load_chunk<run>(source), tail = load_chunk<run>(source + count - run);
        store_chunk(destination, head);
        store_chunk(destination + count - run, tail);
    }
}

// The first look, before any method is chosen: the first `looked` bytes one
// at a time, a compare and a branch each, and a text that ends there moved
// by fixed loads and stores. Bytes read one at a time never pass the
// terminator, so nothing here needs the page checked. Returns whether the
// text was moved.
template <size_t looked, size_t at = 0>
ALWAYS_INLINE bool moved_first(char *destination, const char *source)
{
    if constexpr (at == looked) {
        return false;
    } else {
        if (source[at] == '\0') {
            move_exact<at + 1>(destination, source);
            return true;
        }
        return moved_first<looked, at + 1>(destination, source);
    }
}
