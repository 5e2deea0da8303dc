// GLIBC_TUNABLES as the loader reads it, and the value oldhost gives it.
//
// The value is items NAME=VALUE separated by ':'. The loader (2.41, and
// 2.36 as Debian 12 builds it) passes over an item with no '=' that a ':'
// ends, but takes a string whose last item has no '=' (a trailing ':', a
// lone name) for invalid: it then warns on standard error, quoting the
// whole string, and ignores all of it. A tunable named twice takes its
// last value; a value out of the tunable's range is ignored.
#pragma once

#include <stddef.h>

// The C library's tunable that lets dlopen make the stack executable for a
// library that asks for one, as every C library did before 2.41 (unknown to
// those, which pass it over): 0 never, 1 as asked at start alone (2.41's
// default), 2 also for dlopen.
inline constexpr char execstack_tunable[] = "glibc.rtld.execstack";
inline constexpr char execstack_setting[] = "glibc.rtld.execstack=2";
inline constexpr int execstack_default = 1;

// Whether the loader takes the string (see above).
bool tunables_valid(const char *tunables);

// Whether an item of the string is named name exactly (NAME=...).
bool sets_tunable(const char *tunables, const char *name);

// The value the loader gives glibc.rtld.execstack from a valid string:
// its last item of that exact name whose value is a number from 0 to 2
// (decimal, 0x hex or 0 octal, as the loader reads numbers), else the
// default.
int execstack_value(const char *tunables);

// What oldhost does with the user's GLIBC_TUNABLES.
enum class Tunables {
    ours_alone,     // the user has none: ours alone
    ours_ahead,     // ours ahead of the user's
    user_sets,      // the user's sets glibc.rtld.execstack: theirs alone
    user_invalid,   // the loader would ignore the user's: theirs unchanged, nothing added
    user_too_long,  // ours does not fit beside the user's: theirs alone
};

// The value the program gets for the user's (or null) in out, of size
// bytes (the user's always fits: the kernel passed it to us), and which
// case it is.
Tunables make_tunables(const char *user, char *out, size_t size);
