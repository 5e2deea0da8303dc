#include "preload_path.h"

#include <stdio.h>
#include <string.h>

bool loader_safe(const char *path)
{
    return strpbrk(path, " :$") == nullptr;
}

const char *const loader_unsafe_words = "a space, ':' or '$'";

void name_for_path(const char *path, char (&name)[17])
{
    uint64_t hash = 0xcbf29ce484222325u;
    for (; *path != '\0'; path++)
        hash = (hash ^ static_cast<unsigned char>(*path)) * 0x100000001b3u;
    snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
}
