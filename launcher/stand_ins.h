// Stand-ins: a link named SONAME to pastlink.so, alone in a folder of its
// own in the user's cache. The loader is pointed at that folder, so whoever
// can change any folder on the way can put their own library into the
// program: like ssh with a key's folder, we use the cache only when every
// folder from its top down belongs to the user (or root) and no one else
// can write to it.
#pragma once

#include <stddef.h>

#include "elf_facts.h"

// Where the program would find a library of its own named soname, in the
// order the loader looks (RPATH, LD_LIBRARY_PATH, RUNPATH): the file's path
// in found, or false.
bool own_copy(const ElfFacts &facts, const char *library_path, const char *soname, char *found, size_t size);

// Makes (or finds already made) top/oldhost/stand-ins/SONAME/SONAME, a link
// to target. On success dir holds its folder; on failure why says which
// folder and why, in one line.
bool make_stand_in(const char *top, const char *target, const char *soname, char *dir, size_t dir_size, char *why,
                   size_t why_size);
