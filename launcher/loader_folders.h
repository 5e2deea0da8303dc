// Where Debian's i386 loaders look: the values they give $LIB and their
// default folders, for the multiarch loader of libc6:i386 and for
// libc6-i386's under /lib32.
#pragma once

// The values the loader gives $LIB: the multiarch i386 C library's, the
// i386 one of an x86-64 system (libc6-i386), and the x86-64 one, where the
// libraries of the same names that a 64-bit child loads wait.
struct LibFolder {
    const char *lib;
    bool i386;
};
inline constexpr LibFolder lib_folders[] = {
    {"lib/i386-linux-gnu", true}, {"lib32", true}, {"lib/x86_64-linux-gnu", false}};

// The default folders of each, in the order it searches them.
inline constexpr const char *multiarch_default_dirs[] = {"/lib/i386-linux-gnu", "/usr/lib/i386-linux-gnu", "/lib",
                                                         "/usr/lib"};
inline constexpr const char *lib32_default_dirs[] = {"/lib32", "/usr/lib32", "/lib", "/usr/lib"};

// The loaders themselves; the first is the system's, whose facts --check
// takes.
inline constexpr const char *i386_loaders[] = {"/lib/ld-linux.so.2", "/lib32/ld-linux.so.2"};
