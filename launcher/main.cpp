// oldhost: runs an old 32-bit x86 program with tidfreeze.so, pastlink.so and
// wideino.so loaded into it, or checks whether it would run that way. One x86-64
// program on the C library alone: it looks at the program, sets LD_PRELOAD
// and becomes the program by execve, so that a run costs no process besides
// the program itself.
//
// The libraries reach the program by their full paths with a literal $LIB,
// PREFIX/$LIB/oldhost/NAME.so, which the loader expands to its own folder
// name: lib/i386-linux-gnu (multiarch) or lib32 (libc6-i386) in a 32-bit
// process, lib/x86_64-linux-gnu in a 64-bit child, where the empty x86-64 twins of
// the same names wait. LD_LIBRARY_PATH and the program's RPATH and RUNPATH
// are left as they are.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "elf_facts.h"
#include "launch.h"
#include "link_map.h"
#include "run.h"
#include "safe_path.h"
#include "stand_ins.h"

#ifndef OLDHOST_VERSION
#error "OLDHOST_VERSION must be defined by the build"
#endif

namespace {

constexpr int max_stand_ins = 64;
const char *const me = "oldhost";

struct Options {
    bool debug = false, check = false;
    const char *stand_ins[max_stand_ins];
    int stand_in_count = 0;
    int program = 0;    // argv's index of PROGRAM
};

void usage()
{
    fputs("usage: oldhost [OPTIONS] PROGRAM [ARGUMENT...]\n"
          "       oldhost --check [--debug] [--stand-in SONAME]... PROGRAM\n"
          "\n"
          "Runs PROGRAM, a 32-bit x86 Linux program, with three libraries loaded into\n"
          "it (the first two ahead of any LD_PRELOAD already set, wideino.so after it):\n"
          "\n"
          "  tidfreeze.so  pthread_kill(thread, SIGSTOP) / SIGCONT stop and continue\n"
          "                that one thread instead of the whole program\n"
          "  pastlink.so   the older C++ runtime's allocation entry points, and a\n"
          "                strcpy that copies correctly between overlapping texts\n"
          "  wideino.so    stat and readdir for files whose inode numbers do not fit\n"
          "                in 32 bits, free space on large volumes, __pure_virtual\n"
          "\n"
          "and GLIBC_TUNABLES=glibc.rtld.execstack=2 ahead of yours, so that dlopen\n"
          "loads plugins that ask for an executable stack (see oldhost(1)).\n"
          "\n"
          "Options:\n"
          "  --debug             set DEBUG=1: tidfreeze.so reports every request and\n"
          "                      every suspension on standard error; with --check,\n"
          "                      list every name left undefined\n"
          "  --stand-in SONAME   answer SONAME, an older-runtime library the program\n"
          "                      needs and this system lacks, with pastlink.so and\n"
          "                      wideino.so\n"
          "                      (repeatable; SONAME as the program names it)\n"
          "  --check             run nothing of PROGRAM: say whether the libraries load\n"
          "                      into it, what it lacks (with the Debian package that\n"
          "                      has it), and what they take over; exit 0 when it is\n"
          "                      ready as far as can be seen (a start script: when its\n"
          "                      interpreter is there), 1 when not, 125 on a refusal\n"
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

// One --stand-in's name, taken when it is one.
void add_stand_in(Options &options, const char *name)
{
    if (!stand_in_name_ok(name))
        usage_error("--stand-in '%s': not a library's file name (such as liboldrt.so.2) or an absolute path", name);
    if (options.stand_in_count == max_stand_ins)
        usage_error("more than 64 --stand-in options%s", "");
    options.stand_ins[options.stand_in_count++] = name;
}

// The options before PROGRAM; --help and --version end here.
Options parse(int argc, char **argv)
{
    Options options;
    bool version = false;
    int i = 1;
    for (; i < argc; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "--debug") == 0)
            options.debug = true;
        else if (strcmp(arg, "--check") == 0)
            options.check = true;
        else if (strcmp(arg, "--stand-in") == 0) {
            if (i + 1 >= argc)
                usage_error("option '--stand-in' needs a SONAME%s", "");
            add_stand_in(options, argv[++i]);
        } else if (strncmp(arg, "--stand-in=", 11) == 0)
            add_stand_in(options, arg + 11);
        else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            usage();
            exit(0);
        } else if (strcmp(arg, "--version") == 0)
            version = true;
        else if (strcmp(arg, "--") == 0) {
            i++;
            break;
        } else if (arg[0] == '-')
            usage_error("unknown option '%s'", arg);
        else
            break;
    }
    if (version) {
        printf("%s %s\n", me, OLDHOST_VERSION);
        exit(0);
    }
    if (i >= argc)
        usage_error("no PROGRAM given%s", "");
    options.program = i;
    return options;
}

// The stand-ins, refused where they would hide a library that is there,
// made in the user's cache; their LD_PRELOAD entries into entries.
void stand_ins(const Options &options, Launch &launch, char *entries, size_t size)
{
    entries[0] = '\0';
    // --check refuses what a run would, before anything is made.
    Status vetted = vet_stand_ins(launch.program, launch.facts, launch.base, options.stand_ins,
                                  options.stand_in_count, true);
    if (!vetted.is_ok())
        fail("--stand-in %s", vetted.why());
    if (options.stand_in_count == 0)
        return;
    // Said, not refused: a program it starts may be the one that needs it.
    launch.unneeded_stand_in = stand_in_not_needed(launch.program, launch.facts, launch.base, options.stand_ins,
                                                   options.stand_in_count);
    if (launch.unneeded_stand_in != nullptr && options.debug && !options.check)
        fprintf(stderr, "oldhost: note: the program does not need %s (nothing of that name is missing); "
                        "a program it starts may\n", launch.unneeded_stand_in);
    char cache[PATH_MAX];
    Status made = cache_folder(cache, sizeof cache);
    if (made.is_ok())
        made = make_stand_ins(cache, options.stand_ins, options.stand_in_count, entries, size);
    if (!made.is_ok())
        fail("--stand-in: %s", made.why());
}

} // namespace

int main(int argc, char **argv)
{
    Options options = parse(argc, argv);
    static Launch launch;
    settle_libraries(launch);
    locate_program(argv[options.program], options.check, launch);
    launch.args = argv + options.program + 1;
    inspect(launch.program, launch.facts);

    static char entries[sizeof Launch::preload];
    stand_ins(options, launch, entries, sizeof entries);
    Status preload = set_preload(launch, entries);
    if (!preload.is_ok())
        fail("%s", preload.why());
    set_tunables(launch);
    if (options.check)
        return check_program(launch, options.debug);
    run_program(launch, argv + options.program, options.debug);
}
