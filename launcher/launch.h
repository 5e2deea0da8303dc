// What the launcher has settled before a run or a check: where the
// libraries are, the LD_PRELOAD the program gets, and the program.
#pragma once

#include <limits.h>

#include "elf_facts.h"
#include "secure.h"

struct Launch {
    char prefix[PATH_MAX];          // the prefix as found (/proc/self/exe, ../)
    char base[PATH_MAX];            // the prefix as the loader is given it (a link when it must be)
    char preload[16384];            // the LD_PRELOAD the program gets
    const char *program;            // the file started (after PATH)
    char **args;                    // the arguments after it
    ElfFacts facts;                 // the program's
};

// Prints "oldhost: MESSAGE" and exits 125.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Why the libraries cannot go into a file of this kind, or null: the words
// of a refusal, shared by the run and --check (buffer holds them when they
// name something of the file's).
const char *why_not_kind(const ElfFacts &facts, char *buffer, size_t size);
// Why they cannot go into a program the loader starts in this secure mode,
// or null.
const char *why_not_secure(Secure secure);

// This process's environment with each of entries ("NAME=VALUE") in place
// of any variable of that name.
char **environment_with(const char *const *entries, size_t count);

// --check: prints what it finds; returns the exit status.
int check_program(Launch &launch);
// --check of a PROGRAM that cannot be found: says why; returns 1.
int check_not_found(const char *program, int error);

// The one line for a machine that runs no 32-bit x86 programs.
extern const char *const no_i386_words;

// Where PROGRAM is the i386 loader run as a program (ld.so [OPTION]...
// PROGRAM [ARGUMENT...]): the program it is to load, or null.
const char *loaded_program(char **args);

// The system's i386 loader, whose facts --check takes.
const char *i386_loader();
