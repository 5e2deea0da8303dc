#include "preload_path.h"

#include <stdio.h>
#include <string.h>

namespace {

const char *const library_folder = "/$LIB/oldhost/";

} // namespace

bool loader_safe(const char *path)
{
    return path[strcspn(path, preload_separators)] == '\0' && strchr(path, '$') == nullptr;
}

bool make_preload(const char *base, const char *extra, const char *user, char *out, size_t size)
{
    bool user_has = user != nullptr && user[0] != '\0';
    size_t used = 0;
    for (const char *name : library_names) {
        int n = snprintf(out + used, size - used, "%s%s%s%s", used > 0 ? ":" : "", base, library_folder, name);
        if (n < 0 || static_cast<size_t>(n) >= size - used)
            return false;
        used += static_cast<size_t>(n);
    }
    int n = snprintf(out + used, size - used, "%s%s%s%s", extra[0] != '\0' ? ":" : "", extra, user_has ? ":" : "",
                     user_has ? user : "");
    return n >= 0 && static_cast<size_t>(n) < size - used;
}

bool is_our_library(const char *entry, const char *base)
{
    size_t base_len = strlen(base), folder_len = strlen(library_folder);
    if (base_len == 0 || strncmp(entry, base, base_len) != 0 || strncmp(entry + base_len, library_folder, folder_len) != 0)
        return false;
    for (const char *name : library_names) {
        if (strcmp(entry + base_len + folder_len, name) == 0)
            return true;
    }
    return false;
}

const char *const loader_unsafe_words = "a space, ':' or '$'";

void name_for_path(const char *path, char (&name)[17])
{
    uint64_t hash = 0xcbf29ce484222325u;
    for (; *path != '\0'; path++)
        hash = (hash ^ static_cast<unsigned char>(*path)) * 0x100000001b3u;
    snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
}
