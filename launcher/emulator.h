// The emulator the kernel really runs 32-bit x86 programs under. The path
// a binfmt_misc entry names is not always it: registered with flag F, the
// kernel opened the file when the entry was written, so inside a chroot or
// a container the same path names another file, or none. So the kernel is
// asked instead: the system's i386 loader is started with its output into a
// full pipe, where it waits; /proc/PID/exe of that process is the file the
// kernel started (the loader itself, or the emulator), opened from there
// and run with --version. Nothing of the user's program runs.
#pragma once

#include <limits.h>

enum class Runs {
    native,    // the kernel runs 32-bit x86 programs itself
    emulated,  // under the emulator named below
    nothing,   // nothing here runs them (the loader could not start: ENOEXEC)
    unknown,   // could not be seen: why says why
};

struct Emulator {
    Runs runs;
    char name[64];           // "qemu-i386", when it answered --version
    char version[64];        // "10.0.2", or "" (why says why)
    char path[PATH_MAX];     // the kernel's file as /proc names it
    bool reachable;          // path, from here, is that same file
    bool registered;         // a binfmt_misc entry for i386 programs is visible here
    char entry[256];         // its name ("qemu-i386") ...
    char flags[8];           // ... and flags as registered, of F, P, C, O
    char why[256];
};

// Starts loader (the system's i386 loader) to see what runs it; bounded in
// time, and the process is gone when this returns.
void identify_emulator(const char *loader, Emulator &emulator);

// --check's lines: "  emulator:   qemu-i386 10.0.2 (PATH): ..." and the
// registration's flags, or the reason the version is unknown. Nothing when
// the kernel runs 32-bit x86 programs itself. setup_emulator is the command
// a caution for an unsound emulator names.
void describe_emulator(const Emulator &emulator, const char *setup_emulator);
