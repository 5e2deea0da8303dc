#include "emulator.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "secure.h"
#include "status.h"
#include "unique_fd.h"

namespace {

// An emulator starts at once; the bound is for a machine far busier than
// that, so that --check never waits for ever.
constexpr int bound_ms = 10000;

int milliseconds_left(const timespec &deadline)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left = (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000;
    return left < 0 ? 0 : static_cast<int>(left);
}

timespec deadline_from_now()
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += bound_ms / 1000;
    return deadline;
}

// Waits until fd can be read (or its writers are gone); false at the deadline.
bool readable_by(int fd, const timespec &deadline)
{
    for (;;) {
        pollfd ready = {fd, POLLIN, 0};
        int polled = poll(&ready, 1, milliseconds_left(deadline));
        if (polled > 0)
            return true;
        if (polled == 0 || errno != EINTR)
            return false;
    }
}

void end_child(pid_t child)
{
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Fills a pipe so that any write to it waits: whole pages first, then
// single bytes into what room a page left.
void fill(int fd)
{
    static const char bytes[4096] = {};
    fcntl(fd, F_SETPIPE_SZ, 4096);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    const size_t sizes[] = {sizeof bytes, 1};
    for (size_t size : sizes) {
        while (write(fd, bytes, size) > 0 || errno == EINTR) {
        }
    }
    fcntl(fd, F_SETFL, 0);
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
    fill(out_write.get());
    pid_t child = fork();
    if (child < 0)
        return errno;
    if (child == 0) {
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0)
            dup2(null, 0);
        dup2(out_write.get(), 1);
        dup2(out_write.get(), 2);
        char *const args[] = {const_cast<char *>(loader), const_cast<char *>("--version"), nullptr};
        char *const env[] = {nullptr};
        execve(loader, args, env);
        int error = errno;
        ssize_t ignored = write(report_write.get(), &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    out_write.reset();
    report_write.reset();
    // The report pipe closes at the exec (close-on-exec), after the kernel
    // has set the process's file: from then on /proc/PID/exe names it.
    int error = 0;
    if (!readable_by(report_read.get(), deadline_from_now()))
        error = ETIMEDOUT;
    else if (read(report_read.get(), &error, sizeof error) != sizeof error)
        error = 0;
    if (error == 0) {
        char link[64];
        snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(child));
        exe.reset(open(link, O_RDONLY | O_CLOEXEC));
        if (!exe.valid())
            error = errno;
        ssize_t len = exe.valid() ? readlink(link, path, size - 1) : -1;
        path[len > 0 ? len : 0] = '\0';
    }
    end_child(child);
    return error;
}

// Runs the file open as exe with --version (execveat on the descriptor,
// so the file the kernel holds, wherever it lies), its output into text;
// bounded in time.
Status run_version(int exe, const char *name, char *text, size_t size)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return Status::failed("cannot make a pipe: %s", strerror(errno));
    UniqueFd out_read(fds[0]), out_write(fds[1]);
    pid_t child = fork();
    if (child < 0)
        return Status::failed("cannot start it: %s", strerror(errno));
    if (child == 0) {
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0)
            dup2(null, 0);
        dup2(out_write.get(), 1);
        dup2(out_write.get(), 2);
        // Without close-on-exec: a script as emulator is read through it.
        int file = dup(exe);
        char *const args[] = {const_cast<char *>(name), const_cast<char *>("--version"), nullptr};
        char *const env[] = {nullptr};
        fexecve(file, args, env);
        _exit(127);
    }
    out_write.reset();
    timespec deadline = deadline_from_now();
    size_t used = 0;
    bool in_time = true;
    for (;;) {
        if (!readable_by(out_read.get(), deadline)) {
            in_time = false;
            break;
        }
        char sink[512];
        bool room = used < size - 1;
        ssize_t got = read(out_read.get(), room ? text + used : sink, room ? size - 1 - used : sizeof sink);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (room)
            used += static_cast<size_t>(got);
    }
    text[used] = '\0';
    end_child(child);
    if (!in_time)
        return Status::failed("it did not answer --version within %d s", bound_ms / 1000);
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
        snprintf(emulator.why, sizeof emulator.why, "%s did not start within %d s", loader, bound_ms / 1000);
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
