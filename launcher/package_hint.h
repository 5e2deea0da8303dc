// Which Debian package brings a 32-bit x86 library a program lacks, as far
// as this system can tell: apt's Contents indexes for i386, as apt-file
// keeps them, or else dpkg's lists of what is installed for another
// architecture (the x86-64 libxext6 that ships libXext.so.6 says the i386
// one is libxext6:i386). Reading is bounded in time; nothing of the program
// is run or opened, its library names are only compared.
#pragma once

#include <stddef.h>

#include "status.h"

enum class HintFrom {
    archive,         // an i386 Contents index names the package
    dpkg,            // an installed package of another architecture ships the name
    not_in_archive,  // the i386 Contents indexes were read whole: no package ships it
    unknown,         // no index here to read, and dpkg knows no package of that name
};

struct PackageHint {
    HintFrom from;
    char package[128];   // "libxext6:i386" (archive, dpkg), else ""
    char others[256];    // further packages that ship the same file, space-separated
};

// The words that let this system tell (apt-file, on Debian 12 and 13 alike).
extern const char *const how_to_name_packages;
// What that costs, in a few words.
extern const char *const apt_file_cost;

// Looks up each of count library names (sonames) in one pass over each
// index: lists is apt's lists folder, dpkg_info dpkg's info folder. Fails,
// with why, when an index could not be read whole (in time); the names not
// found before then are unknown.
Status find_packages(const char *const sonames[], int count, PackageHint hints[],
                     const char *lists = "/var/lib/apt/lists", const char *dpkg_info = "/var/lib/dpkg/info");

// "apt-get install A:i386 B:i386" for every hint with a package, each once;
// false (out "") when there is none.
bool install_command(const PackageHint hints[], int count, char *out, size_t size);

// One name: true and "apt-get install libxext6:i386", or false and the
// words that say why there is none, or how to let this system tell.
bool package_hint(const char *soname, char *out, size_t size);
