// Running a host program as a child process with its own environment, and
// reading what it wrote.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace test {

struct child_result {
    int exit_code = -1;  // -1 when the child did not exit normally
    int signal = 0;      // the signal that ended it, if one did
    bool hung = false;   // still running at the bound, and killed
    std::string out;
    std::string err;
};

inline std::string slurp(int fd)
{
    std::string text;
    char buffer[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, (size_t)n);
    close(fd);
    return text;
}

inline int scratch_file()
{
    char path[] = "/tmp/host-output-XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    return fd;
}

// Waits for `pid` for at most `seconds`, then kills it.
inline int bounded_wait(pid_t pid, bool &hung, int seconds)
{
    int status = 0;
    for (int tenths = 0; waitpid(pid, &status, WNOHANG) == 0; ++tenths) {
        if (tenths == 10 * seconds) {
            hung = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(100 * 1000);
    }
    return status;
}

// Runs `argv` in the current environment changed by `env`: each entry sets a
// variable, or removes it where the value is nullptr. The child starts with
// the signals in `ignored` ignored, as after a parent that ignored them.
inline child_result run(const std::vector<std::string> &argv,
                        const std::map<std::string, const char *> &env,
                        const std::vector<int> &ignored = {}, int seconds = 60)
{
    std::vector<std::string> entries;
    for (char **entry = environ; *entry; ++entry) {
        std::string name(*entry, strcspn(*entry, "="));
        if (env.count(name) == 0)
            entries.push_back(*entry);
    }
    for (const auto &[name, value] : env)
        if (value != nullptr)
            entries.push_back(name + "=" + value);

    std::vector<char *> envp, args;
    for (auto &entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto &arg : argv_copy)
        args.push_back(arg.data());
    args.push_back(nullptr);

    int out = scratch_file(), err = scratch_file();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);

    std::map<int, struct sigaction> kept;
    for (int sig : ignored) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(sig, &ignore, &kept[sig]);
    }
    child_result result;
    pid_t pid;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    for (auto &[sig, action] : kept)
        sigaction(sig, &action, nullptr);
    if (spawned == 0) {
        int status = bounded_wait(pid, result.hung, seconds);
        if (WIFEXITED(status))
            result.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status) && !result.hung)
            result.signal = WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
}

// Each thread's output is a sequence of write(2) calls, each of which lands
// whole; threads interleave at will. True when `text` is some interleaving of
// the given per-thread sequences.
inline bool is_interleaving(const std::string &text, const std::vector<std::vector<std::string>> &threads)
{
    std::set<std::pair<size_t, std::vector<size_t>>> seen;
    std::vector<size_t> next(threads.size(), 0);
    auto search = [&](auto &&self, size_t at) -> bool {
        if (!seen.insert({at, next}).second)
            return false;
        bool all_done = true;
        for (size_t t = 0; t < threads.size(); ++t) {
            if (next[t] == threads[t].size())
                continue;
            all_done = false;
            const std::string &piece = threads[t][next[t]];
            if (text.compare(at, piece.size(), piece) != 0)
                continue;
            ++next[t];
            bool found = self(self, at + piece.size());
            --next[t];
            if (found)
                return true;
        }
        return all_done && at == text.size();
    };
    return search(search, 0);
}

} // namespace test
