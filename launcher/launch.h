// What the run and --check share: where the libraries are, the LD_PRELOAD
// the program gets, the program, and the words of the refusals both give.
#pragma once

#include <limits.h>
#include <stddef.h>

#include "elf_facts.h"
#include "preload_path.h"
#include "secure.h"
#include "status.h"
#include "tunables.h"

// The longest GLIBC_TUNABLES value execve can pass (as max_preload).
inline constexpr size_t max_tunables = 32 * 4096 - sizeof "GLIBC_TUNABLES=";

struct Launch {
    char prefix[PATH_MAX];          // the prefix as found (/proc/self/exe, ../)
    char base[PATH_MAX];            // the prefix as the loader is given it (a link when it must be)
    char preload[max_preload + 1];  // the LD_PRELOAD the program gets
    char tunables[max_tunables + 1]; // the GLIBC_TUNABLES it gets
    Tunables tunables_case;         // what of it is ours
    const char *program;            // the file started (after PATH)
    char **args;                    // the arguments after it
    ElfFacts facts;                 // the program's
    const char *unneeded_stand_in;  // a --stand-in the program itself does not need, or nullptr
};

// Finds the prefix this oldhost is in and the path the loader is given for
// it (a link in the user's cache where the prefix's path cannot be carried
// in LD_PRELOAD): fails (125) when the libraries are not there.
void settle_libraries(Launch &launch);

// The LD_PRELOAD the program gets: the libraries, the stand-ins' entries
// (':'-separated, or ""), then the user's own.
Status set_preload(Launch &launch, const char *stand_in_entries);

// The GLIBC_TUNABLES the program gets (tunables.h): glibc.rtld.execstack=2
// ahead of the user's own, unless they set that tunable themselves, or the
// loader would ignore their string, or ours does not fit beside it.
void set_tunables(Launch &launch);

// Prints "oldhost: MESSAGE" and exits 125.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Why the libraries cannot go into a file of this kind, or null: the words
// of a refusal, shared by the run and --check (buffer holds them when they
// name something of the file's).
const char *why_not_kind(const ElfFacts &facts, char *buffer, size_t size);
// Why they cannot go into a program the loader starts in this secure mode,
// or null.
const char *why_not_secure(Secure secure);

// --check: prints what it finds; returns the exit status.
int check_program(Launch &launch, bool debug);
// --check of a PROGRAM that cannot be found: says why; returns 1.
int check_not_found(const char *program, int error);

// The one line for a machine that runs no 32-bit x86 programs: what to run,
// shipped with this oldhost (set by settle_libraries).
extern const char *no_i386_words;
// The set-up that installs a sound emulator, shipped with this oldhost.
extern const char *setup_emulator;

// name as a message shows it: itself when every byte is printable, else in
// double quotes with each control byte, '"' and '\\' escaped as C writes
// them ("/bin/sh\r"), so no byte of a file's acts on the terminal.
const char *visible(const char *name, char *out, size_t size);

// Where PROGRAM is the i386 loader run as a program (ld.so [OPTION]...
// PROGRAM [ARGUMENT...]): the program it is to load, or null.
const char *loaded_program(char **args);
