// What a path handed to the loader in LD_PRELOAD may hold, and the names
// the launcher gives the paths it keeps in the user's cache.
#pragma once

#include <stdint.h>

// The loader splits LD_PRELOAD at spaces and colons, and reads '$' as the
// start of a substitution ($LIB, $ORIGIN, $PLATFORM): a path holding one of
// these cannot be carried. (Tabs and newlines can.)
bool loader_safe(const char *path);

// The same, in words for a refusal.
extern const char *const loader_unsafe_words;

// A name for a path, the same on every run: its 64-bit FNV-1a hash in hex
// (16 digits and a NUL).
void name_for_path(const char *path, char (&name)[17]);
