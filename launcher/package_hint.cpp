#include "package_hint.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "helper.h"
#include "loader_folders.h"
#include "unique_fd.h"

const char *const how_to_name_packages = "apt-get install apt-file && apt-file update";
// Debian's main Contents indexes for amd64, i386 and all: 57 MB on 12,
// 62 MB on 13 (their Release files, 2026). apt fetches them with every
// update from then on, and an update fails whole when one of them fails
// (apt-get purge apt-file ends that).
const char *const apt_file_cost = "about 60 MB, and apt-get update fails whenever the mirror's Contents files do";

namespace {

// apt keeps the Contents indexes compressed as it fetched or recompressed
// them (lz4 by default, gz, xz or zst by configuration); its own helper
// reads back whatever it wrote, ships with apt itself, and spares the
// launcher a decompression library of its own.
constexpr char apt_helper[] = "/usr/lib/apt/apt-helper";

// Reading every index takes a moment; the bound is for a machine far
// slower or busier than this one, so that --check never waits for ever.
constexpr int budget_seconds = 30;

constexpr int max_candidates = 8;

struct Candidate {
    char name[64];
    int rank;  // lower is better: main before other components, a current library before an old one
};

struct Wanted {
    const char *soname;
    size_t len;
    Candidate candidates[max_candidates];
    int count;
};

struct Search {
    Wanted *wanted;
    int count;
    timespec deadline;
};

bool searchable(const char *soname)
{
    size_t len = strlen(soname);
    if (len == 0 || len > 255 || strcmp(soname, ".") == 0 || strcmp(soname, "..") == 0)
        return false;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(soname); *c != '\0'; c++) {
        if (*c <= ' ' || *c == 0x7f || *c == '/')
            return false;
    }
    return true;
}

// Debian policy: lower-case letters, digits, '+', '-', '.'; two or more,
// starting with a letter or digit.
bool package_name_ok(const char *name, size_t len)
{
    if (len < 2 || len >= sizeof(Candidate{}.name))
        return false;
    for (size_t i = 0; i < len; i++) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '+' || c == '-' || c == '.'));
        if (!ok)
            return false;
    }
    return true;
}

void add_candidate(Wanted &wanted, const char *name, size_t len, int rank)
{
    if (!package_name_ok(name, len))
        return;
    for (int i = 0; i < wanted.count; i++) {
        Candidate &known = wanted.candidates[i];
        if (strlen(known.name) == len && memcmp(known.name, name, len) == 0) {
            if (rank < known.rank)
                known.rank = rank;
            return;
        }
    }
    if (wanted.count == max_candidates)
        return;
    Candidate &added = wanted.candidates[wanted.count++];
    memcpy(added.name, name, len);
    added.name[len] = '\0';
    added.rank = rank;
}

// The wanted entry named base (len bytes, not NUL-ended), or null.
Wanted *wanted_named(Search &search, const char *base, size_t len)
{
    for (int i = 0; i < search.count; i++) {
        Wanted &wanted = search.wanted[i];
        if (wanted.len == len && memcmp(wanted.soname, base, len) == 0)
            return &wanted;
    }
    return nullptr;
}

// Where the i386 loader (libc6:i386's, which the package depends on) looks
// by default, as Contents writes paths: no leading '/'. lib32 is not among
// them: it holds x86-64 packages' libraries for libc6-i386's loader.
bool i386_folder(const char *folder, size_t len)
{
    for (const char *known : multiarch_default_dirs) {
        if (strlen(known + 1) == len && memcmp(known + 1, folder, len) == 0)
            return true;
    }
    return false;
}

// A Contents line: the file's path (which may hold blanks), blanks, then
// the packages that ship it as SECTION/NAME, comma-separated (SECTION is
// COMPONENT/SECTION outside main).
void contents_line(Search &search, const char *line, size_t len)
{
    size_t end = len;
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r'))
        end--;
    size_t packages = end;
    while (packages > 0 && line[packages - 1] != ' ' && line[packages - 1] != '\t')
        packages--;
    size_t path_end = packages;
    while (path_end > 0 && (line[path_end - 1] == ' ' || line[path_end - 1] == '\t'))
        path_end--;
    if (path_end == 0 || path_end == packages)
        return;
    const char *slash = static_cast<const char *>(memrchr(line, '/', path_end));
    if (slash == nullptr || !i386_folder(line, static_cast<size_t>(slash - line)))
        return;
    Wanted *wanted = wanted_named(search, slash + 1, path_end - static_cast<size_t>(slash + 1 - line));
    if (wanted == nullptr)
        return;
    for (size_t at = packages; at < end;) {
        const char *entry = line + at;
        // The line is not NUL-ended: the entry ends at a ',' or the line's end.
        const char *comma = static_cast<const char *>(memchr(entry, ',', end - at));
        size_t entry_len = comma != nullptr ? static_cast<size_t>(comma - entry) : end - at;
        const char *slash = static_cast<const char *>(memrchr(entry, '/', entry_len));
        const char *name = slash != nullptr ? slash + 1 : entry;
        size_t section_len = slash != nullptr ? static_cast<size_t>(slash - entry) : 0;
        bool other_component = memchr(entry, '/', section_len) != nullptr;
        bool old = section_len >= 7 && memcmp(slash - 7, "oldlibs", 7) == 0;
        add_candidate(*wanted, name, entry_len - static_cast<size_t>(name - entry), (other_component ? 2 : 0) + (old ? 1 : 0));
        at += entry_len + 1;
    }
}

// A dpkg .list line: an absolute path the package installed. The library
// of another architecture sits in its own multiarch folder, /lib/TRIPLET or
// /usr/lib/TRIPLET (x86_64-linux-gnu, arm-linux-gnueabihf ...).
struct ListContext {
    Search *search;
    const char *package;
    size_t package_len;
};

void list_line(ListContext &context, const char *line, size_t len)
{
    if (len < 2 || line[0] != '/')
        return;
    const char *slash = static_cast<const char *>(memrchr(line, '/', len));
    size_t folder_len = static_cast<size_t>(slash - line);
    const char *triplet = nullptr;
    if (folder_len > 5 && memcmp(line, "/lib/", 5) == 0)
        triplet = line + 5;
    else if (folder_len > 9 && memcmp(line, "/usr/lib/", 9) == 0)
        triplet = line + 9;
    if (triplet == nullptr)
        return;
    size_t triplet_len = static_cast<size_t>(slash - triplet);
    if (memchr(triplet, '/', triplet_len) != nullptr || memmem(triplet, triplet_len, "-linux-gnu", 10) == nullptr)
        return;
    Wanted *wanted = wanted_named(*context.search, slash + 1, len - folder_len - 1);
    if (wanted != nullptr)
        add_candidate(*wanted, context.package, context.package_len, 0);
}

// Reads fd to its end, handing each line (without its '\n') to on_line;
// a line longer than the buffer is skipped. Returns false when the
// deadline passes first.
template <typename OnLine>
bool each_line(int fd, const timespec &deadline, OnLine on_line)
{
    static char buffer[1 << 16];
    size_t used = 0;
    bool skipping = false;
    for (;;) {
        if (!readable_by(fd, deadline))
            return false;
        ssize_t got = read(fd, buffer + used, sizeof buffer - used);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            break;
        used += static_cast<size_t>(got);
        size_t start = 0;
        while (const char *newline = static_cast<const char *>(memchr(buffer + start, '\n', used - start))) {
            size_t end = static_cast<size_t>(newline - buffer);
            if (!skipping)
                on_line(buffer + start, end - start);
            skipping = false;
            start = end + 1;
        }
        if (start == 0 && used == sizeof buffer) {
            skipping = true;
            used = 0;
        } else {
            memmove(buffer, buffer + start, used - start);
            used -= start;
        }
        if (milliseconds_left(deadline) == 0)
            return false;
    }
    if (used > 0 && !skipping)
        on_line(buffer, used);
    return true;
}

// Runs apt-helper cat-file on path, no shell between, and hands each line
// of what it writes to contents_line.
Status read_contents(Search &search, const char *path)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return Status::failed("cannot make a pipe: %s", strerror(errno));
    UniqueFd reading(out[0]), writing(out[1]);
    char *const args[] = {const_cast<char *>("apt-helper"), const_cast<char *>("cat-file"),
                          const_cast<char *>(path), nullptr};
    char *const env[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), const_cast<char *>("LC_ALL=C"),
                         nullptr};
    pid_t child;
    Status started = start_helper(Helper{apt_helper, -1, args, env, writing.get(), false, -1}, child);
    if (!started.is_ok())
        return started;
    writing.reset();
    bool whole = each_line(reading.get(), search.deadline,
                           [&search](const char *line, size_t len) { contents_line(search, line, len); });
    if (!whole) {
        end_helper(child);
        return Status::failed("reading %s took longer than %d s", path, budget_seconds);
    }
    Status ended = wait_helper(child, search.deadline);
    if (!ended.is_ok())
        return Status::failed("%s could not read %s: %s", apt_helper, path, ended.why());
    return Status::ok();
}

// apt's name for an index: SITE_PATH_Contents-i386 with its compression's
// extension, if any (Contents-udeb-i386 is the installer's, not ours).
bool i386_contents_name(const char *name)
{
    static const char key[] = "_Contents-i386";
    const char *at = strstr(name, key);
    if (at == nullptr)
        return false;
    const char *extension = at + sizeof key - 1;
    return extension[0] == '\0' || (extension[0] == '.' && strpbrk(extension + 1, "._") == nullptr);
}

// Whether name in folder is a regular file, its link not followed: an
// index or list is never a FIFO or device to wait on or act on.
bool regular_file(int folder, const char *name)
{
    struct stat st;
    return fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Reads every i386 Contents index in lists. found: whether there was one.
Status search_archive(Search &search, const char *lists, bool &found)
{
    found = false;
    DIR *folder = opendir(lists);
    if (folder == nullptr)
        return Status::ok();
    Status result = Status::ok();
    char path[4096];
    while (dirent *item = readdir(folder)) {
        if (!i386_contents_name(item->d_name) || !regular_file(dirfd(folder), item->d_name))
            continue;
        if (snprintf(path, sizeof path, "%s/%s", lists, item->d_name) >= static_cast<int>(sizeof path))
            continue;
        found = true;
        Status read = read_contents(search, path);
        if (!read.is_ok()) {
            result = read;
            break;
        }
    }
    closedir(folder);
    return result;
}

// Reads dpkg's .list files (PACKAGE.list, PACKAGE:ARCH.list), one after
// another, each opened without following links.
Status search_dpkg(Search &search, const char *dpkg_info)
{
    UniqueFd folder_fd(open(dpkg_info, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd.valid())
        return Status::ok();
    UniqueFd listed(fcntl(folder_fd.get(), F_DUPFD_CLOEXEC, 0));
    DIR *folder = listed.valid() ? fdopendir(listed.get()) : nullptr;
    if (folder == nullptr)
        return Status::ok();
    listed.release();   // closedir closes it
    Status result = Status::ok();
    while (dirent *item = readdir(folder)) {
        const char *name = item->d_name;
        size_t len = strlen(name);
        if (len <= 5 || strcmp(name + len - 5, ".list") != 0 || !regular_file(folder_fd.get(), name))
            continue;
        size_t package_len = strcspn(name, ":");
        if (package_len > len - 5)
            package_len = len - 5;
        UniqueFd list(openat(folder_fd.get(), name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!list.valid())
            continue;
        ListContext context = {&search, name, package_len};
        if (!each_line(list.get(), search.deadline,
                       [&context](const char *line, size_t line_len) { list_line(context, line, line_len); })) {
            result = Status::failed("reading %s took longer than %d s", dpkg_info, budget_seconds);
            break;
        }
    }
    closedir(folder);
    return result;
}

void fill_hint(const Wanted &wanted, HintFrom from, PackageHint &hint)
{
    int best = 0;
    for (int i = 1; i < wanted.count; i++) {
        if (wanted.candidates[i].rank < wanted.candidates[best].rank)
            best = i;
    }
    hint.from = from;
    snprintf(hint.package, sizeof hint.package, "%s:i386", wanted.candidates[best].name);
    size_t used = 0;
    for (int i = 0; i < wanted.count; i++) {
        if (i == best)
            continue;
        int n = snprintf(hint.others + used, sizeof hint.others - used, "%s%s:i386", used > 0 ? " " : "",
                         wanted.candidates[i].name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof hint.others - used) {
            hint.others[used] = '\0';
            break;
        }
        used += static_cast<size_t>(n);
    }
}

} // namespace

Status find_packages(const char *const sonames[], int count, PackageHint hints[], const char *lists,
                     const char *dpkg_info)
{
    static Wanted wanted[64];
    Status result = Status::ok();
    for (int first = 0; first < count; first += 64) {
        int batch = count - first < 64 ? count - first : 64;
        Search search = {wanted, 0, {}};
        search.deadline = deadline_after(budget_seconds);
        for (int i = 0; i < batch; i++) {
            hints[first + i] = PackageHint{HintFrom::unknown, "", ""};
            wanted[i] = Wanted{};
            if (searchable(sonames[first + i])) {
                wanted[i].soname = sonames[first + i];
                wanted[i].len = strlen(sonames[first + i]);
            }
        }
        search.count = batch;

        bool indexed = false;
        Status archive = search_archive(search, lists, indexed);
        if (archive.is_ok() && indexed) {
            // The archive's word is whole: what it does not name, no i386
            // package ships where the loader looks.
            for (int i = 0; i < batch; i++) {
                if (wanted[i].count > 0)
                    fill_hint(wanted[i], HintFrom::archive, hints[first + i]);
                else if (wanted[i].soname != nullptr)
                    hints[first + i].from = HintFrom::not_in_archive;
            }
            continue;
        }
        if (!archive.is_ok())
            result = archive;
        for (int i = 0; i < batch; i++) {
            if (wanted[i].count > 0)
                fill_hint(wanted[i], HintFrom::archive, hints[first + i]);
        }
        Status dpkg = search_dpkg(search, dpkg_info);
        if (!dpkg.is_ok() && result.is_ok())
            result = dpkg;
        for (int i = 0; i < batch; i++) {
            if (hints[first + i].from == HintFrom::unknown && wanted[i].count > 0)
                fill_hint(wanted[i], HintFrom::dpkg, hints[first + i]);
        }
    }
    return result;
}

bool install_command(const PackageHint hints[], int count, char *out, size_t size)
{
    out[0] = '\0';
    size_t used = 0;
    bool any = false;
    for (int i = 0; i < count; i++) {
        const char *package = hints[i].package;
        if (package[0] == '\0')
            continue;
        bool seen = false;
        for (int j = 0; j < i && !seen; j++)
            seen = strcmp(hints[j].package, package) == 0;
        if (seen)
            continue;
        int n = snprintf(out + used, size - used, "%s %s", any ? "" : "apt-get install", package);
        if (n < 0 || static_cast<size_t>(n) >= size - used) {
            out[used] = '\0';
            break;
        }
        used += static_cast<size_t>(n);
        any = true;
    }
    return any;
}

bool package_hint(const char *soname, char *out, size_t size)
{
    PackageHint hint;
    Status status = find_packages(&soname, 1, &hint);
    switch (hint.from) {
    case HintFrom::archive:
    case HintFrom::dpkg:
        return install_command(&hint, 1, out, size);
    case HintFrom::not_in_archive:
        snprintf(out, size, "no i386 package of this system's apt sources has %s", soname);
        return false;
    case HintFrom::unknown:
        break;
    }
    if (!status.is_ok())
        snprintf(out, size, "which package has %s is not known here (%s)", soname, status.why());
    else
        snprintf(out, size, "which package has %s is not known here: to let this system tell, %s", soname,
                 how_to_name_packages);
    return false;
}
