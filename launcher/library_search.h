// Where the i386 loader finds a library, in its whole order: a name with a
// '/' is that path; otherwise DT_RPATH of the object that needs it and of
// the objects that loaded it (each only where it has no DT_RUNPATH, and
// none at all when the object itself has one), LD_LIBRARY_PATH, the
// object's DT_RUNPATH, the loader's cache (/etc/ld.so.cache), then its
// default folders; in each folder, the subfolders that loader tries first
// (glibc 2.36: tls/, the platform's i686/, sse2/ and their combinations;
// 2.37 and later: glibc-hwcaps/ levels only). $ORIGIN, $LIB and $PLATFORM
// are expanded as the loader does.
//
// Every path the loader would open on the way is looked at without opening
// it (O_PATH, fstat): a FIFO or device there, which would hold or act on
// the loader's open, ends the search with that verdict; only regular files
// are read.
#pragma once

#include <limits.h>
#include <stddef.h>

#include "elf_object.h"

// What the search depends on in the loader itself.
struct LoaderFacts {
    char lib[64];                                   // $LIB
    char platform[64];                              // $PLATFORM, "" when the loader has none
    static constexpr int max_dirs = 8;
    char system_dirs[max_dirs][128];                // its default folders, in order
    int system_dir_count;
    static constexpr int max_subdirs = 64;
    char subdirs[max_subdirs][96];                  // tried in each folder, in order; the last is ""
    int subdir_count;
    bool legacy_hwcaps;                             // before glibc 2.37
};

// Debian's i386 loaders, as they are built (the multiarch one of
// libc6:i386, or libc6-i386's under /lib32, by where interp leads): what a
// run uses, since it starts no process to ask.
void built_in_loader_facts(const char *interp, LoaderFacts &facts);

// The loader's own account (`ld.so --list-diagnostics`, glibc 2.33 and
// later) over the built-in facts: false when text is not one.
bool read_loader_diagnostics(const char *text, LoaderFacts &facts);

// The object that needs a library, as the search sees it.
struct Requester {
    const char *origin;          // its $ORIGIN
    const char *runpath;         // its DT_RUNPATH, or null
    bool nodeflib;               // DF_1_NODEFLIB: neither cache nor default folders
    // DT_RPATH of it and of each object above it, up to the program.
    static constexpr int max_chain = 64;
    const char *rpaths[max_chain];
    const char *rpath_origins[max_chain];
    int rpath_count;
    const char *library_path;    // LD_LIBRARY_PATH, or null
    const char *program_origin;  // $ORIGIN in LD_LIBRARY_PATH
};

enum class Where {
    nowhere,
    by_path,   // a name with a '/'
    own,       // along DT_RPATH, LD_LIBRARY_PATH or DT_RUNPATH
    system,    // the loader's cache or its default folders
    stops,     // the loader would wait or stop at path: why says so
};

struct Found {
    Where where;
    char path[PATH_MAX];
    char why[PATH_MAX + 256];
};

// Searches for name as the loader would; where it is found, object holds
// it, read.
void find_library(const LoaderFacts &loader, const Requester &from, const char *name, ElfObject &object,
                  Found &found);

// Expands $ORIGIN, $LIB and $PLATFORM in text (len bytes) as the loader
// does; false when the loader would drop it (a known name it has no value
// for) or it does not fit.
bool expand_tokens(const LoaderFacts &loader, const char *origin, const char *text, size_t len, char *out,
                   size_t size);

// The folder of path, made absolute, for $ORIGIN: of the real file when
// real is set (a program the kernel starts), else of the path as written
// (a library the loader opened by it).
void origin_of(const char *path, bool real, char *out, size_t size);
