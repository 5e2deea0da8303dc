#include "emulator.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper.h"
#include "secure.h"
#include "status.h"
#include "unique_fd.h"

namespace {

// Fills a pipe so that any write to it waits: whole pages first, then
// single bytes into what room a page left. Returns 0, or the errno.
int fill(int fd)
{
    static const char bytes[4096] = {};
    // A smaller pipe only makes the fill shorter: where it cannot be had,
    // the default size is filled.
    (void)fcntl(fd, F_SETPIPE_SZ, 4096);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return errno;
    const size_t sizes[] = {sizeof bytes, 1};
    for (size_t size : sizes) {
        while (write(fd, bytes, size) > 0 || errno == EINTR) {
        }
        if (errno != EAGAIN)
            return errno;
    }
    // The child's writes must wait, not fail.
    return fcntl(fd, F_SETFL, flags) == 0 ? 0 : errno;
}

// The errno a started child reports through fd: 0 once the pipe closes at
// its exec (close-on-exec) with nothing in it, ETIMEDOUT at the deadline.
int start_report(int fd)
{
    if (!readable_by(fd, deadline_after(helper_seconds)))
        return ETIMEDOUT;
    int error = 0;
    for (;;) {
        ssize_t got = read(fd, &error, sizeof error);
        if (got < 0 && errno == EINTR)
            continue;
        return got == sizeof error ? error : 0;
    }
}

// Starts loader --version with its output into a full pipe, where it
// waits, and opens the file the kernel started for it. Returns 0 with exe
// open and path set, or why not: the errno of a failed start (ENOEXEC:
// nothing here runs 32-bit x86 programs), ETIMEDOUT, or that of the open
// (the process ended before it could be seen).
int open_started_file(const char *loader, UniqueFd &exe, char *path, size_t size)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    UniqueFd out_read(fds[0]), out_write(fds[1]);
    if (pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    UniqueFd report_read(fds[0]), report_write(fds[1]);
    if (int error = fill(out_write.get()))
        return error;
    char *const args[] = {const_cast<char *>(loader), const_cast<char *>("--version"), nullptr};
    char *const env[] = {nullptr};
    pid_t child;
    Status started = start_helper(Helper{loader, -1, args, env, out_write.get(), true, report_write.get()}, child);
    if (!started.is_ok())
        return errno;
    out_write.reset();
    report_write.reset();
    // The report pipe closes at the exec, after the kernel has set the
    // process's file: from then on /proc/PID/exe names it.
    int error = start_report(report_read.get());
    if (error == 0) {
        char link[64];
        snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(child));
        exe.reset(open(link, O_RDONLY | O_CLOEXEC));
        if (!exe.valid())
            error = errno;
        ssize_t len = exe.valid() ? readlink(link, path, size - 1) : -1;
        path[len > 0 ? len : 0] = '\0';
    }
    end_helper(child);
    return error;
}

// Runs the file open as exe with --version (fexecve, so the file the
// kernel holds, wherever it lies), its output into text; bounded in time.
Status run_version(int exe, const char *name, char *text, size_t size)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return Status::failed("cannot make a pipe: %s", strerror(errno));
    UniqueFd out_read(fds[0]), out_write(fds[1]);
    char *const args[] = {const_cast<char *>(name), const_cast<char *>("--version"), nullptr};
    char *const env[] = {nullptr};
    pid_t child;
    Status started = start_helper(Helper{nullptr, exe, args, env, out_write.get(), true, -1}, child);
    if (!started.is_ok())
        return started;
    out_write.reset();
    timespec deadline = deadline_after(helper_seconds);
    if (!read_to_end(out_read.get(), deadline, text, size)) {
        end_helper(child);
        return Status::failed("it did not answer --version within %d s", helper_seconds);
    }
    Status ended = wait_helper(child, deadline);
    if (!ended.is_ok())
        return Status::failed("its --version failed: %s", ended.why());
    return Status::ok();
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The binfmt_misc entry that takes the loader, as programs are matched.
void read_registration(const char *loader, Emulator &emulator)
{
    unsigned char head[128];
    ssize_t len = -1;
    UniqueFd file(open(loader, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (file.valid() && fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode))
        len = read(file.get(), head, sizeof head);
    if (len <= 0)
        return;
    Binfmt entry;
    binfmt_for(loader, head, static_cast<unsigned>(len), entry);
    emulator.registered = entry.found;
    snprintf(emulator.entry, sizeof emulator.entry, "%s", entry.name);
    snprintf(emulator.flags, sizeof emulator.flags, "%s", entry.flags);
}

const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

} // namespace

void identify_emulator(const char *loader, Emulator &emulator)
{
    emulator = Emulator{};
    emulator.runs = Runs::unknown;
    read_registration(loader, emulator);

    UniqueFd exe;
    int error = open_started_file(loader, exe, emulator.path, sizeof emulator.path);
    if (error == ENOEXEC) {
        emulator.runs = Runs::nothing;
        return;
    }
    if (error == ETIMEDOUT) {
        snprintf(emulator.why, sizeof emulator.why, "%s did not start within %d s", loader, helper_seconds);
        return;
    }
    if (error != 0) {
        snprintf(emulator.why, sizeof emulator.why, "%s could not be started and seen (%s)", loader, strerror(error));
        return;
    }
    struct stat started, of_loader, at_path;
    if (fstat(exe.get(), &started) != 0) {
        snprintf(emulator.why, sizeof emulator.why, "what the kernel started cannot be seen (%s)", strerror(errno));
        return;
    }
    if (stat(loader, &of_loader) == 0 && same_file(started, of_loader)) {
        emulator.runs = Runs::native;
        return;
    }
    emulator.runs = Runs::emulated;
    emulator.reachable = stat(emulator.path, &at_path) == 0 && same_file(started, at_path);

    static char text[4096];
    Status ran = run_version(exe.get(), base_name(emulator.path), text, sizeof text);
    text[strcspn(text, "\n")] = '\0';
    if (!ran.is_ok())
        snprintf(emulator.why, sizeof emulator.why, "%s", ran.why());
    else if (sscanf(text, "%63s version %63[0-9.]", emulator.name, emulator.version) != 2)
        snprintf(emulator.why, sizeof emulator.why, "its --version says no version");
    if (emulator.version[0] == '\0')
        emulator.name[0] = '\0';
}

void describe_emulator(const Emulator &emulator, const char *setup_emulator)
{
    if (emulator.runs == Runs::native || emulator.runs == Runs::nothing)
        return;
    if (emulator.runs == Runs::unknown) {
        printf("  emulator:   unknown: %s\n", emulator.why);
        return;
    }
    // Where the kernel's file is not what its path names here (a chroot or
    // a container, or a file replaced since), the path alone would mislead.
    static char where[PATH_MAX + 128];
    static const char deleted[] = " (deleted)";
    size_t len = strlen(emulator.path), deleted_len = sizeof deleted - 1;
    if (emulator.reachable)
        snprintf(where, sizeof where, "%s", emulator.path);
    else if (len > deleted_len && strcmp(emulator.path + len - deleted_len, deleted) == 0)
        snprintf(where, sizeof where, "the kernel's file, opened when it was registered: %.*s was replaced since",
                 static_cast<int>(len - deleted_len), emulator.path);
    else
        snprintf(where, sizeof where, "the kernel's file, opened when it was registered: not %s here", emulator.path);
    if (emulator.version[0] != '\0')
        printf("  emulator:   %s %s (%s): 32-bit x86 programs run under emulation on this machine\n", emulator.name,
               emulator.version, where);
    else
        printf("  emulator:   %s (%s; version unknown: %s): 32-bit x86 programs run under emulation on this machine\n",
               base_name(emulator.path), where, emulator.why);
    if (emulator.registered)
        printf("  binfmt:     entry %s, flags %s\n", emulator.entry, emulator.flags[0] != '\0' ? emulator.flags : "none");
    else if (!binfmt_visible())
        printf("  binfmt:     not mounted here: the emulator's flags cannot be seen\n");
    else
        printf("  binfmt:     no entry for 32-bit x86 programs is seen here\n");
    unsigned major = 0, minor = 0, patch = 0;
    if (sscanf(emulator.version, "%u.%u.%u", &major, &minor, &patch) < 2)
        return;
    if (major < 10)
        printf("  caution:    %s %s is known to crash programs whose threads are stopped and continued;\n",
               emulator.name, emulator.version);
    else if (major == 10 && minor == 0 && patch < 13)
        printf("  caution:    %s %s is known to hang, now and then, a program that forks after it had threads;\n",
               emulator.name, emulator.version);
    else
        return;
    printf("              use qemu 10.0.13 or later (as root: %s), or a kernel that runs 32-bit x86 programs "
           "itself\n",
           setup_emulator);
}
