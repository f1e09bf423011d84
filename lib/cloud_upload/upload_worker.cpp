// The data path of the scheduler: disk reads ahead of need, the chunk
// queues, and the workers that ask leave for and send one chunk each.
#include "cloud_upload/upload_worker.h"

#include <algorithm>

#include "util/log.h"
#include "util/os/mmap.h"

namespace CloudUpload {

namespace {

constexpr const char* kExtension = ".MOV";

} // namespace

// ---- scheduler: reads and queues -----------------------------------------

void Scheduler::updateSpeed(std::atomic<uint32_t>& filtered, uint32_t observed)
{
    const uint32_t old = filtered.load();
    filtered.store(old == 0 ? observed : static_cast<uint32_t>((uint64_t{observed} * 3 + uint64_t{old} * 7) / 10));
}

void Scheduler::loadChunkQueue(const UploadPtr& upload)
{
    uint32_t localId;
    uint64_t position, length;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (upload->state != Uploading) {
            LOG_DEBUG << "Can't loadChunkQueue - don't know what we're missing";
            return;
        }
        if (upload->live || upload->readOutstanding || !mDisk)
            return;
        if (mReadQueue.size() >= mQueueSize) {
            LOG_DEBUG << "Queued enough chunks";
            return;
        }
        if (upload->missing.empty())
            return;
        const ChunkRange& first = upload->missing.front();
        const uint64_t end = first.offset + first.size;
        if (upload->readPosition < first.offset)
            upload->readPosition = first.offset;
        if (upload->readPosition >= end)
            return;
        position = upload->readPosition;
        length = std::min(mChunkSize, end - position);
        upload->readOutstanding = true;
        upload->readLength = length;
        upload->readTimer.start();
        mReadRequestTime = std::chrono::steady_clock::now();
        localId = upload->uniqueFileId;
    }
    (void)mDisk->requestReadFileChunk(localId, position, static_cast<uint32_t>(length), this);
}

void Scheduler::noteReadSpeed(uint32_t length)
{
    std::chrono::steady_clock::time_point requested;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        requested = mReadRequestTime;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - requested).count();
    uint32_t observed = 0;
    if (elapsed > 1) {
        observed = static_cast<uint32_t>(uint64_t{length} * 1000 / static_cast<uint64_t>(elapsed));
        updateSpeed(mReadSpeed, observed);
    }
    LOG_INFO << "Read speed update: observed=" << observed << " kB/s, filtered=" << mReadSpeed.load() << " kB/s";
}

StatusT Scheduler::onReadFileChunk(const void* data, uint32_t uniqueFileId, uint32_t length, uint64_t offset)
{
    UploadPtr current = currentUpload();
    if (!current)
        return STATUS_INVALID_OPERATION;
    // The bytes are copied before the lock is taken: a copy of several MiB
    // under it would hold up every grant and completion meanwhile.
    std::vector<uint8_t> bytes;
    if (data && length != 0) {
        noteReadSpeed(length);
        bytes = takeSpareBuffer();
        reserveLargeBuffer(bytes, length);
        const uint8_t* first = static_cast<const uint8_t*>(data);
        bytes.assign(first, first + length);
    }
    return queueRead(current, std::move(bytes), uniqueFileId, length, offset);
}

std::vector<uint8_t> Scheduler::spareReadBuffer()
{
    return takeSpareBuffer();
}

StatusT Scheduler::onReadFileChunkBuffer(std::vector<uint8_t>& buffer, uint32_t uniqueFileId, uint32_t length,
                                         uint64_t offset)
{
    UploadPtr current = currentUpload();
    if (!current)
        return STATUS_INVALID_OPERATION;
    // The read's own memory becomes the chunk: no copy.
    std::vector<uint8_t> bytes;
    if (length != 0 && buffer.size() >= length) {
        noteReadSpeed(length);
        buffer.resize(length);
        bytes = std::move(buffer);
    }
    return queueRead(current, std::move(bytes), uniqueFileId, length, offset);
}

StatusT Scheduler::queueRead(const UploadPtr& current, std::vector<uint8_t>&& bytes, uint32_t uniqueFileId,
                             uint32_t length, uint64_t offset)
{
    const bool withData = !bytes.empty();
    Chunk chunk;
    if (withData) {
        chunk.localId = uniqueFileId;
        chunk.offset = offset;
        chunk.live = false;
        chunk.data = std::move(bytes);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (uniqueFileId != current->uniqueFileId) {
            mProcessEvent.activate();
            return STATUS_OK;
        }
        Upload& upload = *current;
        if (upload.readOutstanding && offset == upload.readPosition && length == upload.readLength) {
            upload.readOutstanding = false;
            upload.readTimer.stop();
            upload.readPosition = offset + length;
            upload.readLength = 0;
            const uint64_t rangeEnd = upload.missing.empty()
                ? 0
                : upload.missing.front().offset + upload.missing.front().size;
            if (mSkipChunks != 0) {
                if (mSkipCounter + 1 > mSkipChunks) {
                    mSkipCounter = 0;
                    // Bounded by the range, so the file still reaches its end.
                    if (offset + 2 * uint64_t{length} < rangeEnd) {
                        upload.readPosition = offset + 2 * uint64_t{length};
                        LOG_INFO << std::hex << "Skipping chunk " << offset + length << " size " << length;
                    }
                } else {
                    ++mSkipCounter;
                }
            }
            // A range is done only when the reads have reached its end.
            if (upload.missing.size() > 1 && upload.readPosition >= rangeEnd) {
                upload.missing.erase(upload.missing.begin());
                upload.readPosition = upload.missing.front().offset;
            }
        }
        if (withData)
            mReadQueue.push_back(std::move(chunk));
    }
    mProcessEvent.activate();
    // A worker that waits for data takes the chunk at once, not after the
    // process and chunk events have passed it on.
    if (withData && uploading())
        activateWorkers();
    return STATUS_OK;
}

StatusT Scheduler::onReadFileChunkAck(StatusT status, uint32_t)
{
    if (status == STATUS_OK)
        return STATUS_OK;
    LOG_ERROR << "Invalid chunk requested, probably got out of sync. Terminate the current uploading and re-sync.";
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (mCurrentUpload)
            mCurrentUpload->resetProgress(Unknown);
        mReadQueue.clear();
    }
    mFileListValid.store(false);
    mRefreshEvent.activate();
    return STATUS_OK;
}

StatusT Scheduler::onLiveChunk(Chunk&& chunk)
{
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (mLiveUpload) {
            const uint64_t end = chunk.offset + chunk.data.size();
            if (end > mLiveUpload->size)
                mLiveUpload->size = end;
            chunk.fileId = mLiveUpload->cloudId;
        }
        if (!mServerAvailable)
            return STATUS_NOT_READY;
        if (mLiveQueue.size() < kMaxLiveChunks)
            mLiveQueue.push_back(std::move(chunk));
        else
            LOG_WARNING << "LiveChunkQueue has reached max length of " << kMaxLiveChunks << ", dropping current chunk";
    }
    activateWorkers();
    return STATUS_OK;
}

bool Scheduler::uploading() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mSyncState == 2 && mServerAvailable;
}

std::vector<uint8_t> Scheduler::takeSpareBuffer()
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mSpareBuffers.empty())
        return {};
    std::vector<uint8_t> buffer = std::move(mSpareBuffers.back());
    mSpareBuffers.pop_back();
    return buffer;
}

void Scheduler::giveBackBuffer(std::vector<uint8_t>&& buffer)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Kept only while the spares and the read queue together stay within
    // the read-ahead's bound and one chunk a worker (the most ever in use at
    // once), and only while a file is being uploaded. A buffer dropped here
    // is one the next read must map and fault in afresh.
    if (!mCurrentUpload || mSpareBuffers.size() + mReadQueue.size() >= mQueueSize + mWorkers.size())
        return;
    // Its old bytes stay: a read into it overwrites them, and it is never
    // handed on beyond the length read.
    mSpareBuffers.push_back(std::move(buffer));
}

void Scheduler::processChunkUpload()
{
    uint32_t sync;
    bool available;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        sync = mSyncState;
        available = mServerAvailable;
    }
    if (sync == 2 && available)
        activateWorkers();
    else if (sync == 2)
        LOG_INFO << "skip processChunkUpload as Server unavailable\n";
    else
        LOG_INFO << "skip processChunkUpload as Scheduler is not in syncing status\n";
}

bool Scheduler::takeChunk(Chunk& chunk)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::deque<Chunk>& queue = !mLiveQueue.empty() ? mLiveQueue : mReadQueue;
    if (queue.empty())
        return false;
    chunk = std::move(queue.front());
    queue.pop_front();
    return true;
}

StatusT Scheduler::requestChunkUpload(const Chunk& chunk, std::string& cloudId)
{
    UploadPtr upload = findUploadForChunk(chunk);
    if (!upload) {
        LOG_ERROR << "No file associated with this chunk. Can't upload.";
        return STATUS_NOT_FOUND;
    }
    std::string name, time;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        cloudId = upload->cloudId;
        name = upload->name;
        time = upload->time;
    }
    if (!mGateway)
        return STATUS_NOT_READY;
    return mGateway->createFile(cloudId, name, kExtension, chunk.offset, chunk.data.size(), time);
}

void Scheduler::activateWorkers()
{
    for (auto& worker : mWorkers)
        worker->activate();
}

void Scheduler::stopLiveWorkers()
{
    for (auto& worker : mWorkers)
        worker->stop();
}

std::chrono::seconds Scheduler::notePartFailure(const Chunk& chunk)
{
    UploadPtr upload = findUploadForChunk(chunk);
    if (!upload)
        return kFirstRetryDelay;
    std::chrono::seconds delay = kFirstRetryDelay;
    bool makeWay = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        Upload::PartRetry& retry = upload->partRetries[chunk.offset];
        ++retry.failures;
        for (uint32_t i = 1; i < retry.failures && delay < kMaxRetryDelay; ++i)
            delay *= 2;
        delay = std::min(delay, std::chrono::seconds(kMaxRetryDelay));
        retry.notBefore = std::chrono::steady_clock::now() + delay;
        // A file whose part keeps failing would hold up every file behind
        // it for as long as the store refuses.
        makeWay = retry.failures >= kSetAsideFailures && !upload->live && upload == mCurrentUpload
            && !mFileQueue.empty();
    }
    if (makeWay)
        setAside(upload);
    return delay;
}

bool Scheduler::partMayGo(const Chunk& chunk) const
{
    UploadPtr upload = findUploadForChunk(chunk);
    if (!upload)
        return true;
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto it = upload->partRetries.find(chunk.offset);
    return it == upload->partRetries.end() || std::chrono::steady_clock::now() >= it->second.notBefore;
}

void Scheduler::setAside(const UploadPtr& upload)
{
    uint32_t localId;
    std::string cloudId, name;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (upload != mCurrentUpload)
            return;
        localId = upload->uniqueFileId;
        cloudId = upload->cloudId;
        name = upload->name;
        // The part waits keep: the file resumes where the server stands.
        upload->resetProgress(Unknown);
        mCurrentUpload.reset();
        mFileQueue.push_back(localId);
        mReadQueue.erase(std::remove_if(mReadQueue.begin(), mReadQueue.end(),
                                        [localId](const Chunk& queued) { return queued.localId == localId; }),
                         mReadQueue.end());
    }
    LOG_WARNING << "A part of " << name << " keeps failing: the file waits behind the others queued";
    for (auto& worker : mWorkers)
        worker->dropFileChunk(localId, cloudId);
    mProcessEvent.activate();
}

// ---- worker ---------------------------------------------------------------

Scheduler::UploadWorker::UploadWorker(Scheduler& scheduler, uint32_t index, Dispatcher& dispatcher)
    : mScheduler(scheduler),
      mIndex(index),
      mProcessEvent(this, &UploadWorker::process, &dispatcher),
      mUploadEvent(this, &UploadWorker::uploadChunk, &dispatcher)
{ }

void Scheduler::UploadWorker::resetLocked()
{
    // The last holder of the chunk hands its memory to the next disk read.
    if (mChunk && mChunk.use_count() == 1)
        mScheduler.giveBackBuffer(std::move(mChunk->data));
    mChunk.reset();
    mRequestTimer.stop();
    mUploadTimer.stop();
    mState = Idle;
}

bool Scheduler::UploadWorker::holdsLocked(const std::string& fileId, uint64_t offset) const
{
    return mChunk && mChunk->offset == offset && mChunk->fileId == fileId;
}

bool Scheduler::UploadWorker::takeChunk()
{
    Chunk chunk;
    if (!mScheduler.takeChunk(chunk))
        return false;
    if (chunk.empty()) {
        LOG_ERROR << "Bad chunk, dropping";
        return false;
    }
    UploadPtr upload = mScheduler.findUploadForChunk(chunk);
    std::string cloudId;
    if (upload) {
        std::lock_guard<std::recursive_mutex> lock(mScheduler.mMutex);
        cloudId = upload->cloudId;
    }
    if (cloudId.empty()) {
        LOG_ERROR << "Invalid upload for chunk";
        return false;
    }
    chunk.fileId = cloudId;
    std::lock_guard<std::mutex> lock(mMutex);
    mChunk = std::make_shared<Chunk>(std::move(chunk));
    return true;
}

void Scheduler::UploadWorker::request()
{
    std::shared_ptr<Chunk> chunk;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mChunk)
            return;
        chunk = mChunk;
        mState = Waiting;
        // Started also when the request cannot be sent: the watchdog then
        // returns the worker to retry instead of leaving it waiting for ever.
        mRequestTimer.start();
    }
    std::string cloudId;
    const StatusT status = mScheduler.requestChunkUpload(*chunk, cloudId);
    std::lock_guard<std::mutex> lock(mMutex);
    if (mChunk != chunk)
        return;
    // No record knows the chunk's file any more (a refresh dropped it):
    // asking again would hold the worker for ever; the bytes are read again
    // when the file resumes.
    if (status == STATUS_NOT_FOUND) {
        resetLocked();
        mProcessEvent.activate();
        return;
    }
    // The file may have a new id since the chunk was taken (a re-upload):
    // the grant comes under the id the request was made with.
    if (!cloudId.empty())
        mChunk->fileId = cloudId;
}

void Scheduler::UploadWorker::requestWhenDue()
{
    std::shared_ptr<Chunk> chunk;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        chunk = mChunk;
    }
    if (!chunk)
        return;
    // A part that failed waits out its delay in retry: the watchdog wakes
    // the worker every second, and no other wake-up sends it early.
    if (!mScheduler.partMayGo(*chunk)) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mChunk == chunk)
            mState = Retry;
        return;
    }
    request();
}

void Scheduler::UploadWorker::process()
{
    State state;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        state = mState;
        if (state == Retry && !mChunk) {
            LOG_ERROR << "Attempt to retry invalid chunk. Dropping";
            resetLocked();
            return;
        }
    }
    switch (state) {
    case Idle:
        if (takeChunk())
            requestWhenDue();
        break;
    case Retry:
        requestWhenDue();
        break;
    case Permitted:
        uploadChunk();
        break;
    default:
        break;
    }
}

void Scheduler::UploadWorker::uploadChunk()
{
    std::shared_ptr<Chunk> sending;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mState != Permitted)
            return;
        if (!mChunk) {
            LOG_ERROR << "No valid chunk for this worker";
            return;
        }
        sending = mChunk;
    }
    UploadPtr upload = mScheduler.findUploadForChunk(*sending);
    if (!upload) {
        LOG_ERROR << "No upload for this chunk";
        std::lock_guard<std::mutex> lock(mMutex);
        if (mChunk == sending)
            resetLocked();
        return;
    }
    std::string cloudId;
    {
        std::lock_guard<std::recursive_mutex> lock(mScheduler.mMutex);
        cloudId = upload->cloudId;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mState = Uploading;
        mUploadTimer.start();
    }
    const StatusT status = mScheduler.mGateway
        ? mScheduler.mGateway->uploadChunk(cloudId, sending->data.data(), sending->offset, sending->data.size())
        : STATUS_NOT_READY;
    if (status != STATUS_OK) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mChunk == sending && mState == Uploading) {
                mState = Retry;
                mUploadTimer.stop();
            }
        }
        const std::chrono::seconds delay = mScheduler.notePartFailure(*sending);
        if (mScheduler.mTransferFailures.failed(std::to_string(status)) == 1)
            LOG_ERROR << "CloudGateway uploadChunk call failed ret=" << status << ", part " << sending->offset << " of "
                      << cloudId << " tried again in " << delay.count()
                      << " s (repeats are not logged; the wait grows to " << kMaxRetryDelay.count() << " s)";
        return;
    }
    if (const uint32_t failures = mScheduler.mTransferFailures.succeeded())
        LOG_INFO << "Chunk uploads go through again after " << failures << " failure(s) in a row";
    // The server's completion has freed the worker (it came during the
    // transfer): the bytes' memory serves the next disk read.
    bool last;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        last = mChunk != sending && sending.use_count() == 1;
    }
    if (last)
        mScheduler.giveBackBuffer(std::move(sending->data));
}

bool Scheduler::UploadWorker::grant(const std::string& fileId, uint64_t offset)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mState != Waiting || !holdsLocked(fileId, offset))
        return false;
    mRequestTimer.stop();
    mState = Permitted;
    mUploadEvent.activate();
    return true;
}

bool Scheduler::UploadWorker::complete(const std::string& fileId, uint64_t offset, uint64_t size)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!holdsLocked(fileId, offset))
        return false;
    const uint64_t elapsedMs = mUploadTimer.elapsed();
    mUploadTimer.stop();
    UploadPtr upload = mScheduler.findUploadForChunk(*mChunk);
    if (upload) {
        std::lock_guard<std::recursive_mutex> schedulerLock(mScheduler.mMutex);
        upload->partRetries.erase(offset);
        mScheduler.addBytesDone(*upload, offset, size);
    } else {
        LOG_INFO << "No upload for this chunk, can't update progress";
    }
    uint32_t observed = 0;
    if (elapsedMs >= 1) {
        observed = static_cast<uint32_t>(size * 1000 / (elapsedMs * 1000));
        updateSpeed(mScheduler.mUploadSpeed, observed);
    }
    LOG_INFO << "Upload speed update:  observed=" << observed << " kB/s, filtered=" << mScheduler.mUploadSpeed.load()
             << " kB/s";
    resetLocked();
    return true;
}

bool Scheduler::UploadWorker::dropIfHolding(const std::string& fileId, uint64_t offset)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!holdsLocked(fileId, offset))
        return false;
    resetLocked();
    return true;
}

bool Scheduler::UploadWorker::dropIfWaiting(const std::string& fileId, uint64_t offset)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mState != Waiting || !holdsLocked(fileId, offset))
        return false;
    resetLocked();
    return true;
}

bool Scheduler::UploadWorker::busyFor(uint32_t localId, const std::string& cloudId)
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mState != Idle && mChunk && (mChunk->localId == localId || (!cloudId.empty() && mChunk->fileId == cloudId));
}

void Scheduler::UploadWorker::dropFileChunk(uint32_t localId, const std::string&)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mState != Idle && mChunk && mChunk->localId == localId)
        resetLocked();
}

void Scheduler::UploadWorker::stop()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mState == Idle || !mChunk || !mChunk->live)
        return;
    if (mState == Uploading) {
        LOG_INFO << "worker" << mIndex << " still active on chunk " << mChunk->offset << "+" << mChunk->data.size();
        return;
    }
    LOG_INFO << std::hex << "worker" << std::dec << mIndex << std::hex << " dropping chunk " << mChunk->offset << "+"
             << mChunk->data.size();
    resetLocked();
}

void Scheduler::UploadWorker::watchdog()
{
    std::lock_guard<std::mutex> lock(mMutex);
    bool retry = false;
    if (mState == Waiting && mRequestTimer.expired()) {
        LOG_ERROR << "Request to upload message took " << mRequestTimer.elapsed() - mRequestTimer.limit()
                  << "ms too long!";
        mRequestTimer.stop();
        retry = true;
    } else if (mState == Uploading && mUploadTimer.expired()) {
        LOG_ERROR << "Chunk upload took " << mUploadTimer.elapsed() - mUploadTimer.limit() << "ms too long!";
        mUploadTimer.stop();
        retry = true;
    }
    if (retry)
        mState = Retry;
    // A failed transfer waits in retry; the watchdog is its next chance
    // (the worker then sees whether the part's wait is over).
    if (mState == Retry)
        mProcessEvent.activate();
}

} // namespace CloudUpload
