// What the run and --check share: the libraries' prefix and the path the
// loader is given for it, the LD_PRELOAD, the refusals' words.
#include "launch.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loader_folders.h"
#include "preload_path.h"
#include "safe_path.h"

namespace {

// Prefixes every refusal that fail prints.
const char *const me = "oldhost";

// The prefix: the folder above the one this program is in.
void find_prefix(Launch &launch)
{
    char self[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0)
        fail("cannot tell where this oldhost is (/proc/self/exe: %s); is /proc mounted?",
             len == 0 ? "empty" : strerror(errno));
    self[len] = '\0';
    // Two cuts: the first drops the program's name and the second drops its folder. For example,
    // /opt/oh/bin/oldhost becomes /opt/oh/bin and then /opt/oh. When the only slash left is the
    // leading one, the cut falls after it, so /oldhost leaves "/".
    for (int up = 0; up < 2; up++) {
        char *slash = strrchr(self, '/');
        if (slash == nullptr)
            fail("cannot tell the prefix of %s", self);
        *(slash == self ? slash + 1 : slash) = '\0';
    }
    // A prefix of "/" is stored as "", so the paths joined below begin "/lib…" rather than
    // "//lib…".
    snprintf(launch.prefix, sizeof launch.prefix, "%s", strcmp(self, "/") == 0 ? "" : self);
    // Every library must be readable in every library folder before anything else runs; the first
    // one missing ends the run with 125.
    for (const LibFolder &folder : lib_folders) {
        for (const char *name : library_names) {
            char path[PATH_MAX + 64];
            snprintf(path, sizeof path, "%s/%s/oldhost/%s", launch.prefix, folder.lib, name);
            if (access(path, R_OK) != 0)
                fail("the libraries are not where this oldhost looks for them: %s: %s (build the project, "
                     "cmake --build --preset i386, or install it again)",
                     path, strerror(errno));
        }
    }
}

// A link to the prefix in the user's cache, made safely, for a prefix whose
// path LD_PRELOAD cannot carry.
Status link_prefix(Launch &launch)
{
    char cache[PATH_MAX];
    SafeDir top, links;
    // Each step runs only if the one before it succeeded, so made carries the first failure out.
    Status made = cache_folder(cache, sizeof cache);
    if (made.is_ok())
        made = open_safe_dir(cache, true, top);
    if (made.is_ok())
        made = open_safe_subdir(top, "oldhost/prefixes", true, links);
    if (!made.is_ok())
        return made;
    // links.path becomes the start of launch.base, so it must itself be a path LD_PRELOAD can
    // carry.
    if (!loader_safe(links.path))
        return Status::failed("your cache folder %.400s holds %s too", links.path, loader_unsafe_words);
    char name[17];
    name_for_path(launch.prefix, name);
    made = put_link(links, name, launch.prefix);
    if (!made.is_ok())
        return made;
    // snprintf returns the length it wanted, so a value at or over the buffer's size means the
    // path was cut short.
    if (snprintf(launch.base, sizeof launch.base, "%s/%s", links.path, name) >= static_cast<int>(sizeof launch.base))
        return Status::failed("the path of your cache folder is too long: %.400s", links.path);
    return Status::ok();
}

// The bare name serves until settle_libraries rewrites it as a path under the prefix.
char setup_emulator_text[PATH_MAX + 64] = "setup-emulator";
// What qemu-user ships to register its 32-bit x86 emulator.
const char qemu_i386_definition[] = "/usr/share/qemu/binfmt.d/qemu-i386.conf";
// These words serve until settle_libraries rewrites them with the set-up's path.
char no_i386_text[PATH_MAX + 256] =
    "this machine runs no 32-bit x86 programs (its kernel cannot, and no emulator is registered for them)";

} // namespace

// These pointers point into the buffers rather than at copies, so callers see the rewritten texts.
const char *no_i386_words = no_i386_text;
const char *setup_emulator = setup_emulator_text;

void settle_libraries(Launch &launch)
{
    find_prefix(launch);
    // This must follow find_prefix, which fills launch.prefix.
    snprintf(setup_emulator_text, sizeof setup_emulator_text, "%s/share/oldhost/setup-emulator", launch.prefix);
    // qemu-user installed but not registered (after a start without
    // systemd-binfmt, say): the registration alone is missing.
    struct stat definition;
    // Only the definition file's presence is checked; that presence is what "installed" means in
    // the words below.
    bool installed = stat(qemu_i386_definition, &definition) == 0;
    snprintf(no_i386_text, sizeof no_i386_text,
             "this machine runs no 32-bit x86 programs (its kernel cannot, and no emulator is registered for them%s): "
             "as root, run %s, which %s",
             installed ? "; qemu-user is installed" : "", setup_emulator,
             installed ? "registers it" : "installs a sound qemu-user and registers it");
    // A prefix the loader can take is used as it is; any other prefix is reached through a link in
    // the cache, and failing to make that link is fatal.
    if (loader_safe(launch.prefix)) {
        snprintf(launch.base, sizeof launch.base, "%s", launch.prefix);
        return;
    }
    Status linked = link_prefix(launch);
    if (!linked.is_ok())
        fail("the libraries' folder %s holds %s, which LD_PRELOAD cannot carry, and no link to it can be made in "
             "your cache: %s",
             launch.prefix, loader_unsafe_words, linked.why());
}

Status set_preload(Launch &launch, const char *stand_in_entries)
{
    const char *user = getenv("LD_PRELOAD");
    // make_preload's failure is reported as length alone. The user's own value may be unset, which
    // counts as 0 bytes.
    if (!make_preload(launch.base, stand_in_entries, user, launch.preload, sizeof launch.preload))
        return Status::failed("LD_PRELOAD would be longer than %zu bytes (yours holds %zu)", sizeof launch.preload - 1,
                              user != nullptr ? strlen(user) : size_t{0});
    return Status::ok();
}

void set_tunables(Launch &launch)
{
    // Records which case make_tunables chose, for the check to report.
    launch.tunables_case = make_tunables(getenv("GLIBC_TUNABLES"), launch.tunables, sizeof launch.tunables);
}

const char *why_not_kind(const ElfFacts &facts, char *buffer, size_t size)
{
    // buffer is written only for the kinds that carry facts.why. Kinds the libraries can load into
    // fall to the default and return null.
    switch (facts.kind) {
    case Kind::elf64: return "it is a 64-bit x86 program; the libraries load only into 32-bit x86 programs";
    case Kind::elf_other: return "it is not a 32-bit x86 program; the libraries load only into those";
    case Kind::static_elf:
        return "it is statically linked, so nothing can be loaded into it (its first thread stop would stop the "
               "whole program)";
    case Kind::library: return "it is a shared library, not a program";
    case Kind::not_program: return "it is an ELF file but not a program (an object or core file)";
    case Kind::truncated: snprintf(buffer, size, "it is truncated: %s", facts.why); return buffer;
    case Kind::damaged: snprintf(buffer, size, "cannot read it as a program: %s", facts.why); return buffer;
    case Kind::unreadable: snprintf(buffer, size, "cannot read it to check it (%s)", facts.why); return buffer;
    case Kind::not_regular: return "it is not a regular file";
    default: return nullptr;
    }
}

const char *why_not_secure(Secure secure)
{
    const char *why = nullptr;
    // The two caller-wide cases return at once, whatever the emulator. The three file-wide cases
    // get a qualifier below when binfmt_misc cannot be seen.
    switch (secure) {
    case Secure::caller_user_ids:
        return "your real and effective user IDs differ, so the kernel starts every program in secure mode, where "
               "the loader ignores LD_PRELOAD; run it with one user ID";
    case Secure::caller_group_ids:
        return "your real and effective group IDs differ, so the kernel starts every program in secure mode, where "
               "the loader ignores LD_PRELOAD; run it with one group ID";
    case Secure::set_user_id:
        why = "it would start set-user-ID, and the loader ignores LD_PRELOAD for it; run it as its owner, or a "
              "copy without the set-ID bit";
        break;
    case Secure::set_group_id:
        why = "it would start set-group-ID, and the loader ignores LD_PRELOAD for it; run it in its group, or a "
              "copy without the set-ID bit";
        break;
    case Secure::capabilities:
        why = "its file capabilities would put the loader in secure mode, where it ignores LD_PRELOAD; run a copy "
              "without them";
        break;
    case Secure::no: return nullptr;
    }
    if (binfmt_visible())
        return why;
    // An emulator registered without the C flag would start it with the
    // emulator's own IDs, out of secure mode; unseen, the safe answer is no.
    static char text[512];
    snprintf(text, sizeof text,
             "%s (where an emulator registered without binfmt_misc's C flag runs 32-bit x86 programs, it would "
             "not be: mount /proc/sys/fs/binfmt_misc so that oldhost can see how they run)",
             why);
    return text;
}

void fail(const char *format, ...)
{
    fprintf(stderr, "%s: ", me);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    // 125 keeps refusals apart from the program's own exit statuses, as launch.h promises.
    exit(125);
}

namespace {

// The loader's own options that take a value, as `ld.so [OPTION]... PROGRAM`.
bool loader_option_with_value(const char *option)
{
    // Any other option starting with "--" is taken to stand alone.
    static const char *const with_value[] = {"--library-path", "--inhibit-rpath", "--audit", "--preload",
                                             "--argv0", "--glibc-hwcaps-prepend", "--glibc-hwcaps-mask"};
    for (const char *o : with_value) {
        if (strcmp(option, o) == 0)
            return true;
    }
    return false;
}

} // namespace

const char *visible(const char *name, char *out, size_t size)
{
    bool plain = true;
    // A single byte that is a control byte, DEL, '"' or '\\' sends the whole name into quotes. An
    // empty name stays plain.
    for (const char *c = name; *c != '\0' && plain; c++)
        plain = static_cast<unsigned char>(*c) >= 0x20 && *c != 0x7f && *c != '"' && *c != '\\';
    if (plain)
        return name;
    static const char named[] = "\a\b\t\n\v\f\r", letters[] = "abtnvfr";
    size_t n = 0;
    out[n++] = '"';
    // Six bytes are kept free: the longest escape, "\ooo", is four, plus the closing quote and the
    // NUL. A longer name is cut short inside the quotes.
    for (const char *c = name; *c != '\0' && n + 6 < size; c++) {
        auto byte = static_cast<unsigned char>(*c);
        // Byte 0 is kept out because strchr would match the terminator of named.
        const char *at = byte != 0 ? strchr(named, byte) : nullptr;
        if (at != nullptr)
            n += static_cast<size_t>(snprintf(out + n, size - n, "\\%c", letters[at - named]));
        else if (byte < 0x20 || byte == 0x7f)
            n += static_cast<size_t>(snprintf(out + n, size - n, "\\%03o", byte));
        else if (byte == '"' || byte == '\\')
            n += static_cast<size_t>(snprintf(out + n, size - n, "\\%c", byte));
        else
            out[n++] = *c;
    }
    out[n++] = '"';
    out[n] = '\0';
    return out;
}

const char *loaded_program(char **args)
{
    int i = 0;
    // Options are skipped until a word without "--" or until a "--", which is itself skipped. For
    // example, {"--library-path", "/x", "prog"} gives "prog", and {"--", "--odd"} gives "--odd".
    while (args[i] != nullptr && strncmp(args[i], "--", 2) == 0) {
        if (strcmp(args[i], "--") == 0) {
            i++;
            break;
        }
        // A value-taking option that is the last word steps by one, so the loop stops at the
        // terminating null rather than past it.
        i += loader_option_with_value(args[i]) && args[i + 1] != nullptr ? 2 : 1;
    }
    // The result is null when only options remain.
    return args[i];
}
