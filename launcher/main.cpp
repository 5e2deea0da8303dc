// oldhost-inspect: the facts bin/oldhost decides on, about one program,
// and the stand-in links it asks for.
//
//   oldhost-inspect --version
//   oldhost-inspect [--cache TOP --link-to TARGET --stand-in SONAME...] PROGRAM
//
// Prints records "KEY=VALUE", each ended by a NUL (a path may hold any
// other byte): kind, why, interp, secure (user, group, capabilities), and
// for each stand-in either own-copy=PATH (the program has one: no links are
// made), stand-in=FOLDER, or refuse=ONE LINE. Exits 0, or 2 on a usage error.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "elf_facts.h"
#include "stand_ins.h"

#ifndef OLDHOST_VERSION
#error "OLDHOST_VERSION must be defined by the build"
#endif

namespace {

constexpr int max_stand_ins = 64;

void record(const char *key, const char *value)
{
    fputs(key, stdout);
    putchar('=');
    fputs(value, stdout);
    putchar('\0');
}

int usage()
{
    fputs("usage: oldhost-inspect [--cache TOP --link-to TARGET --stand-in SONAME...] PROGRAM\n"
          "       oldhost-inspect --version\n",
          stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        puts(OLDHOST_VERSION);
        return 0;
    }
    const char *top = nullptr, *target = nullptr;
    const char *stand_ins[max_stand_ins];
    int stand_in_count = 0;
    int i = 1;
    for (; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--cache") == 0)
            top = argv[i + 1];
        else if (strcmp(argv[i], "--link-to") == 0)
            target = argv[i + 1];
        else if (strcmp(argv[i], "--stand-in") == 0 && stand_in_count < max_stand_ins)
            stand_ins[stand_in_count++] = argv[i + 1];
        else
            break;
    }
    if (i != argc - 1 || (stand_in_count > 0 && (top == nullptr || target == nullptr)))
        return usage();
    const char *program = argv[i];

    static ElfFacts facts;
    inspect(program, facts);
    record("kind", kind_name(facts.kind));
    if (facts.why[0] != '\0')
        record("why", facts.why);
    if (facts.interp[0] != '\0')
        record("interp", facts.interp);
    if (facts.set_user_id)
        record("secure", "user");
    if (facts.set_group_id)
        record("secure", "group");
    if (facts.capabilities)
        record("secure", "capabilities");

    static char found[PATH_MAX];
    bool hidden = false;
    for (int s = 0; s < stand_in_count; s++) {
        if (own_copy(facts, getenv("LD_LIBRARY_PATH"), stand_ins[s], found, sizeof found)) {
            record("own-copy", found);
            hidden = true;
        }
    }
    static char dir[PATH_MAX], why[PATH_MAX + 200];
    for (int s = 0; s < stand_in_count && !hidden; s++) {
        if (!make_stand_in(top, target, stand_ins[s], dir, sizeof dir, why, sizeof why)) {
            record("refuse", why);
            break;
        }
        record("stand-in", dir);
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
