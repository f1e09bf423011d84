#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud_upload/step_timer.h"
#include "cloud_upload/upload_interfaces.h"
#include "event/event_hook.h"
#include "util/status.h"

namespace CloudUpload {

// One chunk at a time: takes it from its host's queues, asks the server for
// leave to send it, and sends it with a blocking transfer on its own thread.
// Every access to its state, chunk and timers holds its mutex; the transfer
// holds its own reference to the chunk, not the mutex. The scheduler is its
// host; a test may put a fake in its place.
class UploadWorker {
public:
    // What a worker asks of the scheduler. Called without the worker's
    // mutex held, except partConfirmed (the worker's mutex comes first in
    // the lock order).
    class Host {
    public:
        // Moves the next chunk (a live one first) into chunk; false when none.
        virtual bool takeChunk(Chunk& chunk) = 0;
        // The cloud id of the chunk's file; false when no record knows it.
        virtual bool cloudIdFor(const Chunk& chunk, std::string& cloudId) = 0;
        // Asks the server's leave for the chunk; cloudId is the file's id it
        // was asked under. STATUS_NOT_FOUND when no record knows the file.
        virtual StatusT requestChunkUpload(const Chunk& chunk, std::string& cloudId) = 0;
        // No wait after a failed transfer of the chunk's part is pending.
        virtual bool partMayGo(const Chunk& chunk) = 0;
        // The transfer of the chunk's bytes to cloudId; blocks.
        virtual StatusT sendChunk(const std::string& cloudId, const Chunk& chunk) = 0;
        // The transfer failed with status (the part's next try waits), or
        // went through.
        virtual void partFailed(const Chunk& chunk, const std::string& cloudId, StatusT status) = 0;
        virtual void partSent() = 0;
        // The server confirmed size bytes at offset, elapsedMs after the
        // transfer began.
        virtual void partConfirmed(const Chunk& chunk, uint64_t offset, uint64_t size, uint64_t elapsedMs) = 0;
        // The memory of a chunk that nothing holds any more.
        virtual void giveBackBuffer(std::vector<uint8_t>&& buffer) = 0;

    protected:
        ~Host() = default;
    };

    enum State : uint32_t { Idle = 0, Retry = 1, Waiting = 2, Permitted = 3, Uploading = 4 };

    UploadWorker(Host& host, uint32_t index, Dispatcher& dispatcher);
    ~UploadWorker() = default;
    UploadWorker(const UploadWorker&) = delete;
    UploadWorker& operator=(const UploadWorker&) = delete;

    uint32_t index() const { return mIndex; }
    void activate() { mProcessEvent.activate(); }

    // The server's answers, matched by (file id, offset); true when this
    // worker held the chunk.
    bool grant(const std::string& fileId, uint64_t offset);
    // Frees the worker after a confirmed chunk; books the progress.
    bool complete(const std::string& fileId, uint64_t offset, uint64_t size);
    // Drops a chunk the server no longer wants (Finishing).
    bool dropIfHolding(const std::string& fileId, uint64_t offset);
    // Drops the chunk while it waits for the leave to send it.
    bool dropIfWaiting(const std::string& fileId, uint64_t offset);
    // Busy for this file (the finish waits for it).
    bool busyFor(uint32_t localId, const std::string& cloudId);
    // Drops a non-idle chunk of this file (giving up waiting).
    void dropFileChunk(uint32_t localId, const std::string& cloudId);
    // Live session end: drops a live chunk that is not being sent.
    void stop();
    // The watchdog's check (scheduler thread).
    void watchdog();

private:
    void process();
    void uploadChunk();
    bool takeChunk();
    void request();
    // Requests the chunk unless its part still waits after a failure.
    void requestWhenDue();
    void resetLocked();
    bool holdsLocked(const std::string& fileId, uint64_t offset) const;

    Host& mHost;
    const uint32_t mIndex;

    std::mutex mMutex; // guards everything below
    State mState = Idle;
    StepTimer mRequestTimer{20000};
    StepTimer mUploadTimer{200000};
    // Shared with a transfer in progress, so a chunk dropped meanwhile keeps
    // its bytes until the transfer has ended. Null: no chunk.
    std::shared_ptr<Chunk> mChunk;

    EventHook<UploadWorker, void, Event> mProcessEvent;
    EventHook<UploadWorker, void, Event> mUploadEvent;
};

} // namespace CloudUpload
