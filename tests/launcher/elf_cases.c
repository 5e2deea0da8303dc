/* Makes damaged and unusual 32-bit x86 ELF files from a good one, for the
 * launcher's tests:
 *
 *   elf_cases header-only PHENTSIZE OUT  a 52-byte header claiming 65535
 *                                        program headers of that size
 *   elf_cases truncated IN OUT           IN cut half way into the file range
 *                                        of its last loaded segment
 *   elf_cases phoff-past-end IN OUT      IN with e_phoff 0xffffffff
 *   elf_cases move-headers IN OUT        IN (moved_headers_program) with its
 *                                        program headers moved into its room
 *                                        past the first 4 KiB, the old ones
 *                                        zeroed
 *   elf_cases other-interpreter IN OUT   IN asking for /lib/ld-linux.so.1
 */
#include <elf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned char *data;
static size_t size;

static void fail(const char *why)
{
    fprintf(stderr, "elf_cases: %s\n", why);
    exit(1);
}

static void load(const char *path)
{
    FILE *in = fopen(path, "rb");
    if (in == NULL || fseek(in, 0, SEEK_END) != 0)
        fail("cannot read the input");
    size = (size_t)ftell(in);
    rewind(in);
    data = malloc(size);
    if (data == NULL || fread(data, 1, size, in) != size || size < sizeof(Elf32_Ehdr))
        fail("cannot read the input");
    fclose(in);
}

static void save(const char *path, size_t len)
{
    FILE *out = fopen(path, "wb");
    if (out == NULL || fwrite(data, 1, len, out) != len || fclose(out) != 0)
        fail("cannot write the output");
}

static void move_headers(void)
{
    static const char marker[] = "program headers go here";
    Elf32_Ehdr *header = (Elf32_Ehdr *)data;
    size_t table = (size_t)header->e_phnum * sizeof(Elf32_Phdr);
    unsigned char *room = memmem(data, size, marker, sizeof marker);
    if (room == NULL || header->e_phoff + table > size)
        fail("no room for the program headers");
    Elf32_Off offset = (Elf32_Off)(room - data);
    if (offset < 4096 || offset + table > size)
        fail("the room is not past the first 4 KiB");
    Elf32_Phdr *old = (Elf32_Phdr *)(data + header->e_phoff);
    Elf32_Addr address = 0;
    for (int i = 0; i < header->e_phnum; i++) {
        if (old[i].p_type == PT_LOAD && offset >= old[i].p_offset && offset - old[i].p_offset < old[i].p_filesz)
            address = old[i].p_vaddr + (offset - old[i].p_offset);
    }
    if (address == 0)
        fail("the room is not loaded");
    memcpy(room, old, table);
    Elf32_Phdr *moved = (Elf32_Phdr *)room;
    for (int i = 0; i < header->e_phnum; i++) {
        if (moved[i].p_type == PT_PHDR) {
            moved[i].p_offset = offset;
            moved[i].p_vaddr = moved[i].p_paddr = address;
        }
    }
    memset(old, 0, table);
    header->e_phoff = offset;
}

/* Where to cut IN so that the kernel and the loader, which map every
 * loaded segment's file range, find it truncated: half way into the range
 * that ends last. What a toolchain puts after that range (symbols, section
 * headers) is never looked at, so a cut there would leave a program that
 * runs. */
static size_t cut_in_last_load(void)
{
    const Elf32_Ehdr *header = (const Elf32_Ehdr *)data;
    if (header->e_phentsize != sizeof(Elf32_Phdr) || header->e_phoff > size ||
        header->e_phnum > (size - header->e_phoff) / sizeof(Elf32_Phdr))
        fail("the input's program headers are not within it");
    const Elf32_Phdr *headers = (const Elf32_Phdr *)(data + header->e_phoff);
    size_t start = 0, end = 0;
    for (int i = 0; i < header->e_phnum; i++) {
        const Elf32_Phdr *h = &headers[i];
        if (h->p_type == PT_LOAD && h->p_filesz > 0 && (size_t)h->p_offset + h->p_filesz > end) {
            start = h->p_offset;
            end = (size_t)h->p_offset + h->p_filesz;
        }
    }
    if (end == 0 || end > size)
        fail("the input has no loaded segment within it");
    return start + (end - start) / 2;
}

static void other_interpreter(void)
{
    static const char loader[] = "/lib/ld-linux.so.2";
    unsigned char *name = memmem(data, size, loader, sizeof loader);
    if (name == NULL)
        fail("the input does not ask for /lib/ld-linux.so.2");
    name[sizeof loader - 2] = '1';
}

int main(int argc, char **argv)
{
    if (argc != 4)
        fail("usage: elf_cases header-only|truncated|phoff-past-end|move-headers|other-interpreter IN OUT");
    const char *kind = argv[1];
    if (strcmp(kind, "header-only") == 0) {
        static Elf32_Ehdr header;
        memcpy(header.e_ident, ELFMAG, SELFMAG);
        header.e_ident[EI_CLASS] = ELFCLASS32;
        header.e_ident[EI_DATA] = ELFDATA2LSB;
        header.e_ident[EI_VERSION] = EV_CURRENT;
        header.e_type = ET_EXEC;
        header.e_machine = EM_386;
        header.e_version = EV_CURRENT;
        header.e_phoff = sizeof header;
        header.e_ehsize = sizeof header;
        header.e_phentsize = (Elf32_Half)atoi(argv[2]);
        header.e_phnum = 65535;
        data = (unsigned char *)&header;
        save(argv[3], sizeof header);
        return 0;
    }
    load(argv[2]);
    if (strcmp(kind, "truncated") == 0) {
        save(argv[3], cut_in_last_load());
        return 0;
    }
    if (strcmp(kind, "phoff-past-end") == 0)
        ((Elf32_Ehdr *)data)->e_phoff = 0xffffffff;
    else if (strcmp(kind, "move-headers") == 0)
        move_headers();
    else if (strcmp(kind, "other-interpreter") == 0)
        other_interpreter();
    else
        fail("unknown kind");
    save(argv[3], size);
    return 0;
}
