// The outcome of a step that can fail: ok, or failed with its reason in one
// line. A failure cannot be made without its reason, so no refusal reaches
// the user with a stale or empty message.
#pragma once

#include <stdarg.h>
#include <stdio.h>

class [[nodiscard]] Status {
public:
    static Status ok() { return Status(); }

    static Status failed(const char *format, ...) __attribute__((format(printf, 1, 2)))
    {
        Status status;
        status.ok_ = false;
        va_list args;
        va_start(args, format);
        vsnprintf(status.why_, sizeof status.why_, format, args);
        va_end(args);
        if (status.why_[0] == '\0')
            snprintf(status.why_, sizeof status.why_, "failed");
        return status;
    }

    bool is_ok() const { return ok_; }
    // The reason, "" when ok.
    const char *why() const { return why_; }

private:
    Status() = default;
    bool ok_ = true;
    char why_[512] = "";
};
