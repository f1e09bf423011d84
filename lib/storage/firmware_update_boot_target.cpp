/*
 * Receives a new boot file into a temporary file and installs it over the old one only when the
 * transfer is closed. openWrite creates the temporary, write fills it, and closeWrite compares it
 * with the installed file, remounts the partition writable, copies, reads back and remounts
 * read-only. A valid mTemporary means that an update is in progress, and erase ends one by closing
 * it. The helpers share that descriptor's file position, so each pass over it starts by seeking.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/fixed_targets.h"
#include "storage/quoted_path.h"
#include "util/log.h"

namespace Storage {

namespace {

// Size of the pieces in which files are compared and copied.
constexpr size_t kBlock = 4096;
constexpr int kAttempts = 5;

// Reads exactly length bytes unless the file ends or fails first.
ssize_t readFull(int fd, char* buffer, size_t length)
{
    // A single read may return less than asked, so it is repeated until the block is full. A
    // signal only causes another try. The result is below length only at the end of the file, and
    // an error gives -1 even after some bytes were read.
    size_t done = 0;
    while (done < length) {
        const ssize_t got = ::read(fd, buffer + done, length - done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

} // namespace

StatusT FirmwareUpdateBootTarget::Slot::openWrite()
{
    if (mTemporary.valid()) {
        LOG_WARNING << "Restarting firmware update!";
        erase();
    }
    LOG_WARNING << "Beginning update of /boot file " << quotedPath(mInstalled);
    mBytesWritten = 0;
    // Set afresh each time, because mkostemp overwrites the X characters in place with the name it
    // chose.
    mTemporaryName = "/tmp/firmwareXXXXXX";
    mTemporary = Fd(mkostemp(mTemporaryName.data(), O_CLOEXEC));
    if (!mTemporary.valid())
        return STATUS_FAILED;
    LOG_WARNING << "Opened " << mTemporaryName << " for receiving firmware";
    // The name goes at once and the data lives on through the descriptor alone. Closing it, or the
    // end of the process, frees the space, and the stored name serves only for logging.
    unlink(mTemporaryName.c_str());
    return STATUS_OK;
}

StatusT FirmwareUpdateBootTarget::Slot::write(uint64_t offset, const void* data, uint64_t length)
{
    if (!mTemporary.valid())
        return STATUS_INVALID_OPERATION;
    const ssize_t written = pwrite(mTemporary.get(), data, length, static_cast<off_t>(offset));
    if (written >= 0 && static_cast<uint64_t>(written) == length) {
        mBytesWritten += static_cast<uint32_t>(length);
        return STATUS_OK;
    }
    // errno is saved before erase, whose logging and closing could change it. After a failed or
    // short write the update is over, so further writes give STATUS_INVALID_OPERATION and
    // closeWrite gives STATUS_NOT_FOUND.
    const StatusT status = written < 0 ? static_cast<StatusT>(errno) : STATUS_FAILED;
    erase();
    return status;
}

StatusT FirmwareUpdateBootTarget::Slot::erase()
{
    if (!mTemporary.valid())
        return STATUS_INVALID_OPERATION;
    LOG_INFO << "Closing " << mTemporaryName;
    mTemporary.reset();
    return STATUS_OK;
}

bool FirmwareUpdateBootTarget::Slot::sameAsInstalled()
{
    // The length comes from the file and not from mBytesWritten, which adds up chunk lengths.
    // Chunks of 4 bytes at offsets 0 and 10 count as 8 but make a file of 14.
    const off_t end = lseek(mTemporary.get(), 0, SEEK_END);
    const uint32_t length = static_cast<uint32_t>(end);
    struct stat info;
    // A missing file or another size settles it without reading any content. A missing file counts
    // as different, so it gets installed.
    if (stat(mInstalled.c_str(), &info) != 0 || static_cast<uint64_t>(info.st_size) != length)
        return false;
    Fd installed(open(mInstalled.c_str(), O_RDONLY | O_CLOEXEC));
    if (!installed.valid()) {
        logOpenFailure(mInstalled.c_str(), errno);
        return false;
    }
    lseek(mTemporary.get(), 0, SEEK_SET);
    char ours[kBlock];
    char theirs[kBlock];
    for (uint32_t remaining = length; remaining > 0;) {
        // The last block may be short: 10000 bytes are compared as 4096, 4096 and 1808.
        const size_t block = remaining < kBlock ? remaining : kBlock;
        const ssize_t got = readFull(mTemporary.get(), ours, block);
        if (got <= 0)
            return false;
        // An early end or a read error gives a count other than got, so either one counts as a
        // difference.
        if (readFull(installed.get(), theirs, static_cast<size_t>(got)) != got)
            return false;
        if (memcmp(ours, theirs, static_cast<size_t>(got)) != 0)
            return false;
        remaining -= static_cast<uint32_t>(got);
    }
    return true;
}

StatusT FirmwareUpdateBootTarget::Slot::copyToInstalled(int fd, uint64_t& written)
{
    char block[kBlock];
    for (;;) {
        // Reads on from the current position, which the caller has set to the start.
        const ssize_t got = ::read(mTemporary.get(), block, sizeof block);
        if (got < 0)
            return STATUS_INVALID_OPERATION;
        if (got == 0)
            return STATUS_OK;
        const ssize_t put = ::write(fd, block, static_cast<size_t>(got));
        if (put < 0) {
            const int error = errno;
            LOG_ERROR << "cat: write failed: " << error << ": " << strerror(error);
            return STATUS_INVALID_OPERATION;
        }
        // Counted before the short-write check, so the logged total includes the part that was
        // written.
        written += static_cast<uint64_t>(put);
        if (put != got)
            return STATUS_FAILED;
    }
}

StatusT FirmwareUpdateBootTarget::Slot::remount(const char* mode)
{
    LOG_WARNING << "Remounting " << quotedPath(mMountPoint) << " as " << mode;
    const std::string command = std::string("mount -o remount,") + mode + " " + mMountPoint.string();
    if (system(command.c_str()) != 0) {
        LOG_ERROR << "Failed to execute mount";
        return STATUS_FAILED;
    }
    return STATUS_OK;
}

StatusT FirmwareUpdateBootTarget::Slot::installOnce()
{
    LOG_INFO << "Opening " << quotedPath(mInstalled) << " for write";
    // Truncating keeps the tail of a longer old file from staying behind the new content.
    Fd installed(open(mInstalled.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!installed.valid()) {
        logOpenFailure(mInstalled.c_str(), errno);
        LOG_ERROR << "Failed to open BOOT.BIN for writing\n";
        return STATUS_FAILED;
    }
    // The comparison before this left the position somewhere in the temporary file, so each
    // attempt must go back to the start.
    lseek(mTemporary.get(), 0, SEEK_SET);
    uint64_t written = 0;
    StatusT status = copyToInstalled(installed.get(), written);
    LOG_INFO << "Wrote " << written << " bytes";
    // On the medium before it is read back, and a failure to get it there
    // fails the attempt.
    if (fsync(installed.get()) != 0 && status == STATUS_OK) {
        const int error = errno;
        LOG_ERROR << "fsync of " << quotedPath(mInstalled) << " failed: " << strerror(error);
        status = static_cast<StatusT>(error);
    }
    return status;
}

StatusT FirmwareUpdateBootTarget::Slot::closeWrite()
{
    if (!mTemporary.valid())
        return STATUS_NOT_FOUND;
    LOG_ERROR << "TODO: Sanity-check the file";
    LOG_INFO << quotedPath(mInstalled) << " update with " << mBytesWritten << " bytes written";
    // Checked before the installed file is touched, so an update that brought no data can't
    // replace it with an empty file.
    if (mBytesWritten == 0) {
        erase();
        return STATUS_FAILED;
    }
    // Equal content ends the update here, without a remount or a write to the partition.
    if (sameAsInstalled()) {
        erase();
        LOG_WARNING << "Did not update file as it was already up to date";
        return STATUS_OK;
    }
    LOG_WARNING << quotedPath(mInstalled) << " needs updating";
    if (remount("rw") != STATUS_OK) {
        erase();
        return STATUS_FAILED;
    }
    StatusT result = STATUS_FAILED;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        result = installOnce();
        // The comparison decides whether to try again, up to five times. On a match the status of
        // that installOnce is kept, so an fsync error still reaches the caller; after a mismatch
        // the result is STATUS_FAILED.
        if (sameAsInstalled()) {
            LOG_WARNING << "Readback successful for " << quotedPath(mInstalled);
            break;
        }
        result = STATUS_FAILED;
    }
    (void)remount("ro");
    // The temporary file has to last through all attempts, since each one copies from it and
    // compares with it.
    erase();
    return result;
}

} // namespace Storage
