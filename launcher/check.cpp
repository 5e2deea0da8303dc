// --check: what the launcher sees in a program, without running any of it.
// The system's i386 loader traces it (LD_TRACE_LOADED_OBJECTS, binding
// everything at once with LD_DEBUG=bindings): what would load, each name
// left undefined, each name our libraries take over. Before that, nothing
// the loader would open on the way may be a FIFO or a device, which would
// hold the trace (or act) on open.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "elf_facts.h"
#include "launch.h"
#include "secure.h"
#include "stand_ins.h"


namespace {

const char *describe(const ElfFacts &facts)
{
    static char text[PATH_MAX + 32];
    switch (facts.kind) {
    case Kind::program: return "32-bit x86 program, dynamically linked";
    case Kind::static_elf: return "32-bit x86 program, statically linked";
    case Kind::library: return "32-bit x86 shared library, not a program";
    case Kind::loader: return "the 32-bit x86 loader, run as a program";
    case Kind::not_program: return "32-bit x86 ELF file, not a program";
    case Kind::elf64: return "64-bit x86 program";
    case Kind::elf_other: return "ELF program for another machine";
    case Kind::script:
        snprintf(text, sizeof text, "script%s%s", facts.interp[0] != '\0' ? " for " : "", facts.interp);
        return text;
    case Kind::truncated: return "truncated ELF file";
    case Kind::damaged: return "ELF file whose headers cannot be read";
    case Kind::unreadable: return "cannot be read";
    case Kind::not_regular: return "not a regular file";
    case Kind::not_elf: return "not an ELF program";
    }
    return "not an ELF program";
}

// Why the libraries cannot go into the file at path, as --check says it.
const char *why_not(const char *path, const ElfFacts &facts)
{
    static char text[PATH_MAX + 512];
    switch (facts.kind) {
    // A run hands such a file to /bin/sh; the loader cannot trace it.
    case Kind::not_elf: return "it is not a program the loader runs";
    // Named here: --check may be looking at a script's interpreter.
    case Kind::unreadable:
        snprintf(text, sizeof text, "cannot read %s to check it (%s)", path, facts.why);
        return text;
    default: break;
    }
    if (const char *why = why_not_kind(facts, text, sizeof text))
        return why;
    return why_not_secure(secure_mode(path, facts));
}

// Starts the i386 loader with --version, its output into a pipe already
// full so that it waits there, and reads what the kernel started
// (/proc/PID/exe): the loader itself, or an emulator, however the emulator
// was registered and whether or not binfmt_misc is mounted here.
// Returns 0 and fills emulator ("" when native), or the errno of a failed
// start (ENOEXEC: nothing here runs 32-bit x86 programs).
int probe_emulator(char *emulator, size_t size)
{
    emulator[0] = '\0';
    int out[2], report[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0)
        return errno;
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    fcntl(out[1], F_SETFL, O_NONBLOCK);
    static char fill[4096];
    while (write(out[1], fill, sizeof fill) > 0 || errno == EINTR) {
    }
    fcntl(out[1], F_SETFL, 0);
    const char *loader = i386_loader();
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        char *const args[] = {const_cast<char *>(loader), const_cast<char *>("--version"), nullptr};
        char *const env[] = {nullptr};
        execve(loader, args, env);
        int error = errno;
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    close(out[1]);
    int error = 0;
    if (child < 0)
        error = errno;
    else if (read(report[0], &error, sizeof error) != sizeof error)
        error = 0;
    close(report[0]);
    if (child > 0 && error == 0) {
        char link[64], exe[PATH_MAX], real_loader[PATH_MAX];
        snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(child));
        ssize_t len = readlink(link, exe, sizeof exe - 1);
        if (len > 0) {
            exe[len] = '\0';
            if (realpath(loader, real_loader) == nullptr || strcmp(real_loader, exe) != 0)
                snprintf(emulator, size, "%s", exe);
        }
        kill(child, SIGKILL);
    }
    close(out[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
    return error;
}

// Runs argv with env; its standard output and error, together, into out
// (what does not fit is read and dropped). Returns the bytes kept.
size_t capture(const char *path, char *const argv[], char *const env[], char *out, size_t size)
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return 0;
    pid_t child = fork();
    if (child == 0) {
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0)
            dup2(null, 0);
        execve(path, argv, env);
        _exit(127);
    }
    close(pipe_fds[1]);
    size_t used = 0;
    char sink[4096];
    for (;;) {
        char *at = used < size - 1 ? out + used : sink;
        size_t room = used < size - 1 ? size - 1 - used : sizeof sink;
        ssize_t got = read(pipe_fds[0], at, room);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (at != sink)
            used += static_cast<size_t>(got);
    }
    close(pipe_fds[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
    out[used] = '\0';
    return used;
}

void describe_emulator(const char *emulator)
{
    static char text[4096];
    char *const args[] = {const_cast<char *>(emulator), const_cast<char *>("--version"), nullptr};
    char *const env[] = {nullptr};
    capture(emulator, args, env, text, sizeof text);
    text[strcspn(text, "\n")] = '\0';
    char name[256] = "", number[64] = "";
    if (sscanf(text, "%255s version %63[0-9.]", name, number) == 2) {
        printf("  emulator:   %s %s (%s): 32-bit x86 programs run under emulation on this machine\n", name, number,
               emulator);
        if (strncmp(number, "7.", 2) == 0) {
            printf("  caution:    %s %s is known to crash programs whose threads are stopped and continued;\n", name,
                   number);
            printf("              use qemu 10 or later, or a kernel that runs 32-bit x86 programs itself\n");
        }
    } else {
        printf("  emulator:   %s (version unknown): 32-bit x86 programs run under emulation on this machine\n",
               emulator);
    }
}

// Looks along the folders the loader would search for each library the
// program needs, and theirs in turn, for one that is not a regular file.
// Returns false and prints it when there is one.
bool nothing_to_hold_the_trace(const char *subject, const ElfFacts &facts)
{
    constexpr int max_objects = 256;
    static char paths[max_objects][PATH_MAX];
    static dev_t devices[max_objects];
    static ino_t inodes[max_objects];
    int count = 0, next = 0;
    snprintf(paths[count++], PATH_MAX, "%s", subject);
    const char *library_path = getenv("LD_LIBRARY_PATH");
    static ElfFacts object;
    while (next < count) {
        const ElfFacts *f = &facts;
        if (next > 0) {
            inspect(paths[next], object);
            f = &object;
        }
        next++;
        if (f->kind != Kind::program && f->kind != Kind::library && f->kind != Kind::loader)
            continue;
        for (int n = 0; n < f->needed.count; n++) {
            const char *name = f->needed.names[n];
            // Where the loader would open it, in its order (RPATH without
            // RUNPATH, LD_LIBRARY_PATH, RUNPATH; a name with '/' is a path).
            char candidate[PATH_MAX];
            struct stat st;
            if (!own_copy(*f, library_path, name, candidate, sizeof candidate) || stat(candidate, &st) != 0)
                continue;
            if (!S_ISREG(st.st_mode)) {
                printf("  libraries:  not checked: %s, where the loader would look for %s, is not a regular "
                       "file (%s): opening it could wait for ever or act on a device\n",
                       candidate, name,
                       S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "a folder");
                return false;
            }
            bool seen = false;
            for (int o = 0; o < count; o++)
                seen = seen || (devices[o] == st.st_dev && inodes[o] == st.st_ino);
            if (!seen && count < max_objects) {
                devices[count] = st.st_dev;
                inodes[count] = st.st_ino;
                snprintf(paths[count++], PATH_MAX, "%s", candidate);
            }
        }
    }
    return true;
}

// Names gathered from the trace, each once.
struct Names {
    static constexpr int max = 512;
    char *items[max];
    int count;
    void add(const char *name, size_t len)
    {
        for (int i = 0; i < count; i++) {
            if (strlen(items[i]) == len && strncmp(items[i], name, len) == 0)
                return;
        }
        if (count < max)
            items[count++] = strndup(name, len);
    }
};

int by_bytes(const void *a, const void *b)
{
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// Whether text (a path the loader printed) is one of ours: the base, then
// anything, then /oldhost/NAME.so.
bool ours(const char *text, size_t len, const char *base)
{
    size_t base_len = strlen(base);
    static const char *const names[] = {"/oldhost/tidfreeze.so", "/oldhost/pastlink.so"};
    if (len < base_len || strncmp(text, base, base_len) != 0)
        return false;
    for (const char *name : names) {
        size_t n = strlen(name);
        if (len >= n && strncmp(text + len - n, name, n) == 0)
            return true;
    }
    return false;
}

} // namespace

int check_program(Launch &launch)
{
    const char *program = launch.program;
    ElfFacts &facts = launch.facts;
    printf("%s: %s\n", program, describe(facts));
    fflush(stdout);
    char emulator[PATH_MAX];
    int probe = probe_emulator(emulator, sizeof emulator);
    if (probe == ENOEXEC) {
        printf("  libraries:  cannot check: %s\n", no_i386_words);
        return 1;
    }
    if (probe == 0 && emulator[0] != '\0')
        describe_emulator(emulator);
    fflush(stdout);

    const char *subject = program;
    static ElfFacts subject_facts;
    if (facts.kind == Kind::script) {
        // One level: the program the #! line names.
        if (facts.interp[0] == '\0') {
            printf("  libraries:  not checked: its #! line names no interpreter\n");
            return 1;
        }
        struct stat st;
        if (stat(facts.interp, &st) != 0) {
            printf("  missing:    the script's interpreter %s\n", facts.interp);
            return 127;
        }
        subject = facts.interp;
        inspect(subject, subject_facts);
        printf("  interpreter: %s: %s\n", subject, describe(subject_facts));
        const char *why = why_not(subject, subject_facts);
        if (subject_facts.kind != Kind::program || why != nullptr) {
            printf("  libraries:  not checked: they do not load into the script's interpreter%s%s%s; the 32-bit x86 "
                   "programs the script starts get them\n",
                   why != nullptr ? " (" : "", why != nullptr ? why : "", why != nullptr ? ")" : "");
            return 1;
        }
    } else if (facts.kind == Kind::unreadable || facts.kind == Kind::truncated || facts.kind == Kind::damaged ||
               facts.kind == Kind::not_regular) {
        printf("  libraries:  not checked: %s\n", why_not(program, facts));
        return 1;
    } else {
        subject_facts = facts;
        const char *why = why_not(program, facts);
        if (why != nullptr || (facts.kind != Kind::program && facts.kind != Kind::loader)) {
            printf("  libraries:  cannot be loaded: %s\n", why != nullptr ? why : "it is not a program the loader runs");
            return 1;
        }
        if (facts.kind == Kind::loader) {
            // ld.so PROGRAM: the program it is to load.
            subject = loaded_program(launch.args);
            if (subject == nullptr) {
                printf("  libraries:  not checked: name the program the loader is to run\n");
                return 1;
            }
            inspect(subject, subject_facts);
            printf("  program:    %s: %s\n", subject, describe(subject_facts));
            const char *inner_why = why_not(subject, subject_facts);
            if (subject_facts.kind != Kind::program || inner_why != nullptr) {
                printf("  libraries:  cannot be loaded: %s\n",
                       inner_why != nullptr ? inner_why : "it is not a program the loader runs");
                return 1;
            }
        }
    }

    const char *loader = i386_loader();
    struct stat st;
    if (stat(loader, &st) != 0) {
        printf("  libraries:  cannot check: no 32-bit x86 C library (%s) on this system\n", loader);
        return 1;
    }
    int status = 0;
    if (stat(subject_facts.interp, &st) != 0) {
        printf("  missing:    the program's interpreter %s (traced with %s)\n", subject_facts.interp, loader);
        status = 1;
    } else {
        char a[PATH_MAX], b[PATH_MAX];
        if (realpath(subject_facts.interp, a) == nullptr || realpath(loader, b) == nullptr || strcmp(a, b) != 0)
            printf("  interpreter: %s (traced with %s)\n", subject_facts.interp, loader);
    }
    fflush(stdout);
    if (!nothing_to_hold_the_trace(subject, subject_facts))
        return 1;

    // The trace, in the user's environment with the program's LD_PRELOAD.
    static char preload[sizeof Launch::preload + 16];
    snprintf(preload, sizeof preload, "LD_PRELOAD=%s", launch.preload);
    const char *const entries[] = {preload, "LD_TRACE_LOADED_OBJECTS=1", "LD_WARN=1", "LD_BIND_NOW=1",
                                   "LD_DEBUG=bindings"};
    char **env = environment_with(entries, sizeof entries / sizeof *entries);
    static char trace[8 << 20];
    char *const args[] = {const_cast<char *>(loader), const_cast<char *>(subject), nullptr};
    capture(loader, args, env, trace, sizeof trace);

    int loaded = 0;
    static Names missing, undefined, taken;
    const char *base = launch.base;
    for (char *line = trace; *line != '\0';) {
        char *end = strchr(line, '\n');
        if (end != nullptr)
            *end = '\0';
        const char *text = line + strspn(line, " \t");
        const char *not_found = strstr(text, " => not found");
        const char *paren = strstr(text, " (0x");
        const char *binding = strstr(text, "binding file ");
        if (not_found != nullptr) {
            missing.add(text, static_cast<size_t>(not_found - text));
        } else if (strncmp(text, "undefined symbol: ", 18) == 0) {
            const char *name = text + 18;
            undefined.add(name, strcspn(name, " \t,"));
        } else if (strstr(text, ": normal symbol `") != nullptr && strstr(text, "] to ") != nullptr) {
            // [binding file ]FROM [0] to TO [0]: normal symbol `NAME' [VERSION]
            // (a path with a newline splits the line: FROM is then only the
            // end of one, which is not ours either)
            const char *from = binding != nullptr ? binding + 13 : text;
            const char *from_end = strstr(from, "] to ");
            while (from_end > from && from_end[-1] != '[')
                from_end--;
            const char *to = strstr(from, "] to ") + 5;
            const char *symbol = strstr(to, ": normal symbol `");
            const char *to_end = symbol;
            while (to_end > to && to_end[-1] != '[')
                to_end--;
            if (from_end > from + 1 && to_end > to + 1 && ours(to, static_cast<size_t>(to_end - 2 - to), base) &&
                !ours(from, static_cast<size_t>(from_end - 2 - from), base)) {
                symbol += 17;
                taken.add(symbol, strcspn(symbol, "'"));
            }
        } else if (paren != nullptr && ours(text, static_cast<size_t>(paren - text), base)) {
            loaded++;
        }
        if (end == nullptr)
            break;
        *end = '\n';
        line = end + 1;
    }
    if (loaded < 2) {
        printf("  libraries:  do not load into it:\n");
        int shown = 0;
        for (const char *line = trace; *line != '\0' && shown < 5; shown++) {
            size_t len = strcspn(line, "\n");
            printf("              %.*s\n", static_cast<int>(len), line);
            line += len;
            if (*line == '\n')
                line++;
        }
        return 1;
    }
    printf("  libraries:  tidfreeze.so and pastlink.so load into it\n");
    for (int i = 0; i < missing.count; i++) {
        if (undefined.count == 0)
            printf("  missing:    %s (answered by --stand-in %s)\n", missing.items[i], missing.items[i]);
        else
            printf("  missing:    %s (no stand-in: the program needs names the libraries do not have)\n",
                   missing.items[i]);
        status = 1;
    }
    if (undefined.count > 0) {
        printf("  undefined: ");
        for (int i = 0; i < undefined.count; i++)
            printf(" %s", undefined.items[i]);
        printf("\n");
        status = 1;
    }
    qsort(taken.items, static_cast<size_t>(taken.count), sizeof taken.items[0], by_bytes);
    printf("  taken over:");
    if (taken.count == 0)
        printf(" nothing");
    for (int i = 0; i < taken.count; i++)
        printf(" %s", taken.items[i]);
    printf("\n");
    if (status == 0)
        printf("  ready:      it would start with every name bound\n");
    return status;
}
