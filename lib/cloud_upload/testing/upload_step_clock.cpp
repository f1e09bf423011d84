/*
 * Records when the steps of an upload happen and prints the time between them. TimedGateway and
 * TimedDisk stamp a call on the clock and forward it, while the other events are reported to the
 * clock directly. Stamps gather in mParts under file id and offset until confirmed moves the part
 * to mDone, from which report prints. A default Time means a step was not seen, and one mutex
 * guards all the clock's state, as calls may come from several threads.
 */
#include "cloud_upload/testing/upload_step_clock.h"

#include <algorithm>

namespace Testing {

namespace {

UploadStepClock::Time now()
{
    return std::chrono::steady_clock::now();
}

// -1 when either end was not seen.
double millis(UploadStepClock::Time from, UploadStepClock::Time to)
{
    if (from == UploadStepClock::Time{} || to == UploadStepClock::Time{})
        return -1;
    return std::chrono::duration<double, std::milli>(to - from).count();
}

} // namespace

void UploadStepClock::readRequested(uint64_t offset)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Asking again for an offset replaces both stamps, so a repeated read is timed from its latest
    // request.
    mReads[offset] = {now(), Time{}};
}

void UploadStepClock::readDone(uint64_t offset)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mReads[offset].second = now();
}

void UploadStepClock::requested(const std::string& fileId, uint64_t offset)
{
    std::lock_guard<std::mutex> lock(mMutex);
    Part& part = mParts[{fileId, offset}];
    // A repeated request starts the part over, so no stamp of an earlier attempt mixes with the
    // new ones.
    part = Part{};
    part.fileId = fileId;
    part.requested = now();
    // The read stamps are copied here, so a read that finishes after this request does not reach
    // the part.
    auto read = mReads.find(offset);
    if (read != mReads.end()) {
        part.readRequested = read->second.first;
        part.readDone = read->second.second;
    }
    // Looked up by the calling thread, while confirmed files its entry under the thread that
    // called putStarted. The idle time therefore needs a worker to request and send on the same
    // thread.
    auto last = mLastConfirmed.find(std::this_thread::get_id());
    if (last != mLastConfirmed.end() && last->second.first == fileId)
        part.previousConfirmed = last->second.second;
}

void UploadStepClock::granted(const std::string& fileId, uint64_t offset)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto part = mParts.find({fileId, offset});
    // The first leave counts; a repeated one, or one for an unknown part, changes nothing.
    if (part != mParts.end() && part->second.granted == Time{}) {
        part->second.granted = now();
        // Kept apart from the part: a file's creation asks with the offset
        // of its first part, whose own request then starts the part afresh.
        mLeaves.emplace_back(part->second.requested, part->second.granted);
    }
}

void UploadStepClock::putStarted(const std::string& fileId, uint64_t offset)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Creates the part if no request was seen; its earlier steps then print as -1.
    Part& part = mParts[{fileId, offset}];
    part.fileId = fileId;
    part.putStarted = now();
    mPutThreads[{fileId, offset}] = std::this_thread::get_id();
}

void UploadStepClock::confirmed(const std::string& fileId, uint64_t offset)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const Key key{fileId, offset};
    auto part = mParts.find(key);
    // A second confirmation ends here too, since the first one erased the part.
    if (part == mParts.end())
        return;
    part->second.confirmed = now();
    auto thread = mPutThreads.find(key);
    if (thread != mPutThreads.end()) {
        // Credited to the thread that sent the part, because the confirmation may arrive on
        // another.
        mLastConfirmed[thread->second] = {fileId, part->second.confirmed};
        mPutThreads.erase(thread);
    }
    mDone.push_back(part->second);
    mParts.erase(part);
}

void UploadStepClock::connecting()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mConnecting = now();
}

void UploadStepClock::connected()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mConnected == Time{})
        mConnected = now();
}

void UploadStepClock::fileAnswered(const std::string& fileId)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFileAnswers.emplace_back(fileId, now());
}

void UploadStepClock::report(FILE* out) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Read asked at 0 ms and done at 4, request at 5, leave at 25, PUT at 26 and confirmation at
    // 66, with no previous part, print "steps 4.000 1.000 20.000 1.000 40.000 -1.000".
    for (const Part& part : mDone)
        fprintf(out, "steps %.3f %.3f %.3f %.3f %.3f %.3f\n", millis(part.readRequested, part.readDone),
                millis(part.readDone, part.requested), millis(part.requested, part.granted),
                millis(part.granted, part.putStarted), millis(part.putStarted, part.confirmed),
                millis(part.previousConfirmed, part.requested));
    fprintf(out, "cloud %.3f\n", cloudShareMs());
}

// Cuts the timeline at the ends of all spans and adds up the slices that lie in an awaited span
// and in no sending span. Awaited 0-10 and 5-20 with sending 8-15 give the slices 0-5, 5-8 and
// 15-20, so 13 ms: overlapping waits count once.
double UploadStepClock::cloudShareMs() const
{
    using Span = std::pair<Time, Time>;
    std::vector<Span> awaited, sending;
    if (mConnecting != Time{} && mConnected != Time{})
        awaited.emplace_back(mConnecting, mConnected);
    awaited.insert(awaited.end(), mLeaves.begin(), mLeaves.end());
    for (const Part& part : mDone) {
        if (part.putStarted != Time{})
            sending.emplace_back(part.putStarted, part.confirmed);
    }
    // A file's completion is awaited from its last part confirmed before
    // the answer.
    for (const auto& answer : mFileAnswers) {
        Time last{};
        for (const Part& part : mDone)
            if (part.fileId == answer.first && part.confirmed < answer.second && part.confirmed > last)
                last = part.confirmed;
        // An answer with no confirmed part before it has no starting point and adds no wait.
        if (last != Time{})
            awaited.emplace_back(last, answer.second);
    }
    std::vector<Time> bounds;
    for (const auto* spans : {&awaited, &sending})
        for (const Span& span : *spans) {
            bounds.push_back(span.first);
            bounds.push_back(span.second);
        }
    std::sort(bounds.begin(), bounds.end());
    // No span begins or ends inside a slice, so a slice is either wholly within a span or wholly
    // outside it.
    const auto within = [](const std::vector<Span>& spans, Time from, Time to) {
        return std::any_of(spans.begin(), spans.end(),
                           [&](const Span& span) { return span.first <= from && to <= span.second; });
    };
    double share = 0;
    // Written as i + 1 < size because size() - 1 would wrap around when there are no bounds.
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        const Time from = bounds[i], to = bounds[i + 1];
        if (within(awaited, from, to) && !within(sending, from, to))
            share += millis(from, to);
    }
    return share;
}

StatusT TimedGateway::createFile(const std::string& fileId, const std::string& name, const std::string& extension,
                                 uint64_t offset, uint64_t size, const std::string& creationTime)
{
    // Stamped before forwarding: if the leave arrived before the call returned, granted would
    // otherwise find no part and drop it.
    mClock.requested(fileId, offset);
    return mNext.createFile(fileId, name, extension, offset, size, creationTime);
}

StatusT TimedGateway::uploadChunk(const std::string& fileId, const uint8_t* data, uint64_t offset, uint64_t size)
{
    // Must run on the worker's own thread, which the clock remembers for the idle time.
    mClock.putStarted(fileId, offset);
    return mNext.uploadChunk(fileId, data, offset, size);
}

TimedDisk::TimedDisk(DiskAccess::Interface& next, UploadStepClock& clock)
    : mNext(next),
      mClock(clock)
{
    // The real disk holds a pointer to this object from here until the destructor, so it must
    // outlive this one.
    mNext.addStateObserver(this);
}

TimedDisk::~TimedDisk()
{
    mNext.removeStateObserver(this);
}

StatusT TimedDisk::requestReadFileChunk(uint32_t uniqueFileId, uint64_t offset, uint32_t length,
                                        DiskAccess::Interface::Observer* observer)
{
    {
        // The lock is released before the request goes on, because an answer delivered within that
        // call takes the same mutex in reader().
        std::lock_guard<std::mutex> lock(mMutex);
        mReader = observer;
    }
    mClock.readRequested(offset);
    return mNext.requestReadFileChunk(uniqueFileId, offset, length, this);
}

DiskAccess::Interface::Observer* TimedDisk::reader()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReader;
}

StatusT TimedDisk::onReadFileChunkAck(StatusT status, uint32_t uniqueFileId)
{
    // The pointer is fetched under the lock but called without it, so the reader can ask for its
    // next chunk from inside a callback.
    DiskAccess::Interface::Observer* next = reader();
    return next ? next->onReadFileChunkAck(status, uniqueFileId) : STATUS_OK;
}

StatusT TimedDisk::onReadFileChunk(const void* data, uint32_t uniqueFileId, uint32_t length, uint64_t offset)
{
    // An empty chunk is passed on but does not count as a finished read.
    if (data && length)
        mClock.readDone(offset);
    DiskAccess::Interface::Observer* next = reader();
    return next ? next->onReadFileChunk(data, uniqueFileId, length, offset) : STATUS_OK;
}

std::vector<uint8_t> TimedDisk::spareReadBuffer()
{
    DiskAccess::Interface::Observer* next = reader();
    return next ? next->spareReadBuffer() : std::vector<uint8_t>{};
}

StatusT TimedDisk::onReadFileChunkBuffer(std::vector<uint8_t>& buffer, uint32_t uniqueFileId, uint32_t length,
                                         uint64_t offset)
{
    // Stamped before the reader is called, so its handling of the chunk is not counted as disk
    // time.
    if (length)
        mClock.readDone(offset);
    DiskAccess::Interface::Observer* next = reader();
    return next ? next->onReadFileChunkBuffer(buffer, uniqueFileId, length, offset) : STATUS_OK;
}

StatusT TimedDisk::onUpdateDiskStatus(bool isPresent, bool isReadAvail, bool isWriteAvail)
{
    // Goes to the observers registered on this object; their return values are not passed back to
    // the real disk.
    for (DiskAccess::Interface::StateObserver* observer : stateObservers())
        observer->onUpdateDiskStatus(isPresent, isReadAvail, isWriteAvail);
    return STATUS_OK;
}

StatusT TimedDisk::onNotifyNewFile(const DiskAccess::FileInfo& file)
{
    for (DiskAccess::Interface::StateObserver* observer : stateObservers())
        observer->onNotifyNewFile(file);
    return STATUS_OK;
}

} // namespace Testing
