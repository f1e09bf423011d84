#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace DiskAccess {

// File type codes of FileInfo::type.
constexpr int32_t FILE_TYPE_DIRECTORY = 0;
constexpr int32_t FILE_TYPE_MOV = 1;
constexpr int32_t FILE_TYPE_OTHER = 2;

// One file as a backend hands it to its observers.
struct FileInfo {
    uint32_t uniqueFileId = 0xFFFFFFFF; // the backend's id; later requests name it
    std::string name; // without directory
    uint64_t size = 0;
    int32_t type = FILE_TYPE_OTHER;
    bool isUploaded = false;
    std::string time; // time stamp as text
    int32_t reserved = 0; // never interpreted
    std::string cloudId; // 36-character cloud-id text, empty when none
};

// The recording disk as nubrix's users see it: the co-processor's disk
// (Handler) or a directory of the Linux file system (Local). Each request
// names the observer that gets its answers; state observers hear of the
// disk's state and of new files.
//
//   class Reader : public DiskAccess::Interface::Observer { ... };
//   backend.addStateObserver(&stateObserver);
//   backend.requestFileList(false, "~/clips", &reader);   // answers to reader
//   backend.requestReadFileChunk(id, 0, 4096, &reader);
class Interface {
public:
    class Observer {
    public:
        // The backend accepted (0) or refused a read request.
        virtual StatusT onReadFileChunkAck(StatusT status, uint32_t uniqueFileId) = 0;
        // The data of a read; null data, length 0 and offset 0 when the read
        // failed. The bytes are valid during the call only.
        virtual StatusT onReadFileChunk(const void* data, uint32_t uniqueFileId, uint32_t length, uint64_t offset) = 0;
        // For a backend that reads into memory of its own (Local): an
        // observer that keeps the bytes can take them without a copy. The
        // backend asks for the memory to read into (the observer's spare, or
        // none: then it uses its own) and hands the read over in it; its
        // first `length` bytes are the data, and the observer may move it
        // out. By default the bytes go to onReadFileChunk as above.
        virtual std::vector<uint8_t> spareReadBuffer() { return {}; }
        virtual StatusT onReadFileChunkBuffer(std::vector<uint8_t>& buffer, uint32_t uniqueFileId, uint32_t length,
                                              uint64_t offset)
        {
            return onReadFileChunk(buffer.data(), uniqueFileId, length, offset);
        }
        // The backend accepted (0) or refused a list request.
        virtual StatusT onListFilesAck(StatusT status) = 0;
        // One batch of a listing; final on the last.
        virtual StatusT onListFiles(const std::vector<FileInfo>& files, bool final) = 0;

    protected:
        ~Observer() = default;
    };

    class StateObserver {
    public:
        virtual StatusT onUpdateDiskStatus(bool isPresent, bool isReadAvail, bool isWriteAvail) = 0;
        virtual StatusT onNotifyNewFile(const FileInfo& file) = 0;

    protected:
        ~StateObserver() = default;
    };

    virtual ~Interface() = default;

    virtual StatusT requestReadFileChunk(uint32_t uniqueFileId, uint64_t offset, uint32_t length,
                                         Observer* observer) = 0;
    virtual StatusT requestFileList(bool excludeUploaded, const char* targetPath, Observer* observer) = 0;
    virtual StatusT notifyUploaded(uint32_t uniqueFileId) = 0;
    virtual StatusT setCloudId(uint32_t uniqueFileId, std::string_view cloudIdText) = 0;

    // Any thread. Added at the end; removal takes the first equal entry.
    void addStateObserver(StateObserver* observer);
    void removeStateObserver(StateObserver* observer);

protected:
    // The state observers now, in order, for a notice made outside the lock.
    std::vector<StateObserver*> stateObservers() const;

private:
    mutable std::mutex mStateObserversMutex; // guards mStateObservers
    std::vector<StateObserver*> mStateObservers;
};

} // namespace DiskAccess
