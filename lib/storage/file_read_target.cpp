/*
 * Opens regular files beneath one directory and serves reads from them by handle. openFileRead
 * puts a descriptor into the map mOpen under a fresh number, getSlot finds it there for reading,
 * and closeFileRead or closeAll drops it, which ends the slot's life. A pointer from getSlot must
 * therefore not be used after its handle is closed.
 */
#include "storage/file_read_target.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "util/log.h"

namespace Storage {

namespace {

// Opens a path beneath a directory descriptor: the kernel refuses every
// resolution that would leave it (absolute names, "..", symbolic links).
int openBeneath(int directory, const char* name, int flags)
{
    // The zeroed fields matter: openat2 rejects a non-zero mode when no file is to be created. A
    // failure gives -1 with the reason in errno.
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, directory, name, &how, sizeof how));
}

} // namespace

StatusT FileReadTarget::Slot::read(void* buffer, uint64_t length, uint64_t offset, uint64_t& got)
{
    // pread takes its own offset and moves no file position, so reads don't disturb each other.
    // Near the end of the file got is less than length, and at or past it got is 0 with STATUS_OK.
    const ssize_t count = pread(mFd.get(), buffer, length, static_cast<off_t>(offset));
    if (count < 0) {
        got = 0;
        return static_cast<StatusT>(errno);
    }
    got = static_cast<uint64_t>(count);
    return STATUS_OK;
}

StatusT FileReadTarget::Slot::readExact(void* buffer, uint64_t length, uint64_t offset)
{
    return pread(mFd.get(), buffer, length, static_cast<off_t>(offset)) < 0 ? static_cast<StatusT>(errno) : STATUS_OK;
}

std::pair<TargetSlot*, bool> FileReadTarget::getSlot(uint32_t index)
{
    auto it = mOpen.find(index);
    return {it == mOpen.end() ? nullptr : it->second.get(), false};
}

StatusT FileReadTarget::openFileRead(const char* name, uint32_t& handle, uint64_t& size)
{
    // Used in log messages only; the open below resolves the bare name against the directory
    // descriptor.
    const std::filesystem::path joined = mDirectory / name;
    if (mOpen.size() >= kMaxOpen) {
        LOG_ERROR << "Too many open reads, refusing " << joined.string();
        return STATUS_FAILED;
    }
    Fd directory(open(mDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) {
        logOpenFailure(mDirectory.c_str(), errno);
        return STATUS_FAILED;
    }
    // Non-blocking, so that a FIFO does not hold the thread before it is
    // refused below.
    Fd fd(openBeneath(directory.get(), name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        logOpenFailure(joined.c_str(), errno);
        return STATUS_FAILED;
    }
    // The descriptor is examined, not the name, so the answer concerns the very file that was
    // opened even if the name has changed since.
    struct stat info;
    if (fstat(fd.get(), &info) != 0) {
        logOpenFailure(joined.c_str(), errno);
        return STATUS_FAILED;
    }
    if (!S_ISREG(info.st_mode)) {
        LOG_ERROR << "Not a regular file: " << joined.string();
        return STATUS_FAILED;
    }
    // The number is taken only once nothing can refuse the file, so a refusal uses up no handle
    // and leaves handle and size as the caller had them.
    handle = mNextHandle++;
    size = static_cast<uint64_t>(info.st_size);
    mOpen[handle] = std::make_unique<Slot>(std::move(fd));
    return STATUS_OK;
}

StatusT FileReadTarget::closeFileRead(uint32_t handle)
{
    auto it = mOpen.find(handle);
    if (it == mOpen.end())
        return STATUS_INVALID_PARAMETER;
    mOpen.erase(it);
    return STATUS_OK;
}

StatusT FileReadTarget::closeAll()
{
    mOpen.clear();
    return STATUS_OK;
}

} // namespace Storage
