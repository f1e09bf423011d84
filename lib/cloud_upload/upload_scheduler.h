#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cloud_upload/chunk_buffer_pool.h"
#include "cloud_upload/failure_run.h"
#include "cloud_upload/part_retries.h"
#include "cloud_upload/step_timer.h"
#include "cloud_upload/upload_interfaces.h"
#include "cloud_upload/upload_worker.h"
#include "disk_access/disk_access_interface.h"
#include "event/dispatcher_thread.h"
#include "event/event_hook.h"

namespace CloudUpload {

// Decides what is uploaded and when: keeps a cache of the recordings on the
// disk and a queue of files still to upload, moves the current file (and at
// most one live recording) through the per-file state machine that the
// server's answers drive, reads the missing ranges ahead into a bounded
// queue, and lets its workers ask leave for and send one chunk each.
//
//   CloudUpload::Scheduler scheduler(&disk, &gateway, &handler, scheduler, upload, workers);
//   gateway.setObserver(&scheduler);          // the server's answers
//   scheduler.setChunkSize(4 << 20);           // optional settings
//   scheduler.forceSync();                     // or the cloud's configuration
//   ...
//   scheduler.stopSync();                      // before the threads are joined
//
// Threads: the refresh, process and queue-report events and the 1 s
// watchdog run on "scheduler"; the chunk and finish events on "upload"; each
// worker's events on its own thread; the disk answers and the live chunker
// on main; the server's answers on the cloud client's threads.
//
// Locks: mMutex guards every upload record, the cache, the file queue, the
// live record, the chunk queues and the sync state; a worker's mutex guards
// its state, chunk and timers. Order: a worker's mutex, then mMutex; never a
// worker's mutex while mMutex is held. No lock is held across a call into
// the gateway, the disk or the status observer. Records are shared, so an
// answer that arrives after a refresh never lands on a freed record.
class Scheduler : public DiskAccess::Interface::Observer,
                  public DiskAccess::Interface::StateObserver,
                  public LiveChunkConsumerInterface,
                  public GatewayInterface::Observer,
                  private UploadWorker::Host {
public:
    // The co-processor's view of the upload (messages 156, 157 and 224).
    class UploadStatusObserver {
    public:
        virtual void updateStatus(uint32_t state, uint32_t value) = 0;
        virtual void updateFileStatus(uint64_t totalBytes, uint64_t doneBytes, uint64_t speed) = 0;
        virtual void updateReadyForUploading() = 0;

    protected:
        ~UploadStatusObserver() = default;
    };

    enum UploadState : uint32_t {
        Unknown = 0,
        NewFile = 1,
        Creation = 2,
        Resuming = 3,
        ProgressUnknown = 4,
        Uploading = 5,
        Finishing = 6,
        Finished = 7,
        Reupload = 8,
    };
    static const char* uploadStateName(uint32_t state);

    // One file of the cache, or the live recording. Every field after the
    // disk's is guarded by the scheduler's mMutex.
    struct Upload : DiskAccess::FileInfo {
        explicit Upload(const DiskAccess::FileInfo& info = {});

        UploadState state = Unknown;
        std::vector<ChunkRange> missing;
        bool readOutstanding = false;
        uint64_t readPosition = 0;
        uint64_t readLength = 0;
        bool live = false;
        uint32_t finishRetries = 0;
        uint64_t bytesDone = 0;
        uint64_t highWater = 0;
        bool progressRunning = false;
        std::chrono::steady_clock::time_point progressStart{};
        uint64_t bytesAtStart = 0;
        StepTimer creationTimer{20000};
        StepTimer finishTimer{45000};
        StepTimer busyWaitTimer{45000};
        StepTimer readTimer{10000}; // an outstanding disk read
        // Parts whose transfer failed: each waits before its next try. Kept
        // across resets (a file set aside comes back to the same wait).
        PartRetries partRetries;

        // Back to the start of an upload (a new current file, a reset).
        void resetProgress(UploadState newState);
    };
    using UploadPtr = std::shared_ptr<Upload>;

    using UploadWorker = CloudUpload::UploadWorker;

    // Upper bounds of the settings (a chunk is read in one disk request).
    static constexpr uint32_t kDefaultQueueSize = 20;
    static constexpr uint32_t kMaxQueueSize = 256;
    static constexpr uint64_t kDefaultChunkSize = 0x800000;
    static constexpr uint64_t kMaxChunkSize = 0x8000000; // 128 MiB
    static constexpr size_t kMaxLiveChunks = 8;

    // disk, gateway and status may be null. One worker per worker thread;
    // none given: one worker on the upload thread.
    Scheduler(DiskAccess::Interface* disk, GatewayInterface* gateway, UploadStatusObserver* status,
              DispatcherThread& schedulerThread, DispatcherThread& uploadThread,
              const std::vector<DispatcherThread*>& workerThreads);
    virtual ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Settings, after construction and before syncing starts.
    void setReupload(bool reupload);
    // STATUS_OUT_OF_RANGE (logged, nothing changed) above the bounds or for 0.
    StatusT setQueueSize(uint32_t chunks);
    StatusT setChunkSize(uint64_t bytes);
    void setSkipChunks(uint32_t every);

    // Sync state (any thread).
    void forceSync();
    // Uploading ends: sync state off, UI Disabled. The program's stop calls
    // it before it joins the threads.
    void stopSync();

    // The cloud's service configuration (the gateway's fan-out thread); the
    // same operations as the gateway's configuration observers.
    void onDestinationSelect(int type, const char* description, const char* destination, int showClass,
                             const char* showClassName, const char* url, const char* streamKey,
                             const char* selectedQuality, bool c2cProgressiveUpload, int c2cRecordMode,
                             bool c2cSupportsUpTo4k, bool supportsHEVC);
    void onNoService();
    void onEncoderInformation() { }

    // DiskAccess::Interface::Observer
    StatusT onReadFileChunkAck(StatusT status, uint32_t uniqueFileId) override;
    StatusT onReadFileChunk(const void* data, uint32_t uniqueFileId, uint32_t length, uint64_t offset) override;
    std::vector<uint8_t> spareReadBuffer() override;
    StatusT onReadFileChunkBuffer(std::vector<uint8_t>& buffer, uint32_t uniqueFileId, uint32_t length,
                                  uint64_t offset) override;
    StatusT onListFilesAck(StatusT) override { return STATUS_OK; }
    StatusT onListFiles(const std::vector<DiskAccess::FileInfo>& files, bool final) override;

    // DiskAccess::Interface::StateObserver
    StatusT onUpdateDiskStatus(bool isPresent, bool isReadAvail, bool isWriteAvail) override;
    StatusT onNotifyNewFile(const DiskAccess::FileInfo& file) override;

    // LiveChunkConsumerInterface
    StatusT onRecordingStarted(const char* name, const std::string& cloudId, int32_t startTime,
                               uint32_t recordingBeforeUploadReady) override;
    StatusT onLiveChunk(Chunk&& chunk) override;

    // GatewayInterface::Observer
    void onServerAvailable(bool available) override;
    void onChunkUploadReady(const std::string& fileId, uint64_t offset, uint64_t size) override;
    void onChunkUploadComplete(const std::string& fileId, uint64_t offset, uint64_t size) override;
    void onFileUploadComplete(const std::string& fileId, uint64_t bytesRemaining, uint32_t result) override;
    void onListOfMissingChunks(const std::string& fileId, const std::vector<ChunkRange>& ranges) override;

    // For tests and the log: the sync state (0 off, 1 waiting, 2 syncing)
    // and a copy of a cached record (null when not cached).
    uint32_t syncState() const;
    std::shared_ptr<const Upload> cachedUpload(uint32_t uniqueFileId) const;

private:
    // scheduler thread
    void refreshFileList();
    void processFileQueue();
    void reportQueueLength();
    void onWatchdog();
    void processUpload(const UploadPtr& upload);
    StatusT createFile(const UploadPtr& upload);
    // A file of no bytes is finished and marked uploaded at once; false for
    // any other.
    bool finishEmpty(const UploadPtr& upload);
    void loadFileQueue();
    void requestNewCloudId(const UploadPtr& upload);
    // upload thread
    void processChunkUpload();
    void finishUpload();
    void loadChunkQueue(const UploadPtr& upload);

    // any thread; none takes a worker's mutex unless it says so
    void startSyncing(bool fromConfiguration);
    void updateUiState(uint32_t state);
    UploadPtr findUploadByRemoteId(const std::string& cloudId) const; // takes mMutex
    UploadPtr findUploadForChunk(const Chunk& chunk) const; // takes mMutex
    StatusT markFileAsErrored(const UploadPtr& upload); // without mMutex held
    void markUploaded(const UploadPtr& upload); // without mMutex held
    void reportProgress(bool live, uint64_t total, uint64_t done, uint64_t speed);
    bool validateMissingChunks(const Upload& upload, const std::vector<ChunkRange>& ranges) const;
    void setBytesRemaining(Upload& upload, uint64_t remaining); // mMutex held
    void addBytesDone(Upload& upload, uint64_t offset, uint64_t size); // mMutex held
    void activateWorkers();
    // The current file goes to the back of the queue (a part of it keeps
    // failing while others wait); its chunks are let go.
    void setAside(const UploadPtr& upload);
    void stopLiveWorkers();
    // Sync state 2 with the server available: chunks may be sent.
    bool uploading() const;
    // The memory of sent chunks, reused by the next disk reads so that a
    // read does not fault in fresh pages; empty when there is none.
    std::vector<uint8_t> takeSpareBuffer();
    // The read speed estimate, updated for a read of `length` bytes that
    // has just arrived.
    void noteReadSpeed(uint32_t length);
    // A disk read's bytes (empty when the read brought none) into the read
    // queue of `current` (the upload when the read arrived), and the read
    // position past them.
    StatusT queueRead(const UploadPtr& current, std::vector<uint8_t>&& bytes, uint32_t uniqueFileId, uint32_t length,
                      uint64_t offset);
    static void updateSpeed(std::atomic<uint32_t>& filtered, uint32_t observed);
    UploadPtr currentUpload() const;

    // UploadWorker::Host (the workers' threads)
    bool takeChunk(Chunk& chunk) override;
    bool cloudIdFor(const Chunk& chunk, std::string& cloudId) override;
    StatusT requestChunkUpload(const Chunk& chunk, std::string& cloudId) override;
    bool partMayGo(const Chunk& chunk) override;
    StatusT sendChunk(const std::string& cloudId, const Chunk& chunk) override;
    // The part's next try waits; its file is set aside when the part keeps
    // failing and other files wait.
    void partFailed(const Chunk& chunk, const std::string& cloudId, StatusT status) override;
    void partSent() override;
    void partConfirmed(const Chunk& chunk, uint64_t offset, uint64_t size, uint64_t elapsedMs) override;
    // Kept for the next read while a file is uploaded and the spares and
    // the read queue stay within the read-ahead's bound (the queue size).
    void giveBackBuffer(std::vector<uint8_t>&& buffer) override;

    DiskAccess::Interface* const mDisk;
    GatewayInterface* const mGateway;
    UploadStatusObserver* const mStatus;

    std::atomic<bool> mFileListValid{false};
    std::atomic<bool> mLiveUploadAllowed{false};
    std::atomic<bool> mReupload{false};
    std::atomic<uint32_t> mUploadSpeed{0};
    std::atomic<uint32_t> mReadSpeed{0};

    mutable std::recursive_mutex mMutex;
    uint32_t mSyncState = 0;
    bool mServerAvailable = false;
    std::unordered_map<uint32_t, UploadPtr> mFileCache;
    std::list<uint32_t> mFileQueue;
    UploadPtr mCurrentUpload;
    UploadPtr mLiveUpload;
    std::string mSavedCloudId;
    std::deque<Chunk> mReadQueue;
    std::deque<Chunk> mLiveQueue;
    ChunkBufferPool mSpareBuffers;
    std::chrono::steady_clock::time_point mReadRequestTime{};
    uint32_t mQueueSize = kDefaultQueueSize;
    uint64_t mChunkSize = kDefaultChunkSize;
    uint32_t mSkipChunks = 0;
    uint32_t mSkipCounter = 0;

    EventHook<Scheduler, void, Event> mRefreshEvent;
    EventHook<Scheduler, void, Event> mProcessEvent;
    EventHook<Scheduler, void, Event> mQueueReportEvent;
    EventHook<Scheduler, void, Event> mChunkEvent;
    EventHook<Scheduler, void, Event> mFinishEvent;
    EventHook<Scheduler, void, Clock> mWatchdog;

    std::vector<std::unique_ptr<UploadWorker>> mWorkers;

    // The workers' failed transfers: a run of identical ones logged once.
    FailureRun mTransferFailures;

    // Set by stopSync: the finish's pause ends at once.
    std::mutex mPauseMutex; // guards mStopping
    std::condition_variable mPauseWake;
    bool mStopping = false;
};

} // namespace CloudUpload
