// Numbers a 32-bit field cannot hold, made to fit.
//
// An inode number that fits is passed on as it is; one that does not is
// folded by multiplicative hashing (the top 32 bits of its product with
// 2^64 divided by the golden ratio), so the same file gets the same number
// in every call and every process, and the numbers of one file system's
// allocation groups, which differ in their top bits alone, spread over the
// whole range instead of landing on each other. docs/inodes.md has the
// measured odds of two files of one tree sharing a number, against
// truncation and xor folding. 0 means "no file" to readdir's callers, so a
// fold never gives it.
#pragma once

#include <stdint.h>

inline uint32_t fold_inode(uint64_t inode)
{
    if (inode <= UINT32_MAX)
        return static_cast<uint32_t>(inode);
    uint32_t folded = static_cast<uint32_t>((inode * 0x9e3779b97f4a7c15u) >> 32);
    return folded != 0 ? folded : 1;
}

// A directory position (d_off) in a signed 32-bit field: one that does not
// fit (the hashed positions ext4 gives a 64-bit caller, as an emulated
// 32-bit program is) is folded the same way into the positive range. Only
// a program that reads d_off sees it; telldir and seekdir are the C
// library's (docs/inodes.md: on ext4 under an emulator they go wrong with
// or without us).
inline int32_t fold_position(int64_t position)
{
    if (position >= INT32_MIN && position <= INT32_MAX)
        return static_cast<int32_t>(position);
    uint32_t folded = static_cast<uint32_t>((static_cast<uint64_t>(position) * 0x9e3779b97f4a7c15u) >> 32);
    return static_cast<int32_t>(folded >> 1);
}
