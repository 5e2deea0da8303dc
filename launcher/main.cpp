// oldhost: runs an old 32-bit x86 program with tidfreeze.so and pastlink.so
// loaded into it, or checks whether it would run that way. One x86-64
// program on the C library alone: it looks at the program, sets LD_PRELOAD
// and becomes the program by execve, so that a run costs no process besides
// the program itself.
//
// The libraries reach the program by their full paths with a literal $LIB,
// PREFIX/$LIB/oldhost/NAME.so, which the loader expands to its own folder
// name: lib/i386-linux-gnu (multiarch) or lib32 (libc6-i386) in a 32-bit
// process, lib/x86_64-linux-gnu in a 64-bit child, where empty libraries of
// the same names wait. LD_LIBRARY_PATH and the program's RPATH and RUNPATH
// are left as they are.
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "elf_facts.h"
#include "launch.h"
#include "safe_path.h"
#include "secure.h"
#include "link_map.h"
#include "stand_ins.h"

#ifndef OLDHOST_VERSION
#error "OLDHOST_VERSION must be defined by the build"
#endif

extern char **environ;

namespace {

constexpr int max_stand_ins = 64;
const char *const me = "oldhost";

void usage()
{
    fputs("usage: oldhost [OPTIONS] PROGRAM [ARGUMENT...]\n"
          "       oldhost --check [--stand-in SONAME]... PROGRAM\n"
          "\n"
          "Runs PROGRAM, a 32-bit x86 Linux program, with tidfreeze.so and pastlink.so\n"
          "loaded into it (ahead of any LD_PRELOAD already set):\n"
          "\n"
          "  tidfreeze.so  pthread_kill(thread, SIGSTOP) / SIGCONT stop and continue\n"
          "                that one thread instead of the whole program\n"
          "  pastlink.so   the older C++ runtime's allocation entry points, and a\n"
          "                strcpy that copies correctly between overlapping texts\n"
          "\n"
          "Options:\n"
          "  --debug             set DEBUG=1: tidfreeze.so reports every request and\n"
          "                      every suspension on standard error\n"
          "  --stand-in SONAME   answer SONAME, an older-runtime library the program\n"
          "                      needs and this system lacks, with pastlink.so\n"
          "                      (repeatable; SONAME as the program names it)\n"
          "  --check             run nothing of PROGRAM: say whether the libraries load\n"
          "                      into it, what it lacks, and what they take over; exit 0\n"
          "                      when it would start with every name bound, 1 when not\n"
          "  -h, --help          show this help\n"
          "  --version           show the version\n"
          "\n"
          "Exit status: PROGRAM's own; 125 when oldhost itself fails or refuses to run\n"
          "PROGRAM, 126 when PROGRAM cannot be run, 127 when it (or the interpreter it\n"
          "names) is not found.\n"
          "\n"
          "The libraries are looked for under the prefix this oldhost is in\n"
          "(PREFIX/bin/oldhost: PREFIX/lib/i386-linux-gnu/oldhost). See oldhost(1).\n",
          stdout);
}

[[noreturn]] void usage_error(const char *format, const char *what)
{
    fprintf(stderr, "%s: ", me);
    fprintf(stderr, format, what);
    fprintf(stderr, "\nTry '%s --help' for more information.\n", me);
    exit(125);
}

// PROGRAM is not found (127) or cannot be run (126), in the kernel's words.
[[noreturn]] void cannot_run(const char *program, int error)
{
    fprintf(stderr, "%s: %s: %s\n", me, program, strerror(error));
    exit(error == ENOENT ? 127 : 126);
}

// The prefix: the folder above the one this program is in.
void find_prefix(Launch &launch)
{
    char self[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0)
        fail("cannot tell where this oldhost is (/proc/self/exe: %s); is /proc mounted?", strerror(errno));
    self[len] = '\0';
    for (int up = 0; up < 2; up++) {
        char *slash = strrchr(self, '/');
        if (slash == nullptr)
            fail("cannot tell the prefix of %s", self);
        *(slash == self ? slash + 1 : slash) = '\0';
    }
    snprintf(launch.prefix, sizeof launch.prefix, "%s", strcmp(self, "/") == 0 ? "" : self);
    static const char *const wanted[] = {"lib/i386-linux-gnu/oldhost/tidfreeze.so",
                                         "lib/i386-linux-gnu/oldhost/pastlink.so",
                                         "lib32/oldhost/tidfreeze.so",
                                         "lib32/oldhost/pastlink.so",
                                         "lib/x86_64-linux-gnu/oldhost/tidfreeze.so",
                                         "lib/x86_64-linux-gnu/oldhost/pastlink.so"};
    for (const char *file : wanted) {
        char path[PATH_MAX + 64];
        snprintf(path, sizeof path, "%s/%s", launch.prefix, file);
        if (access(path, R_OK) != 0)
            fail("the libraries are not where this oldhost looks for them: %s: %s (build the project, "
                 "cmake --build --preset i386, or install it again)",
                 path, strerror(errno));
    }
}

// The path the loader is given for the prefix: the prefix itself, or, when
// its path holds what LD_PRELOAD cannot carry, a link to it in the user's
// cache, made safely.
void loader_base(Launch &launch)
{
    if (loader_safe(launch.prefix)) {
        snprintf(launch.base, sizeof launch.base, "%s", launch.prefix);
        return;
    }
    char cache[PATH_MAX], why[PATH_MAX + 256];
    SafeDir top, links;
    if (!cache_folder(cache, sizeof cache, why, sizeof why) || !open_safe_dir(cache, true, top, why, sizeof why) ||
        !open_safe_subdir(top, "oldhost/prefixes", true, links, why, sizeof why))
        fail("the libraries' folder %s holds a space, a tab, ':' or '$', which LD_PRELOAD cannot carry, and no "
             "link to it can be made in your cache: %s",
             launch.prefix, why);
    uint64_t hash = 0xcbf29ce484222325u;
    for (const char *p = launch.prefix; *p != '\0'; p++)
        hash = (hash ^ static_cast<unsigned char>(*p)) * 0x100000001b3u;
    char name[32];
    snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
    if (!loader_safe(links.path))
        fail("the libraries' folder %s holds a space, a tab, ':' or '$', which LD_PRELOAD cannot carry, and so "
             "does your cache folder %s",
             launch.prefix, links.path);
    if (!put_link(links, name, launch.prefix, why, sizeof why))
        fail("%s", why);
    if (snprintf(launch.base, sizeof launch.base, "%s/%s", links.path, name) >= static_cast<int>(sizeof launch.base))
        fail("the path of your cache folder is too long: %s", links.path);
}

// As execvp picks a file along PATH: the first that can be run; if none,
// permission denied when one of that name (or a folder on the way) could
// not be used, else not found.
const char *find_in_path(const char *name)
{
    const char *path = getenv("PATH");
    if (path == nullptr)
        path = "/usr/local/bin:/usr/bin:/bin";
    static char found[PATH_MAX];
    bool denied = false;
    for (const char *p = path;; p++) {
        size_t len = strcspn(p, ":");
        int n = snprintf(found, sizeof found, "%.*s%s%s", static_cast<int>(len), p, len > 0 ? "/" : "", name);
        struct stat st;
        if (n > 0 && static_cast<size_t>(n) < sizeof found) {
            if (stat(found, &st) == 0) {
                if (S_ISREG(st.st_mode) && access(found, X_OK) == 0)
                    return found;
                denied = true;
            } else if (errno == EACCES) {
                denied = true;
            }
        }
        p += len;
        if (*p == '\0')
            break;
    }
    cannot_run(name, denied ? EACCES : ENOENT);
}

// The loader's own options that take a value, as `ld.so [OPTION]... PROGRAM`.
bool loader_option_with_value(const char *option)
{
    static const char *const with_value[] = {"--library-path", "--inhibit-rpath", "--audit", "--preload",
                                             "--argv0", "--glibc-hwcaps-prepend", "--glibc-hwcaps-mask"};
    for (const char *o : with_value) {
        if (strcmp(option, o) == 0)
            return true;
    }
    return false;
}

// Refuses (125, 127) a program the libraries cannot reach or whose
// interpreter is missing; notes a script whose interpreter is not 32-bit.
void vet_for_run(const char *program, const ElfFacts &facts, char **args)
{
    char buffer[512];
    const char *why = why_not_kind(facts, buffer, sizeof buffer);
    if (why != nullptr)
        fail("will not run %s: %s", program, why);
    if (facts.kind == Kind::program) {
        struct stat st;
        if (stat(facts.interp, &st) != 0) {
            fprintf(stderr, "%s: %s: its interpreter %s is not on this system (the 32-bit x86 C library: libc6:i386 "
                            "or libc6-i386)\n", me, program, facts.interp);
            exit(127);
        }
        if (const char *why_secure = why_not_secure(secure_mode(program, facts)))
            fail("will not run %s: %s", program, why_secure);
        return;
    }
    if (facts.kind == Kind::loader) {
        // ld.so [OPTION]... PROGRAM: the program it will load is looked at
        // in its place (the loader's own file is what the kernel starts).
        const char *inner_program = loaded_program(args);
        if (inner_program == nullptr)
            return;   // the loader's own usage or version
        static ElfFacts inner;
        inspect(inner_program, inner);
        if (inner.kind == Kind::unreadable && inner.error == ENOENT)
            return;   // the loader says so itself
        const char *inner_why = inner.kind == Kind::program ? nullptr : why_not_kind(inner, buffer, sizeof buffer);
        if (inner.kind != Kind::program && inner_why == nullptr)
            inner_why = "it is not a 32-bit x86 program";
        if (inner_why != nullptr)
            fail("will not run %s: %s", inner_program, inner_why);
        if (const char *why_secure = why_not_secure(secure_mode(program, facts)))
            fail("will not run %s: %s", program, why_secure);
        return;
    }
    // A script, or a file the kernel does not know (execvp gives it to
    // /bin/sh): the interpreter is what starts.
    const char *interp = facts.kind == Kind::script ? facts.interp : "/bin/sh";
    if (facts.kind == Kind::script && interp[0] == '\0')
        return;   // the kernel answers that itself
    static ElfFacts interp_facts;
    inspect(interp, interp_facts);
    if (interp_facts.kind == Kind::unreadable && interp_facts.error == ENOENT) {
        fprintf(stderr, "%s: %s: its interpreter %s (named on its #! line) is not found\n", me, program, interp);
        exit(127);
    }
    if (interp_facts.kind == Kind::program) {
        if (const char *why_secure = why_not_secure(secure_mode(interp, interp_facts)))
            fail("will not run %s: its interpreter %s: %s", program, interp, why_secure);
    } else {
        fprintf(stderr, "%s: note: %s is a script; the 32-bit x86 programs it starts get the libraries\n", me,
                program);
    }
}


} // namespace

char **environment_with(const char *const *entries, size_t count)
{
    size_t size = 0;
    while (environ[size] != nullptr)
        size++;
    char **env = static_cast<char **>(calloc(size + count + 1, sizeof *env));
    if (env == nullptr)
        fail("out of memory");
    size_t n = 0;
    for (size_t i = 0; i < size; i++) {
        bool replaced = false;
        for (size_t e = 0; e < count && !replaced; e++)
            replaced = strncmp(environ[i], entries[e], strcspn(entries[e], "=") + 1) == 0;
        if (!replaced)
            env[n++] = environ[i];
    }
    for (size_t e = 0; e < count; e++)
        env[n++] = const_cast<char *>(entries[e]);
    env[n] = nullptr;
    return env;
}

// Why the libraries cannot go into a file of this kind, or null.
const char *why_not_kind(const ElfFacts &facts, char *buffer, size_t size)
{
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
    switch (secure) {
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
    exit(125);
}

const char *loaded_program(char **args)
{
    int i = 0;
    while (args[i] != nullptr && strncmp(args[i], "--", 2) == 0) {
        if (strcmp(args[i], "--") == 0) {
            i++;
            break;
        }
        i += loader_option_with_value(args[i]) && args[i + 1] != nullptr ? 2 : 1;
    }
    return args[i];
}

const char *const no_i386_words =
    "this machine runs no 32-bit x86 programs (its kernel cannot, and no emulator is registered for them): "
    "run scripts/setup.sh as root, which installs qemu-user and registers it";

const char *i386_loader()
{
    return "/lib/ld-linux.so.2";
}

int main(int argc, char **argv)
{
    bool debug = false, check = false, version = false;
    const char *stand_ins[max_stand_ins];
    int stand_in_count = 0;
    int i = 1;
    for (; i < argc; i++) {
        const char *arg = argv[i];
        const char *stand_in = nullptr;
        if (strcmp(arg, "--debug") == 0)
            debug = true;
        else if (strcmp(arg, "--check") == 0)
            check = true;
        else if (strcmp(arg, "--stand-in") == 0) {
            if (i + 1 >= argc)
                usage_error("option '--stand-in' needs a SONAME%s", "");
            stand_in = argv[++i];
        } else if (strncmp(arg, "--stand-in=", 11) == 0)
            stand_in = arg + 11;
        else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            usage();
            return 0;
        } else if (strcmp(arg, "--version") == 0)
            version = true;
        else if (strcmp(arg, "--") == 0) {
            i++;
            break;
        } else if (arg[0] == '-')
            usage_error("unknown option '%s'", arg);
        else
            break;
        if (stand_in != nullptr) {
            if (!stand_in_name_ok(stand_in))
                usage_error("--stand-in '%s': not a library's file name (such as liboldrt.so.2) or an absolute path",
                            stand_in);
            if (stand_in_count == max_stand_ins)
                usage_error("more than 64 --stand-in options%s", "");
            stand_ins[stand_in_count++] = stand_in;
        }
    }
    if (version) {
        printf("%s %s\n", me, OLDHOST_VERSION);
        return 0;
    }
    if (i >= argc)
        usage_error("no PROGRAM given%s", "");

    static Launch launch;
    find_prefix(launch);
    loader_base(launch);

    // The program, as the kernel will find it.
    const char *program = argv[i];
    if (program[0] == '\0')
        cannot_run(program, ENOENT);
    if (strchr(program, '/') == nullptr)
        program = find_in_path(program);
    struct stat st;
    if (stat(program, &st) != 0) {
        if (check)
            return check_not_found(program, errno);
        cannot_run(program, errno);
    }
    if (!check) {
        if (!S_ISREG(st.st_mode))
            cannot_run(program, EACCES);
        if (access(program, X_OK) != 0)
            cannot_run(program, errno);
    }
    launch.program = program;
    launch.args = argv + i + 1;
    inspect(program, launch.facts);

    // Stand-ins: refused where they would hide a library the loader finds,
    // or, for a run, cannot make the program start.
    Status stand_ins_ok = vet_stand_ins(program, launch.facts, launch.base, stand_ins, stand_in_count, !check);
    if (!stand_ins_ok.is_ok())
        fail("--stand-in %s", stand_ins_ok.why());
    char stubs[8192] = "";
    if (stand_in_count > 0) {
        char cache[PATH_MAX], why[PATH_MAX + 256];
        if (!cache_folder(cache, sizeof cache, why, sizeof why) ||
            !make_stand_ins(cache, stand_ins, stand_in_count, stubs, sizeof stubs, why, sizeof why))
            fail("--stand-in: %s", why);
    }
    const char *user_preload = getenv("LD_PRELOAD");
    int n = snprintf(launch.preload, sizeof launch.preload, "%s/$LIB/oldhost/tidfreeze.so:%s/$LIB/oldhost/pastlink.so%s%s%s%s",
                     launch.base, launch.base, stubs[0] != '\0' ? ":" : "", stubs,
                     user_preload != nullptr && user_preload[0] != '\0' ? ":" : "",
                     user_preload != nullptr ? user_preload : "");
    if (n < 0 || static_cast<size_t>(n) >= sizeof launch.preload)
        fail("LD_PRELOAD would be too long");

    if (check)
        return check_program(launch);

    vet_for_run(program, launch.facts, argv + i + 1);
    static char preload_entry[sizeof Launch::preload + 16];
    snprintf(preload_entry, sizeof preload_entry, "LD_PRELOAD=%s", launch.preload);
    const char *const entries[] = {preload_entry, "DEBUG=1"};
    char **env = environment_with(entries, debug ? 2 : 1);
    if (launch.facts.kind == Kind::not_elf) {
        // What execvp does with a file the kernel does not know: /bin/sh runs it.
        char **sh_argv = static_cast<char **>(calloc(static_cast<size_t>(argc - i) + 2, sizeof *sh_argv));
        if (sh_argv == nullptr)
            fail("out of memory");
        sh_argv[0] = const_cast<char *>("/bin/sh");
        sh_argv[1] = const_cast<char *>(program);
        for (int a = i + 1; a < argc; a++)
            sh_argv[a - i + 1] = argv[a];
        execve("/bin/sh", sh_argv, env);
        cannot_run("/bin/sh", errno);
    }
    execve(program, argv + i, env);
    int error = errno;
    if (error == ENOEXEC && (launch.facts.kind == Kind::program || launch.facts.kind == Kind::loader)) {
        fprintf(stderr, "%s: %s\n", me, no_i386_words);
        return 126;
    }
    cannot_run(program, error);
}
