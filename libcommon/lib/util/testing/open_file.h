#pragma once

// Test support: whether a descriptor handed to code under test was closed.
// Only tests include this.

#include <sys/stat.h>

namespace Testing {

// The file a descriptor names when it is made. Another thread of the test
// may take the same number as soon as it is closed, so "closed" means the
// number no longer names this file, not that the number is free.
class OpenFile {
public:
    explicit OpenFile(int fd)
        : mFd(fd)
    {
        struct stat status { };
        if (fstat(fd, &status) == 0) {
            mDevice = status.st_dev;
            mInode = status.st_ino;
        }
    }

    bool stillOpen() const
    {
        struct stat status { };
        return fstat(mFd, &status) == 0 && status.st_dev == mDevice && status.st_ino == mInode;
    }

private:
    int mFd;
    dev_t mDevice = 0;
    ino_t mInode = 0;
};

} // namespace Testing
