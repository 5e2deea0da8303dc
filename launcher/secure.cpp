#include "secure.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <linux/capability.h>

#include "unique_fd.h"

namespace {

constexpr char binfmt_dir[] = "/proc/sys/fs/binfmt_misc";

// Reads a small file whole (at most size - 1 bytes), NUL-ended.
bool read_small(int dir, const char *name, char *out, size_t size)
{
    UniqueFd fd(openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
        return false;
    size_t used = 0;
    while (used < size - 1) {
        ssize_t got = read(fd.get(), out + used, size - 1 - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        used += static_cast<size_t>(got);
    }
    out[used] = '\0';
    return true;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Decodes the hex text of a "magic" or "mask" line; returns its length in bytes.
size_t decode_hex(const char *text, unsigned char *out, size_t size)
{
    size_t n = 0;
    while (n < size) {
        int high = hex_digit(text[2 * n]), low = high < 0 ? -1 : hex_digit(text[2 * n + 1]);
        if (high < 0 || low < 0)
            break;
        out[n++] = static_cast<unsigned char>(high << 4 | low);
    }
    return n;
}

const char *line_value(const char *text, const char *key)
{
    size_t key_len = strlen(key);
    for (const char *line = text; line != nullptr && *line != '\0';) {
        if (strncmp(line, key, key_len) == 0)
            return line + key_len;
        line = strchr(line, '\n');
        if (line != nullptr)
            line++;
    }
    return nullptr;
}

void copy_line(char *out, size_t size, const char *from)
{
    size_t n = strcspn(from, "\n");
    if (n >= size)
        n = size - 1;
    memcpy(out, from, n);
    out[n] = '\0';
}

// An entry as the kernel matches it: its magic at its offset, under its
// mask, or the name's extension.
bool entry_matches(const char *text, const char *path, const unsigned char *head, unsigned head_len)
{
    const char *extension = line_value(text, "extension .");
    if (extension != nullptr) {
        const char *base = strrchr(path, '/');
        const char *dot = strrchr(base != nullptr ? base : path, '.');
        size_t n = strcspn(extension, "\n");
        return dot != nullptr && strlen(dot + 1) == n && strncmp(dot + 1, extension, n) == 0;
    }
    const char *magic_text = line_value(text, "magic ");
    if (magic_text == nullptr)
        return false;
    const char *offset_text = line_value(text, "offset ");
    unsigned long offset = offset_text != nullptr ? strtoul(offset_text, nullptr, 10) : 0;
    unsigned char magic[128], mask[128];
    size_t magic_len = decode_hex(magic_text, magic, sizeof magic);
    const char *mask_text = line_value(text, "mask ");
    size_t mask_len = mask_text != nullptr ? decode_hex(mask_text, mask, sizeof mask) : 0;
    if (magic_len == 0 || offset + magic_len > head_len)
        return false;
    for (size_t i = 0; i < magic_len; i++) {
        unsigned char m = i < mask_len ? mask[i] : 0xff;
        if ((head[offset + i] & m) != (magic[i] & m))
            return false;
    }
    return true;
}

struct Process {
    bool no_new_privs;
    uint64_t inheritable, permitted, bounding;
};

// This process's no_new_privs and capability sets, from the kernel itself.
void read_process(Process &process)
{
    process = Process{};
    process.no_new_privs = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) == 0) {
        process.inheritable = data[0].inheritable | uint64_t{data[1].inheritable} << 32;
        process.permitted = data[0].permitted | uint64_t{data[1].permitted} << 32;
    }
    for (int cap = 0; cap < 64; cap++) {
        if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1)
            process.bounding |= uint64_t{1} << cap;
    }
}

// Whether an ID as stat shows it is mapped in this user namespace: the
// kernel shows one that is not as its overflow ID, which then lies outside
// every range of the map.
bool mapped(unsigned id, const char *map_file, const char *overflow_file)
{
    char text[4096];
    unsigned overflow = 65534;
    if (read_small(AT_FDCWD, overflow_file, text, sizeof text))
        overflow = static_cast<unsigned>(strtoul(text, nullptr, 10));
    if (id != overflow || !read_small(AT_FDCWD, map_file, text, sizeof text))
        return true;
    for (const char *line = text; *line != '\0';) {
        unsigned inside, outside, count;
        if (sscanf(line, "%u %u %u", &inside, &outside, &count) == 3 && id >= inside && id - inside < count)
            return true;
        line += strcspn(line, "\n");
        line += *line == '\n';
    }
    return false;
}

// What security.capability holds, as the kernel reads it (revisions 1 to 3;
// a revision 3 entry for another namespace's root does not apply here, and
// the kernel shows it to us as such).
bool file_capabilities(const char *path, uint64_t &permitted, uint64_t &inheritable, bool &effective)
{
    uint32_t data[6] = {};
    ssize_t len = getxattr(path, "security.capability", data, sizeof data);
    if (len < 4)
        return false;
    uint32_t revision = data[0] & 0xff000000u;
    effective = (data[0] & 0x1u) != 0;
    if (revision == 0x01000000u && len >= 12) {
        permitted = data[1];
        inheritable = data[2];
    } else if ((revision == 0x02000000u && len >= 20) || (revision == 0x03000000u && len >= 24)) {
        if (revision == 0x03000000u && data[5] != 0)
            return false;
        permitted = data[1] | uint64_t{data[3]} << 32;
        inheritable = data[2] | uint64_t{data[4]} << 32;
    } else {
        return false;
    }
    return true;
}

} // namespace

bool binfmt_visible()
{
    char path[sizeof binfmt_dir + 8];
    snprintf(path, sizeof path, "%s/status", binfmt_dir);
    return access(path, R_OK) == 0;
}

void binfmt_for(const char *path, const unsigned char *head, unsigned head_len, Binfmt &entry)
{
    entry = Binfmt{};
    UniqueFd dir(open(binfmt_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    char text[1024];
    if (!dir.valid() || !read_small(dir.get(), "status", text, sizeof text) || strncmp(text, "enabled", 7) != 0)
        return;
    UniqueFd listed(fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    DIR *list = listed.valid() ? fdopendir(listed.get()) : nullptr;
    if (list == nullptr)
        return;
    listed.release();   // closedir closes it
    while (dirent *item = readdir(list)) {
        const char *name = item->d_name;
        if (name[0] == '.' || strcmp(name, "register") == 0 || strcmp(name, "status") == 0)
            continue;
        if (!read_small(dir.get(), name, text, sizeof text) || strncmp(text, "enabled\n", 8) != 0)
            continue;
        if (!entry_matches(text, path, head, head_len))
            continue;
        entry.found = true;
        snprintf(entry.name, sizeof entry.name, "%s", name);
        const char *interpreter = line_value(text, "interpreter ");
        if (interpreter != nullptr)
            copy_line(entry.interpreter, sizeof entry.interpreter, interpreter);
        const char *flags = line_value(text, "flags: ");
        entry.credentials = flags != nullptr && strcspn(flags, "C\n") < strcspn(flags, "\n");
        if (flags != nullptr)
            copy_line(entry.flags, sizeof entry.flags, flags);
        break;
    }
    closedir(list);
}

Secure secure_mode(const char *path, const ElfFacts &facts)
{
    // The kernel compares the new effective IDs with the current real ones:
    // a caller whose own differ starts everything in secure mode.
    if (geteuid() != getuid())
        return Secure::caller_user_ids;
    if (getegid() != getgid())
        return Secure::caller_group_ids;

    // Under an emulator registered without C, the kernel takes the IDs and
    // capabilities from the emulator's file, not the program's.
    Binfmt entry;
    binfmt_for(path, facts.head, facts.head_len, entry);
    const char *credentials_from = entry.found && !entry.credentials ? entry.interpreter : path;

    struct stat st;
    struct statvfs fs;
    if (stat(credentials_from, &st) != 0)
        return Secure::no;
    bool nosuid = statvfs(credentials_from, &fs) == 0 && (fs.f_flag & ST_NOSUID) != 0;
    Process process;
    read_process(process);

    // Set-ID: the effective IDs it would start with, against the real ones
    // (no_new_privs, a nosuid mount, and an owner or group not mapped here
    // keep the current ones).
    bool honour_ids = !nosuid && !process.no_new_privs &&
                      mapped(st.st_uid, "/proc/self/uid_map", "/proc/sys/kernel/overflowuid") &&
                      mapped(st.st_gid, "/proc/self/gid_map", "/proc/sys/kernel/overflowgid");
    uid_t euid = honour_ids && (st.st_mode & S_ISUID) != 0 ? st.st_uid : geteuid();
    gid_t egid = honour_ids && (st.st_mode & S_ISGID) != 0 && (st.st_mode & S_IXGRP) != 0 ? st.st_gid : getegid();
    if (euid != getuid())
        return Secure::set_user_id;
    if (egid != getgid())
        return Secure::set_group_id;

    // Capabilities: for a real user other than root, the permitted set the
    // file gives ((permitted & bounding) | (inheritable & the process's),
    // under no_new_privs no more than it has), or the file's effective bit.
    uint64_t file_permitted = 0, file_inheritable = 0;
    bool effective = false;
    if (nosuid || getuid() == 0 || !file_capabilities(credentials_from, file_permitted, file_inheritable, effective))
        return Secure::no;
    uint64_t permitted = (file_permitted & process.bounding) | (file_inheritable & process.inheritable);
    if (process.no_new_privs)
        permitted &= process.permitted;
    return effective || permitted != 0 ? Secure::capabilities : Secure::no;
}
