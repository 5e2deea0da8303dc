#include "stand_ins.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "safe_path.h"
#include "stub_elf.h"

namespace {

uint64_t fnv1a(const char *text)
{
    uint64_t hash = 0xcbf29ce484222325u;
    for (; *text != '\0'; text++)
        hash = (hash ^ static_cast<unsigned char>(*text)) * 0x100000001b3u;
    return hash;
}

} // namespace

bool stand_in_name_ok(const char *soname)
{
    size_t len = strlen(soname);
    if (len == 0 || len > 200)
        return false;
    if (soname[0] == '/')
        return loader_safe(soname) && strstr(soname, "/../") == nullptr && strstr(soname, "/./") == nullptr;
    if (soname[0] == '.')
        return false;
    for (const char *p = soname; *p != '\0'; p++) {
        char c = *p;
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '+' || c == '-';
        if (!plain)
            return false;
    }
    return true;
}

bool loader_safe(const char *path)
{
    return strpbrk(path, " \t\n:$") == nullptr;
}

bool cache_folder(char *path, size_t size, char *why, size_t why_size)
{
    // A relative XDG_CACHE_HOME is to be ignored, as the XDG rules say.
    const char *xdg = getenv("XDG_CACHE_HOME");
    const char *home = getenv("HOME");
    if (xdg != nullptr && xdg[0] == '/')
        snprintf(path, size, "%s", xdg);
    else if (home != nullptr && home[0] == '/')
        snprintf(path, size, "%s/.cache", home);
    else {
        snprintf(why, why_size, "neither XDG_CACHE_HOME nor HOME names a folder (an absolute path); set one of them");
        return false;
    }
    return true;
}

bool make_stand_ins(const char *cache, const char *const *sonames, int count, char *entries, size_t size,
                    char *why, size_t why_size)
{
    SafeDir top, base;
    if (!open_safe_dir(cache, true, top, why, why_size))
        return false;
    bool ok = open_safe_subdir(top, "oldhost/stand-ins", true, base, why, why_size);
    close(top.fd);
    if (!ok)
        return false;
    if (!loader_safe(base.path)) {
        snprintf(why, why_size, "the loader cannot be given the folder '%s': its path holds a space, a tab, ':' or '$'",
                 base.path);
        close(base.fd);
        return false;
    }
    // One folder per value of $LIB: the multiarch i386 C library's, the
    // i386 one of an x86-64 system (libc6-i386), and the x86-64 one, which
    // a 64-bit child of the program loads in silence.
    struct Class {
        const char *lib;
        StubClass cls;
    } const classes[] = {{"lib/i386-linux-gnu", StubClass::i386},
                         {"lib32", StubClass::i386},
                         {"lib/x86_64-linux-gnu", StubClass::x86_64}};
    size_t used = 0;
    entries[0] = '\0';
    for (const Class &c : classes) {
        SafeDir dir;
        if (!open_safe_subdir(base, c.lib, true, dir, why, why_size)) {
            close(base.fd);
            return false;
        }
        for (int i = 0; i < count && ok; i++) {
            static unsigned char stub[8192];
            size_t stub_size = make_stub(c.cls, sonames[i], stub, sizeof stub);
            char name[NAME_MAX + 1];
            if (sonames[i][0] == '/')
                snprintf(name, sizeof name, "path-%016llx", static_cast<unsigned long long>(fnv1a(sonames[i])));
            else
                snprintf(name, sizeof name, "%s", sonames[i]);
            ok = stub_size > 0 && put_file(dir, name, stub, stub_size, why, why_size);
            if (ok && c.cls == StubClass::x86_64) {
                int n = snprintf(entries + used, size - used, "%s%s/$LIB/%s", used > 0 ? ":" : "", base.path, name);
                ok = n > 0 && static_cast<size_t>(n) < size - used;
                used += static_cast<size_t>(n);
            }
        }
        close(dir.fd);
        if (!ok) {
            close(base.fd);
            return false;
        }
    }
    close(base.fd);
    return true;
}
