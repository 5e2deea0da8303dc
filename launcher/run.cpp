#include "run.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "elf_facts.h"
#include "secure.h"

extern char **environ;

namespace {

// The kernel follows at most this many #! lines and binfmt_misc entries
// from the file execve names before it gives up with ELOOP.
constexpr int max_rewrites = 5;

// Why the last start could not be made, beyond its errno: the interpreter
// that is missing (empty when there is nothing to add).
char missing_why[PATH_MAX + 128];

// Set for --check, whose PROGRAM that cannot be found is a verdict (1), not
// a start that failed.
bool checking = false;

// PROGRAM is not found (127) or cannot be run (126), in the kernel's words,
// as env says it.
[[noreturn]] void cannot_run(const char *name, int error)
{
    if (checking)
        exit(check_not_found(name, error));
    if (error == ENOENT && missing_why[0] != '\0')
        fprintf(stderr, "oldhost: %s: %s\n", name, missing_why);
    else
        fprintf(stderr, "oldhost: %s: %s\n", name, strerror(error));
    exit(error == ENOENT ? 127 : 126);
}

// The errno execve(path) would end with, as the kernel decides it, or 0
// when something starts: the file itself, or along its #! lines (a file the
// kernel does not know counts as started: execvp hands it to /bin/sh).
int exec_error(const char *path, int depth)
{
    if (depth > max_rewrites)
        return ELOOP;
    struct stat st;
    if (stat(path, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EACCES;
    if (faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) != 0)
        return errno;
    static ElfFacts facts;
    inspect(path, facts);
    if (facts.kind == Kind::script && facts.interp[0] != '\0') {
        char interp[PATH_MAX];
        snprintf(interp, sizeof interp, "%s", facts.interp);
        int error = exec_error(interp, depth + 1);
        // The name is the line's bytes up to its end: "/bin/sh\r" is not /bin/sh.
        static char shown[4 * PATH_MAX + 3];
        if (error == ENOENT && missing_why[0] == '\0')
            snprintf(missing_why, sizeof missing_why, "its interpreter %s (named on its #! line) is not found",
                     visible(interp, shown, sizeof shown));
        return error;
    }
    // A binfmt_misc entry that takes the file (an emulator for i386
    // programs) is one more rewrite: past the limit, ELOOP comes first,
    // before any secure-mode verdict on what would start.
    static Binfmt entry;
    binfmt_for(path, facts.head, facts.head_len, entry);
    if (entry.found && depth + 1 > max_rewrites)
        return ELOOP;
    if (facts.kind == Kind::program && stat(facts.interp, &st) != 0) {
        snprintf(missing_why, sizeof missing_why,
                 "its interpreter %s is not on this system (the 32-bit x86 C library: libc6:i386 or libc6-i386)",
                 facts.interp);
        return ENOENT;
    }
    return 0;
}

// PATH as execvp reads it: each entry in turn (an empty one is the current
// folder); one that is missing, not a folder or cannot be run is passed
// over, any other failure ends the search. The C library's default path
// stands in for an unset PATH.
const char *search_path(const char *name)
{
    if (strlen(name) > NAME_MAX)
        cannot_run(name, ENAMETOOLONG);
    const char *path = getenv("PATH");
    static char default_path[256];
    if (path == nullptr) {
        size_t n = confstr(_CS_PATH, default_path, sizeof default_path);
        path = n > 0 && n <= sizeof default_path ? default_path : "/bin:/usr/bin";
    }
    static char found[PATH_MAX + NAME_MAX + 2];
    bool denied = false;
    for (const char *p = path;; p++) {
        size_t len = strcspn(p, ":");
        if (len < PATH_MAX) {
            snprintf(found, sizeof found, "%.*s%s%s", static_cast<int>(len), p, len > 0 ? "/" : "", name);
            missing_why[0] = '\0';
            int error = exec_error(found, 0);
            switch (error) {
            case 0: return found;
            case EACCES: denied = true; break;
            case ENOENT: case ESTALE: case ENOTDIR: case ENODEV: case ETIMEDOUT: break;
            default: cannot_run(name, error);
            }
        }
        p += len;
        if (*p == '\0')
            break;
    }
    missing_why[0] = '\0';
    cannot_run(name, denied ? EACCES : ENOENT);
}

// This process's environment with each of entries ("NAME=VALUE") in place
// of any variable of that name; the caller frees the array (not the
// strings, which are the environment's and the entries').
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

// The ELF file the kernel ends at for a script: its interpreter, or that
// one's, ... (path and facts of the last; null when the chain breaks).
const char *final_interpreter(const ElfFacts &script, ElfFacts &facts)
{
    static char path[PATH_MAX];
    snprintf(path, sizeof path, "%s", script.interp);
    for (int depth = 1; depth <= max_rewrites; depth++) {
        if (path[0] == '\0')
            return nullptr;
        inspect(path, facts);
        if (facts.kind != Kind::script)
            return path;
        snprintf(path, sizeof path, "%s", facts.interp);
    }
    return nullptr;
}

// Refuses a program the libraries cannot reach: by its kind, in secure
// mode, or (ld.so PROGRAM) the program the loader is to run. Returns
// whether what starts is a 32-bit x86 program.
bool vet_program(const char *program, const ElfFacts &facts, char **args)
{
    char buffer[512];
    if (const char *why = why_not_kind(facts, buffer, sizeof buffer))
        fail("will not run %s: %s", program, why);
    if (facts.kind == Kind::loader) {
        const char *inner_program = loaded_program(args);
        static ElfFacts inner;
        if (inner_program != nullptr)
            inspect(inner_program, inner);
        // The loader's own usage or version, or a program it says is missing.
        bool own_words = inner_program == nullptr || (inner.kind == Kind::unreadable && inner.error == ENOENT);
        const char *inner_why = own_words || inner.kind == Kind::program ? nullptr
                                                                          : why_not_kind(inner, buffer, sizeof buffer);
        if (!own_words && inner.kind != Kind::program && inner_why == nullptr)
            inner_why = "it is not a 32-bit x86 program";
        if (inner_why != nullptr)
            fail("will not run %s: %s", inner_program, inner_why);
    }
    if (const char *why_secure = why_not_secure(secure_mode(program, facts)))
        fail("will not run %s: %s", program, why_secure);
    return true;
}

// A script: what the kernel starts at the end of its #! lines is what must
// take the libraries; another kind of interpreter (a shell) passes them on
// to the 32-bit x86 programs it starts.
bool vet_script(const char *program, const ElfFacts &facts, bool debug)
{
    static ElfFacts last;
    const char *interp = final_interpreter(facts, last);
    if (interp != nullptr && (last.kind == Kind::program || last.kind == Kind::loader)) {
        if (const char *why_secure = why_not_secure(secure_mode(interp, last)))
            fail("will not run %s: its interpreter %s: %s", program, interp, why_secure);
        return true;
    }
    if (debug)
        fprintf(stderr, "oldhost: note: %s is a script; the 32-bit x86 programs it starts get the libraries\n",
                program);
    return false;
}

} // namespace

void locate_program(const char *name, bool looking, Launch &launch)
{
    missing_why[0] = '\0';
    checking = looking;
    if (name[0] == '\0')
        cannot_run(name, ENOENT);
    if (strchr(name, '/') == nullptr) {
        launch.program = search_path(name);
        return;
    }
    struct stat st;
    int error = looking ? (stat(name, &st) == 0 ? 0 : errno) : exec_error(name, 0);
    if (error != 0)
        cannot_run(name, error);
    launch.program = name;
}

namespace {

// What execvp does with a file the kernel does not start (no #!
// interpreter it can use, no format it knows): /bin/sh runs it. Returns
// the errno of that start.
int run_with_shell(const char *program, char **argv, char **env)
{
    size_t count = 0;
    while (argv[count] != nullptr)
        count++;
    char **sh_argv = static_cast<char **>(calloc(count + 2, sizeof *sh_argv));
    if (sh_argv == nullptr)
        fail("out of memory");
    sh_argv[0] = const_cast<char *>("/bin/sh");
    sh_argv[1] = const_cast<char *>(program);
    for (size_t a = 1; a < count; a++)
        sh_argv[a + 1] = argv[a];
    execve("/bin/sh", sh_argv, env);
    int error = errno;
    free(sh_argv);
    return error;
}

} // namespace

void run_program(Launch &launch, char **argv, bool debug)
{
    const char *program = launch.program;
    const ElfFacts &facts = launch.facts;
    bool i386 = false;
    if (facts.kind == Kind::script)
        i386 = vet_script(program, facts, debug);
    else if (facts.kind != Kind::not_elf)
        i386 = vet_program(program, facts, launch.args);

    static char preload_entry[sizeof Launch::preload + 16], tunables_entry[sizeof Launch::tunables + 16];
    snprintf(preload_entry, sizeof preload_entry, "LD_PRELOAD=%s", launch.preload);
    snprintf(tunables_entry, sizeof tunables_entry, "GLIBC_TUNABLES=%s", launch.tunables);
    const char *const entries[] = {preload_entry, tunables_entry, "DEBUG=1"};
    char **env = environment_with(entries, debug ? 3 : 2);
    execve(program, argv, env);
    int error = errno;
    const char *name = argv[0];
    if (error == ENOEXEC && !i386) {
        error = run_with_shell(program, argv, env);
        name = "/bin/sh";
    }
    free(env);
    if (error == ENOEXEC && i386) {
        fprintf(stderr, "oldhost: %s\n", no_i386_words);
        exit(126);
    }
    cannot_run(name, error);
}
