// The data path of the scheduler: disk reads ahead of need, the chunk
// queues, and what the workers ask of it as their host.
#include "cloud_upload/upload_scheduler.h"

#include <algorithm>

#include "util/log.h"
#include "util/os/mmap.h"

namespace CloudUpload {

namespace {

constexpr const char* kExtension = ".MOV";

} // namespace

// ---- reads and queues ----------------------------------------------------

void Scheduler::updateSpeed(std::atomic<uint32_t>& filtered, uint32_t observed)
{
    const uint32_t old = filtered.load();
    filtered.store(old == 0 ? observed : static_cast<uint32_t>((uint64_t{observed} * 3 + uint64_t{old} * 7) / 10));
}

// Asks the disk for at most one chunk a call, out of the front missing range. The answer comes
// back through queueRead, which moves readPosition on and activates the process event, and that
// leads here again. A range of 10 bytes read in chunks of 4 gives requests 0+4, 4+4 and 8+2.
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
        // Live data has no file to read, and one read at a time keeps readPosition and readLength
        // enough to recognise the answer.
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
        // The front range is read to its end. What remains is for its parts to complete, which
        // onChunkUploadComplete watches.
        if (upload->readPosition >= end)
            return;
        position = upload->readPosition;
        length = std::min(mChunkSize, end - position);
        // The request is noted before it is made, as queueRead compares the answer with these
        // fields and would not recognise one that came in first.
        upload->readOutstanding = true;
        upload->readLength = length;
        upload->readTimer.start();
        mReadRequestTime = std::chrono::steady_clock::now();
        // The id, position and length are copied so that the disk can be called with the lock
        // free.
        localId = upload->uniqueFileId;
    }
    (void)mDisk->requestReadFileChunk(localId, position, static_cast<uint32_t>(length), this);
}

// Bytes times 1000 over microseconds gives kB/s: 4000000 bytes in 20000 microseconds are 200000
// kB/s. An elapsed time of 0 or 1 microsecond gives no sample, which also keeps the division away
// from zero; the log then shows observed=0 and the old average.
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
    LOG_INFO_LIMITED << "Read speed update: observed=" << observed << " kB/s, filtered=" << mReadSpeed.load()
                     << " kB/s";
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

// A buffer taken here can be filled by a read and handed in through onReadFileChunkBuffer, so
// chunk memory goes round without a copy.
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
    // The buffer may be larger than the read. It is cut to length because the upload takes a
    // chunk's size from its vector. The caller's buffer is emptied only on this path; a shorter
    // one stays as it was.
    if (length != 0 && buffer.size() >= length) {
        noteReadSpeed(length);
        buffer.resize(length);
        bytes = std::move(buffer);
    }
    return queueRead(current, std::move(bytes), uniqueFileId, length, offset);
}

// Both read callbacks end here. It first closes the outstanding read and picks the next read
// position, then queues the bytes, all under one lock, so that no one sees the position moved on
// while the chunk is not yet queued.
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
        // The current file changed while the read was under way. The bytes are dropped, and the
        // process event lets the file that is current now ask for its own.
        if (uniqueFileId != current->uniqueFileId) {
            mProcessEvent.activate();
            return STATUS_OK;
        }
        Upload& upload = *current;
        // Only an answer with exactly the awaited offset and length moves the position, so an
        // answer to some earlier request cannot push it past bytes that were never read.
        if (upload.readOutstanding && offset == upload.readPosition && length == upload.readLength) {
            upload.readOutstanding = false;
            upload.readTimer.stop();
            upload.readPosition = offset + length;
            upload.readLength = 0;
            const uint64_t rangeEnd = upload.missing.empty()
                ? 0
                : upload.missing.front().offset + upload.missing.front().size;
            // With mSkipChunks at 2 and the counter at 0, two reads only count up and the third
            // resets the counter and leaves out the chunk after it. For a read of 0+4 the next
            // position is then 8 instead of 4, provided 8 lies before the range's end. Zero turns
            // this off.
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
                // The last range stays in the list even when it is read to the end:
                // onChunkUploadComplete needs it to tell whether the file is complete.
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

// A refused read means that the idea of the file and the disk's differ, so progress and queued
// chunks are thrown away and the file list is marked invalid and fetched again. The file stays in
// Unknown, in which processUpload does nothing with it.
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
        // The size grows before the server is checked, so it covers chunks that are then turned
        // away. The cloud id is stamped on because findUploadForChunk matches live chunks by it.
        if (mLiveUpload) {
            const uint64_t end = chunk.offset + chunk.data.size();
            if (end > mLiveUpload->size)
                mLiveUpload->size = end;
            chunk.fileId = mLiveUpload->cloudId;
        }
        if (!mServerAvailable)
            return STATUS_NOT_READY;
        // A full queue drops the newest chunk and keeps the older ones, and the caller still gets
        // STATUS_OK.
        if (mLiveQueue.size() < kMaxLiveChunks)
            mLiveQueue.push_back(std::move(chunk));
        else
            LOG_WARNING_LIMITED << "LiveChunkQueue has reached max length of " << kMaxLiveChunks
                                << ", dropping current chunk";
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
    return mSpareBuffers.take();
}

// With a queue size of 8 and 3 chunks waiting, keep is given 8 - 3 = 5 as its limit. The size
// check also guards that subtraction: setQueueSize may have lowered the limit below the number
// already queued, and the unsigned result would wrap.
void Scheduler::giveBackBuffer(std::vector<uint8_t>&& buffer)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Kept only while the spares and the read queue together stay within
    // the queue size, and only while a file is being uploaded: the chunks'
    // memory then stays within the queue size and one chunk a worker, the
    // most it takes without spares. A buffer dropped here is one the next
    // read must map and fault in afresh.
    if (mCurrentUpload && mReadQueue.size() < mQueueSize)
        mSpareBuffers.keep(std::move(buffer), mQueueSize - mReadQueue.size());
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

// Live chunks go before disk chunks whenever there are some. An empty queue returns false and
// leaves the caller's chunk untouched.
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

// Asks the server's leave to send one chunk. The answer arrives in onChunkUploadReady, which finds
// the waiting worker by cloud id and offset. The record's file details are copied first so that
// the gateway is called without the lock.
StatusT Scheduler::requestChunkUpload(const Chunk& chunk, std::string& cloudId)
{
    UploadPtr upload = findUploadForChunk(chunk);
    if (!upload) {
        LOG_ERROR << "No file associated with this chunk. Can't upload.";
        return STATUS_NOT_FOUND;
    }
    DiskAccess::FileInfo file;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        file = *upload;
    }
    cloudId = file.cloudId;
    if (!mGateway)
        return STATUS_NOT_READY;
    return mGateway->createFile(cloudId, file.name, kExtension, chunk.offset, chunk.data.size(), file.time);
}

void Scheduler::activateWorkers()
{
    for (auto& worker : mWorkers)
        worker->activate();
}

// Stops every worker, whether it carries live or disk data.
void Scheduler::stopLiveWorkers()
{
    for (auto& worker : mWorkers)
        worker->stop();
}

// ---- the workers' host ----------------------------------------------------

bool Scheduler::cloudIdFor(const Chunk& chunk, std::string& cloudId)
{
    UploadPtr upload = findUploadForChunk(chunk);
    if (!upload)
        return false;
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    cloudId = upload->cloudId;
    return true;
}

// Runs without mMutex, since the transfer blocks the calling thread until it ends.
StatusT Scheduler::sendChunk(const std::string& cloudId, const Chunk& chunk)
{
    return mGateway ? mGateway->uploadChunk(cloudId, chunk.data.data(), chunk.offset, chunk.data.size())
                    : STATUS_NOT_READY;
}

void Scheduler::partFailed(const Chunk& chunk, const std::string& cloudId, StatusT status)
{
    std::chrono::seconds delay = PartRetries::kFirstDelay;
    bool makeWay = false;
    UploadPtr upload = findUploadForChunk(chunk);
    if (upload) {
        // The verdict is reached under the lock, but setAside is called after it is released,
        // because it goes on to call the workers.
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        const PartRetries::Verdict verdict = upload->partRetries.noteFailure(chunk.offset,
                                                                             std::chrono::steady_clock::now());
        delay = verdict.delay;
        // A file whose part keeps failing would hold up every file behind
        // it for as long as the store refuses.
        makeWay = verdict.setAside && !upload->live && upload == mCurrentUpload && !mFileQueue.empty();
    }
    if (makeWay)
        setAside(upload);
    if (mTransferFailures.failed(std::to_string(status)) == 1)
        LOG_ERROR << "CloudGateway uploadChunk call failed ret=" << status << ", part " << chunk.offset << " of "
                  << cloudId << " tried again in " << delay.count() << " s (repeats are not logged; the wait grows to "
                  << PartRetries::kMaxDelay.count() << " s)";
}

void Scheduler::partSent()
{
    if (const uint32_t failures = mTransferFailures.succeeded())
        LOG_INFO << "Chunk uploads go through again after " << failures << " failure(s) in a row";
}

bool Scheduler::partMayGo(const Chunk& chunk)
{
    // A chunk without a record has no failures to wait for; requestChunkUpload answers
    // STATUS_NOT_FOUND for it.
    UploadPtr upload = findUploadForChunk(chunk);
    if (!upload)
        return true;
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return upload->partRetries.mayGo(chunk.offset, std::chrono::steady_clock::now());
}

void Scheduler::partConfirmed(const Chunk& chunk, uint64_t offset, uint64_t size, uint64_t elapsedMs)
{
    UploadPtr upload = findUploadForChunk(chunk);
    if (upload) {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        upload->partRetries.noteSuccess(offset);
        addBytesDone(*upload, offset, size);
    } else {
        LOG_INFO << "No upload for this chunk, can't update progress";
    }
    uint32_t observed = 0;
    // Bytes per millisecond equal kB/s: 8000000 bytes in 400 ms give 20000. A transfer of under a
    // millisecond leaves the average alone and avoids a division by zero.
    if (elapsedMs >= 1) {
        observed = static_cast<uint32_t>(size * 1000 / (elapsedMs * 1000));
        updateSpeed(mUploadSpeed, observed);
    }
    LOG_INFO_LIMITED << "Upload speed update:  observed=" << observed << " kB/s, filtered=" << mUploadSpeed.load()
                     << " kB/s";
}

void Scheduler::setAside(const UploadPtr& upload)
{
    uint32_t localId;
    std::string cloudId, name;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // Checked again because partFailed let go of the lock in between, and another worker's
        // failure may have set the file aside already.
        if (upload != mCurrentUpload)
            return;
        localId = upload->uniqueFileId;
        cloudId = upload->cloudId;
        name = upload->name;
        // The part waits keep: the file resumes where the server stands.
        upload->resetProgress(Unknown);
        mCurrentUpload.reset();
        // When its turn comes again, processFileQueue restarts it as NewFile; the kept cloud id
        // then makes createFile resume it.
        mFileQueue.push_back(localId);
        // Chunks still queued for this file would otherwise be taken by workers ahead of the next
        // file's data. Their bytes are read again after the resume.
        mReadQueue.erase(std::remove_if(mReadQueue.begin(), mReadQueue.end(),
                                        [localId](const Chunk& queued) { return queued.localId == localId; }),
                         mReadQueue.end());
    }
    LOG_WARNING << "A part of " << name << " keeps failing: the file waits behind the others queued";
    for (auto& worker : mWorkers)
        worker->dropFileChunk(localId, cloudId);
    mProcessEvent.activate();
}

} // namespace CloudUpload
