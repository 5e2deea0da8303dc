// A 32-bit x86 ELF object as the loader links it: the libraries it needs,
// where it looks for them, the names it defines and refers to, and their
// versions. Read from the dynamic section alone, as the loader reads it
// (section headers may be stripped); every read bounded by the file's size,
// every table copied out whole or the object refused as damaged.
#pragma once

#include <elf.h>
#include <stdint.h>

#include "file_view.h"
#include "status.h"

// A version a reference asks for (name null: none).
struct SymbolVersion {
    const char *name;
    bool hidden;
};

// A version one object needs of another (DT_VERNEED).
struct VersionNeed {
    const char *file;
    const char *name;
    bool weak;
};

class ElfObject {
public:
    ElfObject() = default;
    ~ElfObject();
    ElfObject(const ElfObject &) = delete;
    ElfObject &operator=(const ElfObject &) = delete;

    // Reads file. other_machine is set when it is ELF of another class or
    // machine, which the loader passes over in a search.
    Status read(const FileView &file, bool &other_machine);

    const char *soname() const { return soname_; }
    int needed_count() const { return needed_count_; }
    const char *needed(int i) const { return needed_[i]; }
    // DT_RPATH (null when there is none, or a DT_RUNPATH), DT_RUNPATH.
    const char *rpath() const { return runpath_ == nullptr ? rpath_ : nullptr; }
    const char *runpath() const { return runpath_; }
    bool symbolic() const { return symbolic_; }
    // Whether it asks for an executable stack: no PT_GNU_STACK (the i386
    // default) or one marked executable.
    bool executable_stack() const { return executable_stack_; }
    bool nodeflib() const { return nodeflib_; }

    // References: undefined names, with the version each asks for.
    uint32_t symbol_count() const { return symbol_count_; }
    bool is_reference(uint32_t i, bool &weak) const;
    const char *symbol_name(uint32_t i) const { return text(symbols_[i].st_name); }
    SymbolVersion reference_version(uint32_t i) const;

    // Whether a reference to name with that version binds here, by the
    // loader's rules for versioned and unversioned definitions.
    bool defines(const char *name, SymbolVersion wanted) const;

    int version_need_count() const { return need_count_; }
    const VersionNeed &version_need(int i) const { return needs_[i]; }
    // Whether it defines versions at all, and this one.
    bool has_version_definitions() const { return definition_count_ > 0; }
    bool defines_version(const char *name) const;

private:
    struct Version {
        uint16_t index;
        bool hidden;
        const char *name;
    };
    struct Load {
        uint32_t vaddr, offset, filesz;
    };

    const char *text(uint32_t offset) const { return offset < strsz_ ? strtab_ + offset : ""; }
    const char *version_name(uint16_t index) const;
    bool is_definition(uint32_t i) const;
    void *take(uint64_t size);
    bool file_offset(uint32_t address, uint64_t &offset) const;
    Status read_headers(const FileView &file, bool &other_machine, uint64_t &dynamic, uint64_t &dynamic_size);
    Status read_dynamic(const FileView &file, uint64_t dynamic, uint64_t size);
    Status read_strings(const FileView &file, uint32_t address, uint32_t size);
    Status read_symbols(const FileView &file, uint32_t symtab, uint32_t hash, uint32_t gnu_hash, uint32_t versym);
    Status count_symbols(const FileView &file, uint32_t hash, uint32_t gnu_hash, uint32_t &count);
    Status read_definitions(const FileView &file, uint32_t address, uint32_t count);
    Status read_needs(const FileView &file, uint32_t address, uint32_t count);
    bool add_version(uint16_t index, bool hidden, const char *name);
    void sort_definitions();

    static constexpr int max_blocks = 16;
    void *blocks_[max_blocks] = {};
    int block_count_ = 0;

    static constexpr int max_loads = 64;
    Load loads_[max_loads];
    int load_count_ = 0;
    uint64_t file_size_ = 0;

    char *strtab_ = nullptr;
    uint32_t strsz_ = 0;
    const char *soname_ = "";
    const char **needed_ = nullptr;
    int needed_count_ = 0;
    const char *rpath_ = nullptr;
    const char *runpath_ = nullptr;
    bool symbolic_ = false;
    bool executable_stack_ = true;
    bool nodeflib_ = false;

    Elf32_Sym *symbols_ = nullptr;
    uint32_t symbol_count_ = 0;
    uint16_t *versym_ = nullptr;
    uint32_t *sorted_ = nullptr;   // defined symbols, by name
    uint32_t sorted_count_ = 0;

    Version *versions_ = nullptr;
    int version_count_ = 0;
    int version_room_ = 0;
    VersionNeed *needs_ = nullptr;
    int need_count_ = 0;
    int definition_count_ = 0;
    const char **definitions_ = nullptr;
};
