// What the launcher needs to know about a program before it starts it with
// the 32-bit preload set: what kind of file it is, which interpreter it
// asks for, the libraries it needs and where it looks for its own. Every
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

// Search folders the program names itself, after $ORIGIN is replaced.
struct SearchPath {
    static constexpr int max_dirs = 64;
    char text[8192];    // the folders, each ended by a NUL
    int count;
    const char *dirs[max_dirs];
};

// The names in DT_NEEDED, each ended by a NUL.
struct Needed {
    static constexpr int max_names = 128;
    char text[8192];
    int count;
    const char *names[max_names];
};

struct ElfFacts {
    Kind kind;
    int error;                // errno when unreadable
    char why[256];            // for truncated, damaged, unreadable
    char interp[PATH_MAX];    // PT_INTERP, or a script's interpreter; "" if none
    char interp_arg[PATH_MAX];// a script's one argument after the interpreter
    char soname[256];         // DT_SONAME, "" if none
    SearchPath rpath;         // DT_RPATH (only when there is no DT_RUNPATH)
    SearchPath runpath;       // DT_RUNPATH
    Needed needed;            // DT_NEEDED
    unsigned char head[128];  // the file's first bytes, as binfmt_misc matches them
    unsigned head_len;
};

const char *kind_name(Kind kind);

// Fills facts for the file at path. Never opens for reading anything but a
// regular file (no FIFO or device is ever opened, so nothing blocks or acts),
// never reads more than the file holds, and reads at most a few pages.
// origin is the folder $ORIGIN stands for; null: the file's own.
void inspect(const char *path, ElfFacts &facts, const char *origin = nullptr);

// The same for bytes already in memory (the fuzz target and the tests):
// path only names $ORIGIN.
void inspect_bytes(const unsigned char *data, size_t size, const char *origin, ElfFacts &facts);
