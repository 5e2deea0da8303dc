#include "library_search.h"

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_view.h"
#include "loader_folders.h"

namespace {

void copy(char *out, size_t size, const char *from, size_t len)
{
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(out, from, n);
    out[n] = '\0';
}

// ---- the loader's facts

void set_system_dirs(LoaderFacts &facts, const char *const *dirs, int count)
{
    facts.system_dir_count = count;
    for (int i = 0; i < count; i++)
        snprintf(facts.system_dirs[i], sizeof facts.system_dirs[i], "%s", dirs[i]);
}

// The legacy subfolders of glibc before 2.37: every combination of "tls",
// the platform and each important hardware capability, most specific first
// (tls/i686/sse2, tls/i686, tls/sse2, tls, i686/sse2, i686, sse2, "").
void legacy_subdirs(LoaderFacts &facts, unsigned long long hwcaps)
{
    static const char *const cap_names[] = {"sse2", "x86_64", "avx512_1"};
    const char *parts[8];
    int count = 0;
    parts[count++] = "tls";
    if (facts.platform[0] != '\0')
        parts[count++] = facts.platform;
    for (int bit = 2; bit >= 0; bit--) {
        if ((hwcaps >> bit) & 1)
            parts[count++] = cap_names[bit];
    }
    facts.subdir_count = 0;
    for (int set = (1 << count) - 1; set >= 0; set--) {
        char *out = facts.subdirs[facts.subdir_count++];
        out[0] = '\0';
        for (int j = 0; j < count; j++) {
            if ((set >> (count - 1 - j)) & 1) {
                size_t used = strlen(out);
                snprintf(out + used, sizeof facts.subdirs[0] - used, "%s%s", used > 0 ? "/" : "", parts[j]);
            }
        }
    }
}

// A quoted value of --list-diagnostics ("..." with \\, \" and \ooo).
void unquote(const char *text, char *out, size_t size)
{
    size_t n = 0;
    if (*text == '"')
        text++;
    while (*text != '\0' && *text != '"' && *text != '\n' && n + 1 < size) {
        if (text[0] == '\\' && text[1] >= '0' && text[1] <= '7' && text[2] >= '0' && text[3] >= '0') {
            out[n++] = static_cast<char>((text[1] - '0') * 64 + (text[2] - '0') * 8 + (text[3] - '0'));
            text += 4;
        } else if (text[0] == '\\' && text[1] != '\0') {
            out[n++] = text[1];
            text += 2;
        } else {
            out[n++] = *text++;
        }
    }
    out[n] = '\0';
}

// ---- /etc/ld.so.cache

// The cache's bytes, read once (it is read as any file: a FIFO there is a
// verdict, not a wait).
struct Cache {
    bool read;
    Opened what;
    mode_t mode;
    unsigned char *bytes;
    uint64_t size;
};

Cache &loader_cache()
{
    static Cache cache;
    if (cache.read)
        return cache;
    cache.read = true;
    OpenFile file;
    open_regular("/etc/ld.so.cache", file);
    cache.what = file.what;
    cache.mode = file.mode;
    if (file.what != Opened::regular || file.size > (256u << 20))
        return cache;
    cache.bytes = static_cast<unsigned char *>(malloc(file.size + 1));
    if (cache.bytes != nullptr && read_at(FileView{file.fd.get(), file.size, nullptr}, 0, cache.bytes, file.size))
        cache.size = file.size;
    return cache;
}

// An entry's flags as the i386 loader takes them: ELF with the C library
// (3) or ELF with no C library dependency (1), and no other architecture.
bool i386_flags(int32_t flags)
{
    return flags == 1 || flags == 3;
}

const char *cache_text(const Cache &cache, uint64_t base, uint32_t offset)
{
    if (base + offset >= cache.size)
        return nullptr;
    const char *text = reinterpret_cast<const char *>(cache.bytes + base + offset);
    size_t room = static_cast<size_t>(cache.size - base - offset);
    return strnlen(text, room) < room ? text : nullptr;
}

// The path the cache gives for name, or null. The format of glibc 2.32 and
// later (a header, then 24-byte entries whose names are offsets from the
// header), or the older one (12-byte entries, names from after them).
const char *cache_lookup(const LoaderFacts &loader, const char *name)
{
    const Cache &cache = loader_cache();
    if (cache.size == 0)
        return nullptr;
    static const char new_magic[] = "glibc-ld.so.cache1.1";
    static const char old_magic[] = "ld.so-1.7.0";
    const auto *start = static_cast<const unsigned char *>(memmem(cache.bytes, cache.size, new_magic, sizeof new_magic - 1));
    bool is_new = start != nullptr;
    uint64_t base = is_new ? static_cast<uint64_t>(start - cache.bytes) : 0;
    uint64_t header = is_new ? 48 : 16, entry_size = is_new ? 24 : 12;
    if ((!is_new && (cache.size < 16 || memcmp(cache.bytes, old_magic, sizeof old_magic - 1) != 0)) ||
        base + header > cache.size)
        return nullptr;
    uint32_t count;
    memcpy(&count, cache.bytes + base + (is_new ? 20 : 12), sizeof count);
    if (count > (cache.size - base - header) / entry_size)
        return nullptr;
    uint64_t strings = is_new ? base : header + uint64_t{count} * entry_size;
    for (uint64_t i = 0; i < count; i++) {
        const unsigned char *entry = cache.bytes + base + header + i * entry_size;
        int32_t flags;
        uint32_t key, value;
        uint64_t hwcap = 0;
        memcpy(&flags, entry, 4);
        memcpy(&key, entry + 4, 4);
        memcpy(&value, entry + 8, 4);
        if (is_new)
            memcpy(&hwcap, entry + 16, 8);
        const char *key_text = cache_text(cache, strings, key);
        if (!i386_flags(flags) || key_text == nullptr || strcmp(key_text, name) != 0)
            continue;
        // glibc-hwcaps entries (bit 62) are for levels i386 does not have;
        // legacy hardware-capability entries count only before 2.37.
        if ((hwcap >> 62) & 1)
            continue;
        if (hwcap != 0 && !loader.legacy_hwcaps)
            continue;
        return cache_text(cache, strings, value);
    }
    return nullptr;
}

// ---- trying files

// gives_up: the loader could not open the file for a reason other than
// its absence (ENOENT) or its permissions (EACCES), a socket (ENXIO) or a
// link loop (ELOOP) say: its open_path then ends the whole list there.
enum class Try { absent, found, stops, gives_up };

bool absent_to_loader(int error)
{
    return error == ENOENT || error == EACCES;
}

Try try_file(const char *path, const char *name, ElfObject &object, Found &found)
{
    OpenFile file;
    open_regular(path, file);
    if (file.what == Opened::absent || file.what == Opened::unreadable)
        return absent_to_loader(file.error) ? Try::absent : Try::gives_up;
    if (file.what == Opened::not_regular && S_ISSOCK(file.mode))
        return Try::gives_up;   // its open fails with ENXIO
    snprintf(found.path, sizeof found.path, "%s", path);
    if (file.what == Opened::not_regular) {
        snprintf(found.why, sizeof found.why,
                 "%s, where the loader would look for %s, is not a regular file (%s): %s", path, name,
                 file_type_words(file.mode),
                 S_ISFIFO(file.mode) ? "the loader would wait on it"
                 : S_ISDIR(file.mode) ? "the loader would stop there"
                                      : "the loader would open it");
        return Try::stops;
    }
    bool other_machine = false;
    Status status = object.read(FileView{file.fd.get(), file.size, nullptr}, other_machine);
    if (other_machine)
        return Try::absent;   // as the loader passes over another class
    if (!status.is_ok()) {
        snprintf(found.why, sizeof found.why, "%s, where the loader would look for %s, cannot be loaded: %s", path,
                 name, status.why());
        return Try::stops;
    }
    return Try::found;
}

// dir/sub/name (sub and name may be ""); false when it does not fit.
bool join(char *path, size_t size, const char *dir, const char *sub, const char *name)
{
    bool slash = dir[0] != '\0' && strcmp(dir, "/") != 0;
    int n = snprintf(path, size, "%s%s%s%s%s", dir, slash ? "/" : "", sub, sub[0] != '\0' && name[0] != '\0' ? "/" : "",
                     name);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// Whether the folder, or a subfolder the loader tries in it, is there as a
// folder: only then does the loader take a failed open there as the end of
// its list (its open_path); a list entry that is no folder is passed over.
bool folder_there(const LoaderFacts &loader, const char *dir)
{
    for (int s = 0; s < loader.subdir_count; s++) {
        char path[PATH_MAX];
        struct stat st;
        if (join(path, sizeof path, dir, loader.subdirs[s], "") && stat(path, &st) == 0 && S_ISDIR(st.st_mode))
            return true;
    }
    return false;
}

// One folder of a list with each subfolder the loader tries in it. Only
// the folder itself (the last, "") can give the list up: the loader looks
// at the error of its last open alone, so one in a subfolder is harmless.
Try search_dir(const LoaderFacts &loader, const char *dir, const char *name, ElfObject &object, Found &found)
{
    for (int s = 0; s < loader.subdir_count; s++) {
        const char *sub = loader.subdirs[s];
        char path[PATH_MAX];
        Try result = join(path, sizeof path, dir, sub, name) ? try_file(path, name, object, found)
                                                             : Try::gives_up;   // ENAMETOOLONG
        if (result == Try::gives_up && (sub[0] != '\0' || !folder_there(loader, dir)))
            continue;
        if (result != Try::absent)
            return result;
    }
    return Try::absent;
}

// Each folder of a list (split at any of separators), its tokens expanded;
// an empty entry is the current folder, one the loader would drop is
// skipped. A folder that gives the list up ends it, name not found there.
Try search_list(const LoaderFacts &loader, const char *list, const char *separators, const char *origin,
                const char *name, ElfObject &object, Found &found)
{
    if (list == nullptr)
        return Try::absent;
    for (const char *p = list;; p++) {
        size_t len = strcspn(p, separators);
        char dir[PATH_MAX];
        bool usable = expand_tokens(loader, origin, p, len, dir, sizeof dir) && (len == 0 || dir[0] != '\0');
        size_t dir_len = strlen(dir);
        while (dir_len > 1 && dir[dir_len - 1] == '/')
            dir[--dir_len] = '\0';
        Try result = usable ? search_dir(loader, dir, name, object, found) : Try::absent;
        if (result == Try::gives_up)
            return Try::absent;
        if (result != Try::absent)
            return result;
        p += len;
        if (*p == '\0')
            return Try::absent;
    }
}

Try search_system(const LoaderFacts &loader, const char *name, ElfObject &object, Found &found)
{
    const Cache &cache = loader_cache();
    if (cache.what == Opened::not_regular) {
        snprintf(found.path, sizeof found.path, "/etc/ld.so.cache");
        snprintf(found.why, sizeof found.why, "the loader's cache /etc/ld.so.cache is not a regular file (%s)",
                 file_type_words(cache.mode));
        return Try::stops;
    }
    if (const char *path = cache_lookup(loader, name)) {
        // The loader goes on to its default folders whatever the open of
        // the cache's path failed with.
        Try result = try_file(path, name, object, found);
        if (result == Try::found || result == Try::stops)
            return result;
    }
    // The default folders are one list to the loader.
    for (int d = 0; d < loader.system_dir_count; d++) {
        Try result = search_dir(loader, loader.system_dirs[d], name, object, found);
        if (result == Try::gives_up)
            return Try::absent;
        if (result != Try::absent)
            return result;
    }
    return Try::absent;
}

void set(Found &found, Try result, Where where)
{
    if (result == Try::found)
        found.where = where;
    else if (result == Try::stops)
        found.where = Where::stops;
}

// Whether name[len] ends a token named word ("$ORIGIN", "${ORIGIN}"):
// its length after the '$', or 0.
size_t token(const char *text, size_t len, const char *word)
{
    bool curly = len > 0 && text[0] == '{';
    size_t word_len = strlen(word), at = curly ? 1 : 0;
    if (len - at < word_len || strncmp(text + at, word, word_len) != 0)
        return 0;
    if (curly)
        return at + word_len < len && text[at + word_len] == '}' ? word_len + 2 : 0;
    if (word_len < len && (isalnum(static_cast<unsigned char>(text[word_len])) || text[word_len] == '_'))
        return 0;
    return word_len;
}

} // namespace

void built_in_loader_facts(const char *interp, LoaderFacts &facts)
{
    memset(&facts, 0, sizeof facts);
    char real[PATH_MAX];
    bool lib32 = interp != nullptr && realpath(interp, real) != nullptr &&
                 (strncmp(real, "/lib32/", 7) == 0 || strncmp(real, "/usr/lib32/", 11) == 0);
    snprintf(facts.lib, sizeof facts.lib, "%s", lib_folders[lib32 ? 1 : 0].lib);
    if (lib32)
        set_system_dirs(facts, lib32_default_dirs, 4);
    else
        set_system_dirs(facts, multiarch_default_dirs, 4);
    snprintf(facts.platform, sizeof facts.platform, "i686");
    facts.subdir_count = 1;   // the folder itself
}

bool read_loader_diagnostics(const char *text, LoaderFacts &facts)
{
    LoaderFacts seen = facts;
    unsigned long long hwcap = 0, important = 0;
    int major = 0, minor = 0, dirs = 0;
    char value[256];
    for (const char *line = text; *line != '\0';) {
        const char *equals = strchr(line, '=');
        size_t line_len = strcspn(line, "\n");
        if (equals != nullptr && static_cast<size_t>(equals - line) < line_len) {
            unquote(equals + 1, value, sizeof value);
            size_t key_len = static_cast<size_t>(equals - line);
            auto is = [&](const char *key) { return strlen(key) == key_len && strncmp(line, key, key_len) == 0; };
            if (is("dl_dst_lib"))
                copy(seen.lib, sizeof seen.lib, value, strlen(value));
            else if (is("dl_platform"))
                copy(seen.platform, sizeof seen.platform, value, strlen(value));
            else if (is("dl_hwcap"))
                hwcap = strtoull(value, nullptr, 0);
            else if (is("dl_hwcap_important"))
                important = strtoull(value, nullptr, 0);
            else if (is("version.version"))
                sscanf(value, "%d.%d", &major, &minor);
            else if (strncmp(line, "path.system_dirs[", 17) == 0 && dirs < LoaderFacts::max_dirs) {
                size_t len = strlen(value);
                while (len > 1 && value[len - 1] == '/')
                    value[--len] = '\0';
                copy(seen.system_dirs[dirs++], sizeof seen.system_dirs[0], value, len);
            }
        }
        line += line_len;
        if (*line == '\n')
            line++;
    }
    if (major == 0 || dirs == 0 || seen.lib[0] == '\0')
        return false;
    seen.system_dir_count = dirs;
    seen.legacy_hwcaps = major == 2 && minor < 37;
    if (seen.legacy_hwcaps)
        legacy_subdirs(seen, hwcap & important);
    else
        seen.subdir_count = 1;
    facts = seen;
    return true;
}

bool expand_tokens(const LoaderFacts &loader, const char *origin, const char *text, size_t len, char *out,
                   size_t size)
{
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        const char *value = nullptr;
        size_t skip = 0;
        if (text[i] == '$') {
            const char *rest = text + i + 1;
            size_t rest_len = len - i - 1;
            if ((skip = token(rest, rest_len, "ORIGIN")) != 0)
                value = origin;
            else if ((skip = token(rest, rest_len, "PLATFORM")) != 0)
                value = loader.platform;
            else if ((skip = token(rest, rest_len, "LIB")) != 0)
                value = loader.lib;
            if (skip != 0 && (value == nullptr || value[0] == '\0'))
                return false;
        }
        const char *add = value != nullptr ? value : text + i;
        size_t add_len = value != nullptr ? strlen(value) : 1;
        if (n + add_len >= size)
            return false;
        memcpy(out + n, add, add_len);
        n += add_len;
        i += skip;
    }
    out[n] = '\0';
    return true;
}

void origin_of(const char *path, bool real, char *out, size_t size)
{
    char buffer[PATH_MAX];
    const char *from = path;
    if (real && realpath(path, buffer) != nullptr)
        from = buffer;
    char absolute[PATH_MAX * 2];
    char cwd[PATH_MAX];
    if (from[0] != '/' && getcwd(cwd, sizeof cwd) != nullptr)
        snprintf(absolute, sizeof absolute, "%s/%s", cwd, from);
    else
        snprintf(absolute, sizeof absolute, "%s", from);
    char *slash = strrchr(absolute, '/');
    if (slash == nullptr)
        copy(out, size, ".", 1);
    else
        copy(out, size, absolute, slash == absolute ? 1 : static_cast<size_t>(slash - absolute));
}

void find_library(const LoaderFacts &loader, const Requester &from, const char *name, ElfObject &object,
                  Found &found)
{
    found.where = Where::nowhere;
    found.path[0] = '\0';
    found.why[0] = '\0';
    if (strchr(name, '/') != nullptr) {
        char path[PATH_MAX];
        if (expand_tokens(loader, from.origin, name, strlen(name), path, sizeof path))
            set(found, try_file(path, name, object, found), Where::by_path);
        return;
    }
    Try result = Try::absent;
    for (int i = 0; result == Try::absent && from.runpath == nullptr && i < from.rpath_count; i++)
        result = search_list(loader, from.rpaths[i], ":", from.rpath_origins[i], name, object, found);
    if (result == Try::absent)
        result = search_list(loader, from.library_path, ":;", from.program_origin, name, object, found);
    if (result == Try::absent)
        result = search_list(loader, from.runpath, ":", from.origin, name, object, found);
    if (result != Try::absent) {
        set(found, result, Where::own);
        return;
    }
    if (!from.nodeflib)
        set(found, search_system(loader, name, object, found), Where::system);
}
