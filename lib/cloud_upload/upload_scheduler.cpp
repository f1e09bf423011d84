// The scheduler's object, its events and the per-file state machine that
// the server's answers drive.
#include "cloud_upload/upload_scheduler.h"

#include <iomanip>

#include "common/cloud_id.h"
#include "cloud_upload/upload_worker.h"
#include "util/log.h"
#include "util/printable_text.h"

namespace CloudUpload {

namespace {

constexpr const char* kExtension = ".MOV";
// Files this small that fail are marked uploaded rather than retried.
constexpr uint64_t kSmallFile = 511;
// Finish time-outs number 1 and 2 are asked again; the third gives the attempt up.
constexpr uint32_t kFinishRetries = 2;

// Uses the steady clock, so setting the system time does not disturb the speeds worked out from
// it.
uint64_t microsecondsSince(std::chrono::steady_clock::time_point start)
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

} // namespace

// The state number is the index, so the texts must stay in the order of the enum's values; a
// number past the end gives the fallback text.
const char* Scheduler::uploadStateName(uint32_t state)
{
    static const char* const names[] = {"Unknown",   "NewFile",   "Creation", "Resuming", "ProgressUnknown",
                                        "Uploading", "Finishing", "Finished", "Reupload"};
    return state < sizeof names / sizeof names[0] ? names[state] : "<unknown>";
}

Scheduler::Upload::Upload(const DiskAccess::FileInfo& info)
    : DiskAccess::FileInfo(info)
{ }

// Forgets how far the file got but keeps its cloud id and its part retries, so that createFile can
// resume it. The timers are stopped as well, or the watchdog would act on a wait that belongs to
// the old state. The callers in these sources hold mMutex.
void Scheduler::Upload::resetProgress(UploadState newState)
{
    state = newState;
    missing.clear();
    readOutstanding = false;
    readPosition = 0;
    readLength = 0;
    finishRetries = 0;
    bytesDone = 0;
    bytesAtStart = 0;
    creationTimer.stop();
    finishTimer.stop();
    busyWaitTimer.stop();
    readTimer.stop();
}

// Spreads the work over two threads. Refreshing, the file queue, the queue report and the watchdog
// run on the scheduler thread. Waking workers and finishing run on the upload thread, because
// finishUpload pauses for up to a second and would otherwise hold up the state machine.
Scheduler::Scheduler(DiskAccess::Interface* disk, GatewayInterface* gateway, UploadStatusObserver* status,
                     DispatcherThread& schedulerThread, DispatcherThread& uploadThread,
                     const std::vector<DispatcherThread*>& workerThreads)
    : mDisk(disk),
      mGateway(gateway),
      mStatus(status),
      mRefreshEvent(this, &Scheduler::refreshFileList, &schedulerThread.dispatcher()),
      mProcessEvent(this, &Scheduler::processFileQueue, &schedulerThread.dispatcher()),
      mQueueReportEvent(this, &Scheduler::reportQueueLength, &schedulerThread.dispatcher()),
      mChunkEvent(this, &Scheduler::processChunkUpload, &uploadThread.dispatcher()),
      mFinishEvent(this, &Scheduler::finishUpload, &uploadThread.dispatcher()),
      mWatchdog(this, &Scheduler::onWatchdog, &schedulerThread.dispatcher())
{
    if (mDisk)
        mDisk->addStateObserver(this);
    UploadWorker::Host& host = *this;
    // Each worker's number is the list's length before it is added, so three threads give workers
    // 0, 1 and 2.
    for (DispatcherThread* thread : workerThreads)
        mWorkers.push_back(
            std::make_unique<UploadWorker>(host, static_cast<uint32_t>(mWorkers.size()), thread->dispatcher()));
    // Without worker threads one worker shares the upload thread, so the list is never empty once
    // construction is done.
    if (mWorkers.empty())
        mWorkers.push_back(std::make_unique<UploadWorker>(host, 0, uploadThread.dispatcher()));
    LOG_INFO << "Created " << mWorkers.size() << " workers for uploading file chunks";
    // The watchdog walks the worker list on the scheduler thread without the
    // lock: it starts only once the list is whole, and the list never changes
    // while it runs.
    mWatchdog.start(timeval{1, 0});
}

Scheduler::~Scheduler()
{
    if (mDisk)
        mDisk->removeStateObserver(this);
    // Disabling waits for a watchdog pass already running on the scheduler
    // thread, so none walks the list while it is cleared.
    mWatchdog.disable();
    mWorkers.clear();
}

// While this is on, markUploaded and markFileAsErrored do not tell the disk that a file is done.
void Scheduler::setReupload(bool reupload)
{
    mReupload.store(reupload);
}

// Zero is refused because loadChunkQueue stops once the queue holds that many chunks: with a limit
// of 0 it would never read anything. A lower limit does not remove chunks already queued.
StatusT Scheduler::setQueueSize(uint32_t chunks)
{
    if (chunks == 0 || chunks > kMaxQueueSize) {
        LOG_ERROR << "Queue size " << chunks << " out of range 1.." << kMaxQueueSize;
        return STATUS_OUT_OF_RANGE;
    }
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mQueueSize = chunks;
    return STATUS_OK;
}

StatusT Scheduler::setChunkSize(uint64_t bytes)
{
    // A chunk size of 0 would make reads of no bytes, and the read position would never move.
    if (bytes == 0 || bytes > kMaxChunkSize) {
        LOG_ERROR << "Chunk size " << bytes << " out of range 1.." << kMaxChunkSize;
        return STATUS_OUT_OF_RANGE;
    }
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mChunkSize = bytes;
    return STATUS_OK;
}

void Scheduler::setSkipChunks(uint32_t every)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mSkipChunks = every;
}

uint32_t Scheduler::syncState() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mSyncState;
}

// Returns a copy made under the lock. The caller can read it freely, but it does not follow later
// changes; null means the id is not cached.
std::shared_ptr<const Scheduler::Upload> Scheduler::cachedUpload(uint32_t uniqueFileId) const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto it = mFileCache.find(uniqueFileId);
    if (it == mFileCache.end())
        return nullptr;
    return std::make_shared<const Upload>(*it->second);
}

// The shared pointer keeps the record alive even if it stops being current or leaves the cache.
// Its fields still need mMutex, and a caller that acts on it later must check that it is still the
// current one.
Scheduler::UploadPtr Scheduler::currentUpload() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mCurrentUpload;
}

// The server knows files only by cloud id, so its answers come through this search: the live
// upload first, then the cache entry by entry.
Scheduler::UploadPtr Scheduler::findUploadByRemoteId(const std::string& cloudId) const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mLiveUpload && mLiveUpload->cloudId == cloudId)
        return mLiveUpload;
    for (const auto& entry : mFileCache)
        if (entry.second->cloudId == cloudId)
            return entry.second;
    return nullptr;
}

Scheduler::UploadPtr Scheduler::findUploadForChunk(const Chunk& chunk) const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Live chunks all carry the same local id, so the cloud id has to tell them apart. A chunk
    // left over from an earlier recording does not match the present one and gets null, rather
    // than being sent into the wrong file.
    if (chunk.localId == kLiveLocalId) {
        if (chunk.live && mLiveUpload) {
            if (mLiveUpload->cloudId == chunk.fileId)
                return mLiveUpload;
            LOG_WARNING << "Current Live Upload is " << PeerText(mLiveUpload->cloudId) << " but this chunk is from "
                        << chunk.fileId;
            return nullptr;
        }
        LOG_ERROR << "no file found for chunk: local id is " << chunk.localId << " live status " << chunk.live
                  << " mLiveUpload has value" << (mLiveUpload ? 1 : 0);
        return nullptr;
    }
    auto it = mFileCache.find(chunk.localId);
    if (it == mFileCache.end()) {
        LOG_ERROR << "can't find associated file id " << chunk.localId;
        return nullptr;
    }
    return it->second;
}

// One pass of the state machine: a step for the live upload, a step for the current file, and the
// next queued file only if the current one is gone or finished. Whatever changes a state activates
// mProcessEvent to get another pass. The records are fetched under the lock but worked on without
// it, since processUpload calls the gateway and the disk.
void Scheduler::processFileQueue()
{
    if (!mGateway || !mDisk)
        return;
    UploadPtr live, current;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        live = mLiveUpload;
        current = mCurrentUpload;
    }
    if (live)
        processUpload(live);
    if (current) {
        processUpload(current);
        bool stillCurrent;
        UploadState state;
        {
            // Looked at afresh because the step itself may have ended the file, as finishEmpty
            // does, or the file may have been set aside meanwhile.
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            stillCurrent = mCurrentUpload == current;
            state = current->state;
            live = mLiveUpload;
        }
        if (stillCurrent && state != Finished) {
            updateUiState(live ? kUiLiveUpload : kUiInProgress);
            return;
        }
    }
    UploadPtr next;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (!mFileQueue.empty()) {
            // The id leaves the queue even when the cache no longer knows it, so an entry that a
            // refresh removed cannot block the queue.
            const uint32_t id = mFileQueue.front();
            mFileQueue.pop_front();
            auto it = mFileCache.find(id);
            if (it == mFileCache.end())
                LOG_ERROR << "Failed to find file info for " << id;
            else
                next = it->second;
        }
        if (next) {
            // Every file starts from NewFile, also one that was set aside half sent. Whether it is
            // created or resumed is decided in createFile by its cloud id.
            next->resetProgress(NewFile);
            mCurrentUpload = next;
        }
    }
    if (next) {
        LOG_INFO << "------------ Starting new file ------------";
        processUpload(next);
        updateUiState(kUiInProgress);
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        live = mLiveUpload;
    } else {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // Getting here with a current file means that it finished and nothing follows it, so it is
        // released.
        if (mCurrentUpload) {
            LOG_INFO << "------------ Becoming idle ------------";
            mCurrentUpload.reset();
            mSpareBuffers.clear(); // an idle program keeps no chunk memory
        } else if (!mLiveUpload) {
            LOG_DEBUG_LIMITED << "... still idle ...";
        }
        live = mLiveUpload;
    }
    updateUiState(live ? kUiLiveUpload : next ? kUiInProgress : kUiIdle);
}

// Does the one step that the state calls for. Creation, Finishing and ProgressUnknown have none:
// they wait for the server's answer, and the first two are also timed by the watchdog.
void Scheduler::processUpload(const UploadPtr& upload)
{
    UploadState state;
    bool live;
    std::string cloudId;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        state = upload->state;
        live = upload->live;
        cloudId = upload->cloudId;
    }
    LOG_DEBUG << "## Processing " << (live ? "Live" : "File") << " Upload: State=" << uploadStateName(state)
              << " ID=" << PeerText(cloudId);
    switch (state) {
    case Unknown:
        LOG_ERROR << "Upload unknown - invalid state";
        break;
    case NewFile:
        if (finishEmpty(upload))
            break;
        // When this fails before the state has moved on, for instance without a server, the file
        // stays NewFile and a later pass tries again.
        if (createFile(upload) == STATUS_OK) {
            updateUiState(live ? kUiLiveUpload : kUiInProgress);
            uint64_t size;
            {
                std::lock_guard<std::recursive_mutex> lock(mMutex);
                // Read again because createFile chose the state. Only a new file is reported at 0
                // bytes; how much of a resumed one is stored is not known until the server
                // answers.
                state = upload->state;
                size = upload->size;
            }
            if (state == Creation)
                reportProgress(live, size, 0, 0);
        }
        break;
    case Resuming:
        updateUiState(kUiInProgress);
        break;
    case Uploading:
        // Both halves are kept going: the workers are woken for chunks already queued, and the
        // disk is asked for the next one.
        mChunkEvent.activate();
        loadChunkQueue(upload);
        break;
    case Reupload:
        requestNewCloudId(upload);
        break;
    default:
        break;
    }
}

// Returns true when the file needed no upload and is done. A live upload of size 0 is left alone,
// since onLiveChunk makes it grow as the recording goes on.
bool Scheduler::finishEmpty(const UploadPtr& upload)
{
    std::string name;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (upload->live || upload->size != 0)
            return false;
        // No part would ever be sent, so no answer would ever end it: the
        // queue behind it would wait for ever.
        upload->state = Finished;
        name = upload->name;
    }
    LOG_INFO << "Nothing to upload in the empty file " << PeerText(name) << ": marked uploaded";
    markUploaded(upload);
    // The file is still the current one, and the next pass sees it Finished and takes the
    // following one.
    mProcessEvent.activate();
    return true;
}

// The cloud id decides the path. Without one, a new id is generated and the file goes to Creation.
// A disk file that has one goes to Resuming, where the missing ranges are asked for first. A live
// upload gets its id beforehand and goes to Creation unless it is marked as resumed.
StatusT Scheduler::createFile(const UploadPtr& upload)
{
    std::string cloudId, name, time;
    uint32_t localId;
    bool live;
    int32_t reserved;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (!mServerAvailable) {
            LOG_ERROR << "Can't create files while not connected";
            return STATUS_NOT_READY;
        }
        cloudId = upload->cloudId;
        name = upload->name;
        time = upload->time;
        localId = upload->uniqueFileId;
        live = upload->live;
        reserved = upload->reserved;
    }
    UploadState state;
    if (cloudId.empty()) {
        cloudId = mGateway->generateFileId();
        uint32_t words[4];
        // The gateway may return a text that is not an id, such as "No FileID Generated". Parsing
        // catches it before it is stored in the record or given to the disk.
        if (parseCloudId(cloudId, words, 4) != STATUS_OK) {
            // No usable id: stay NewFile and try again on the next pass.
            LOG_ERROR << "No cloud id for " << PeerText(name) << ": " << PeerText(cloudId);
            return STATUS_NOT_READY;
        }
        {
            // The record gets the id before the gateway is called, because the server's answer is
            // matched to its upload by that id.
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            upload->cloudId = cloudId;
        }
        LOG_INFO << "Create new file localID=" << localId << " remoteID=" << PeerText(cloudId)
                 << " name=" << PeerText(name);
        if (!live && mDisk) {
            if (findUploadByRemoteId(cloudId) != upload)
                LOG_INFO << "Setting cloud ID failed!!";
            CHECK_STATUS(mDisk->setCloudId(localId, cloudId));
            LOG_INFO << "Request cloud-id integration localID=" << localId << " remoteID=" << PeerText(cloudId)
                     << " name=" << PeerText(name);
        }
        state = Creation;
    } else if (!live) {
        LOG_INFO << "Existing file localID=" << localId << " remoteID=" << PeerText(cloudId)
                 << " name=" << PeerText(name);
        state = Resuming;
    } else {
        LOG_INFO << "Creating Live Upload (no localID) remoteID=" << PeerText(cloudId) << " name=" << PeerText(name);
        state = Creation;
        if (reserved == 1) {
            LOG_INFO << "Resuming live upload from before network change";
            state = Resuming;
        }
    }
    uint64_t size;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // State and timer are set before the request goes out: the answer comes on another thread
        // and may be there before the call returns. If the call fails, nothing is undone here; the
        // timer runs out and the watchdog puts the file back to NewFile.
        upload->state = state;
        upload->creationTimer.start();
        size = upload->size;
    }
    return mGateway->createFile(cloudId, name, kExtension, 0, size, time);
}

// The same answer means different things by state. After Creation it opens the upload, after
// Resuming it leads to asking what is missing, during Uploading it is a worker's leave to send a
// part, and during Finishing it is leave that came too late.
void Scheduler::onChunkUploadReady(const std::string& fileId, uint64_t offset, uint64_t size)
{
    UploadPtr upload = findUploadByRemoteId(fileId);
    if (!upload) {
        LOG_ERROR << "No upload associated with this file. Can't do anything.";
        // The worker waiting for this leave holds a chunk of a file that no
        // record knows any more (a refresh dropped it): it lets the chunk go
        // rather than wait out its request timer, and the bytes are read
        // again when the file resumes.
        for (auto& worker : mWorkers)
            if (worker->dropIfWaiting(fileId, offset)) {
                worker->activate();
                break;
            }
        return;
    }
    UploadState state;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        state = upload->state;
        switch (state) {
        case Creation:
            upload->progressRunning = true;
            upload->progressStart = std::chrono::steady_clock::now();
            upload->bytesAtStart = 0;
            upload->creationTimer.stop();
            LOG_INFO << "Server-side File creation successful. Now start uploading.";
            break;
        case Resuming:
            upload->progressRunning = true;
            upload->progressStart = std::chrono::steady_clock::now();
            // Unlike in Creation, bytesAtStart is not set here: setBytesRemaining fills it in when
            // the server says how much it already has.
            upload->creationTimer.stop();
            if (upload->live) {
                LOG_DEBUG << "Resuming a live upload, jump straight to sending chunks";
                upload->state = Uploading;
                return;
            }
            LOG_DEBUG << "Resuming an existing file, first check what's missing";
            // Finishing is used as a question: finishFile makes the server either confirm the file
            // or list the ranges it lacks, and onListOfMissingChunks stores those.
            upload->state = Finishing;
            mFinishEvent.activate();
            return;
        case ProgressUnknown:
            LOG_WARNING << "Unexpected! Missing data range not known so just assume based on first "
                           "onChunkUploadReady callback";
            break;
        default:
            break;
        }
        if (state == Creation || state == ProgressUnknown) {
            upload->state = Uploading;
            // The offered range becomes the whole list of missing data. For a new file of 10
            // bytes, created with offset 0 and size 10, an answer of 0+10 makes the reads run from
            // 0 to 10.
            upload->missing.assign(1, ChunkRange{offset, size});
            upload->readPosition = offset;
            mProcessEvent.activate();
            return;
        }
    }
    if (state == Uploading) {
        bool granted = false;
        // The worker that waits for this file and offset takes the leave, and the search stops
        // there so that one answer frees one part only.
        for (auto& worker : mWorkers)
            if (worker->grant(fileId, offset)) {
                granted = true;
                break;
            }
        if (!granted)
            LOG_ERROR << "No one handled onChunkUploadReady";
        mProcessEvent.activate();
        return;
    }
    if (state == Finishing) {
        bool dropped = false;
        for (auto& worker : mWorkers)
            if (worker->dropIfHolding(fileId, offset)) {
                dropped = true;
                break;
            }
        // The server's clean-up answer offers its first missing part too:
        // nobody asked for it, and finishing again on it would ask the
        // server a second time about a file it may have confirmed.
        if (!dropped) {
            LOG_INFO << "Upload-ready for " << fileId << " offset " << offset << " that nobody awaits: dropped";
            return;
        }
        LOG_INFO << "An existing chunk upload request was outstanding while Finishing, request the worker to abort";
        // The worker no longer counts as busy with the part, so a finish that was waiting for it
        // can go on.
        mFinishEvent.activate();
    }
    mProcessEvent.activate();
}

// Runs in a fixed order: free the worker, report progress, then decide whether the file is
// complete. The decision comes last because it asks which workers are still busy, and this one
// must not count any more.
void Scheduler::onChunkUploadComplete(const std::string& fileId, uint64_t offset, uint64_t size)
{
    // The worker is freed whatever became of the file's record: a refresh
    // (the disk went away) drops the record under a transfer, and a worker
    // left holding its chunk would keep the file from ever finishing.
    bool freed = false;
    for (auto& worker : mWorkers)
        if (worker->complete(fileId, offset, size)) {
            freed = true;
            break;
        }
    UploadPtr upload = findUploadByRemoteId(fileId);
    if (!upload) {
        LOG_ERROR << "No upload associated with this file " << fileId << " Can't do anything.";
        return;
    }
    UploadState state;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        state = upload->state;
    }
    // Finishing is accepted too, since a part may be confirmed while the finish still waits for
    // busy workers.
    const bool valid = state == Uploading || state == Finishing;
    if (!valid)
        LOG_ERROR << "Unexpected server response! Upload state=" << uploadStateName(state);
    if (!freed)
        LOG_ERROR << "Unhandled chunk upload complete " << fileId << " offset=" << offset << " size=" << size;
    if (!valid)
        return;
    uint64_t total, done, speed = 0;
    bool live;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        live = upload->live;
        // A live recording has no final size yet, so its total is the furthest byte confirmed so
        // far.
        total = live ? upload->highWater : upload->size;
        done = upload->bytesDone;
        if (upload->progressRunning) {
            const uint64_t elapsedMs = microsecondsSince(upload->progressStart) / 1000;
            // Measures this session only: 30000000 bytes beyond bytesAtStart in 6000 ms are 5000
            // kB/s. The comparison keeps the unsigned subtraction from wrapping when the count was
            // set back.
            if (elapsedMs >= 1 && done >= upload->bytesAtStart)
                speed = (done - upload->bytesAtStart) * 1000 / (elapsedMs * 1000);
        }
    }
    if (total != 0 && total >= done)
        reportProgress(live, total, done, speed);
    // Parts complete in any order when several workers send: the range is
    // done when its last part was read and no part of it is still queued,
    // waiting for leave or being sent (finishing earlier would make the
    // waiting workers drop their parts, to be read and sent again).
    uint32_t localId;
    std::string cloudId;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        localId = upload->uniqueFileId;
        cloudId = upload->cloudId;
    }
    bool inFlight = false;
    for (auto& worker : mWorkers)
        inFlight = inFlight || worker->busyFor(localId, cloudId);
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // A finish is already under way and may have been waiting for this very part, so it is
        // asked to look again.
        if (upload->state == Finishing) {
            mFinishEvent.activate();
            return;
        }
        for (const Chunk& queued : mReadQueue)
            inFlight = inFlight || queued.localId == localId;
        const std::vector<ChunkRange>& missing = upload->missing;
        const uint64_t rangeEnd = missing.empty() ? 0 : missing.front().offset + missing.front().size;
        const bool allRead = !upload->readOutstanding && upload->readPosition >= rangeEnd;
        // Take one range of 10 bytes sent as 0+4, 4+4 and 8+2. If 8+2 is confirmed while 4+4 is
        // still being sent, the range is fully read but inFlight is true, so nothing completes;
        // the confirmation of 4+4 then does it. A live upload never completes this way, because
        // more data may follow.
        const bool completes = !live && (missing.empty() || (missing.size() == 1 && allRead && !inFlight));
        LOG_INFO_LIMITED << std::hex << "Uploaded chunk {" << offset << "+" << size << "} "
                         << (completes ? "completes" : "does not complete")
                         << " the Missing Data: range ends=" << rangeEnd << " list len=" << missing.size();
        if (completes) {
            // The state changes under the same lock as the check, so of two confirmations arriving
            // together only one starts the finish; the other finds Finishing.
            upload->state = Finishing;
            mFinishEvent.activate();
            mProcessEvent.activate();
            return;
        }
    }
    // There is more to send and a worker has just become free, so the workers look for chunks
    // again and the process pass refills the queue.
    activateWorkers();
    mProcessEvent.activate();
}

// Checks the server's list before reads are based on it. An empty list is refused because the
// caller goes on to use its first range.
bool Scheduler::validateMissingChunks(const Upload& upload, const std::vector<ChunkRange>& ranges) const
{
    if (ranges.empty())
        return false;
    const ChunkRange* previous = nullptr;
    for (const ChunkRange& range : ranges) {
        const uint64_t end = range.offset + range.size;
        // For a file of 100 bytes the range 90+20 ends at 110 and is refused. The test of end
        // against offset catches a sum that wrapped round in 64 bits and would otherwise look
        // small.
        if (range.offset > upload.size || range.size > upload.size || end < range.offset || end > upload.size) {
            LOG_ERROR << std::hex << "Chunk {offset=" << range.offset << " size=" << range.size
                      << "} exceeds the file size " << upload.size;
            return false;
        }
        // After 0+10 a range starting at 5 is refused because it lies inside the one before; one
        // starting at 10 only touches it and passes.
        if (previous && previous->offset < range.offset && range.offset < previous->offset + previous->size) {
            LOG_ERROR << std::hex << "Chunk {offset=" << range.offset << " size=" << range.size
                      << "} overlaps with previous chunk {" << previous->offset << " - "
                      << previous->offset + previous->size << "}";
            return false;
        }
        previous = &range;
    }
    return true;
}

// Stores what the server lacks but leaves the state at Finishing. The switch to Uploading comes
// with the incomplete answer in onFileUploadComplete, which expects the list to be there by then.
void Scheduler::onListOfMissingChunks(const std::string& fileId, const std::vector<ChunkRange>& ranges)
{
    LOG_INFO << "<<<< onListOfMissingChunks " << fileId << " missingChunks=" << ranges.size();
    for (const ChunkRange& range : ranges)
        LOG_INFO << std::hex << "chunk: offset=" << range.offset << " size=" << range.size;
    UploadPtr upload = findUploadByRemoteId(fileId);
    if (!upload) {
        LOG_ERROR << "No upload associated with this file. Can't do anything.";
        return;
    }
    bool valid;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // The list is only awaited as part of the answer to a finish. At another time it would
        // replace the ranges that reads are working through.
        if (upload->state != Finishing) {
            LOG_ERROR << "Unexpected server response! Upload state=" << uploadStateName(upload->state);
            return;
        }
        valid = validateMissingChunks(*upload, ranges);
        if (valid) {
            upload->missing = ranges;
            const ChunkRange& first = ranges.front();
            LOG_INFO << "Got upload progress: Missing Range [ " << first.offset << " - " << first.offset + first.size
                     << " ]"
                     << " list len=" << ranges.size() << " last range=" << (ranges.size() <= 1 ? 1 : 0);
            // With a read under way the position stays put, because queueRead recognises the
            // answer by it.
            if (upload->readOutstanding) {
                LOG_WARNING << "Unexpected - Read outstanding while ListOfMissingChunks arrived!";
            } else {
                LOG_INFO << "Set read offset " << upload->readPosition << " --> " << first.offset;
                upload->readPosition = first.offset;
            }
        }
    }
    if (!valid) {
        LOG_ERROR << "Invalid ListOfMissingChunks. Upload will need to be restarted!";
        markFileAsErrored(upload);
    }
}

// Ends a finish in one of three ways: the file is done, it goes back to sending the listed ranges,
// or it is handed to markFileAsErrored.
void Scheduler::onFileUploadComplete(const std::string& fileId, uint64_t bytesRemaining, uint32_t result)
{
    UploadPtr upload = findUploadByRemoteId(fileId);
    if (!upload) {
        LOG_ERROR << "No upload associated with this file. Can't do anything.";
        return;
    }
    bool live;
    uint64_t size;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // Stopped before the state is checked, so the watchdog does not time a question that has
        // been answered, whatever the answer is worth.
        upload->finishTimer.stop();
        if (upload->state != Finishing) {
            LOG_ERROR << "Unexpected server response! Upload state=" << uploadStateName(upload->state);
            return;
        }
        setBytesRemaining(*upload, bytesRemaining);
        live = upload->live;
        size = upload->size;
        if (result == kUploadComplete) {
            LOG_INFO << "Upload finished!";
            upload->state = Finished;
        } else if (result == kUploadIncomplete) {
            if (!upload->missing.empty()) {
                LOG_INFO << "Upload incomplete! Server has already told us what's missing, start uploading";
                upload->state = Uploading;
            } else {
                LOG_WARNING << "Upload incomplete! Server didn't tell us what's missing";
                // Without a list there is nothing to read; the next onChunkUploadReady supplies a
                // range and puts the file back to Uploading.
                upload->state = ProgressUnknown;
            }
        }
    }
    if (result == kUploadComplete) {
        markUploaded(upload);
        // This is the full-size report that addBytesDone holds back until the server has confirmed
        // the file.
        reportProgress(live, size, size, 0);
    } else if (result != kUploadIncomplete) {
        LOG_ERROR << "Upload failed with error " << fileUploadResultName(result)
                  << " - file will be retried or skipped";
        markFileAsErrored(upload);
        return;
    }
    mProcessEvent.activate();
}

// Asks the server to close the current file, in three stages: wait until no worker holds a part of
// it, pause, then send the request. Several events can trigger it for the same finish, so the
// state and the timer are checked both at the start and after the pause.
void Scheduler::finishUpload()
{
    UploadPtr upload = currentUpload();
    if (!upload)
        return;
    uint32_t localId;
    std::string cloudId, name;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // A finish asked for before the state moved on (an incomplete
        // answer, a reset) would ask the server a question nobody awaits.
        if (upload->state != Finishing)
            return;
        // A finish already asked is awaited (its answer, or the watchdog's
        // time-out, which stops the timer before it asks again).
        if (upload->finishTimer.running())
            return;
        localId = upload->uniqueFileId;
        cloudId = upload->cloudId;
        name = upload->name;
    }
    uint32_t busy = 0;
    for (auto& worker : mWorkers)
        if (worker->busyFor(localId, cloudId))
            ++busy;
    if (busy) {
        LOG_INFO << "Still waiting on " << busy << " busy workers. Can't finish upload " << PeerText(name) << " yet.";
        bool expired;
        uint64_t elapsed;
        {
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            // Started by the first call that finds busy workers and left running by later ones, so
            // the limit covers the whole wait and not the time since the last call.
            if (!upload->busyWaitTimer.running())
                upload->busyWaitTimer.start();
            expired = upload->busyWaitTimer.expired();
            elapsed = upload->busyWaitTimer.elapsed();
        }
        // Returning leaves the upload thread free. The next confirmed part, or the watchdog once
        // the time is up, brings the finish back here.
        if (!expired) {
            LOG_INFO << "Have been waiting for busy workers for " << elapsed << "ms";
            return;
        }
        LOG_INFO << "Giving up waiting on " << busy << " busy workers.";
        // The workers let go of their parts; whatever did not reach the server can then come back
        // in its list of missing ranges.
        for (auto& worker : mWorkers)
            worker->dropFileChunk(localId, cloudId);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // Stopped so that a later finish of the same file gets the full waiting time again.
        upload->busyWaitTimer.stop();
    }
    LOG_DEBUG << "Finishing upload " << PeerText(name);
    // The server counts a part only once its PUT has been booked; a stop
    // ends the pause and the finish: the next start resumes the file.
    {
        std::unique_lock<std::mutex> lock(mPauseMutex);
        // The wait ends early only when mStopping is set, and then the request is not sent. It
        // uses its own mutex, so grants and confirmations can take mMutex during the pause.
        if (mPauseWake.wait_for(lock, std::chrono::seconds(1), [this] { return mStopping; }))
            return;
    }
    uint64_t size;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // The pause may have seen the file answered, reset or replaced.
        if (upload != mCurrentUpload || upload->state != Finishing || upload->finishTimer.running())
            return;
        // Runs before the request is made, so that an answer arriving at once finds a timer to
        // stop.
        upload->finishTimer.start();
        size = upload->size;
    }
    // A failed request is only logged. The timer keeps running, and when it expires the watchdog
    // asks again.
    const StatusT status = mGateway ? mGateway->finishFile(cloudId, size) : STATUS_NOT_READY;
    if (status != STATUS_OK)
        LOG_ERROR << "finishFile of " << PeerText(cloudId) << " failed: " << statusName(status);
}

// Decides by size what becomes of a file the server would not accept. One of 512 bytes goes to
// Reupload, where requestNewCloudId gives it a fresh start under another id; one of 511 bytes is
// Finished and reported to the disk as uploaded.
StatusT Scheduler::markFileAsErrored(const UploadPtr& upload)
{
    uint64_t size;
    uint32_t localId;
    std::string cloudId;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (upload->live) {
            LOG_ERROR << "markFileAsErrored: Not applicable to Live Upload";
            return STATUS_NOT_AVAILABLE;
        }
        size = upload->size;
        localId = upload->uniqueFileId;
        cloudId = upload->cloudId;
        if (size > kSmallFile) {
            upload->state = Reupload;
        } else {
            LOG_ERROR << "markFileAsErrored: File " << PeerText(cloudId) << " is only " << size
                      << " bytes. Skip by marking as uploaded.";
            upload->state = Finished;
        }
    }
    if (size > kSmallFile) {
        mProcessEvent.activate();
        return STATUS_OK;
    }
    // Only small files get this far. In reupload mode the disk is not told, as in markUploaded.
    if (!mDisk || mReupload.load())
        return STATUS_OK;
    if (localId == kLiveLocalId) {
        LOG_ERROR << "Unexpected! Couldn't find localID for remoteID " << PeerText(cloudId);
        return STATUS_INVALID_PARAMETER;
    }
    CHECK_STATUS(mDisk->notifyUploaded(localId));
    return STATUS_OK;
}

// Tells the disk that the file is stored, and notes it in the cached record first. A record
// without a file on the disk has no local id to report, so it is only logged.
void Scheduler::markUploaded(const UploadPtr& upload)
{
    if (!mDisk || mReupload.load())
        return;
    uint32_t localId;
    std::string cloudId;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        localId = upload->uniqueFileId;
        cloudId = upload->cloudId;
        if (localId != kLiveLocalId)
            upload->isUploaded = true;
    }
    if (localId == kLiveLocalId) {
        LOG_ERROR << "Unexpected! Couldn't find localID for remoteID " << PeerText(cloudId);
        return;
    }
    CHECK_STATUS(mDisk->notifyUploaded(localId));
}

// Starts a file over on the server. Clearing the id is what matters: createFile then generates a
// new one and goes to Creation, where the old id would have led it to Resuming.
void Scheduler::requestNewCloudId(const UploadPtr& upload)
{
    uint32_t localId;
    std::string oldId, name;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        localId = upload->uniqueFileId;
        oldId = upload->cloudId;
        name = upload->name;
        upload->cloudId.clear();
        upload->state = NewFile;
    }
    if (mDisk) {
        LOG_INFO << "Request NEW cloud-id integration localID=" << localId << " remoteID="
                 << " oldRemoteID=" << PeerText(oldId) << " name=" << PeerText(name);
        (void)mDisk->setCloudId(localId, ""); // refused by the disk: the next id replaces it
    }
    mProcessEvent.activate();
}

// A total of 0 is replaced by the bytes done, so the observer is not shown more done than there is
// in all. If both are 0 the percentage is set to 0 without dividing.
void Scheduler::reportProgress(bool live, uint64_t total, uint64_t done, uint64_t speed)
{
    if (total == 0)
        total = done;
    if (!live) {
        const double percentage = total == 0 ? 0.0 : static_cast<double>(done) * 100.0 / static_cast<double>(total);
        LOG_INFO_LIMITED << "Progress: " << percentage;
    } else {
        LOG_INFO_LIMITED << "Live Progress: " << done / 1000 << "kB / " << total / 1000 << "kB";
    }
    if (mStatus)
        mStatus->updateFileStatus(total, done, speed);
}

// Takes over the server's count. With a size of 100 and 30 remaining, 70 bytes are done, and
// bytesAtStart becomes 70 too, so that the speed leaves out what was stored before. A remainder
// larger than the file counts as nothing done, since the unsigned subtraction would wrap.
void Scheduler::setBytesRemaining(Upload& upload, uint64_t remaining)
{
    if (remaining > upload.size) {
        LOG_ERROR << std::hex << "Unexpected progress update (bytesRemaining=" << remaining
                  << " > fileSize=" << upload.size << ")";
        upload.bytesDone = 0;
    } else {
        upload.bytesDone = upload.size - remaining;
    }
    upload.bytesAtStart = upload.bytesDone;
    if (upload.size != 0)
        upload.highWater = upload.size;
}

// Adds a confirmed part. For a file of 100 bytes with 60 done, 30 more give 90. Another 40 would
// make exactly 100 and leave the count at 60 until the server confirms the file, and 50 would
// overshoot and is cut to 100. A live upload has no such limit.
void Scheduler::addBytesDone(Upload& upload, uint64_t offset, uint64_t size)
{
    const uint64_t sum = upload.bytesDone + size;
    if (sum < upload.size || upload.live) {
        upload.bytesDone = sum;
        // Parts are confirmed in any order, so only one that ends further on moves the mark.
        if (offset + size > upload.highWater)
            upload.highWater = offset + size;
    } else if (sum == upload.size) {
        LOG_INFO << "Delay final progress update until file is confirmed finished.";
    } else {
        LOG_ERROR << std::hex << "Unexpected progress update (chunk size=" << size << ", bytesDone=" << upload.bytesDone
                  << " > fileSize=" << upload.size << ")";
        upload.bytesDone = upload.size;
        upload.highWater = upload.size;
    }
}

// Runs once a second on the scheduler thread and catches answers that never came. The timers are
// judged under the lock and only noted in flags; the events are activated after it is released.
void Scheduler::onWatchdog()
{
    for (auto& worker : mWorkers)
        worker->watchdog();
    UploadPtr upload = currentUpload();
    if (!upload)
        return;
    bool finishTimedOut = false, giveUpWaiting = false, retryCreation = false, retryRead = false;
    uint32_t finishTries = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (upload->readTimer.expired()) {
            // A read that never answered (a failed read, a disk that went
            // away): ask again rather than stall the file.
            LOG_ERROR << "Disk read of " << PeerText(upload->name) << " took " << upload->readTimer.elapsed()
                      << "ms, reading again";
            // The read position is not touched, so the next loadChunkQueue asks for the same
            // bytes. Clearing readOutstanding is what allows it to ask at all.
            upload->readTimer.stop();
            upload->readOutstanding = false;
            upload->readLength = 0;
            retryRead = true;
        }
        switch (upload->state) {
        case Creation:
        case Resuming:
            LOG_DEBUG_LIMITED << "            Creation Resuming. timer: " << upload->creationTimer.elapsed();
            if (upload->creationTimer.expired()) {
                LOG_ERROR << "File creation message took "
                          << upload->creationTimer.elapsed() - upload->creationTimer.limit() << "ms too long!";
                // The next pass calls createFile again. A disk file has its cloud id by now, so
                // the second attempt goes to Resuming even if the first was a Creation.
                upload->state = NewFile;
                upload->creationTimer.stop();
                retryCreation = true;
            }
            break;
        case Finishing:
            LOG_DEBUG_LIMITED << "            Finishing. timer: " << upload->finishTimer.elapsed();
            if (upload->busyWaitTimer.running())
                LOG_DEBUG_LIMITED << "                - stopping workers. timer: " << upload->busyWaitTimer.elapsed();
            if (upload->finishTimer.expired()) {
                LOG_ERROR << "File finish message took " << upload->finishTimer.elapsed() - upload->finishTimer.limit()
                          << "ms too long!";
                upload->finishTimer.stop();
                finishTimedOut = true;
            } else if (upload->busyWaitTimer.expired()) {
                // The timer stays expired for the finish to see: it then
                // gives up on the workers and asks the server. Stopped here,
                // the finish would start it again and wait for ever; counted
                // as a finish time-out, the file would be given up on
                // although the server was never asked.
                LOG_ERROR_LIMITED << "Workers took " << upload->busyWaitTimer.elapsed() - upload->busyWaitTimer.limit()
                                  << "ms too long to stop.";
                giveUpWaiting = true;
            }
            // The count from before this time-out is kept for the decision below: 0 for the first
            // one, 1 for the second.
            if (finishTimedOut)
                finishTries = upload->finishRetries++;
            break;
        default:
            break;
        }
    }
    // The process pass serves both cases: it creates the file again, or loads the chunk whose read
    // was given up.
    if (retryCreation || retryRead)
        mProcessEvent.activate();
    if (giveUpWaiting)
        mFinishEvent.activate();
    if (!finishTimedOut)
        return;
    // Counts 0 and 1 ask again, and the finish timer was stopped above so that finishUpload does
    // not take the old request for one still awaited. A count of 2 goes on to markFileAsErrored,
    // which sends files above the small-file limit to Reupload and closes the others.
    if (finishTries < kFinishRetries) {
        LOG_ERROR << "Retrying finish";
        mFinishEvent.activate();
        return;
    }
    LOG_ERROR << "Given up retrying finish, mark erroneous file as uploaded.";
    markFileAsErrored(upload);
    mProcessEvent.activate();
}

} // namespace CloudUpload
