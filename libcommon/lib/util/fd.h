#pragma once

#include <utility>

// Owning file descriptor; -1 means none. Closes what it holds on destruction
// or when given another descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : mFd(fd)
    { }
    ~Fd() { reset(); }

    Fd(Fd&& other) noexcept
        : mFd(other.release())
    { }
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    // Opens a path; on failure logs "Failed to open <path>: <reason>" and
    // returns an Fd of -1.
    static Fd open(const char* path, int flags);

    int get() const { return mFd; }
    bool valid() const { return mFd >= 0; }
    explicit operator bool() const { return valid(); }

    int release() { return std::exchange(mFd, -1); }
    void reset(int fd = -1);

private:
    int mFd = -1;
};

void logOpenFailure(const char* path, int error);

// Marks the descriptor close-on-exec (every caller passes O_CLOEXEC).
// Returns the flags written, or the flags read (-1) when a call failed.
int setFdFlags(Fd& fd, int flags);
