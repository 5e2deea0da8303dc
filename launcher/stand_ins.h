// Stand-ins: an older-runtime library the program needs and this system
// lacks, answered by pastlink.so. Each is a file of the user's cache,
// preloaded by its path after pastlink.so, CACHE/oldhost/stand-ins/$LIB/NAME,
// walked and made safely (safe_path.h): for a 32-bit x86 program it holds
// nothing but the library's name (stub_elf.h); for a 64-bit child it holds
// no name at all, so the child's own libraries of that name still load.
// Whether one would hide a library or cannot help: link_map.h.
#pragma once

#include <stddef.h>

#include "elf_facts.h"
#include "status.h"

// A stand-in's name: a library's file name (liboldrt.so.2) or, for a
// program that names its library by path, that absolute path.
bool stand_in_name_ok(const char *soname);

// Makes (or finds made) the stand-ins' files for each name; entries gets
// the LD_PRELOAD entries for them, ':'-separated, with a literal $LIB.
Status make_stand_ins(const char *cache, const char *const *sonames, int count, char *entries, size_t size);
