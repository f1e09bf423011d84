#include "storage/dual_file_target.h"
#include "storage/quoted_path.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/crc32.h"
#include "util/fd.h"
#include "util/log.h"

namespace Storage {

namespace {

constexpr uint64_t kMissing = ~0ull;
// The check value keeps the size in 32 bits: no slot holds more.
constexpr uint64_t kLargestContent = 0xFFFFFFFFull;
constexpr size_t kBlock = 4096;
constexpr int64_t kNs = 1000000000;

StatusT errnoStatus(int error)
{
    return error > 0 ? static_cast<StatusT>(error) : STATUS_FAILED;
}

// Deletes a file that may be absent: the state every caller wants is "gone".
StatusT removeIfPresent(const std::filesystem::path& path)
{
    if (unlink(path.c_str()) == 0 || errno == ENOENT)
        return STATUS_OK;
    return errnoStatus(errno);
}

StatusT ensureParentDirectory(const std::filesystem::path& data)
{
    const std::filesystem::path parent = data.parent_path();
    std::error_code error;
    if (std::filesystem::is_directory(parent, error))
        return STATUS_OK;
    std::filesystem::create_directories(parent, error);
    if (!error)
        return STATUS_OK;
    LOG_INFO << "Failed to create " << quotedPath(parent) << ' ' << error.message();
    return error.category() == std::generic_category() || error.category() == std::system_category()
        ? errnoStatus(error.value())
        : STATUS_FAILED;
}

// Reads a descriptor in blocks to its end or to `limit` bytes, whichever
// comes first, handing each block to the function; stops at the first
// failure (its status, or the read's errno).
template <class F>
StatusT readBlocks(int fd, uint64_t limit, F&& consume)
{
    char block[kBlock];
    for (uint64_t done = 0; done < limit;) {
        const ssize_t got = ::read(fd, block, static_cast<size_t>(std::min<uint64_t>(sizeof block, limit - done)));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errnoStatus(errno);
        }
        if (got == 0)
            return STATUS_OK;
        done += static_cast<uint64_t>(got);
        const StatusT status = consume(block, static_cast<size_t>(got));
        if (status != STATUS_OK)
            return status;
    }
    return STATUS_OK;
}

// Opens a file of a copy for reading, and only when it is a regular file: a
// FIFO or a device put in its place (a link to /dev/zero, say) is refused
// with EINVAL, and the open does not block on a FIFO without a writer, so
// neither can hold kormax's start or its message thread. ENOENT when the
// file does not exist.
StatusT openRegular(const std::filesystem::path& path, Fd& fd, uint64_t& size)
{
    fd = Fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return errnoStatus(errno);
    struct stat info;
    if (fstat(fd.get(), &info) != 0)
        return errnoStatus(errno);
    if (!S_ISREG(info.st_mode)) {
        fd.reset();
        return static_cast<StatusT>(EINVAL);
    }
    size = static_cast<uint64_t>(info.st_size);
    return STATUS_OK;
}

// Opens a copy's file for a change. Whatever stands in its place that is not
// a regular file (a FIFO, a link, a device) is removed first: the copy is
// rebuilt as a file of its own, never written through to somewhere else.
StatusT openForChange(const std::filesystem::path& path, int flags, Fd& fd)
{
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && unlink(path.c_str()) != 0)
        return errnoStatus(errno);
    fd = Fd(open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    return fd.valid() ? STATUS_OK : errnoStatus(errno);
}

// The check value of the data file; all ones when it does not exist. A data
// file longer than `largest` is not read at all: it cannot be the content
// the caller expects (a 3 GiB sparse file would hold the start for seconds).
StatusT checkValue(const std::filesystem::path& data, uint64_t largest, uint64_t& value)
{
    Fd fd;
    uint64_t size = 0;
    const StatusT opened = openRegular(data, fd, size);
    if (opened == ENOENT) {
        value = kMissing;
        return STATUS_OK;
    }
    if (opened != STATUS_OK)
        return opened;
    if (size > largest)
        return STATUS_OUT_OF_RANGE;
    uint32_t crc = 0;
    uint64_t total = 0;
    const StatusT status = readBlocks(fd.get(), size, [&](const char* block, size_t length) {
        crc = crc32(crc, block, static_cast<uint32_t>(length));
        total += length;
        return STATUS_OK;
    });
    if (status != STATUS_OK)
        return status;
    if (total != size)
        return STATUS_FAILED;
    value = (static_cast<uint64_t>(crc) << 32) | total;
    return STATUS_OK;
}

bool readCheckFile(const std::filesystem::path& check, uint64_t& value)
{
    Fd fd;
    uint64_t size = 0;
    if (openRegular(check, fd, size) != STATUS_OK)
        return false;
    unsigned char bytes[9];
    const ssize_t got = pread(fd.get(), bytes, sizeof bytes, 0);
    if (got != 8)
        return false;
    value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return true;
}

bool modificationTime(const std::filesystem::path& path, timespec& time)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return false;
    time = info.st_mtim;
    return true;
}

constexpr timespec kEarliest{0, 0};

bool later(const timespec& a, const timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Writes all bytes with one positioned write; a short write is a failure.
StatusT writeAt(int fd, const void* data, uint64_t length, uint64_t offset)
{
    if (length == 0)
        return STATUS_OK;
    const ssize_t written = pwrite(fd, data, length, static_cast<off_t>(offset));
    if (written < 0)
        return errnoStatus(errno);
    return static_cast<uint64_t>(written) == length ? STATUS_OK : STATUS_FAILED;
}

// The data file of a copy opened for a change. Its check file goes first, so
// a cut from here on leaves the copy invalid.
StatusT openCopyData(const DualFileTarget::Slot::Copy& copy, int flags, Fd& fd)
{
    CHECK_STATUS(ensureParentDirectory(copy.data));
    const StatusT removed = removeIfPresent(copy.check);
    if (removed != STATUS_OK)
        return removed;
    if (openForChange(copy.data, flags, fd) != STATUS_OK) {
        logOpenFailure(copy.data.c_str(), errno);
        return STATUS_FAILED;
    }
    return STATUS_OK;
}

// The copy about to be rebuilt stops counting as valid, on disk first.
void invalidateCopy(DualFileTarget::Slot::Copy& copy)
{
    const StatusT status = removeIfPresent(copy.check);
    if (status != STATUS_OK)
        LOG_ERROR << "Failed to delete " << quotedPath(copy.check) << ": generic:" << status;
    copy.valid = false;
}

StatusT copyFile(const std::filesystem::path& from, const std::filesystem::path& to)
{
    Fd in;
    uint64_t size = 0;
    StatusT status = openRegular(from, in, size);
    if (status != STATUS_OK)
        return status;
    Fd out;
    status = openForChange(to, O_WRONLY | O_CREAT | O_TRUNC, out);
    if (status != STATUS_OK)
        return status;
    return readBlocks(in.get(), size, [&out](const char* block, size_t length) {
        for (size_t done = 0; done < length;) {
            const ssize_t written = ::write(out.get(), block + done, length - done);
            if (written < 0)
                return errnoStatus(errno);
            done += static_cast<size_t>(written);
        }
        return STATUS_OK;
    });
}

} // namespace

uint64_t checkValueOf(const void* data, uint64_t length)
{
    const uint32_t crc = crc32(0, data, static_cast<uint32_t>(length));
    return (static_cast<uint64_t>(crc) << 32) | length;
}

DualFileTarget::DualFileTarget(const std::filesystem::path& directory, uint32_t slots)
    : mDirectory(directory)
{
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    for (uint32_t i = 0; i < slots; ++i) {
        std::filesystem::path slotDirectory = directory;
        if (slots > 1) {
            char name[16];
            snprintf(name, sizeof name, "%02u", i);
            slotDirectory /= name;
        }
        mSlots.push_back(std::make_unique<Slot>(slotDirectory));
    }
}

std::pair<TargetSlot*, bool> DualFileTarget::getSlot(uint32_t index)
{
    if (index >= mSlots.size())
        return {nullptr, false};
    return {mSlots[index].get(), false};
}

uint32_t DualFileTarget::slotCount()
{
    return static_cast<uint32_t>(mSlots.size());
}

std::string DualFileTarget::name()
{
    return "DualFileTarget " + mDirectory.string();
}

StatusT DualFileTarget::openFileRead(const char*, uint32_t&, uint64_t&)
{
    return STATUS_NOT_IMPLEMENTED;
}
StatusT DualFileTarget::closeFileRead(uint32_t)
{
    return STATUS_NOT_IMPLEMENTED;
}
StatusT DualFileTarget::closeAll()
{
    return STATUS_NOT_IMPLEMENTED;
}

DualFileTarget::Slot::Slot(const std::filesystem::path& directory)
    : mMarker(directory / "write.open")
{
    for (int i = 0; i < 2; ++i) {
        mCopies[i].data = directory / (i == 0 ? "1" : "2") / "data";
        mCopies[i].check = mCopies[i].data;
        mCopies[i].check += ".chk";
        validateCopy(mCopies[i]);
    }
    chooseCurrent();
    // An open write that a restart interrupted is not resumed: its later
    // chunks must not land as one-off writes over the current content.
    mAborted = access(mMarker.c_str(), F_OK) == 0;
}

void DualFileTarget::Slot::validateCopy(Copy& copy)
{
    (void)ensureParentDirectory(copy.data);
    uint64_t value = 0;
    uint64_t stored = 0;
    // The check file first: a data file longer than the size it gives is no
    // match and is not read (all ones stand for a missing data file).
    if (readCheckFile(copy.check, stored)
        && checkValue(copy.data, stored == kMissing ? 0 : stored & kLargestContent, value) == STATUS_OK
        && value == stored) {
        copy.valid = true;
        return;
    }
    if (removeIfPresent(copy.check) != STATUS_OK)
        LOG_ERROR << "Failure cleaning up checkfile " << quotedPath(copy.check);
}

void DualFileTarget::Slot::chooseCurrent()
{
    const bool valid1 = mCopies[0].valid;
    const bool valid2 = mCopies[1].valid;
    // A valid copy always wins over one that is not.
    if (valid1 != valid2) {
        mCurrent = valid1 ? 0 : 1;
        return;
    }
    if (!valid1) {
        mCurrent = 0;
        return;
    }
    timespec time1 = kEarliest;
    timespec time2 = kEarliest;
    modificationTime(mCopies[0].check, time1);
    modificationTime(mCopies[1].check, time2);
    mCurrent = later(time2, time1) ? 1 : 0;
}

timespec DualFileTarget::Slot::previousTime()
{
    timespec time = kEarliest;
    if (!modificationTime(current().check, time))
        return kEarliest;
    return time;
}

StatusT DualFileTarget::Slot::finalise(Copy& copy, const timespec& previous)
{
    uint64_t value = 0;
    if (checkValue(copy.data, kLargestContent, value) != STATUS_OK)
        return STATUS_FAILED;
    std::filesystem::path temporary = copy.check;
    temporary += ".tmp";
    Fd fd;
    if (openForChange(temporary, O_WRONLY | O_CREAT | O_TRUNC, fd) != STATUS_OK)
        logOpenFailure(temporary.c_str(), errno);
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    const ssize_t written = fd.valid() ? ::write(fd.get(), bytes, sizeof bytes) : -1;
    if (written != static_cast<ssize_t>(sizeof bytes)) {
        if (written < 0) {
            const int error = fd.valid() ? errno : EBADF;
            LOG_ERROR << "finalise: write failed: " << error << ": " << strerror(error);
        } else {
            LOG_ERROR << "Failed to write expected data: " << written;
        }
        if (fd.valid()) {
            (void)ftruncate(fd.get(), 0);
            if (unlink(temporary.c_str()) != 0)
                LOG_ERROR << "Failed to cleanup check file";
        }
        return STATUS_FAILED;
    }
    fd.reset();
    timespec written_time = kEarliest;
    modificationTime(temporary, written_time);
    if (!later(written_time, previous)) {
        // The new check file must be strictly newer than the current copy's,
        // even when the clock stood still or went back.
        timespec times[2];
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = previous;
        times[1].tv_sec += 2;
        if (utimensat(AT_FDCWD, temporary.c_str(), times, 0) != 0)
            LOG_ERROR << "Failed to set check file time: generic:" << errno;
    }
    if (rename(temporary.c_str(), copy.check.c_str()) != 0)
        return errnoStatus(errno);
    // Valid only once synced: a copy that is not on disk must not become
    // current, or a power cut could leave neither copy readable.
    Fd check(open(copy.check.c_str(), O_RDONLY | O_CLOEXEC));
    if (!check.valid()) {
        const int error = errno;
        logOpenFailure(copy.check.c_str(), error);
        LOG_ERROR << "Failed to open path " << quotedPath(copy.data) << " for  fs sync";
        return errnoStatus(error);
    }
    if (syncfs(check.get()) != 0) {
        const int error = errno;
        LOG_ERROR << "Failed to sync fs: " << strerror(error) << " (" << error << ")";
        return errnoStatus(error);
    }
    copy.valid = true;
    return STATUS_OK;
}

bool DualFileTarget::Slot::exists()
{
    return current().valid && access(current().data.c_str(), F_OK) == 0;
}

bool DualFileTarget::Slot::isValid()
{
    return current().valid;
}

StatusT DualFileTarget::Slot::read(void* buffer, uint64_t length, uint64_t offset, uint64_t& got)
{
    const Copy& copy = current();
    struct stat info;
    if (stat(copy.data.c_str(), &info) != 0)
        return STATUS_NOT_FOUND;
    if (!copy.valid)
        return STATUS_FAILED;
    Fd fd;
    uint64_t size = 0;
    const StatusT opened = openRegular(copy.data, fd, size);
    if (opened != STATUS_OK)
        return opened;
    const ssize_t count = pread(fd.get(), buffer, length, static_cast<off_t>(offset));
    if (count < 0)
        return errnoStatus(errno);
    got = static_cast<uint64_t>(count);
    return STATUS_OK;
}

StatusT DualFileTarget::Slot::readExact(void* buffer, uint64_t length, uint64_t offset)
{
    uint64_t got = 0;
    return read(buffer, length, offset, got);
}

StatusT DualFileTarget::Slot::setMarker()
{
    CHECK_STATUS(ensureParentDirectory(mMarker));
    Fd fd;
    const StatusT opened = openForChange(mMarker, O_WRONLY | O_CREAT, fd);
    if (opened != STATUS_OK)
        return opened;
    // On disk before the other copy's data goes.
    if (fsync(fd.get()) != 0 || syncfs(fd.get()) != 0)
        return errnoStatus(errno);
    return STATUS_OK;
}

void DualFileTarget::Slot::clearMarker()
{
    if (unlink(mMarker.c_str()) != 0) {
        if (errno != ENOENT)
            LOG_ERROR << "Failed to remove " << quotedPath(mMarker) << ": " << strerror(errno);
        return;
    }
    // The removal reaches the disk with its directory: a marker that a power
    // cut brought back would refuse the slot's writes after the restart.
    const std::filesystem::path directory = mMarker.parent_path();
    Fd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || fsync(fd.get()) != 0)
        LOG_ERROR << "Failed to sync " << quotedPath(directory) << ": " << strerror(errno);
}

void DualFileTarget::Slot::abortOpenWrite()
{
    if (mOpenWrite) {
        mOpenWrite = false;
        mAborted = true;
    }
}

StatusT DualFileTarget::Slot::openWrite()
{
    if (mOpenWrite)
        return STATUS_OK;
    StatusT status = setMarker();
    if (status != STATUS_OK)
        return status;
    status = removeIfPresent(other().data);
    if (status != STATUS_OK)
        return status;
    other().valid = false;
    mOpenWrite = true;
    mAborted = false;
    return STATUS_OK;
}

StatusT DualFileTarget::Slot::closeWrite()
{
    if (!mOpenWrite)
        return STATUS_INVALID_OPERATION;
    mOpenWrite = false;
    const timespec previous = previousTime();
    const StatusT status = finalise(other(), previous);
    if (status == STATUS_OK)
        mCurrent = 1 - mCurrent;
    clearMarker();
    return status;
}

StatusT DualFileTarget::Slot::write(uint64_t offset, const void* data, uint64_t length)
{
    if (mAborted)
        return STATUS_INVALID_OPERATION;
    if (!mOpenWrite)
        return writeSingle(offset, data, length);
    Fd fd;
    const StatusT status = openCopyData(other(), O_RDWR | O_CREAT, fd);
    if (status != STATUS_OK)
        return status;
    return writeAt(fd.get(), data, length, offset);
}

StatusT DualFileTarget::Slot::writeSingle(uint64_t offset, const void* data, uint64_t length)
{
    const timespec previous = previousTime();
    Copy& target = other();
    invalidateCopy(target);
    StatusT status = ensureParentDirectory(target.data);
    if (status != STATUS_OK) {
        CHECK_STATUS(status);
        return status;
    }
    int flags = O_RDWR | O_CREAT;
    if (current().valid && access(current().data.c_str(), F_OK) == 0) {
        if (copyFile(current().data, target.data) != STATUS_OK) {
            LOG_ERROR << "Failed to copy old data\n";
            return STATUS_FAILED;
        }
    } else {
        // Nothing to start from (erased or never written): the change starts
        // from empty content, not from whatever the other copy last held.
        flags |= O_TRUNC;
    }
    Fd fd;
    status = openCopyData(target, flags, fd);
    if (status != STATUS_OK)
        return status;
    status = writeAt(fd.get(), data, length, offset);
    if (status != STATUS_OK)
        return status;
    fd.reset();
    status = finalise(target, previous);
    if (status == STATUS_OK)
        mCurrent = 1 - mCurrent;
    return status;
}

StatusT DualFileTarget::Slot::replace(const void* data, uint64_t length)
{
    // A replace that ends an open write leaves that write's later chunks
    // refused. One that finds no open write in its way and completes ends an
    // earlier abort (a restart's, say): the co-processor has sent whole new
    // content since, and its single writes apply to that.
    const bool endsOpenWrite = mOpenWrite;
    abortOpenWrite();
    const timespec previous = previousTime();
    Copy& target = other();
    invalidateCopy(target);
    Fd fd;
    StatusT status = openCopyData(target, O_RDWR | O_CREAT | O_TRUNC, fd);
    if (status != STATUS_OK)
        return status;
    if (length > 0) {
        const ssize_t written = ::write(fd.get(), data, length);
        if (written < 0) {
            const int error = errno;
            LOG_ERROR << "write failed: " << error << ": " << strerror(error);
            return errnoStatus(error);
        }
        if (static_cast<uint64_t>(written) != length)
            return STATUS_FAILED;
    }
    fd.reset();
    status = finalise(target, previous);
    if (status != STATUS_OK)
        return status;
    mCurrent = 1 - mCurrent;
    if (mAborted && !endsOpenWrite) {
        mAborted = false;
        clearMarker();
    }
    return STATUS_OK;
}

StatusT DualFileTarget::Slot::erase()
{
    abortOpenWrite();
    const timespec previous = previousTime();
    Copy& target = other();
    invalidateCopy(target);
    StatusT status = removeIfPresent(target.data);
    if (status != STATUS_OK)
        return status;
    status = ensureParentDirectory(target.data);
    if (status != STATUS_OK) {
        CHECK_STATUS(status);
        return status;
    }
    status = finalise(target, previous);
    if (status == STATUS_OK)
        mCurrent = 1 - mCurrent;
    return status;
}

} // namespace Storage
