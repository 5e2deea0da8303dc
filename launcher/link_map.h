// The objects the loader would map for a program, and how their names
// would bind, worked out from the files alone: nothing of the program, of
// a library it names or of an audit library runs. The program, then the
// preloaded objects (LD_PRELOAD, then /etc/ld.so.preload), then what each
// needs, breadth first, each found by the loader's whole search
// (library_search.h); a name already loaded (by the name it was asked for,
// its path or its DT_SONAME) is not searched again. Every reference that
// is not weak must then find a definition, with its version, in that order
// (the object itself first where it binds symbolically), and every version
// an object needs of another must be defined there.
#pragma once

#include <limits.h>

#include "elf_facts.h"
#include "library_search.h"
#include "status.h"

// Names gathered once each, in the order met (text kept here).
struct Names {
    static constexpr int max = 512;
    int count;
    const char *items[max];
    char text[64 << 10];
    size_t used;
    void add(const char *format, ...) __attribute__((format(printf, 2, 3)));
};

struct LinkRequest {
    const char *program;          // the file the kernel starts, or the loader runs
    bool run_by_loader;           // `ld.so PROGRAM`: $ORIGIN from the path as written
    const char *interp;           // its PT_INTERP: the loader, already loaded by that name
    const char *preload;          // LD_PRELOAD as the program gets it
    const char *const *stand_ins; // names answered by stand-ins not yet made
    int stand_in_count;
    const char *base;             // BASE/$LIB/oldhost/NAME.so in LD_PRELOAD are ours
    const LoaderFacts *loader;
};

struct LinkReport {
    bool stopped;                 // the loader would wait or stop: why
    char why[PATH_MAX + 512];
    int ours_loaded;              // of our libraries (library_names)
    char ours_missing[PATH_MAX + 128];
    Names missing;                // libraries, one each: "NAME (needed by PATH)"
    Names missing_names;          // the same, the name alone
    Names undefined;              // NAME, or NAME@VERSION
    Names versions;               // "VERSION of NAME (needed by PATH)"
    Names taken;                  // names the program and its libraries bind to ours
    Names exec_stack;             // libraries it loads that ask for an executable stack
};

void link_program(const LinkRequest &request, LinkReport &report);

// The first of the stand-ins asked for that the program itself does not
// need (no library of that name is missing from its search), or nullptr;
// nullptr too where that cannot be told (a script, a search that stops).
// Not refused: a program it starts may need it.
const char *stand_in_not_needed(const char *program, const ElfFacts &facts, const char *base,
                                const char *const *names, int count);

// The stand-ins a run is asked for (names), looked at before any is made,
// with the loader's facts as built in (a run starts nothing to ask it):
// failed, with the reason, when one would hide a library the loader finds
// (the program's own, or the system's), or, where binding is set, when
// with them names of the program would still be undefined, so that they
// cannot help. Where that cannot be told (a library missing besides, a
// path where the loader would wait), the run is left to the loader.
Status vet_stand_ins(const char *program, const ElfFacts &facts, const char *base, const char *const *names,
                     int count, bool binding);
