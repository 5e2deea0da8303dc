#include "stub_elf.h"

#include <elf.h>
#include <string.h>

namespace {

struct Elf32 {
    using Ehdr = Elf32_Ehdr;
    using Phdr = Elf32_Phdr;
    using Dyn = Elf32_Dyn;
    using Sym = Elf32_Sym;
    static constexpr unsigned char elf_class = ELFCLASS32;
    static constexpr int machine = EM_386;
};

struct Elf64 {
    using Ehdr = Elf64_Ehdr;
    using Phdr = Elf64_Phdr;
    using Dyn = Elf64_Dyn;
    using Sym = Elf64_Sym;
    static constexpr unsigned char elf_class = ELFCLASS64;
    static constexpr int machine = EM_X86_64;
};

size_t round8(size_t n) { return (n + 7) & ~size_t{7}; }

// One segment, loaded at 0, read and write (the loader may adjust the
// dynamic section in place), holding: the header, three program headers
// (the segment, the dynamic section, a non-executable stack: without that
// note an i386 loader would make the whole stack executable), the string
// table, a symbol table of the null symbol alone, a hash table of one empty
// bucket, and the dynamic section.
template <class E> size_t write_stub(const char *soname, unsigned char *out, size_t size)
{
    constexpr int phnum = 3;
    size_t name_len = soname != nullptr ? strlen(soname) : 0;
    size_t at_phdr = sizeof(typename E::Ehdr);
    size_t at_strtab = at_phdr + phnum * sizeof(typename E::Phdr);
    size_t strsz = 1 + name_len + 1;
    size_t at_symtab = round8(at_strtab + strsz);
    size_t at_hash = at_symtab + sizeof(typename E::Sym);
    size_t at_dynamic = round8(at_hash + 4 * sizeof(Elf32_Word));
    constexpr int dyn_count = 7;
    size_t total = at_dynamic + dyn_count * sizeof(typename E::Dyn);
    if (total > size)
        return 0;
    memset(out, 0, total);

    typename E::Ehdr header{};
    memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = E::elf_class;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_ident[EI_OSABI] = ELFOSABI_SYSV;
    header.e_type = ET_DYN;
    header.e_machine = E::machine;
    header.e_version = EV_CURRENT;
    header.e_phoff = at_phdr;
    header.e_ehsize = sizeof header;
    header.e_phentsize = sizeof(typename E::Phdr);
    header.e_phnum = phnum;
    header.e_shentsize = 0;
    memcpy(out, &header, sizeof header);

    typename E::Phdr ph[phnum]{};
    ph[0].p_type = PT_LOAD;
    ph[0].p_flags = PF_R | PF_W;
    ph[0].p_filesz = ph[0].p_memsz = total;
    ph[0].p_align = 0x1000;
    ph[1].p_type = PT_DYNAMIC;
    ph[1].p_flags = PF_R | PF_W;
    ph[1].p_offset = ph[1].p_vaddr = ph[1].p_paddr = at_dynamic;
    ph[1].p_filesz = ph[1].p_memsz = dyn_count * sizeof(typename E::Dyn);
    ph[1].p_align = sizeof(typename E::Dyn) / 2;
    ph[2].p_type = PT_GNU_STACK;
    ph[2].p_flags = PF_R | PF_W;
    ph[2].p_align = 16;
    memcpy(out + at_phdr, ph, sizeof ph);

    if (name_len > 0)
        memcpy(out + at_strtab + 1, soname, name_len);

    const Elf32_Word hash[4] = {1, 1, 0, 0};   // nbucket, nchain, bucket, chain
    memcpy(out + at_hash, hash, sizeof hash);

    typename E::Dyn dyn[dyn_count]{};
    dyn[0].d_tag = soname != nullptr ? DT_SONAME : DT_DEBUG;   // DT_DEBUG: an entry that names nothing
    dyn[0].d_un.d_val = soname != nullptr ? 1 : 0;
    dyn[1].d_tag = DT_HASH;
    dyn[1].d_un.d_ptr = at_hash;
    dyn[2].d_tag = DT_STRTAB;
    dyn[2].d_un.d_ptr = at_strtab;
    dyn[3].d_tag = DT_SYMTAB;
    dyn[3].d_un.d_ptr = at_symtab;
    dyn[4].d_tag = DT_STRSZ;
    dyn[4].d_un.d_val = strsz;
    dyn[5].d_tag = DT_SYMENT;
    dyn[5].d_un.d_val = sizeof(typename E::Sym);
    dyn[6].d_tag = DT_NULL;
    memcpy(out + at_dynamic, dyn, sizeof dyn);
    return total;
}

} // namespace

size_t make_stub(StubClass cls, const char *soname, unsigned char *buffer, size_t size)
{
    return cls == StubClass::i386 ? write_stub<Elf32>(soname, buffer, size) : write_stub<Elf64>(soname, buffer, size);
}
