#include "exec_stack.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "file_view.h"

namespace {

// The kernel reads at most 64 KiB of program headers; so do we.
constexpr uint64_t max_header_bytes = 64 << 10;

// Whether the file is a 32-bit x86 shared object, not a program (no
// PT_INTERP), that asks for an executable stack: its ELF and program
// headers alone are read.
bool asks_for_executable_stack(const char *path)
{
    OpenFile file;
    open_regular(path, file);
    if (file.what != Opened::regular)
        return false;
    FileView view{file.fd.get(), file.size, nullptr};
    Elf32_Ehdr header;
    if (!read_at(view, 0, &header, sizeof header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_machine != EM_386 || header.e_type != ET_DYN ||
        header.e_phentsize != sizeof(Elf32_Phdr))
        return false;
    uint64_t table_size = uint64_t{header.e_phnum} * sizeof(Elf32_Phdr);
    static Elf32_Phdr headers[max_header_bytes / sizeof(Elf32_Phdr)];
    if (table_size > max_header_bytes || !read_at(view, header.e_phoff, headers, table_size))
        return false;
    bool executable = true;
    for (int i = 0; i < header.e_phnum; i++) {
        if (headers[i].p_type == PT_INTERP)
            return false;
        if (headers[i].p_type == PT_GNU_STACK)
            executable = (headers[i].p_flags & PF_X) != 0;
    }
    return executable;
}

// One folder, and those below it; false when a limit was reached.
bool look(const char *folder, int depth, int &files, Names &found)
{
    if (depth > exec_stack_max_depth)
        return false;
    DIR *dir = opendir(folder);
    if (dir == nullptr)
        return true;
    bool whole = true;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        char path[PATH_MAX];
        if (snprintf(path, sizeof path, "%s/%s", folder, entry->d_name) >= static_cast<int>(sizeof path))
            continue;
        struct stat st;
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            whole = look(path, depth + 1, files, found) && whole;
        } else if (S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(sizeof(Elf32_Ehdr))) {
            if (++files > exec_stack_max_files) {
                whole = false;
                break;
            }
            if (asks_for_executable_stack(path))
                found.add("%s", path);
        }
        if (files > exec_stack_max_files)
            break;
    }
    closedir(dir);
    return whole;
}

} // namespace

bool executable_stack_libraries(const char *folder, Names &found)
{
    int files = 0;
    return look(folder, 1, files, found);
}
