// The upload workers: one chunk at a time, from leave to transfer.
#include "cloud_upload/upload_worker.h"

#include "util/log.h"

namespace CloudUpload {

UploadWorker::UploadWorker(Host& host, uint32_t index, Dispatcher& dispatcher)
    : mHost(host),
      mIndex(index),
      mProcessEvent(this, &UploadWorker::process, &dispatcher),
      mUploadEvent(this, &UploadWorker::uploadChunk, &dispatcher)
{ }

void UploadWorker::resetLocked()
{
    // The last holder of the chunk hands its memory to the next disk read.
    if (mChunk && mChunk.use_count() == 1)
        mHost.giveBackBuffer(std::move(mChunk->data));
    mChunk.reset();
    mRequestTimer.stop();
    mUploadTimer.stop();
    mState = Idle;
}

bool UploadWorker::holdsLocked(const std::string& fileId, uint64_t offset) const
{
    return mChunk && mChunk->offset == offset && mChunk->fileId == fileId;
}

bool UploadWorker::takeChunk()
{
    Chunk chunk;
    if (!mHost.takeChunk(chunk))
        return false;
    if (chunk.empty()) {
        LOG_ERROR << "Bad chunk, dropping";
        return false;
    }
    std::string cloudId;
    if (!mHost.cloudIdFor(chunk, cloudId) || cloudId.empty()) {
        LOG_ERROR << "Invalid upload for chunk";
        return false;
    }
    chunk.fileId = cloudId;
    std::lock_guard<std::mutex> lock(mMutex);
    mChunk = std::make_shared<Chunk>(std::move(chunk));
    return true;
}

void UploadWorker::request()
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
    const StatusT status = mHost.requestChunkUpload(*chunk, cloudId);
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

void UploadWorker::requestWhenDue()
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
    if (!mHost.partMayGo(*chunk)) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mChunk == chunk)
            mState = Retry;
        return;
    }
    request();
}

void UploadWorker::process()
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

void UploadWorker::uploadChunk()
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
    std::string cloudId;
    if (!mHost.cloudIdFor(*sending, cloudId)) {
        LOG_ERROR << "No upload for this chunk";
        std::lock_guard<std::mutex> lock(mMutex);
        if (mChunk == sending)
            resetLocked();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mState = Uploading;
        mUploadTimer.start();
    }
    const StatusT status = mHost.sendChunk(cloudId, *sending);
    if (status != STATUS_OK) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mChunk == sending && mState == Uploading) {
                mState = Retry;
                mUploadTimer.stop();
            }
        }
        mHost.partFailed(*sending, cloudId, status);
        return;
    }
    mHost.partSent();
    // The server's completion has freed the worker (it came during the
    // transfer): the bytes' memory serves the next disk read. This reference
    // goes under the mutex, so a completion that comes after finds the chunk
    // held by the worker alone and gives the memory back itself.
    std::vector<uint8_t> spare;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mChunk != sending && sending.use_count() == 1)
            spare = std::move(sending->data);
        sending.reset();
    }
    if (!spare.empty())
        mHost.giveBackBuffer(std::move(spare));
}

bool UploadWorker::grant(const std::string& fileId, uint64_t offset)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mState != Waiting || !holdsLocked(fileId, offset))
        return false;
    mRequestTimer.stop();
    mState = Permitted;
    mUploadEvent.activate();
    return true;
}

bool UploadWorker::complete(const std::string& fileId, uint64_t offset, uint64_t size)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!holdsLocked(fileId, offset))
        return false;
    const uint64_t elapsedMs = mUploadTimer.elapsed();
    mUploadTimer.stop();
    mHost.partConfirmed(*mChunk, offset, size, elapsedMs);
    resetLocked();
    return true;
}

bool UploadWorker::dropIfHolding(const std::string& fileId, uint64_t offset)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!holdsLocked(fileId, offset))
        return false;
    resetLocked();
    return true;
}

bool UploadWorker::dropIfWaiting(const std::string& fileId, uint64_t offset)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mState != Waiting || !holdsLocked(fileId, offset))
        return false;
    resetLocked();
    return true;
}

bool UploadWorker::busyFor(uint32_t localId, const std::string& cloudId)
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mState != Idle && mChunk && (mChunk->localId == localId || (!cloudId.empty() && mChunk->fileId == cloudId));
}

void UploadWorker::dropFileChunk(uint32_t localId, const std::string&)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mState != Idle && mChunk && mChunk->localId == localId)
        resetLocked();
}

void UploadWorker::stop()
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

void UploadWorker::watchdog()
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
