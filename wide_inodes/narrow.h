// The 64-bit calls' results narrowed to the layouts of a 32-bit program
// built without large-file support, as the C library narrows them, but with
// an inode number that does not fit folded (fold.h) instead of refused.
#pragma once

#include <sys/stat.h>

static_assert(sizeof(struct stat) == 88 && sizeof(struct stat64) == 96,
              "built for i386 without large-file support (_FILE_OFFSET_BITS must be unset)");

// As stat, lstat, fstat and fstatat (the C library's names from 2.33 on):
// out cleared, then filled; false, with errno EOVERFLOW, for a size or a
// block count that does not fit. (The 64-bit call has already refused a
// time that does not fit, as they do.)
bool narrow_stat(const struct stat64 &wide, struct stat &out);
