// Reading a file the launcher is handed, as hostile input: nothing but a
// regular file is ever opened for reading (a FIFO would hold the open, a
// device could act on it), and no read goes past the size fstat gave.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "unique_fd.h"

// A file open for reading, or bytes in memory (data not null).
struct FileView {
    int fd;
    uint64_t size;
    const unsigned char *data;
};

// Reads exactly len bytes at offset, or nothing: false when the file does
// not hold them all.
bool read_at(const FileView &file, uint64_t offset, void *buffer, uint64_t len);

enum class Opened {
    regular,      // fd is open for reading
    absent,       // error says why (ENOENT, ENOTDIR, ENAMETOOLONG, ELOOP ...)
    not_regular,  // mode says what it is; it was never opened for reading
    unreadable,   // a regular file that cannot be opened for reading: error
};

struct OpenFile {
    Opened what;
    int error;
    mode_t mode;
    uint64_t size;
    UniqueFd fd;
};

// Opens path for reading as the loader would reach it (following links),
// but only once a handle that opens nothing (O_PATH) has shown it to be a
// regular file; what is read is that very file.
void open_regular(const char *path, OpenFile &file);

// "a FIFO", "a device", "a socket", "a folder".
const char *file_type_words(mode_t mode);
