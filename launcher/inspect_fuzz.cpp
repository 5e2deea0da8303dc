// libFuzzer target: any bytes as a file the launcher is handed, or a
// library the loader would load for it. Both readers must answer for every
// one, reading only within it, and give only texts that end.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "elf_facts.h"
#include "elf_object.h"

namespace {

void look_at_facts(const uint8_t *data, size_t size)
{
    static ElfFacts facts;
    inspect_bytes(data, size, facts);
    if (memchr(facts.interp, '\0', sizeof facts.interp) == nullptr ||
        memchr(facts.soname, '\0', sizeof facts.soname) == nullptr)
        __builtin_trap();
}

// Everything --check asks of a library: its needs, search paths, every
// reference bound against itself, its versions.
void look_at_object(const uint8_t *data, size_t size)
{
    ElfObject object;
    bool other_machine = false;
    if (!object.read(FileView{-1, size, data}, other_machine).is_ok())
        return;
    (void)strlen(object.soname());
    for (int i = 0; i < object.needed_count(); i++)
        (void)strlen(object.needed(i));
    if (object.rpath() != nullptr)
        (void)strlen(object.rpath());
    if (object.runpath() != nullptr)
        (void)strlen(object.runpath());
    for (uint32_t i = 0; i < object.symbol_count(); i++) {
        bool weak = false;
        const char *name = object.symbol_name(i);
        SymbolVersion version = object.reference_version(i);
        if (object.is_reference(i, weak) || (version.name != nullptr && strlen(version.name) > 0))
            (void)object.defines(name, version);
        (void)object.defines(name, SymbolVersion{nullptr, false});
    }
    for (int i = 0; i < object.version_need_count(); i++) {
        const VersionNeed &need = object.version_need(i);
        (void)object.defines_version(need.name);
        (void)strlen(need.file);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const unsigned char none = 0;
    look_at_facts(data, size);
    look_at_object(data != nullptr ? data : &none, size);
    return 0;
}
