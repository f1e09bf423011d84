/*
 * Writes a partition image straight to its block device, with no temporary copy. openWrite
 * unmounts the partition and opens the device, write puts each chunk at its offset, and closeWrite
 * syncs, closes and mounts again. A valid mFd means that an update is in progress, and write and
 * closeWrite refuse to work without one.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/execute_command.h"
#include "storage/fixed_targets.h"
#include "storage/quoted_path.h"
#include "util/log.h"

namespace Storage {

namespace {

StatusT runMountCommand(const char* what, const char* program, const std::string& mountPoint)
{
    LOG_WARNING << what << quotedPath(mountPoint);
    std::string output;
    const StatusT status = executeCommand(std::string(program) + " " + mountPoint, output);
    CHECK_STATUS(status);
    return status;
}

} // namespace

StatusT FirmwareUpdatePartitionTarget::Slot::openWrite()
{
    // Remembered before the descriptor is closed, because the unmount below is judged by it.
    const bool restart = mFd.valid();
    if (restart) {
        LOG_WARNING << "Restarting partition update!";
        mFd.reset();
    }
    struct stat info;
    // Checked before the unmount, so a missing device or a path that is no block device leaves the
    // mount as it is.
    if (stat(mDevice.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) {
        LOG_ERROR << "Unable to locate block device " << quotedPath(mDevice);
        return STATUS_NOT_FOUND;
    }
    mBytesWritten = 0;
    const StatusT unmounted = runMountCommand("Unmounting ", "umount", mMountPoint);
    // On a restart the earlier openWrite has already unmounted the partition, so umount may well
    // fail and that is accepted. On a first start a failure means that the partition may still be
    // in use, and the device is not opened.
    if (unmounted != STATUS_OK && !restart) {
        LOG_ERROR << "Failed to unmount " << quotedPath(mMountPoint);
        return unmounted;
    }
    mFd = Fd(open(mDevice.c_str(), O_WRONLY | O_CLOEXEC));
    if (!mFd.valid()) {
        logOpenFailure(mDevice.c_str(), errno);
        LOG_ERROR << "Failed to open " << quotedPath(mDevice) << " for writing";
        return STATUS_FAILED;
    }
    LOG_WARNING << "Beginning partition update " << quotedPath(mDevice) << " at " << quotedPath(mMountPoint);
    return STATUS_OK;
}

StatusT FirmwareUpdatePartitionTarget::Slot::write(uint64_t offset, const void* data, uint64_t length)
{
    if (!mFd.valid())
        return STATUS_INVALID_OPERATION;
    // The bytes go to the device at once. A failed or short write leaves the descriptor open and
    // the count unchanged.
    const ssize_t written = pwrite(mFd.get(), data, length, static_cast<off_t>(offset));
    if (written < 0)
        return static_cast<StatusT>(errno);
    if (static_cast<uint64_t>(written) != length)
        return STATUS_FAILED;
    mBytesWritten += static_cast<uint32_t>(length);
    return STATUS_OK;
}

StatusT FirmwareUpdatePartitionTarget::Slot::closeWrite()
{
    if (!mFd.valid())
        return STATUS_NOT_FOUND;
    LOG_INFO << "Wrote " << mBytesWritten << " bytes to " << quotedPath(mDevice);
    // The image must be on the device before the partition is mounted and
    // the update reported done; a failed sync fails the update, though the
    // partition is mounted again either way.
    StatusT synced = STATUS_OK;
    if (fsync(mFd.get()) != 0) {
        // Saved before the log call, which could change errno.
        const int error = errno;
        LOG_ERROR << "fsync of " << quotedPath(mDevice) << " failed: " << strerror(error);
        synced = static_cast<StatusT>(error);
    }
    // The device is closed before the mount, so this slot no longer holds it open for writing when
    // the file system comes back.
    mFd.reset();
    const StatusT mounted = runMountCommand("Mounting ", "mount", mMountPoint);
    return synced != STATUS_OK ? synced : mounted;
}

} // namespace Storage
