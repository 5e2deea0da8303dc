// --check: what the launcher sees in a program, without running any of it:
// the libraries the loader would load and how every name would bind, read
// from the files (link_map.h). The loader is run only for its own facts
// (--version, --list-diagnostics), never with the program.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "elf_facts.h"
#include "emulator.h"
#include "exec_stack.h"
#include "helper.h"
#include "launch.h"
#include "package_hint.h"
#include "library_search.h"
#include "link_map.h"
#include "loader_folders.h"
#include "secure.h"
#include "unique_fd.h"

namespace {

const char *describe(const ElfFacts &facts)
{
    static char text[4 * PATH_MAX + 40], shown[4 * PATH_MAX + 3];
    switch (facts.kind) {
    case Kind::program: return "32-bit x86 program, dynamically linked";
    case Kind::static_elf: return "32-bit x86 program, statically linked";
    case Kind::library: return "32-bit x86 shared library, not a program";
    case Kind::loader: return "the 32-bit x86 loader, run as a program";
    case Kind::not_program: return "32-bit x86 ELF file, not a program";
    case Kind::elf64: return "64-bit x86 program";
    case Kind::elf_other: return "ELF program for another machine";
    case Kind::script:
        snprintf(text, sizeof text, "script%s%s", facts.interp[0] != '\0' ? " for " : "",
                 visible(facts.interp, shown, sizeof shown));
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

// With standard input, output or error closed, the first pipe or file
// opened would take its number: each closed one is opened on /dev/null
// (the lowest free number, so that very one) and held for the rest of the
// process as the standard descriptor it stands for, never closed.
void fill_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) != fd)
            return;
    }
}

// The loader whose facts the search takes: the program's interpreter where
// it is one of the system's i386 loaders (a program may name any file,
// which is never run), else the system's.
const char *loader_to_ask(const char *interp)
{
    char real[PATH_MAX], known[PATH_MAX];
    if (realpath(interp, real) != nullptr) {
        for (const char *loader : i386_loaders) {
            if (realpath(loader, known) != nullptr && strcmp(real, known) == 0)
                return loader;
        }
    }
    return i386_loaders[0];
}

// What the emulator reads that shapes the machine the loader describes
// (its CPU, and so $PLATFORM and the hardware capabilities; its memory;
// the guest's environment), passed on as the caller has it: the loader
// must see the machine the run will. What only logs is left out.
const char *const emulator_variables[] = {"QEMU_CPU=",         "QEMU_LD_PREFIX=", "QEMU_GUEST_BASE=",
                                          "QEMU_RESERVED_VA=", "QEMU_STACK_SIZE=", "QEMU_UNAME=",
                                          "QEMU_SET_ENV=",     "QEMU_UNSET_ENV=",  "GLIBC_TUNABLES="};
constexpr int emulator_variable_count = sizeof emulator_variables / sizeof emulator_variables[0];

// The loader's environment: those of the caller's variables, nothing else.
void loader_environment(char **env)
{
    int count = 0;
    for (char **entry = environ; *entry != nullptr; entry++) {
        for (const char *prefix : emulator_variables) {
            if (strncmp(*entry, prefix, strlen(prefix)) == 0 && count < emulator_variable_count) {
                env[count++] = *entry;
                break;
            }
        }
    }
    env[count] = nullptr;
}

// The loader's search order, from the loader itself where it can say:
// its --list-diagnostics, read only when it ran to a clean end.
void loader_facts(const char *loader, LoaderFacts &facts)
{
    built_in_loader_facts(loader, facts);
    static char text[64 << 10];
    char *const args[] = {const_cast<char *>(loader), const_cast<char *>("--list-diagnostics"), nullptr};
    char *env[emulator_variable_count + 1];
    loader_environment(env);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    UniqueFd out_read(fds[0]), out_write(fds[1]);
    pid_t child;
    if (!start_helper(Helper{loader, -1, args, env, out_write.get(), true, -1}, child).is_ok())
        return;
    out_write.reset();
    timespec deadline = deadline_after(helper_seconds);
    if (!read_to_end(out_read.get(), deadline, text, sizeof text)) {
        end_helper(child);
        return;
    }
    if (wait_helper(child, deadline).is_ok())
        read_loader_diagnostics(text, facts);
}

void print_names(const char *label, const Names &names)
{
    printf("  %s", label);
    for (int i = 0; i < names.count; i++)
        printf(" %s", names.items[i]);
    printf("\n");
}

int by_bytes(const void *a, const void *b)
{
    return strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

// What the report advises, printed last and set off, so that the line to
// act on stands out: the apt-get line, or how to have the packages named.
struct Advice {
    char install[4096];
    char packages[2][1024];
    int package_lines;
    void add_packages_line(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (package_lines == 2)
            return;
        va_list args;
        va_start(args, format);
        vsnprintf(packages[package_lines++], sizeof packages[0], format, args);
        va_end(args);
    }
};

enum class Remark { none, answered, no_stand_in };

// The stand-in remark for a missing library no package is named for; none
// where a stand-in is not the question (a library the system cannot name
// is most likely an ordinary one: its package is the answer).
Remark stand_in_remark(const PackageHint &hint, bool stand_ins_would_answer, bool packaged_missing)
{
    if (stand_ins_would_answer)
        return Remark::answered;
    if (hint.from == HintFrom::not_in_archive && !packaged_missing)
        return Remark::no_stand_in;
    return Remark::none;
}

// Each missing library, one line: with the Debian package that brings it,
// as far as this system can tell, or the stand-in that answers it. Returns
// whether the undefined names are worth listing: only where a stand-in is
// the question (no library a package brings is missing, and one that no
// package has is).
bool report_missing(const Names &missing, bool stand_ins_would_answer, Advice &advice)
{
    static PackageHint hints[Names::max];
    Status looked = find_packages(missing.items, missing.count, hints);
    bool unknown = false, packaged_missing = false, stand_in_question = false;
    for (int i = 0; i < missing.count; i++) {
        packaged_missing = packaged_missing || hints[i].from == HintFrom::archive || hints[i].from == HintFrom::dpkg;
        unknown = unknown || hints[i].from == HintFrom::unknown;
    }
    for (int i = 0; i < missing.count; i++) {
        const char *name = missing.items[i];
        const PackageHint &hint = hints[i];
        Remark remark = stand_in_remark(hint, stand_ins_would_answer, packaged_missing);
        if (hint.from == HintFrom::archive || hint.from == HintFrom::dpkg)
            printf("  missing:    %s, in Debian's package %s\n", name, hint.package);
        else if (remark == Remark::answered)
            printf("  missing:    %s (answered by --stand-in %s)\n", name, name);
        else if (remark == Remark::no_stand_in) {
            printf("  missing:    %s (no Debian package has it for 32-bit x86; no stand-in: the program needs names "
                   "the libraries do not have)\n",
                   name);
            stand_in_question = true;
        } else if (hint.from == HintFrom::not_in_archive)
            // Beside a library a package brings: whether a stand-in helps
            // is a question once that one is there.
            printf("  missing:    %s (no Debian package has it for 32-bit x86)\n", name);
        else
            printf("  missing:    %s\n", name);
    }
    install_command(hints, missing.count, advice.install, sizeof advice.install);
    if (unknown) {
        if (!looked.is_ok())
            advice.add_packages_line("cannot be named here: %s", looked.why());
        if (access("/usr/bin/apt-file", X_OK) == 0)
            // Installed, yet no index: its update failed or left i386 out.
            advice.add_packages_line("apt-file is here, but no i386 Contents index is: as root, apt-file update, "
                                     "with i386 in dpkg's architectures (apt says there when the mirror does not "
                                     "give them)");
        else
            advice.add_packages_line("to have them named, as root: %s (%s)", how_to_name_packages, apt_file_cost);
    }
    return stand_in_question;
}

void print_advice(const Advice &advice)
{
    if (advice.install[0] == '\0' && advice.package_lines == 0)
        return;
    printf("\n");
    if (advice.install[0] != '\0')
        printf("  install:    %s\n", advice.install);
    for (int i = 0; i < advice.package_lines; i++)
        printf("  packages:   %s\n", advice.packages[i]);
}

// What the link map says, as --check prints it; returns the exit status
// (0: the caller says "ready" once nothing else stops the start).
// The undefined names are listed where they are the question: no library
// is missing, or a stand-in is what is asked about; or with --debug. The
// packages to install go into advice, which the caller prints last.
int report_link(LinkReport &report, const char *unneeded_stand_in, bool debug, Advice &advice)
{
    if (report.stopped) {
        printf("  libraries:  not checked: %s\n", report.why);
        return 1;
    }
    if (report.ours_loaded < library_count) {
        printf("  libraries:  do not load into it: %s\n",
               report.ours_missing[0] != '\0' ? report.ours_missing : "they are not in its LD_PRELOAD");
        return 1;
    }
    printf("  libraries:  tidfreeze.so, pastlink.so and wideino.so load into it\n");
    if (unneeded_stand_in != nullptr)
        printf("  stand-in:   %s is not needed by the program: nothing of that name is missing (a program it starts "
               "may need it)\n", unneeded_stand_in);
    int status = 0;
    bool list_undefined = report.missing_names.count == 0 || debug;
    if (report.missing_names.count > 0) {
        list_undefined = report_missing(report.missing_names, report.undefined.count == 0, advice) || list_undefined;
        status = 1;
    }
    for (int i = 0; i < report.versions.count; i++) {
        printf("  version:    %s not found\n", report.versions.items[i]);
        status = 1;
    }
    if (report.undefined.count > 0) {
        if (list_undefined)
            print_names("undefined: ", report.undefined);
        status = 1;
    }
    Names &taken = report.taken;
    qsort(taken.items, static_cast<size_t>(taken.count), sizeof taken.items[0], by_bytes);
    if (taken.count == 0)
        printf("  taken over: nothing\n");
    else
        print_names("taken over:", taken);
    return status;
}

// What oldhost did with the user's GLIBC_TUNABLES, where it is not simply
// ours ahead of theirs.
void report_tunables(const Launch &launch)
{
    switch (launch.tunables_case) {
    case Tunables::user_invalid:
        printf("  tunables:   your GLIBC_TUNABLES ends in an item without '=', and the loader ignores all of it "
               "(with a warning); oldhost passes it unchanged, without %s\n",
               execstack_setting);
        break;
    case Tunables::user_too_long:
        printf("  tunables:   your GLIBC_TUNABLES leaves no room for %s (the longest value is %zu bytes); oldhost "
               "passes yours alone\n",
               execstack_setting, max_tunables);
        break;
    default:
        break;
    }
}

// What dlopen does, by the glibc.rtld.execstack the program gets, for a
// library that asks for an executable stack.
const char *dlopen_words(const Launch &launch, int value)
{
    if (value == 2)
        return launch.tunables_case == Tunables::user_sets ? "your GLIBC_TUNABLES lets dlopen give it one"
                                                           : "oldhost lets dlopen give it one (glibc.rtld.execstack=2)";
    if (launch.tunables_case == Tunables::user_sets)
        return "your GLIBC_TUNABLES sets glibc.rtld.execstack, which oldhost keeps (from the C library 2.41 on, "
               "dlopen gives it one only with glibc.rtld.execstack=2)";
    return "the program does not get glibc.rtld.execstack=2 (see tunables), and from the C library 2.41 on "
           "dlopen refuses it";
}

// Whether path is one of those the program loads at start (by real path).
bool loads_at_start(const LinkReport &report, const char *path)
{
    for (int i = 0; i < report.exec_stack.count; i++) {
        char real[PATH_MAX];
        if (realpath(report.exec_stack.items[i], real) != nullptr && strcmp(real, path) == 0)
            return true;
    }
    return false;
}

// The libraries that ask for an executable stack: those the program loads
// at start, which the loader gives one unless glibc.rtld.execstack=0 (then
// it does not start: not ready, 1), and the other shared objects in its
// own folder tree, which it may load with dlopen. Returns the status.
int report_executable_stack(const Launch &launch, const LinkReport &report, const char *program)
{
    int value = tunables_valid(launch.tunables) ? execstack_value(launch.tunables) : execstack_default;
    int status = 0;
    char shown[PATH_MAX * 4 + 3];
    for (int i = 0; i < report.exec_stack.count; i++) {
        const char *name = visible(report.exec_stack.items[i], shown, sizeof shown);
        if (value == 0) {
            printf("  exec stack: %s asks for an executable stack and loads at start; your GLIBC_TUNABLES sets "
                   "glibc.rtld.execstack=0, and from the C library 2.41 on the loader refuses it: the program "
                   "would not start\n",
                   name);
            status = 1;
        } else {
            printf("  exec stack: %s asks for an executable stack; it loads at start, and the loader gives it one\n",
                   name);
        }
    }
    char folder[PATH_MAX];
    if (realpath(program, folder) == nullptr)
        return status;
    *strrchr(folder, '/') = '\0';
    static Names tree;
    tree.count = 0;
    tree.used = 0;
    ExecStackLook look = executable_stack_libraries(folder[0] != '\0' ? folder : "/", tree);
    for (int i = 0; i < tree.count; i++) {
        if (!loads_at_start(report, tree.items[i]))
            printf("  exec stack: %s asks for an executable stack; %s\n", visible(tree.items[i], shown, sizeof shown),
                   dlopen_words(launch, value));
    }
    const char *where = visible(folder[0] != '\0' ? folder : "/", shown, sizeof shown);
    if (look.too_deep)
        printf("  exec stack: looked no deeper than %d folders below %s\n", exec_stack_max_depth, where);
    if (look.too_many_files)
        printf("  exec stack: looked at the first %d files of %s only\n", exec_stack_max_files, where);
    if (look.too_many_found)
        printf("  exec stack: listed the first %d libraries found only\n", tree.count);
    if (look.other_file_systems)
        printf("  exec stack: did not look into folders of %s on other file systems\n", where);
    return status;
}

// status, once the report is written out; a report that could not be
// (a full disk, a closed pipe) must not pass for "ready": 1, saying so.
int reported(int status)
{
    if (fflush(stdout) == 0 && !ferror(stdout))
        return status;
    fprintf(stderr, "oldhost: cannot write the report: %s\n", strerror(errno));
    return 1;
}

} // namespace

int check_not_found(const char *program, int error)
{
    fill_standard_descriptors();
    printf("%s: cannot check it: %s\n", program, strerror(error));
    return reported(1);
}

namespace {

// What --check follows the loader's search for: the program, a script's
// interpreter, or the program the loader is run with.
struct Subject {
    const char *path;
    bool run_by_loader;   // `ld.so PROGRAM`: $ORIGIN from the path as written
    ElfFacts facts;
};

// Returned by the steps below where the check goes on.
constexpr int go_on = -1;

bool unreadable_kind(Kind kind)
{
    return kind == Kind::unreadable || kind == Kind::truncated || kind == Kind::damaged || kind == Kind::not_regular;
}

// A script: one level, the program its #! line names. A verdict, or go_on.
int subject_of_script(const ElfFacts &facts, Subject &subject)
{
    if (facts.interp[0] == '\0') {
        printf("  libraries:  not checked: its #! line names no interpreter\n");
        return 1;
    }
    subject.path = facts.interp;
    inspect(subject.path, subject.facts);
    const ElfFacts &interp = subject.facts;
    if (interp.kind == Kind::unreadable && interp.error == ENOENT) {
        printf("  missing:    the script's interpreter %s\n", facts.interp);
        return 1;
    }
    printf("  interpreter: %s: %s\n", subject.path, describe(interp));
    const char *why = why_not(subject.path, interp);
    if (interp.kind != Kind::program) {
        // Nothing to see against the script: what it starts is checked when run.
        printf("  libraries:  they load into the 32-bit x86 programs the script starts (check those with "
               "oldhost --check PROGRAM)\n");
        bool against = interp.kind == Kind::static_elf || interp.kind == Kind::truncated ||
                       interp.kind == Kind::damaged || interp.kind == Kind::not_regular;
        if (against)
            printf("  interpreter: cannot be run: %s\n", why);
        return against ? 1 : 0;
    }
    if (why != nullptr) {
        printf("  libraries:  cannot be loaded into the script's interpreter: %s\n", why);
        return 1;
    }
    return go_on;
}

// ld.so PROGRAM: the program the loader is to run. A verdict, or go_on.
int subject_of_loader(char **args, Subject &subject)
{
    subject.path = loaded_program(args);
    if (subject.path == nullptr) {
        printf("  libraries:  not checked: name the program the loader is to run\n");
        return 1;
    }
    subject.run_by_loader = true;
    inspect(subject.path, subject.facts);
    printf("  program:    %s: %s\n", subject.path, describe(subject.facts));
    const char *why = why_not(subject.path, subject.facts);
    if (subject.facts.kind != Kind::program || why != nullptr) {
        printf("  libraries:  cannot be loaded: %s\n", why != nullptr ? why : "it is not a program the loader runs");
        return 1;
    }
    return go_on;
}

// What the check follows, from the program named. A verdict, or go_on.
int find_subject(const Launch &launch, Subject &subject)
{
    const ElfFacts &facts = launch.facts;
    subject.path = launch.program;
    subject.run_by_loader = false;
    if (facts.kind == Kind::script)
        return subject_of_script(facts, subject);
    if (unreadable_kind(facts.kind)) {
        printf("  libraries:  not checked: %s\n", why_not(launch.program, facts));
        return 1;
    }
    subject.facts = facts;
    const char *why = why_not(launch.program, facts);
    if (why != nullptr || (facts.kind != Kind::program && facts.kind != Kind::loader)) {
        printf("  libraries:  cannot be loaded: %s\n", why != nullptr ? why : "it is not a program the loader runs");
        return 1;
    }
    return facts.kind == Kind::loader ? subject_of_loader(launch.args, subject) : go_on;
}

// The loader's search and binding for subject, from the files: the verdict.
int check_subject(const Launch &launch, const Subject &subject, bool debug)
{
    const char *interp = subject.facts.interp;
    struct stat st;
    if (stat(interp, &st) != 0) {
        printf("  missing:    the program's interpreter %s\n", interp);
        return 1;
    }
    const char *loader = loader_to_ask(interp);
    if (stat(loader, &st) != 0) {
        printf("  libraries:  cannot check: no 32-bit x86 C library (%s) on this system\n", loader);
        return 1;
    }
    char a[PATH_MAX], b[PATH_MAX];
    if (realpath(interp, a) == nullptr || realpath(loader, b) == nullptr || strcmp(a, b) != 0)
        printf("  interpreter: %s (its search checked as %s's)\n", interp, loader);
    fflush(stdout);
    static LoaderFacts loader_search;
    loader_facts(loader, loader_search);
    LinkRequest request{};
    request.program = subject.path;
    request.run_by_loader = subject.run_by_loader;
    request.interp = interp;
    request.preload = launch.preload;
    request.base = launch.base;
    request.loader = &loader_search;
    static LinkReport report;
    link_program(request, report);
    static Advice advice;
    advice = Advice{};
    report_tunables(launch);
    int verdict = report_link(report, launch.unneeded_stand_in, debug, advice);
    if (!report.stopped && report_executable_stack(launch, report, subject.path) != 0)
        verdict = 1;
    if (verdict == 0)
        printf("  ready:      it would start with every name bound\n");
    print_advice(advice);
    return verdict;
}

// This system's release, as /etc/os-release names it ("trixie"), or "".
void release_codename(char (&out)[64])
{
    static const char key[] = "VERSION_CODENAME=";
    out[0] = '\0';
    FILE *file = fopen("/etc/os-release", "re");
    if (file == nullptr)
        return;
    char line[256];
    while (fgets(line, sizeof line, file) != nullptr) {
        if (strncmp(line, key, sizeof key - 1) == 0) {
            const char *value = line + sizeof key - 1;
            snprintf(out, sizeof out, "%.*s", static_cast<int>(strcspn(value, "\"\n")), value);
        }
    }
    fclose(file);
}

const char trixie_sources[] = "/etc/apt/sources.list.d/oldhost-trixie.sources";
const char trixie_pin[] = "/etc/apt/preferences.d/oldhost-trixie";

// Whether a line of apt's sources names a suite of trixie ("trixie",
// "trixie-updates"): a one-line entry, or a deb822 Suites field.
bool names_trixie(const char *line)
{
    line += strspn(line, " \t");
    if (strncmp(line, "deb", 3) != 0 && strncmp(line, "Suites:", 7) != 0)
        return false;
    for (const char *at = strstr(line, "trixie"); at != nullptr; at = strstr(at + 1, "trixie")) {
        bool starts = at > line && (at[-1] == ' ' || at[-1] == '\t');
        char after = at[6];
        if (starts && (after == '\0' || after == '-' || after == ' ' || after == '\t' || after == '\n'))
            return true;
    }
    return false;
}

bool file_names_trixie(const char *path)
{
    FILE *file = fopen(path, "re");
    if (file == nullptr)
        return false;
    char line[1024];
    bool found = false;
    while (!found && fgets(line, sizeof line, file) != nullptr)
        found = names_trixie(line);
    fclose(file);
    return found;
}

// Whether apt's own sources (not setup-emulator's) name trixie: the system
// is being upgraded to it.
bool sources_name_trixie()
{
    if (file_names_trixie("/etc/apt/sources.list"))
        return true;
    static const char folder[] = "/etc/apt/sources.list.d";
    DIR *dir = opendir(folder);
    if (dir == nullptr)
        return false;
    bool found = false;
    char path[PATH_MAX];
    while (dirent *item = found ? nullptr : readdir(dir)) {
        size_t len = strlen(item->d_name);
        bool entries = (len > 5 && strcmp(item->d_name + len - 5, ".list") == 0) ||
                       (len > 8 && strcmp(item->d_name + len - 8, ".sources") == 0);
        if (entries && snprintf(path, sizeof path, "%s/%s", folder, item->d_name) < static_cast<int>(sizeof path) &&
            strcmp(path, trixie_sources) != 0)
            found = file_names_trixie(path);
    }
    closedir(dir);
    return found;
}

// The trixie source and pin that setup-emulator sets up on Debian 12, left
// behind by an upgrade to 13 (or to be: apt's sources name trixie), where
// the pin keeps every package of trixie out (apt upgrades nothing, and says
// only "0 upgraded").
void report_left_trixie_pin()
{
    static const char *const files[] = {trixie_sources, trixie_pin};
    char left[256] = "";
    for (const char *file : files) {
        if (access(file, F_OK) == 0)
            snprintf(left + strlen(left), sizeof left - strlen(left), "%s%s", left[0] != '\0' ? " " : "", file);
    }
    if (left[0] == '\0')
        return;
    char codename[64];
    release_codename(codename);
    if ((codename[0] == '\0' || strcmp(codename, "bookworm") == 0) && !sources_name_trixie())
        return;
    // The pin is what keeps trixie's packages out; the source alone only
    // repeats what the system's own sources say.
    if (access(trixie_pin, F_OK) == 0)
        printf("  caution:    %s (setup-emulator's, for Debian 12) keep every package of trixie out, and this system "
               "is, or is being, upgraded to trixie: as root, rm %s\n",
               left, left);
    else
        printf("  caution:    %s (setup-emulator's, for Debian 12) is of no use once this system is, or is being, "
               "upgraded to trixie: as root, rm %s\n",
               left, left);
}

} // namespace

int check_program(Launch &launch, bool debug)
{
    fill_standard_descriptors();
    printf("%s: %s\n", launch.program, describe(launch.facts));
    fflush(stdout);
    static Emulator emulator;
    identify_emulator(i386_loaders[0], emulator);
    if (emulator.runs == Runs::nothing) {
        printf("  libraries:  cannot check: %s\n", no_i386_words);
        return reported(1);
    }
    describe_emulator(emulator, setup_emulator);
    report_left_trixie_pin();
    fflush(stdout);
    static Subject subject;
    int verdict = find_subject(launch, subject);
    return reported(verdict != go_on ? verdict : check_subject(launch, subject, debug));
}
