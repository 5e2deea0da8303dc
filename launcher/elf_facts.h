// What the launcher needs to know about a program before it starts it with
// the 32-bit preload set: what kind of file it is and which interpreter it
// asks for (what it needs and binds, for --check: elf_object.h). Every
// read is bounded by the file's size; nothing but a regular file is ever
// opened for reading.
#pragma once

#include <limits.h>
#include <stddef.h>

enum class Kind {
    program,      // 32-bit x86, dynamically linked: the libraries load into it
    static_elf,   // 32-bit x86, statically linked (static-pie included)
    library,      // 32-bit x86 shared library with no interpreter
    loader,       // the 32-bit x86 loader itself (ld-linux.so.2), run as a program
    not_program,  // 32-bit x86 ELF file of another type (object, core)
    elf64,        // 64-bit x86
    elf_other,    // ELF for another machine or byte order
    script,       // starts with #!
    not_elf,      // none of the above
    truncated,    // ends before what its headers describe
    damaged,      // headers that cannot be read as they stand
    unreadable,   // cannot be opened for reading
    not_regular,  // a FIFO, device, socket or folder
};

struct ElfFacts {
    Kind kind;
    int error;                // errno when unreadable
    char why[256];            // for truncated, damaged, unreadable
    char interp[PATH_MAX];    // PT_INTERP, or a script's interpreter; "" if none
    char soname[256];         // DT_SONAME, "" if none (or longer than this)
    unsigned char head[128];  // the file's first bytes, as binfmt_misc matches them
    unsigned head_len;
};

// Fills facts for the file at path. Never opens for reading anything but a
// regular file (no FIFO or device is ever opened, so nothing blocks or acts),
// never reads more than the file holds, and reads at most a few pages.
void inspect(const char *path, ElfFacts &facts);

// The same for bytes already in memory (the fuzz target and the tests).
void inspect_bytes(const unsigned char *data, size_t size, ElfFacts &facts);
