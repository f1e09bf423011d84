#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/status.h"

// What the parts of camera-to-cloud upload are built against: the chunk and
// missing-range records, the cloud side (GatewayInterface and the server's
// answers), and the live chunker's two faces.
//
//   class Cloud : public CloudUpload::GatewayInterface { ... };      // the server
//   class Scheduler : public CloudUpload::GatewayInterface::Observer, // its answers
//                     public CloudUpload::LiveChunkConsumerInterface { ... };
namespace CloudUpload {

// The local id of data that has no file on the disk yet (live data).
constexpr uint32_t kLiveLocalId = 0xFFFFFFFF;

// The unit that the scheduler queues and a worker uploads. Moved, never
// copied, from a queue to a worker.
struct Chunk {
    uint32_t localId = kLiveLocalId; // the disk's file id; kLiveLocalId for live data
    std::string fileId; // the cloud id text for live chunks; empty for disk chunks
    uint64_t offset = 0; // where the bytes sit in the file
    bool live = false;
    std::vector<uint8_t> data; // empty: no chunk

    bool empty() const { return data.empty(); }
    // Back to "no chunk"; the bytes are released.
    void reset();
};

// A byte range the server still lacks.
struct ChunkRange {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// The last argument of onFileUploadComplete.
enum FileUploadResult : uint32_t {
    kUploadComplete = 0,
    kUploadIncomplete = 1,
    kUploadErrorInvalidFileId = 2,
    kUploadErrorTooMuchData = 3,
    kUploadErrorUnknown = 4,
};
// "ErrorInvalidFileID", ...; "<unknown>" for other values.
const char* fileUploadResultName(uint32_t result);

// The upload's state as the co-processor shows it (message 156).
enum UiState : uint32_t {
    kUiDisabled = 0,
    kUiIdle = 1,
    kUiInProgress = 2,
    kUiLiveUpload = 3,
};
// "Disabled", "Idle", "InProgress", "LiveUpload"; "<unknown>" otherwise.
const char* uiStateName(uint32_t state);

// The cloud side of the upload. Requests return at once except uploadChunk,
// which blocks its (worker) thread for the transfer; the server's answers
// come later through the Observer, on the cloud client's threads.
class GatewayInterface {
public:
    class Observer {
    public:
        virtual void onServerAvailable(bool available) = 0;
        // The server accepts data of this range of the file.
        virtual void onChunkUploadReady(const std::string& fileId, uint64_t offset, uint64_t size) = 0;
        // The data of this chunk was stored.
        virtual void onChunkUploadComplete(const std::string& fileId, uint64_t offset, uint64_t size) = 0;
        // The answer to finishFile; result is a FileUploadResult.
        virtual void onFileUploadComplete(const std::string& fileId, uint64_t bytesRemaining, uint32_t result) = 0;
        // The ranges the server lacks, in file order; comes before an
        // incomplete onFileUploadComplete.
        virtual void onListOfMissingChunks(const std::string& fileId, const std::vector<ChunkRange>& ranges) = 0;

    protected:
        ~Observer() = default;
    };

    // A new cloud-id text (version-4 UUID form), or "No FileID Generated".
    virtual std::string generateFileId() = 0;
    // Create or re-open the server's file (offset 0, the whole size), or ask
    // leave to send one chunk (its offset and size). STATUS_OK: asked; the
    // answer is onChunkUploadReady. STATUS_NOT_READY without a connection.
    virtual StatusT createFile(const std::string& fileId, const std::string& name, const std::string& extension,
                               uint64_t offset, uint64_t size, const std::string& creationTime) = 0;
    // Sends the bytes; blocks until the transfer ended. STATUS_OK: sent (the
    // confirmation is onChunkUploadComplete).
    virtual StatusT uploadChunk(const std::string& fileId, const uint8_t* data, uint64_t offset, uint64_t size) = 0;
    // All data was sent; the answer is onFileUploadComplete.
    virtual StatusT finishFile(const std::string& fileId, uint64_t size) = 0;

protected:
    ~GatewayInterface() = default;
};

// What the live chunker hands on (the scheduler).
class LiveChunkConsumerInterface {
public:
    // The co-processor started recording name; startTime in seconds since
    // 1970 UTC; the flag says the recording began before uploading was ready.
    virtual StatusT onRecordingStarted(const char* name, const std::string& cloudId, int32_t startTime,
                                       uint32_t recordingBeforeUploadReady) = 0;
    // A combined live chunk, moved in. STATUS_NOT_READY (chunk dropped) while
    // the server is unavailable.
    virtual StatusT onLiveChunk(Chunk&& chunk) = 0;

protected:
    ~LiveChunkConsumerInterface() = default;
};

// What the live chunker takes from the control socket's progressive-upload
// handler: one encoded video frame of the recording in progress.
class LiveChunkObserverInterface {
public:
    // fd is taken over by the callee (closed by it); offset and length say
    // where the frame's bytes lie in the buffer.
    virtual void onProgressiveUploadVideoData(int fd, uint32_t offset, uint32_t length, uint32_t frameId) = 0;

protected:
    ~LiveChunkObserverInterface() = default;
};

} // namespace CloudUpload
