// libFuzzer target: any bytes as a file the launcher is handed. The
// inspection must answer for every one, reading only within it.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "elf_facts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ElfFacts facts;
    inspect_bytes(data, size, "/origin", facts);
    // Every text it gives is ended within its buffer.
    if (memchr(facts.interp, '\0', sizeof facts.interp) == nullptr ||
        memchr(facts.soname, '\0', sizeof facts.soname) == nullptr)
        __builtin_trap();
    for (int i = 0; i < facts.needed.count; i++)
        (void)strlen(facts.needed.names[i]);
    for (int i = 0; i < facts.runpath.count; i++)
        (void)strlen(facts.runpath.dirs[i]);
    return 0;
}
