/*
 * Walks a folder tree depth first on one file system and lists the 32-bit x86 shared objects that
 * ask for an executable stack. look recurses into each subfolder, and every level shares one Walk:
 * the starting device, the count of files looked at, and the limits reached. Once the file count
 * or the room in found runs out, each level's loop breaks in turn, so the whole walk stops.
 * executable_stack_libraries takes the device from folder (links followed) and returns the limits
 * that were hit.
 */
#include "exec_stack.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // Data is null, so read_at reads by pread, bounded by the size fstat gave.
    FileView view{file.fd.get(), file.size, nullptr};
    Elf32_Ehdr header;
    // e_phentsize must equal sizeof(Elf32_Phdr), or the table could not be read as an array of
    // them.
    if (!read_at(view, 0, &header, sizeof header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_machine != EM_386 || header.e_type != ET_DYN ||
        header.e_phentsize != sizeof(Elf32_Phdr))
        return false;
    // A table over 64 KiB (more than 2048 headers of 32 bytes) is refused rather than read in
    // part.
    uint64_t table_size = uint64_t{header.e_phnum} * sizeof(Elf32_Phdr);
    // Static, so one buffer serves every call and keeps 64 KiB off the stack.
    static Elf32_Phdr headers[max_header_bytes / sizeof(Elf32_Phdr)];
    if (table_size > max_header_bytes || !read_at(view, header.e_phoff, headers, table_size))
        return false;
    // Starts true because a missing PT_GNU_STACK means executable; if there are several, the last
    // one read decides.
    bool executable = true;
    for (int i = 0; i < header.e_phnum; i++) {
        if (headers[i].p_type == PT_INTERP)
            return false;
        if (headers[i].p_type == PT_GNU_STACK)
            executable = (headers[i].p_flags & PF_X) != 0;
    }
    return executable;
}

struct Walk {
    dev_t device;
    int files;
    ExecStackLook limits;
};

// Whether found can take one more path (Names drops what does not fit).
bool room_for(const Names &found, const char *path)
{
    return found.count < Names::max && strlen(path) + 1 <= sizeof found.text - found.used;
}

// One folder, and those below it, on the walk's file system.
void look(const char *folder, int depth, Walk &walk, Names &found)
{
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return;
    }
    // For "/", the parent is empty so that children become "/usr" and not "//usr".
    const char *parent = strcmp(folder, "/") == 0 ? "" : folder;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        char path[PATH_MAX];
        if (snprintf(path, sizeof path, "%s/%s", parent, entry->d_name) >= static_cast<int>(sizeof path))
            continue;
        struct stat st;
        // Relative to the open folder and without following links: a link is neither a folder nor
        // a regular file here, so it is passed over.
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // Example: with a limit of 8, a folder at depth 8 is read but its subfolders are only
            // flagged.
            if (st.st_dev != walk.device)
                walk.limits.other_file_systems = true;
            else if (depth == exec_stack_max_depth)
                walk.limits.too_deep = true;
            else
                look(path, depth + 1, walk, found);
        } else if (S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(sizeof(Elf32_Ehdr))) {
            // Checked before counting: the 20001st file sets the flag and is not looked at.
            if (walk.files == exec_stack_max_files) {
                walk.limits.too_many_files = true;
                break;
            }
            walk.files++;
            if (asks_for_executable_stack(path)) {
                if (!room_for(found, path)) {
                    walk.limits.too_many_found = true;
                    break;
                }
                found.add("%s", path);
            }
        }
        // Also catches a flag set inside the recursive call, so each parent stops as well.
        if (walk.limits.too_many_files || walk.limits.too_many_found)
            break;
    }
    closedir(dir);
}

} // namespace

ExecStackLook executable_stack_libraries(const char *folder, Names &found)
{
    Walk walk{};
    struct stat st;
    // When folder cannot be stat'ed, every limit is false and found is untouched.
    if (stat(folder, &st) != 0)
        return walk.limits;
    walk.device = st.st_dev;
    look(folder, 1, walk, found);
    return walk.limits;
}
