/*
 * Reads what a 32-bit little-endian x86 ELF file needs and defines at run time. read() first
 * checks the ELF header and collects the PT_LOAD segments, the PT_GNU_STACK flag and where
 * PT_DYNAMIC lies. It then reads the dynamic entries, the string table, the DT_NEEDED names, the
 * symbols and the version tables. Last, it sorts the defined symbols by name so that defines() can
 * binary-search them. Every table comes from take() and lives until the object is destroyed, so a
 * pointer handed out by the object is good only as long as the object. text() is used only after
 * read_strings() has filled strtab_, and sort_definitions() only after the symbols and versym_ are
 * read.
 */
#include "elf_object.h"

#include <stdlib.h>
#include <string.h>

namespace {

// The kernel reads at most 64 KiB of program headers; so do we.
constexpr uint64_t max_header_bytes = 65536;
// Version indexes are 15 bits.
constexpr int max_versions = 0x8000;

// Types a definition may have; any other type, such as STT_SECTION or STT_FILE, is never counted
// by is_definition().
bool allowed_type(unsigned type)
{
    return type == STT_NOTYPE || type == STT_OBJECT || type == STT_FUNC || type == STT_COMMON || type == STT_TLS ||
           type == STT_GNU_IFUNC;
}

// Bindings visible outside the object; STB_LOCAL is left out.
bool global_binding(unsigned bind)
{
    return bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE;
}

} // namespace

ElfObject::~ElfObject()
{
    // Frees every block that take() handed out, including the blocks add_version() outgrew.
    for (int i = 0; i < block_count_; i++)
        free(blocks_[i]);
}

// Every table is a block of its own, freed with the object; none is larger
// than the file it comes from.
void *ElfObject::take(uint64_t size)
{
    // A request for size 0 still gets a one-byte block and not null; null comes only when all
    // max_blocks slots are used or calloc fails.
    if (block_count_ == max_blocks || size > SIZE_MAX - 1)
        return nullptr;
    // The extra zeroed byte past size puts a NUL after any table, which is what lets
    // read_strings() end the last string.
    void *block = calloc(1, static_cast<size_t>(size) + 1);
    if (block != nullptr)
        blocks_[block_count_++] = block;
    return block;
}

// The file offset of a loaded address, within the file (a segment may
// claim more than the file holds).
bool ElfObject::file_offset(uint32_t address, uint64_t &offset) const
{
    for (int i = 0; i < load_count_; i++) {
        // The subtraction runs only once address >= vaddr, so it cannot wrap. For example, vaddr
        // 0x1000, offset 0x200 and filesz 0x300 map 0x1100 to 0x300, while 0x1300 falls outside.
        if (address >= loads_[i].vaddr && address - loads_[i].vaddr < loads_[i].filesz) {
            offset = uint64_t{loads_[i].offset} + (address - loads_[i].vaddr);
            // An offset equal to the file size is accepted, so later reads subtract it from the
            // size without wrapping.
            return offset <= file_size_;
        }
    }
    // Addresses that lie only in a segment's zero-filled tail, past p_filesz, also end here.
    return false;
}

Status ElfObject::read(const FileView &file, bool &other_machine)
{
    other_machine = false;
    file_size_ = file.size;
    uint64_t dynamic = 0, dynamic_size = 0;
    Status status = read_headers(file, other_machine, dynamic, dynamic_size);
    // A file without PT_DYNAMIC, or with an empty one, is read with no tables at all: it needs
    // nothing and defines nothing.
    if (!status.is_ok() || dynamic_size == 0)
        return status;
    return read_dynamic(file, dynamic, dynamic_size);
}

Status ElfObject::read_headers(const FileView &file, bool &other_machine, uint64_t &dynamic, uint64_t &dynamic_size)
{
    Elf32_Ehdr header;
    // Only e_ident is read at first, so a short file of another class or byte order is reported
    // with other_machine and not as too short.
    if (!read_at(file, 0, header.e_ident, EI_NIDENT) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return Status::failed("invalid ELF header");
    if (header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        other_machine = true;
        return Status::failed("wrong ELF class");
    }
    if (!read_at(file, 0, &header, sizeof header))
        return Status::failed("file too short");
    if (header.e_machine != EM_386) {
        other_machine = true;
        return Status::failed("ELF file for another machine");
    }
    if (header.e_type != ET_DYN && header.e_type != ET_EXEC)
        return Status::failed("only ET_DYN and ET_EXEC can be loaded");
    uint64_t table_size = uint64_t{header.e_phnum} * sizeof(Elf32_Phdr);
    // With e_phnum at 0 the table is empty and the loop below does nothing; the 64 KiB cap allows
    // at most 2048 headers of 32 bytes.
    if (header.e_phentsize != sizeof(Elf32_Phdr) || table_size > max_header_bytes)
        return Status::failed("its program headers cannot be read");
    static Elf32_Phdr headers[max_header_bytes / sizeof(Elf32_Phdr)];
    if (!read_at(file, header.e_phoff, headers, table_size))
        return Status::failed("its program headers lie past its end");
    for (int i = 0; i < header.e_phnum; i++) {
        const Elf32_Phdr &h = headers[i];
        // PT_LOAD headers past max_loads are dropped; if there are several PT_DYNAMIC headers, the
        // last one is kept.
        if (h.p_type == PT_LOAD && load_count_ < max_loads)
            loads_[load_count_++] = Load{h.p_vaddr, h.p_offset, h.p_filesz};
        else if (h.p_type == PT_GNU_STACK)
            executable_stack_ = (h.p_flags & PF_X) != 0;
        else if (h.p_type == PT_DYNAMIC) {
            dynamic = h.p_offset;
            dynamic_size = h.p_filesz;
        }
    }
    // Checking dynamic first keeps file.size - dynamic from wrapping.
    if (dynamic > file.size || dynamic_size > file.size - dynamic)
        return Status::failed("its dynamic section lies past its end");
    return Status::ok();
}

Status ElfObject::read_dynamic(const FileView &file, uint64_t dynamic, uint64_t size)
{
    // An entry cut off at the end of the segment is ignored. needed_ gets one slot per entry,
    // which is enough because each DT_NEEDED takes one entry.
    uint64_t count = size / sizeof(Elf32_Dyn);
    auto *entries = static_cast<Elf32_Dyn *>(take(count * sizeof(Elf32_Dyn)));
    needed_ = static_cast<const char **>(take(count * sizeof(const char *)));
    if (entries == nullptr || needed_ == nullptr || !read_at(file, dynamic, entries, count * sizeof(Elf32_Dyn)))
        return Status::failed("its dynamic section cannot be read");
    uint32_t value[DT_NUM] = {};
    bool has[DT_NUM] = {};
    uint32_t gnu_hash = 0, versym = 0, verdef = 0, verdefnum = 0, verneed = 0, verneednum = 0;
    for (uint64_t i = 0; i < count && entries[i].d_tag != DT_NULL; i++) {
        Elf32_Sword tag = entries[i].d_tag;
        uint32_t v = entries[i].d_un.d_val;
        // Only tags below DT_NUM fit the arrays; the GNU and version tags lie above that and are
        // caught by the switch. A tag that repeats keeps its last value. DT_NEEDED is left out
        // because it repeats and is gathered in a second pass.
        if (tag >= 0 && tag < DT_NUM && tag != DT_NEEDED) {
            value[tag] = v;
            has[tag] = true;
        }
        switch (tag) {
        case DT_GNU_HASH: gnu_hash = v; break;
        case DT_VERSYM: versym = v; break;
        case DT_VERDEF: verdef = v; break;
        case DT_VERDEFNUM: verdefnum = v; break;
        case DT_VERNEED: verneed = v; break;
        case DT_VERNEEDNUM: verneednum = v; break;
        case DT_FLAGS_1: nodeflib_ = (v & DF_1_NODEFLIB) != 0; break;
        default: break;
        }
    }
    // In this case soname_, rpath_, runpath_ and the symbols are not set here.
    if (!has[DT_STRTAB])
        return Status::ok();   // nothing named: nothing needed, nothing bound
    // Without DT_STRSZ the size is 0, so the table is empty.
    Status status = read_strings(file, value[DT_STRTAB], value[DT_STRSZ]);
    if (!status.is_ok())
        return status;
    // This second pass must come after read_strings(), because text() reads from strtab_.
    for (uint64_t i = 0; i < count && entries[i].d_tag != DT_NULL; i++) {
        if (entries[i].d_tag == DT_NEEDED)
            needed_[needed_count_++] = text(entries[i].d_un.d_val);
    }
    soname_ = has[DT_SONAME] ? text(value[DT_SONAME]) : "";
    rpath_ = has[DT_RPATH] ? text(value[DT_RPATH]) : nullptr;
    runpath_ = has[DT_RUNPATH] ? text(value[DT_RUNPATH]) : nullptr;
    // A missing DT_FLAGS leaves its value at 0, which sets no flag.
    symbolic_ = has[DT_SYMBOLIC] || (value[DT_FLAGS] & DF_SYMBOLIC) != 0;
    if (has[DT_SYMTAB]) {
        status = read_symbols(file, value[DT_SYMTAB], has[DT_HASH] ? value[DT_HASH] : 0, gnu_hash, versym);
        if (!status.is_ok())
            return status;
    }
    // The version names also come through text(), so they are read only after the string table.
    if (verdef != 0 && !(status = read_definitions(file, verdef, verdefnum)).is_ok())
        return status;
    if (verneed != 0 && !(status = read_needs(file, verneed, verneednum)).is_ok())
        return status;
    // Runs last because is_definition() needs symbols_ and defines() needs versym_.
    sort_definitions();
    return Status::ok();
}

Status ElfObject::read_strings(const FileView &file, uint32_t address, uint32_t size)
{
    uint64_t at = 0;
    if (!file_offset(address, at))
        return Status::failed("its dynamic string table is outside its segments");
    // file_offset() made at no greater than the file size, so this subtraction cannot wrap. For
    // example, a table at offset 0x1000 in a file of 0x1100 bytes that claims 0x400 bytes is cut
    // to 0x100.
    if (size > file.size - at)
        size = static_cast<uint32_t>(file.size - at);   // what lies past the end is nobody's name
    strtab_ = static_cast<char *>(take(size));
    if (strtab_ == nullptr || !read_at(file, at, strtab_, size))
        return Status::failed("its dynamic string table cannot be read");
    strsz_ = size;   // take() left a NUL after it: every text ends
    return Status::ok();
}

// The number of symbols, as the loader knows it: from the hash table.
Status ElfObject::count_symbols(const FileView &file, uint32_t hash, uint32_t gnu_hash, uint32_t &count)
{
    // DT_HASH is used when both tables are present. In it, the second word (nchain) equals the
    // number of symbols.
    count = 0;
    uint64_t at = 0;
    if (hash != 0) {
        uint32_t header[2];
        if (!file_offset(hash, at) || !read_at(file, at, header, sizeof header))
            return Status::failed("its hash table cannot be read");
        count = header[1];
        return Status::ok();
    }
    if (gnu_hash == 0)
        return Status::ok();
    uint32_t header[4];   // buckets, first symbol, bloom words, bloom shift
    if (!file_offset(gnu_hash, at) || !read_at(file, at, header, sizeof header))
        return Status::failed("its GNU hash table cannot be read");
    // The bloom words are 4 bytes each in a 32-bit file. The chain array starts at symbol index
    // header[1], which is why a chain word is found at i - header[1].
    uint64_t buckets_at = at + sizeof header + uint64_t{header[2]} * 4;
    uint64_t chains_at = buckets_at + uint64_t{header[0]} * 4;
    if (chains_at > file.size)
        return Status::failed("its GNU hash table lies past its end");
    uint32_t last = 0;
    for (uint32_t b = 0; b < header[0]; b++) {
        uint32_t bucket;
        if (!read_at(file, buckets_at + uint64_t{b} * 4, &bucket, 4))
            return Status::failed("its GNU hash table lies past its end");
        last = bucket > last ? bucket : last;
    }
    // The largest bucket value is the start of the last chain. If it is below the first hashed
    // symbol (for example, when every bucket is 0), only the unhashed symbols before header[1]
    // exist.
    if (last < header[1]) {
        count = header[1];
        return Status::ok();
    }
    // The chain of the last bucket ends with a value whose low bit is set.
    for (uint64_t i = last;; i++) {
        uint32_t chain;
        if (!read_at(file, chains_at + (i - header[1]) * 4, &chain, 4))
            return Status::failed("its GNU hash chains lie past its end");
        if ((chain & 1) != 0) {
            count = static_cast<uint32_t>(i + 1);
            return Status::ok();
        }
    }
}

Status ElfObject::read_symbols(const FileView &file, uint32_t symtab, uint32_t hash, uint32_t gnu_hash,
                               uint32_t versym)
{
    uint32_t count = 0;
    Status status = count_symbols(file, hash, gnu_hash, count);
    if (!status.is_ok())
        return status;
    uint64_t at = 0;
    // Each Elf32_Sym is 16 bytes, so all count entries must fit between the table's offset and the
    // end of the file.
    if (!file_offset(symtab, at) || uint64_t{count} * sizeof(Elf32_Sym) > file.size - at)
        return Status::failed("its symbol table lies past its end");
    symbols_ = static_cast<Elf32_Sym *>(take(uint64_t{count} * sizeof(Elf32_Sym)));
    if (symbols_ == nullptr || !read_at(file, at, symbols_, uint64_t{count} * sizeof(Elf32_Sym)))
        return Status::failed("its symbol table cannot be read");
    symbol_count_ = count;
    if (versym == 0)
        return Status::ok();
    // One 16-bit version index per symbol, in the same order as symbols_.
    versym_ = static_cast<uint16_t *>(take(uint64_t{count} * 2));
    if (versym_ == nullptr || !file_offset(versym, at) || !read_at(file, at, versym_, uint64_t{count} * 2))
        return Status::failed("its symbol versions cannot be read");
    return Status::ok();
}

// The room doubles from 64 up to exactly max_versions (64, 128, … 32768), so the list grows at
// most nine times. Each growth takes one more block slot.
bool ElfObject::add_version(uint16_t index, bool hidden, const char *name)
{
    if (version_count_ == version_room_) {
        if (version_room_ == max_versions)
            return false;
        version_room_ = version_room_ == 0 ? 64 : version_room_ * 2;
        auto *grown = static_cast<Version *>(take(uint64_t(version_room_) * sizeof(Version)));
        if (grown == nullptr)
            return false;
        if (version_count_ > 0)
            memcpy(grown, versions_, sizeof(Version) * static_cast<size_t>(version_count_));
        versions_ = grown;   // the old block is freed with the object
    }
    versions_[version_count_++] = Version{index, hidden, name};
    return true;
}

// Follows the vd_next chain and takes each name from the first Verdaux, found at vd_aux bytes from
// its Verdef. The base entry (VER_FLG_BASE) is listed in definitions_ but given no version index.
Status ElfObject::read_definitions(const FileView &file, uint32_t address, uint32_t count)
{
    uint64_t at = 0;
    if (!file_offset(address, at))
        return Status::failed("its version definitions are outside its segments");
    // This bounds the size of definitions_ by what the file could hold.
    if (count > file.size / sizeof(Elf32_Verdef))
        return Status::failed("it claims more version definitions than it can hold");
    definitions_ = static_cast<const char **>(take(uint64_t{count} * sizeof(const char *)));
    for (uint32_t i = 0; i < count; i++) {
        Elf32_Verdef def;
        Elf32_Verdaux aux;
        if (!read_at(file, at, &def, sizeof def) || !read_at(file, at + def.vd_aux, &aux, sizeof aux))
            return Status::failed("its version definitions cannot be read");
        const char *name = text(aux.vda_name);
        definitions_[definition_count_++] = name;
        if ((def.vd_flags & VER_FLG_BASE) == 0 && !add_version(def.vd_ndx & 0x7fff, false, name))
            return Status::failed("it has too many versions");
        if (def.vd_next == 0)
            break;
        at += def.vd_next;
    }
    return Status::ok();
}

// Each Verneed names a file, and each of its Vernaux entries names a version needed from that
// file. The bit 0x8000 of vna_other marks a hidden version.
Status ElfObject::read_needs(const FileView &file, uint32_t address, uint32_t count)
{
    uint64_t at = 0;
    if (!file_offset(address, at))
        return Status::failed("its version needs are outside its segments");
    if (count > file.size / sizeof(Elf32_Verneed))
        return Status::failed("it claims more version needs than it can hold");
    // Vernaux entries are 16 bytes, so room is the most the file could hold. The check against
    // room below still matters, because a small vna_next can make entries overlap and be read
    // again.
    uint64_t room = file.size / sizeof(Elf32_Vernaux);
    needs_ = static_cast<VersionNeed *>(take(room * sizeof(VersionNeed)));
    if (needs_ == nullptr)
        return Status::failed("out of memory");
    for (uint32_t i = 0; i < count; i++) {
        Elf32_Verneed need;
        if (!read_at(file, at, &need, sizeof need))
            return Status::failed("its version needs cannot be read");
        uint64_t aux_at = at + need.vn_aux;
        for (unsigned a = 0; a < need.vn_cnt; a++) {
            Elf32_Vernaux aux;
            if (!read_at(file, aux_at, &aux, sizeof aux) || static_cast<uint64_t>(need_count_) == room)
                return Status::failed("its version needs cannot be read");
            const char *name = text(aux.vna_name);
            needs_[need_count_++] = VersionNeed{text(need.vn_file), name, (aux.vna_flags & VER_FLG_WEAK) != 0};
            if (!add_version(aux.vna_other & 0x7fff, (aux.vna_other & 0x8000) != 0, name))
                return Status::failed("it has too many versions");
            if (aux.vna_next == 0)
                break;
            aux_at += aux.vna_next;
        }
        if (need.vn_next == 0)
            break;
        at += need.vn_next;
    }
    return Status::ok();
}

bool ElfObject::is_definition(uint32_t i) const
{
    const Elf32_Sym &s = symbols_[i];
    unsigned type = ELF32_ST_TYPE(s.st_info);
    // Index 0 is the null symbol. A value of 0 counts only for absolute or TLS symbols, since a
    // TLS value is an offset and may be 0.
    return i > 0 && s.st_shndx != SHN_UNDEF && global_binding(ELF32_ST_BIND(s.st_info)) && allowed_type(type) &&
           (s.st_value != 0 || s.st_shndx == SHN_ABS || type == STT_TLS);
}

bool ElfObject::is_reference(uint32_t i, bool &weak) const
{
    const Elf32_Sym &s = symbols_[i];
    unsigned bind = ELF32_ST_BIND(s.st_info);
    weak = bind == STB_WEAK;
    // STB_GNU_UNIQUE counts as a definition but never as a reference.
    return i > 0 && s.st_shndx == SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK) && symbol_name(i)[0] != '\0';
}

// Defined and needed versions share one list; the first entry with the index wins.
const char *ElfObject::version_name(uint16_t index) const
{
    for (int v = 0; v < version_count_; v++) {
        if (versions_[v].index == index)
            return versions_[v].name;
    }
    return nullptr;
}

SymbolVersion ElfObject::reference_version(uint32_t i) const
{
    // Indexes 0 and 1 (local and global) are unversioned.
    if (versym_ == nullptr || (versym_[i] & 0x7fff) < 2)
        return SymbolVersion{nullptr, false};
    uint16_t index = versym_[i] & 0x7fff;
    for (int v = 0; v < version_count_; v++) {
        if (versions_[v].index == index)
            return SymbolVersion{versions_[v].name, versions_[v].hidden};
    }
    return SymbolVersion{nullptr, false};
}

void ElfObject::sort_definitions()
{
    sorted_ = static_cast<uint32_t *>(take(uint64_t{symbol_count_} * sizeof(uint32_t)));
    if (sorted_ == nullptr)
        return;
    for (uint32_t i = 0; i < symbol_count_; i++) {
        if (is_definition(i))
            sorted_[sorted_count_++] = i;
    }
    // This is the glibc qsort_r, which passes the context last; the object is passed so the
    // comparison can look up symbol names.
    qsort_r(sorted_, sorted_count_, sizeof *sorted_,
            [](const void *a, const void *b, void *self) {
                auto *object = static_cast<const ElfObject *>(self);
                return strcmp(object->symbol_name(*static_cast<const uint32_t *>(a)),
                              object->symbol_name(*static_cast<const uint32_t *>(b)));
            },
            this);
}

// The loader's rules: a versioned reference binds to a definition of that
// version, or to an unversioned one that is not hidden; an unversioned
// reference to the base definition (index below 3), or to the one and only
// non-hidden versioned definition of the name in the object.
bool ElfObject::defines(const char *name, SymbolVersion wanted) const
{
    // A lower bound: low ends at the first name not less than name. For example, with a, b, b, c,
    // searching for b gives 1.
    uint32_t low = 0, high = sorted_count_;
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        if (strcmp(symbol_name(sorted_[middle]), name) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    int versioned = 0;
    for (uint32_t k = low; k < sorted_count_ && strcmp(symbol_name(sorted_[k]), name) == 0; k++) {
        uint32_t i = sorted_[k];
        // An object with no versym table has no versions, so any definition of the name matches.
        if (versym_ == nullptr)
            return true;
        uint16_t index = versym_[i] & 0x7fff;
        bool hidden = (versym_[i] & 0x8000) != 0;
        const char *version = version_name(index);
        if (wanted.name != nullptr) {
            if ((version != nullptr && strcmp(version, wanted.name) == 0) ||
                (!wanted.hidden && version == nullptr && !hidden))
                return true;
        } else if (index < 3) {
            return true;
        } else if (!hidden) {
            versioned++;
        }
    }
    // For example, an unversioned reference to a name defined only at indexes 4 and 5, both
    // non-hidden, gives versioned 2 and does not bind.
    return wanted.name == nullptr && versioned == 1;
}

bool ElfObject::defines_version(const char *name) const
{
    // The names include the base entry, which is the object's own name.
    for (int i = 0; i < definition_count_; i++) {
        if (strcmp(definitions_[i], name) == 0)
            return true;
    }
    return false;
}
