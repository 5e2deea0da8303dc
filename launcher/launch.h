// What the launcher has settled before a run or a check: where the
// libraries are, the LD_PRELOAD the program gets, and the program.
#pragma once

#include <limits.h>

#include "elf_facts.h"

struct Launch {
    char prefix[PATH_MAX];          // the prefix as found (/proc/self/exe, ../)
    char base[PATH_MAX];            // the prefix as the loader is given it (a link when it must be)
    char preload[16384];            // the LD_PRELOAD the program gets
    const char *program;            // the file started (after PATH)
    ElfFacts facts;                 // the program's
};

// Prints "oldhost: MESSAGE" and exits 125.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// --check: prints what it finds; returns the exit status.
int check_program(Launch &launch);

// The one line for a machine that runs no 32-bit x86 programs.
extern const char *const no_i386_words;

// The system's i386 loader, which traces programs for --check. A test may
// name another (OLDHOST_TEST_I386_LOADER) to play a machine without one.
const char *i386_loader();
