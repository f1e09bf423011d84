#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "disk_access/disk_access_interface.h"
#include "util/fd.h"

namespace DiskAccess {

// Serves the peers' disk requests: lists the disk and copies one listed
// file at a time per file into a file of the Linux file system, reading it
// in chunks of 12 MiB. It reports the end of a listing and of a copy to its
// one observer. Copies go only into the configured export directory: the
// destination is opened beneath it (no absolute path, "..", or symbolic
// link leads out), created with mode 0640, and only as a regular file: a
// FIFO, a directory or a device there is refused (STATUS_INVALID_PARAMETER)
// without waiting on it.
//
// Not thread-safe: requests and the backend's answers come on nubrix's main
// thread (the local backend answers inside the request itself).
//
//   DiskAccess::Agent agent(&backend, "/var/export");
//   agent.observer = &requester;          // set before a request
//   agent.readFile("A001.MOV", "copy.mov");   // doneReadFile(...) follows
class Agent : public Interface::Observer, public Interface::StateObserver {
public:
    class Observer {
    public:
        virtual StatusT doneListFiles(StatusT status) = 0;
        virtual StatusT doneReadFile(StatusT status) = 0;

    protected:
        ~Observer() = default;
    };

    static constexpr uint64_t kChunkSize = 12582912;

    Agent(Interface* backend, std::string exportDirectory);
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // STATUS_OK when the answer follows through doneListFiles (possibly
    // already given); otherwise the refusal, and nothing follows.
    StatusT listFiles(bool excludeUploaded, const char* targetPath);
    // The same for a copy of the listed file into the export directory.
    StatusT readFile(const char* sourceName, const char* destinationPath);

    // The receiver of the reports; the user sets and clears it.
    Observer* observer = nullptr;

    // From the backend.
    StatusT onReadFileChunkAck(StatusT status, uint32_t uniqueFileId) override;
    StatusT onReadFileChunk(const void* data, uint32_t uniqueFileId, uint32_t length, uint64_t offset) override;
    StatusT onListFilesAck(StatusT status) override;
    StatusT onListFiles(const std::vector<FileInfo>& files, bool final) override;
    StatusT onUpdateDiskStatus(bool isPresent, bool isReadAvail, bool isWriteAvail) override;
    StatusT onNotifyNewFile(const FileInfo& file) override;

private:
    struct ReadJob {
        Agent* owner;
        uint32_t uniqueFileId;
        std::string destination;
        uint64_t fileSize;
        uint64_t requested;
        uint64_t written;
        uint64_t chunkSize;
        Fd file; // the destination, open for the whole copy
    };

    // Requests the job's next chunk, or defers it while a backend request
    // is still running (a backend that answers inside the request would
    // otherwise nest one level per chunk). A request the backend refuses
    // ends the job with doneReadFile.
    void requestNext(uint32_t uniqueFileId);
    void endJob(uint32_t uniqueFileId, StatusT status);
    void reportList(StatusT status);
    void reportRead(StatusT status);
    Fd openDestination(const char* destinationPath, StatusT& status);

    Interface* mBackend;
    const std::string mExportDirectory;
    std::map<std::string, FileInfo> mListedFiles;
    bool mListing = false;
    std::map<uint32_t, ReadJob> mReadJobs;
    bool mRequesting = false;
    std::deque<uint32_t> mDeferred;
};

} // namespace DiskAccess
