/*
 * Turns requests to list the disk or copy a file into backend calls, and the backend's answers
 * into one report per finished request. A listing fills a table by file name, and a copy looks its
 * source up there, so a file must be listed or announced before it can be read. Each copy is a job
 * keyed by the file's id: an ack asks for the next chunk, the data is written at its offset, and
 * the job ends when all bytes are written. State is updated before a backend call or a report,
 * because either may call back into the agent.
 */
#include "disk_access/disk_agent.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/log.h"
#include "util/os/open_beneath.h"

namespace DiskAccess {

Agent::Agent(Interface* backend, std::string exportDirectory)
    : mBackend(backend),
      mExportDirectory(std::move(exportDirectory))
{
    // The backend now holds a pointer to this agent until the destructor takes it back, so it must
    // outlive the agent.
    mBackend->addStateObserver(this);
}

Agent::~Agent()
{
    mBackend->removeStateObserver(this);
}

void Agent::reportList(StatusT status)
{
    if (observer)
        observer->doneListFiles(status);
}

void Agent::reportRead(StatusT status)
{
    if (observer)
        observer->doneReadFile(status);
}

StatusT Agent::listFiles(bool excludeUploaded, const char* targetPath)
{
    // One listing runs at a time, since the backend's answers carry nothing that would tell two
    // apart.
    if (mListing) {
        LOG_ERROR_LIMITED << "Listing in progress. Aborting a new request.";
        return STATUS_NOT_AVAILABLE;
    }
    mListedFiles.clear();
    // Set before the call because a backend may answer inside it, and onListFiles refuses answers
    // while this is false.
    mListing = true;
    const StatusT status = mBackend->requestFileList(excludeUploaded, targetPath ? targetPath : "", this);
    // A backend that refuses the request gives no answer: the listing ends
    // here, or no later listing could start.
    if (status != STATUS_OK && mListing) {
        mListing = false;
        return status;
    }
    return STATUS_OK;
}

// Opens the destination, creating or emptying it. On failure the returned Fd is invalid and status
// holds the reason; on success status is left untouched.
Fd Agent::openDestination(const char* destinationPath, StatusT& status)
{
    Fd directory(open(mExportDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) {
        status = static_cast<StatusT>(errno);
        logOpenFailure(mExportDirectory.c_str(), errno);
        return Fd();
    }
    // Without blocking: a FIFO would hold the service thread until a reader
    // came, and nubrix would answer nothing and no longer stop.
    Fd file = openBeneath(directory.get(), destinationPath,
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
    if (!file.valid()) {
        // Saved at once, because logging may change errno.
        const int error = errno;
        if (error == EXDEV || error == ELOOP) {
            LOG_ERROR_LIMITED << "Destination " << destinationPath << " is outside the export directory "
                              << mExportDirectory << " or a symbolic link";
            status = STATUS_INVALID_PARAMETER;
        } else if (error == ENXIO || error == EISDIR) {
            // A FIFO without a reader, a directory.
            LOG_ERROR_LIMITED << "Destination " << destinationPath << " is not a regular file";
            status = STATUS_INVALID_PARAMETER;
        } else {
            logOpenFailure(destinationPath, error);
            status = static_cast<StatusT>(error);
        }
        return file;
    }
    struct stat info { };
    // A FIFO that has a reader, or a device, opens without error, so the kind is checked on the
    // open descriptor. Checking the path beforehand would leave time for it to be swapped.
    if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        LOG_ERROR_LIMITED << "Destination " << destinationPath << " is not a regular file";
        status = STATUS_INVALID_PARAMETER;
        return Fd();
    }
    // The copy's writes block as a regular file's always do.
    const int flags = fcntl(file.get(), F_GETFL);
    if (flags >= 0)
        (void)fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

StatusT Agent::readFile(const char* sourceName, const char* destinationPath)
{
    auto listed = mListedFiles.find(sourceName ? sourceName : "");
    if (listed == mListedFiles.end()) {
        LOG_ERROR_LIMITED << "File name " << (sourceName ? sourceName : "") << " never listed.";
        return STATUS_NOT_FOUND;
    }
    const FileInfo& info = listed->second;
    // The id is the job's key, so a second copy of the same file is refused even for another
    // destination.
    if (mReadJobs.count(info.uniqueFileId)) {
        LOG_ERROR_LIMITED << "Reading in progress. Aborting a new request.";
        return STATUS_NOT_READY;
    }
    StatusT status = STATUS_OK;
    // A null destination is opened as an empty path, which fails, so the job below is never built
    // from a null pointer.
    Fd file = openDestination(destinationPath ? destinationPath : "", status);
    if (!file.valid())
        return status;
    // An empty recording is copied as an empty file: there is nothing to
    // read, and a read of 0 bytes cannot be mapped from the co-processor.
    if (info.size == 0) {
        reportRead(STATUS_OK);
        return STATUS_OK;
    }
    const uint32_t id = info.uniqueFileId;
    // The job must be in the table before the first request, since the backend may ack and deliver
    // data inside that call.
    mReadJobs.emplace(id, ReadJob{this, id, destinationPath, info.size, 0, 0, kChunkSize, std::move(file)});
    requestNext(id);
    return STATUS_OK;
}

// Only the outermost call runs the loop. A call from an ack inside a backend request just queues
// the id, and the loop picks it up once that request has returned.
void Agent::requestNext(uint32_t uniqueFileId)
{
    mDeferred.push_back(uniqueFileId);
    if (mRequesting)
        return;
    mRequesting = true;
    while (!mDeferred.empty()) {
        const uint32_t id = mDeferred.front();
        mDeferred.pop_front();
        auto it = mReadJobs.find(id);
        // A queued job may have ended meanwhile, or have everything requested already.
        if (it == mReadJobs.end() || it->second.requested >= it->second.fileSize)
            continue;
        ReadJob& job = it->second;
        const uint64_t offset = job.requested;
        // A file of 30 MiB gives lengths of 12, 12 and 6 MiB. The chunk size bounds the value, so
        // it fits 32 bits.
        const uint32_t length = static_cast<uint32_t>(std::min(job.chunkSize, job.fileSize - job.requested));
        // Counted before the call, because an ack arriving inside it compares this value with the
        // file size.
        job.requested += length;
        const StatusT status = mBackend->requestReadFileChunk(id, offset, length, this);
        // A refused request was not answered (else the job is gone already):
        // end the copy instead of waiting for ever.
        if (status != STATUS_OK && mReadJobs.count(id))
            endJob(id, status);
    }
    mRequesting = false;
}

void Agent::endJob(uint32_t uniqueFileId, StatusT status)
{
    // The job goes before the report, so an observer may start the same copy again from its
    // callback. References into the job are invalid from here on.
    mReadJobs.erase(uniqueFileId);
    reportRead(status);
}

StatusT Agent::onReadFileChunkAck(StatusT status, uint32_t uniqueFileId)
{
    auto it = mReadJobs.find(uniqueFileId);
    if (it == mReadJobs.end()) {
        reportRead(STATUS_FAILED);
        return STATUS_FAILED;
    }
    if (status != STATUS_OK) {
        endJob(uniqueFileId, status);
        return status;
    }
    if (it->second.requested < it->second.fileSize)
        requestNext(uniqueFileId);
    return STATUS_OK;
}

StatusT Agent::onReadFileChunk(const void* data, uint32_t uniqueFileId, uint32_t length, uint64_t offset)
{
    auto it = mReadJobs.find(uniqueFileId);
    if (it == mReadJobs.end())
        return STATUS_FAILED;
    if (!data) {
        endJob(uniqueFileId, STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    ReadJob& job = it->second;
    // Writing at the given offset lets chunks arrive in any order. A short write counts as a
    // failure and is not continued.
    const ssize_t wrote = pwrite(job.file.get(), data, length, static_cast<off_t>(offset));
    if (wrote < 0 || static_cast<uint64_t>(wrote) != length) {
        LOG_ERROR << "Failed to pwrite";
        endJob(uniqueFileId, STATUS_FAILED);
        return STATUS_FAILED;
    }
    // The end is found by counting bytes, not by seeing the last offset.
    job.written += length;
    if (job.written == job.fileSize)
        endJob(uniqueFileId, STATUS_OK);
    return STATUS_OK;
}

StatusT Agent::onListFilesAck(StatusT status)
{
    if (!mListing) {
        LOG_ERROR << "Never requested.";
        return STATUS_NOT_AVAILABLE;
    }
    if (status == STATUS_OK)
        return STATUS_OK;
    mListing = false;
    reportList(status);
    return status;
}

StatusT Agent::onListFiles(const std::vector<FileInfo>& files, bool final)
{
    if (!mListing) {
        LOG_ERROR << "Never requested.";
        return STATUS_NOT_AVAILABLE;
    }
    for (const FileInfo& file : files)
        mListedFiles[file.name] = file;
    if (final) {
        mListing = false;
        reportList(STATUS_OK);
    }
    return STATUS_OK;
}

StatusT Agent::onUpdateDiskStatus(bool isPresent, bool, bool)
{
    if (isPresent)
        return STATUS_OK;
    mListedFiles.clear();
    if (mListing) {
        mListing = false;
        reportList(STATUS_NOT_AVAILABLE);
    }
    // All running copies are dropped together and share a single report.
    if (!mReadJobs.empty()) {
        mReadJobs.clear();
        reportRead(STATUS_NOT_AVAILABLE);
    }
    return STATUS_OK;
}

StatusT Agent::onNotifyNewFile(const FileInfo& file)
{
    mListedFiles[file.name] = file;
    return STATUS_OK;
}

} // namespace DiskAccess
