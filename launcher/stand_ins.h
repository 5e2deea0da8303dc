// Stand-ins: an older-runtime library the program needs and this system
// lacks, answered by pastlink.so. Each is a file of the user's cache that
// holds nothing but the library's name (stub_elf.h), one per class of
// program, preloaded by its path after pastlink.so:
// CACHE/oldhost/stand-ins/$LIB/NAME, walked and made safely (safe_path.h).
// Whether one would hide a library or cannot help: link_map.h.
#pragma once

#include <stddef.h>

// A stand-in's name: a library's file name (liboldrt.so.2) or, for a
// program that names its library by path, that absolute path.
bool stand_in_name_ok(const char *soname);

// The user's cache folder (XDG_CACHE_HOME when absolute, else ~/.cache),
// or false with why.
bool cache_folder(char *path, size_t size, char *why, size_t why_size);

// Makes (or finds made) the stand-ins' files for each name; entries gets
// the LD_PRELOAD entries for them, ':'-separated, with a literal $LIB.
bool make_stand_ins(const char *cache, const char *const *sonames, int count, char *entries, size_t size,
                    char *why, size_t why_size);

// The characters the loader's LD_PRELOAD list cannot carry in a path: its
// separators, and '$', which starts its substitutions.
bool loader_safe(const char *path);
