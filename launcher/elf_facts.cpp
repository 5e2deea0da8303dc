#include "elf_facts.h"

#include "file_view.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The kernel reads at most 64 KiB of program headers; so do we.
constexpr uint64_t max_header_bytes = 65536;
constexpr int max_loads = 64;

using File = FileView;

void set_verdict(ElfFacts &facts, Kind kind, const char *format, unsigned long long a = 0,
                 unsigned long long b = 0)
{
    facts.kind = kind;
    snprintf(facts.why, sizeof facts.why, format, a, b);
}

void failed(ElfFacts &facts, Kind kind)
{
    facts.kind = kind;
    facts.error = errno;
    snprintf(facts.why, sizeof facts.why, "%s", strerror(errno));
}

void copy_text(char *out, size_t size, const char *from, size_t len)
{
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(out, from, n);
    out[n] = '\0';
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// The first byte in [first, last) that is not a blank, or null.
const char *past_blanks(const char *first, const char *last)
{
    for (; first < last; first++) {
        if (!blank(*first))
            return first;
    }
    return nullptr;
}

// The first blank or NUL in [first, last), or null.
const char *next_end(const char *first, const char *last)
{
    for (; first < last; first++) {
        if (blank(*first) || *first == '\0')
            return first;
    }
    return nullptr;
}

// The interpreter a script names, read as the kernel reads it from the
// file's first 256 bytes (zero-padded when the file is shorter): the line
// ends at the first newline; without one in those bytes, an interpreter's
// name that runs to their end may be cut short, so the kernel refuses the
// file (ENOEXEC, and execvp hands it to /bin/sh), while a name that ends
// before them stands (only its argument may be cut). The name runs to the
// first blank or NUL. An interpreter of "" stands for the kernel's refusal
// (a bare "#!" too).
void script_interpreter(const char *head, size_t len, ElfFacts &facts)
{
    char buf[256] = {};
    memcpy(buf, head, len < sizeof buf ? len : sizeof buf);
    const char *buf_end = buf + sizeof buf - 1;
    const char *line_end = static_cast<const char *>(memchr(buf, '\n', sizeof buf));
    if (line_end == nullptr) {
        const char *first = past_blanks(buf + 2, buf_end);
        if (first == nullptr || next_end(first, buf_end) == nullptr)
            return;
        line_end = buf_end;
    }
    while (blank(line_end[-1]))
        line_end--;
    const char *name = past_blanks(buf + 2, line_end);
    if (name == nullptr || name == line_end)
        return;
    const char *name_end = next_end(name, line_end);
    if (name_end == nullptr)
        name_end = line_end;
    copy_text(facts.interp, sizeof facts.interp, name, static_cast<size_t>(name_end - name));
}

struct Load {
    uint32_t vaddr, offset, filesz;
};

// The file offset of a loaded address, or false when no segment holds it.
bool file_offset(const Load *loads, int count, uint32_t address, uint64_t &offset)
{
    for (int i = 0; i < count; i++) {
        if (address >= loads[i].vaddr && address - loads[i].vaddr < loads[i].filesz) {
            offset = uint64_t{loads[i].offset} + (address - loads[i].vaddr);
            return true;
        }
    }
    return false;
}

// The dynamic section: the soname (which tells the loader itself), and
// whether a file without an interpreter is a static-pie program. Returns
// false and sets the verdict when the section cannot be read. What the
// loader searches for and binds is read by elf_object.h, for --check.
bool read_dynamic(const File &file, const Elf32_Phdr &dynamic, const Load *loads, int load_count, ElfFacts &facts,
                  bool &pie)
{
    // Read a block at a time up to DT_NULL: a valid program may have any
    // number of entries, and read_at bounds each block by the file's size.
    static Elf32_Dyn entries[max_header_bytes / sizeof(Elf32_Dyn)];
    constexpr uint64_t block = sizeof entries / sizeof entries[0];
    uint32_t strtab = 0, strsz = 0, soname = 0;
    bool has_strtab = false, has_soname = false, has_strings = false, ended = false;
    uint64_t total = dynamic.p_filesz / sizeof(Elf32_Dyn);
    for (uint64_t done = 0; done < total && !ended;) {
        uint64_t count = total - done < block ? total - done : block;
        if (!read_at(file, dynamic.p_offset + done * sizeof(Elf32_Dyn), entries, count * sizeof(Elf32_Dyn))) {
            set_verdict(facts, Kind::truncated, "its dynamic section lies past its end");
            return false;
        }
        for (uint64_t i = 0; i < count && !ended; i++) {
            uint32_t value = entries[i].d_un.d_val;
            switch (entries[i].d_tag) {
            case DT_NULL: ended = true; break;
            case DT_STRTAB: strtab = value; has_strtab = true; break;
            case DT_STRSZ: strsz = value; break;
            case DT_SONAME: soname = value; has_soname = true; break;
            case DT_NEEDED: case DT_RPATH: case DT_RUNPATH: has_strings = true; break;
            case DT_FLAGS_1: pie = (value & DF_1_PIE) != 0; break;
            default: break;
            }
        }
        done += count;
    }
    if (!has_soname && !has_strings)
        return true;
    uint64_t table = 0;
    if (!has_strtab || !file_offset(loads, load_count, strtab, table)) {
        set_verdict(facts, Kind::damaged, "its dynamic string table is outside its segments");
        return false;
    }
    // A soname longer than the buffer is not the loader's; it is left out.
    uint64_t room = sizeof facts.soname;
    if (has_soname && soname < strsz && strsz - soname < room)
        room = strsz - soname;
    if (has_soname && soname < strsz && read_at(file, table + soname, facts.soname, room) &&
        memchr(facts.soname, '\0', room) == nullptr)
        facts.soname[0] = '\0';
    return true;
}

// Reads the ELF header and the program headers into headers; false with
// the verdict set when the file stops there (not a program, or damaged).
bool read_headers(const File &file, Elf32_Ehdr &header, Elf32_Phdr *headers, ElfFacts &facts)
{
    if (!read_at(file, 0, &header, sizeof header)) {
        set_verdict(facts, Kind::truncated, "it ends inside its ELF header (%llu of %llu bytes)", file.size,
                    sizeof header);
        return false;
    }
    if (header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_machine != EM_386) {
        facts.kind = Kind::elf_other;
        return false;
    }
    if (header.e_type != ET_EXEC && header.e_type != ET_DYN) {
        facts.kind = Kind::not_program;
        return false;
    }
    if (header.e_phnum == 0) {
        set_verdict(facts, Kind::damaged, "it has no program headers");
        return false;
    }
    if (header.e_phentsize != sizeof(Elf32_Phdr)) {
        set_verdict(facts, Kind::damaged, "its program headers are %llu bytes each, not %llu",
                    header.e_phentsize, sizeof(Elf32_Phdr));
        return false;
    }
    uint64_t table_size = uint64_t{header.e_phnum} * sizeof(Elf32_Phdr);
    if (table_size > max_header_bytes) {
        set_verdict(facts, Kind::damaged, "it claims %llu program headers (the kernel reads %llu at most)",
                    header.e_phnum, max_header_bytes / sizeof(Elf32_Phdr));
        return false;
    }
    if (header.e_phoff >= file.size) {
        set_verdict(facts, Kind::damaged, "its program headers would start at byte %llu, past its end (%llu bytes)",
                    header.e_phoff, file.size);
        return false;
    }
    if (!read_at(file, header.e_phoff, headers, table_size)) {
        set_verdict(facts, Kind::truncated, "its program headers end at byte %llu, past its end (%llu bytes)",
                    header.e_phoff + table_size, file.size);
        return false;
    }
    return true;
}

void inspect_elf32(const File &file, ElfFacts &facts)
{
    Elf32_Ehdr header;
    static Elf32_Phdr headers[max_header_bytes / sizeof(Elf32_Phdr)];
    if (!read_headers(file, header, headers, facts))
        return;

    Load loads[max_loads];
    int load_count = 0;
    const Elf32_Phdr *interp = nullptr, *dynamic = nullptr;
    for (int i = 0; i < header.e_phnum; i++) {
        const Elf32_Phdr &h = headers[i];
        if (h.p_type != PT_LOAD && h.p_type != PT_INTERP && h.p_type != PT_DYNAMIC)
            continue;
        if (uint64_t{h.p_offset} + h.p_filesz > file.size) {
            set_verdict(facts, Kind::truncated, "a segment ends at byte %llu, past its end (%llu bytes)",
                        uint64_t{h.p_offset} + h.p_filesz, file.size);
            return;
        }
        if (h.p_type == PT_LOAD && load_count < max_loads)
            loads[load_count++] = Load{h.p_vaddr, h.p_offset, h.p_filesz};
        else if (h.p_type == PT_INTERP)
            interp = &h;
        else if (h.p_type == PT_DYNAMIC)
            dynamic = &h;
    }
    if (interp != nullptr) {
        size_t len = interp->p_filesz;
        if (len == 0 || len > sizeof facts.interp || !read_at(file, interp->p_offset, facts.interp, len) ||
            facts.interp[len - 1] != '\0') {
            facts.interp[0] = '\0';
            set_verdict(facts, Kind::damaged, "its interpreter's name cannot be read");
            return;
        }
    }

    bool pie = false;
    if (dynamic != nullptr && !read_dynamic(file, *dynamic, loads, load_count, facts, pie))
        return;
    if (interp != nullptr)
        facts.kind = Kind::program;
    else if (header.e_type == ET_EXEC || pie)
        facts.kind = Kind::static_elf;
    else if (header.e_entry != 0 && strcmp(facts.soname, "ld-linux.so.2") == 0)
        facts.kind = Kind::loader;   // the i386 ABI's loader, which also runs as a program
    else
        facts.kind = Kind::library;
}

void inspect_open(const File &file, ElfFacts &facts)
{
    char head[256];
    uint64_t len = file.size < sizeof head ? file.size : sizeof head;
    if (!read_at(file, 0, head, len)) {
        failed(facts, Kind::unreadable);
        return;
    }
    facts.head_len = static_cast<unsigned>(len < sizeof facts.head ? len : sizeof facts.head);
    memcpy(facts.head, head, facts.head_len);
    if (len >= 2 && head[0] == '#' && head[1] == '!') {
        facts.kind = Kind::script;
        script_interpreter(head, len, facts);
        return;
    }
    if (len < EI_NIDENT || memcmp(head, ELFMAG, SELFMAG) != 0) {
        facts.kind = Kind::not_elf;
        return;
    }
    if (head[EI_CLASS] == ELFCLASS32) {
        inspect_elf32(file, facts);
        return;
    }
    Elf64_Ehdr header;
    if (head[EI_CLASS] == ELFCLASS64 && read_at(file, 0, &header, sizeof header) &&
        header.e_ident[EI_DATA] == ELFDATA2LSB && header.e_machine == EM_X86_64)
        facts.kind = Kind::elf64;
    else
        facts.kind = Kind::elf_other;
}

} // namespace

void inspect(const char *path, ElfFacts &facts)
{
    memset(&facts, 0, sizeof facts);
    OpenFile file;
    open_regular(path, file);
    switch (file.what) {
    case Opened::not_regular: facts.kind = Kind::not_regular; return;
    case Opened::absent:
    case Opened::unreadable:
        errno = file.error;
        failed(facts, Kind::unreadable);
        return;
    case Opened::regular: break;
    }
    inspect_open(File{file.fd.get(), file.size, nullptr}, facts);
}

void inspect_bytes(const unsigned char *data, size_t size, ElfFacts &facts)
{
    memset(&facts, 0, sizeof facts);
    static const unsigned char none = 0;
    inspect_open(File{-1, size, data != nullptr ? data : &none}, facts);
}
