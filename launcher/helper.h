// The helper processes --check starts to learn a fact (the loader's own
// account, the emulator's version, apt's indexes), never the user's
// program. Each starts with nothing on standard input and its output in
// a pipe the launcher reads, and is bounded in time. A helper that could
// not be set up, did not start, or did not end with status 0 gives a
// failure, never a fact. All of it is here, inline: a program built from
// any of the launcher's files that start helpers has it with this header.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "status.h"

// An emulator or loader answers at once; the bound is for a machine far
// busier than that, so that --check never waits for ever.
constexpr int helper_seconds = 10;

struct Helper {
    const char *path;          // the file execve starts; null: exe is
    int exe;                   // an open file, started by fexecve
    char *const *argv;
    char *const *env;
    int out;                   // its standard output, and its error too ...
    bool errors_to_out;        // ... when set, else /dev/null
    int report;                // a failed start writes its errno here (-1: nowhere)
};

// The statuses a helper's own process ends with before its program runs,
// as the shell's: its descriptors could not be set, or nothing started.
inline constexpr int status_not_set_up = 124;
inline constexpr int status_not_started = 127;

// A point seconds from now (CLOCK_MONOTONIC), and the milliseconds left
// until one, as poll takes them (0 once it has passed).
inline timespec deadline_after(int seconds)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    return deadline;
}

inline int milliseconds_left(const timespec &deadline)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left = (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000;
    return left < 0 ? 0 : left > 60000 ? 60000 : static_cast<int>(left);
}

// Waits until fd can be read (or its writers are gone); false at the
// deadline.
inline bool readable_by(int fd, const timespec &deadline)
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

// Kills child and waits for it: it is gone on return.
inline void end_helper(pid_t child)
{
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] inline void helper_gives_up(const Helper &helper, int status)
{
    int error = errno;
    if (helper.report >= 0) {
        ssize_t written = write(helper.report, &error, sizeof error);
        (void)written;   // the parent reads a short report as none: the status still tells
    }
    _exit(status);
}

[[noreturn]] inline void become_helper(const Helper &helper)
{
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    // A bare root may have no /dev/null: a pipe whose writer is gone at the
    // exec reads as empty all the same.
    int input = null, empty[2];
    if (input < 0 && pipe2(empty, O_CLOEXEC) == 0)
        input = empty[0];
    // An output on 0, 1 or 2 (the caller's were closed) is moved above
    // them first: dup2 onto itself would keep it close-on-exec.
    int out = helper.out > 2 ? helper.out : fcntl(helper.out, F_DUPFD_CLOEXEC, 3);
    int error_out = helper.errors_to_out ? out : null;
    if (input < 0 || out < 0 || error_out < 0 || dup2(input, 0) < 0 || dup2(out, 1) < 0 || dup2(error_out, 2) < 0)
        helper_gives_up(helper, status_not_set_up);
    if (helper.path != nullptr) {
        execve(helper.path, helper.argv, helper.env);
        helper_gives_up(helper, status_not_started);
    }
    // Without close-on-exec: a script's interpreter reads the script
    // through this descriptor.
    int file = dup(helper.exe);
    if (file < 0)
        helper_gives_up(helper, status_not_set_up);
    fexecve(file, helper.argv, helper.env);
    helper_gives_up(helper, status_not_started);
}

// Starts helper; child is its process ID.
inline Status start_helper(const Helper &helper, pid_t &child)
{
    child = fork();
    if (child < 0) {
        int error = errno;
        Status failed = Status::failed("cannot start %s: %s", helper.argv[0], strerror(error));
        errno = error;   // for a caller that reports the errno itself
        return failed;
    }
    if (child == 0)
        become_helper(helper);
    return Status::ok();
}

// Reads fd to its end into text, NUL-ended (what does not fit is read and
// dropped); false when the deadline comes first.
inline bool read_to_end(int fd, const timespec &deadline, char *text, size_t size)
{
    size_t used = 0;
    bool in_time = true;
    for (;;) {
        if (!readable_by(fd, deadline)) {
            in_time = false;
            break;
        }
        char sink[512];
        bool room = used < size - 1;
        ssize_t got = read(fd, room ? text + used : sink, room ? size - 1 - used : sizeof sink);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (room)
            used += static_cast<size_t>(got);
    }
    text[used] = '\0';
    return in_time;
}

inline bool helper_ended(pid_t child, int &status, bool &ended)
{
    for (;;) {
        pid_t got = waitpid(child, &status, WNOHANG);
        if (got < 0 && errno == EINTR)
            continue;
        ended = got == child;
        return got >= 0;
    }
}

inline Status helper_exit_words(int status)
{
    if (WIFSIGNALED(status))
        return Status::failed("it was killed by signal %d", WTERMSIG(status));
    switch (WEXITSTATUS(status)) {
    case 0: return Status::ok();
    case status_not_set_up: return Status::failed("its process could not be set up");
    case status_not_started: return Status::failed("it could not be started");
    default: return Status::failed("it ended with status %d", WEXITSTATUS(status));
    }
}

// Waits for child until the deadline, where it is killed: ok when it
// exited with status 0, else why not. The child is gone on return.
inline Status wait_helper(pid_t child, const timespec &deadline)
{
    for (;;) {
        int status = 0;
        bool ended = false;
        if (!helper_ended(child, status, ended))
            return Status::failed("it cannot be waited for: %s", strerror(errno));
        if (ended)
            return helper_exit_words(status);
        int left = milliseconds_left(deadline);
        if (left == 0) {
            end_helper(child);
            return Status::failed("it did not end in time");
        }
        // Its output is read to the end already: it is ending, or hangs.
        timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}
