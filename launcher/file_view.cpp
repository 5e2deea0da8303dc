/*
 * Holds reads that never pass a known size and opens that read only a file checked to be regular.
 * open_regular takes an O_PATH handle and checks it with fstat. It then reopens that same file
 * through /proc/self/fd, and read_at copies from memory or preads in a loop.
 */
#include "file_view.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

bool read_at(const FileView &file, uint64_t offset, void *buffer, uint64_t len)
{
    // Written so that offset + len cannot overflow. Example: with size 100, offset 90 and len 20,
    // 20 > 10, so the read is refused.
    if (offset > file.size || len > file.size - offset)
        return false;
    if (file.data != nullptr) {
        memcpy(buffer, file.data + offset, len);
        return true;
    }
    auto *bytes = static_cast<char *>(buffer);
    while (len > 0) {
        ssize_t got = pread(file.fd, bytes, len, static_cast<off_t>(offset));
        // A short read loops; 0 (the file shrank) gives false, and by then the buffer may hold
        // part of the bytes.
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            return false;
        }
        bytes += got;
        offset += static_cast<uint64_t>(got);
        len -= static_cast<uint64_t>(got);
    }
    return true;
}

void open_regular(const char *path, OpenFile &file)
{
    // Every field is reset, so a reused OpenFile carries nothing stale into a failure.
    file.what = Opened::absent;
    file.error = 0;
    file.mode = 0;
    file.size = 0;
    file.fd.reset();
    UniqueFd handle(open(path, O_PATH | O_CLOEXEC));
    struct stat st;
    if (!handle.valid() || fstat(handle.get(), &st) != 0) {
        file.error = errno;
        return;
    }
    file.mode = st.st_mode;
    if (!S_ISREG(st.st_mode)) {
        file.what = Opened::not_regular;
        return;
    }
    char reopen[64];
    snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", handle.get());
    // Opens the file the handle holds, not the name again, so a rename in between cannot swap it.
    UniqueFd fd(open(reopen, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT) {
        // No /proc: the name again, non-blocking, checked to be the same file.
        fd.reset(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat again;
        if (fd.valid() && (fstat(fd.get(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino)) {
            fd.reset();
            errno = ESTALE;
        }
    }
    if (!fd.valid()) {
        file.what = Opened::unreadable;
        file.error = errno;
        return;
    }
    file.what = Opened::regular;
    // The size is the one from the first fstat, which every later read_at is bounded by.
    file.size = static_cast<uint64_t>(st.st_size);
    file.fd = static_cast<UniqueFd &&>(fd);
}

const char *file_type_words(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISDIR(mode))
        return "a folder";
    return "not a regular file";
}
