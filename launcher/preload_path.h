// What a path handed to the loader in LD_PRELOAD may hold, and the names
// the launcher gives the paths it keeps in the user's cache.
#pragma once

#include <stdint.h>

#include <stddef.h>

// The loader splits LD_PRELOAD at these; /etc/ld.so.preload also at tabs
// and newlines.
inline constexpr char preload_separators[] = " :";
inline constexpr char preload_file_separators[] = " :\t\n";

// A path holding a separator, or '$' (the start of a substitution: $LIB,
// $ORIGIN, $PLATFORM), cannot be carried in LD_PRELOAD. (Tabs and newlines
// can.)
bool loader_safe(const char *path);

// The same, in words for a refusal.
extern const char *const loader_unsafe_words;

// The libraries, each in PREFIX/LIB/oldhost/ for each value of $LIB, in
// the order of LD_PRELOAD. The first ones go ahead of the user's own
// preload: the program's threads and its old runtime are theirs alone.
// wideino.so goes after it: a user's library for the stat calls and
// directory reading (a file-system shim, a clock faker) answers the program
// first, as it does without oldhost, and reaches wideino.so as its next.
inline constexpr const char *library_names[] = {"tidfreeze.so", "pastlink.so", "wideino.so"};
inline constexpr int library_count = sizeof library_names / sizeof library_names[0];
inline constexpr int libraries_ahead = 2;

// The longest LD_PRELOAD value execve can pass: the kernel takes no
// string of the environment longer than MAX_ARG_STRLEN (32 pages of 4 KiB)
// with its NUL, "LD_PRELOAD=" included.
inline constexpr size_t max_preload = 32 * 4096 - sizeof "LD_PRELOAD=";

// LD_PRELOAD as the program gets it: the libraries ahead under base, each
// as BASE/$LIB/oldhost/NAME.so (a literal $LIB, which the loader expands to
// its own folder), then extra (':'-separated entries, or ""), then user's
// own (or null), then the rest of the libraries. False when it does not fit
// in size.
bool make_preload(const char *base, const char *extra, const char *user, char *out, size_t size);

// Whether an LD_PRELOAD entry is one of the libraries under base.
bool is_our_library(const char *entry, const char *base);

// A name for a path, the same on every run: its 64-bit FNV-1a hash in hex
// (16 digits and a NUL).
void name_for_path(const char *path, char (&name)[17]);
