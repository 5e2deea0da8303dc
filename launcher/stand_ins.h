// Stand-ins: an older-runtime library the program needs and this system
// lacks, answered by pastlink.so. Each is a file of the user's cache,
// preloaded by its path after pastlink.so, CACHE/oldhost/stand-ins/$LIB/NAME,
// walked and made safely (safe_path.h): for a 32-bit x86 program it holds
// nothing but the library's name (stub_elf.h); for a 64-bit child it holds
// no name at all, so the child's own libraries of that name still load.
#pragma once

#include <stddef.h>

#include "elf_facts.h"
#include "status.h"

// Where the program would find a library of its own named soname, in the
// order the loader looks (RPATH, LD_LIBRARY_PATH, RUNPATH; a name with a
// '/' is that path): the file's path in found, or false.
bool own_copy(const ElfFacts &facts, const char *library_path, const char *soname, char *found, size_t size);

// Whether this system's loader would find a 32-bit x86 library of that name
// itself: in its cache (/etc/ld.so.cache) or its own folders.
bool system_has(const char *soname);

// A stand-in's name: a library's file name (liboldrt.so.2) or, for a
// program that names its library by path, that absolute path.
bool stand_in_name_ok(const char *soname);

// The user's cache folder: XDG_CACHE_HOME when absolute, else ~/.cache.
Status cache_folder(char *path, size_t size);

// Makes (or finds made) the stand-ins' files for each name; entries gets
// the LD_PRELOAD entries for them, ':'-separated, with a literal $LIB.
Status make_stand_ins(const char *cache, const char *const *sonames, int count, char *entries, size_t size);
