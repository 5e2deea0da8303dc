// What the launcher needs to know about a program before it starts it with
// the 32-bit preload set: what kind of file it is, which interpreter it
// asks for, whether the loader will run it in secure mode, and where it
// looks for its own libraries. Every read is bounded by the file's size.
#pragma once

#include <limits.h>

enum class Kind {
    program,      // 32-bit x86, dynamically linked: the libraries load into it
    static_elf,   // 32-bit x86, statically linked (static-pie included)
    library,      // 32-bit x86 shared library with no interpreter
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

struct ElfFacts {
    Kind kind;
    char why[256];            // for truncated, damaged, unreadable
    char interp[PATH_MAX];    // PT_INTERP, or a script's interpreter; "" if none
    bool set_user_id;         // would start in secure mode for this user
    bool set_group_id;
    bool capabilities;        // has file capabilities (security.capability)
    SearchPath rpath;         // DT_RPATH (only when there is no DT_RUNPATH)
    SearchPath runpath;       // DT_RUNPATH
};

const char *kind_name(Kind kind);

// Fills facts for the file at path. Never blocks on a FIFO or device,
// never reads more than the file holds, and reads at most a few pages.
void inspect(const char *path, ElfFacts &facts);
