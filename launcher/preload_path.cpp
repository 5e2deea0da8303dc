/*
 * Builds LD_PRELOAD from library_names and recognises entries built that way. make_preload chains
 * append calls, so the first entry that does not fit stops the list and it reports false.
 * is_our_library matches only entries of the form BASE/$LIB/oldhost/NAME.
 */
#include "preload_path.h"

#include <stdio.h>
#include <string.h>

namespace {

// The $LIB stays literal for the loader to expand. The slashes on both sides join base and name.
const char *const library_folder = "/$LIB/oldhost/";

// Appends an entry, made of its parts, to the ':'-separated list in out;
// false when it does not fit.
bool append(char *out, size_t size, size_t &used, const char *first, const char *folder = "", const char *name = "")
{
    // The ':' goes only between entries. snprintf returns the full length it wanted, so n >= room
    // means truncation, and used is then left unchanged.
    int n = snprintf(out + used, size - used, "%s%s%s%s", used > 0 ? ":" : "", first, folder, name);
    if (n < 0 || static_cast<size_t>(n) >= size - used)
        return false;
    used += static_cast<size_t>(n);
    return true;
}

bool append_ours(char *out, size_t size, size_t &used, const char *base, int from, int to)
{
    for (int i = from; i < to; i++) {
        if (!append(out, size, used, base, library_folder, library_names[i]))
            return false;
    }
    return true;
}

} // namespace

bool loader_safe(const char *path)
{
    return path[strcspn(path, preload_separators)] == '\0' && strchr(path, '$') == nullptr;
}

bool make_preload(const char *base, const char *extra, const char *user, char *out, size_t size)
{
    size_t used = 0;
    // With base B, extra "" and user "/x.so", this gives
    // B/$LIB/oldhost/tidfreeze.so:B/$LIB/oldhost/pastlink.so:/x.so:B/$LIB/oldhost/wideino.so.
    return append_ours(out, size, used, base, 0, libraries_ahead) &&
           (extra[0] == '\0' || append(out, size, used, extra)) &&
           (user == nullptr || user[0] == '\0' || append(out, size, used, user)) &&
           append_ours(out, size, used, base, libraries_ahead, library_count);
}

bool is_our_library(const char *entry, const char *base)
{
    size_t base_len = strlen(base), folder_len = strlen(library_folder);
    // An empty base never matches.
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
