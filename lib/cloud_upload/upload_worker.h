#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "cloud_upload/step_timer.h"
#include "cloud_upload/upload_interfaces.h"
#include "cloud_upload/upload_scheduler.h"
#include "event/event_hook.h"

namespace CloudUpload {

// One chunk at a time: takes it from the scheduler's queues, asks the server
// for leave to send it, and sends it with a blocking transfer on its own
// thread. Every access to its state, chunk and timers holds its mutex; the
// transfer holds its own reference to the chunk, not the mutex.
class Scheduler::UploadWorker {
public:
    enum State : uint32_t { Idle = 0, Retry = 1, Waiting = 2, Permitted = 3, Uploading = 4 };

    UploadWorker(Scheduler& scheduler, uint32_t index, Dispatcher& dispatcher);
    ~UploadWorker() = default;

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

    Scheduler& mScheduler;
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
