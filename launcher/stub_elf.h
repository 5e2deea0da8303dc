// A stand-in's file: a shared object that holds nothing but its name
// (DT_SONAME). Preloaded by its path, it is an object the loader already
// has under that name, so a later DT_NEEDED of the name is satisfied by it
// and never searched for; the names the program wants bind to pastlink.so,
// which is preloaded before it. The loader matches a needed name against
// the preloaded objects' DT_SONAME, not against their file names: a link
// named SONAME to pastlink.so (whose DT_SONAME is pastlink.so) would not do.
#pragma once

#include <stddef.h>

enum class StubClass { i386, x86_64 };

// Writes the object for soname into buffer; returns its size, or 0 when it
// does not fit. A null soname gives an object with no name at all, which
// satisfies no need of any program: a 64-bit child of the program loads
// it in silence and finds its own libraries of every name as without it.
size_t make_stub(StubClass cls, const char *soname, unsigned char *buffer, size_t size);
