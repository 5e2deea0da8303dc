#include "stand_ins.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loader_folders.h"
#include "preload_path.h"
#include "safe_path.h"
#include "stub_elf.h"

bool stand_in_name_ok(const char *soname)
{
    // A name is a file of its own in the stand-ins' folder (NAME_MAX); a path
    // is kept under its hash, and need only be one.
    size_t len = strlen(soname);
    if (len == 0 || len > (soname[0] == '/' ? PATH_MAX - 1 : NAME_MAX))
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

namespace {

// The file a stand-in's name is kept under in each folder: the name itself,
// or for an absolute path a name made from it.
void file_name(const char *soname, char (&name)[NAME_MAX + 1])
{
    if (soname[0] != '/') {
        snprintf(name, sizeof name, "%s", soname);
        return;
    }
    char hash[17];
    name_for_path(soname, hash);
    snprintf(name, sizeof name, "path-%s", hash);
}

// The files of one value of $LIB for every name.
Status make_class(const SafeDir &base, const LibFolder &folder, const char *const *sonames, int count)
{
    SafeDir dir;
    Status opened = open_safe_subdir(base, folder.lib, true, dir);
    if (!opened.is_ok())
        return opened;
    for (int i = 0; i < count; i++) {
        static unsigned char stub[8192];
        // The 64-bit file names nothing: see stand_ins.h.
        const char *inside = folder.i386 ? sonames[i] : nullptr;
        size_t size = make_stub(folder.i386 ? StubClass::i386 : StubClass::x86_64, inside, stub, sizeof stub);
        if (size == 0)
            return Status::failed("the stand-in %.200s cannot be made: its name is too long", sonames[i]);
        char name[NAME_MAX + 1];
        file_name(sonames[i], name);
        Status put = put_file(dir, name, stub, size);
        if (!put.is_ok())
            return put;
    }
    return Status::ok();
}

} // namespace

Status make_stand_ins(const char *cache, const char *const *sonames, int count, char *entries, size_t size)
{
    SafeDir top, base;
    Status opened = open_safe_dir(cache, true, top);
    if (opened.is_ok())
        opened = open_safe_subdir(top, "oldhost/stand-ins", true, base);
    if (!opened.is_ok())
        return opened;
    if (!loader_safe(base.path))
        return Status::failed("the loader cannot be given the folder %.400s: its path holds %s", base.path,
                              loader_unsafe_words);
    for (const LibFolder &folder : lib_folders) {
        Status made = make_class(base, folder, sonames, count);
        if (!made.is_ok())
            return made;
    }
    size_t used = 0;
    entries[0] = '\0';
    for (int i = 0; i < count; i++) {
        char name[NAME_MAX + 1];
        file_name(sonames[i], name);
        int n = snprintf(entries + used, size - used, "%s%s/$LIB/%s", used > 0 ? ":" : "", base.path, name);
        if (n < 0 || static_cast<size_t>(n) >= size - used)
            return Status::failed("the stand-ins' paths would make LD_PRELOAD longer than %zu bytes; name fewer",
                                  size);
        used += static_cast<size_t>(n);
    }
    return Status::ok();
}
