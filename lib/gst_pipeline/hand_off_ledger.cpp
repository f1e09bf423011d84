/*
 * Holds a reference to each buffer handed to the co-processor until its release, and tells this
 * run's releases from stale ones. A send notes the frame id and stores the reference before the
 * record goes out, so a release arriving at once on the mailbox thread finds both. The caller must
 * ask acceptsRelease before release, which looks at the key alone. Releases and failed sends end
 * in letGo, which takes one reference out under the lock and recycles it outside. The map and its
 * count share the mutex; the frame-id state is atomic.
 */
#include "gst_pipeline/hand_off_ledger.h"

#include "common/frame_id.h"
#include "util/log.h"

namespace {

constexpr uint32_t kWindowStep = 8191;

} // namespace

HandOffLedger::HandOffLedger(Recycle recycle)
    : mRecycle(std::move(recycle))
{ }

// streaming thread

void HandOffLedger::noteFrameId(uint32_t frameId, bool windowed)
{
    if (frameId == kNoFrameId)
        return;
    // Set for output without a window too, whose releases are then accepted whatever id they name.
    mReleasesAccepted = true;
    if (!windowed)
        return;
    const uint32_t id = frameId & kFrameIdMask;
    // With the oldest at 100, id 16483 leaves it there, while 16484 counts as before it in wrapped
    // order and moves it to 100 + 8191 = 8291.
    const uint32_t oldest = mOldestFrameId.load();
    if (oldest == kNoFrameId)
        mOldestFrameId = id;
    else if (frameIdBefore(id, oldest))
        mOldestFrameId = (oldest + kWindowStep) & kFrameIdMask;
}

StatusT HandOffLedger::send(MessageRouter& router, uint16_t id, const HandOffRecord& record, GstPtr<GstBuffer> buffer,
                            bool windowed)
{
    noteFrameId(record.frameId(), windowed);
    {
        std::lock_guard<std::mutex> lock(mMapMutex);
        mOutstanding[record.key()].push_back(std::move(buffer));
        ++mHeldTotal;
    }
    const StatusT sent = router.send(id, record.data(), HandOffRecord::kWords);
    if (sent == STATUS_OK)
        return STATUS_OK;
    LOG_ERROR_LIMITED_BY(mSendFailLogLimit) << "Failed to send buffer: " << record.frameId() << " res=" << sent;
    // The newest reference is the one this send put at the back of the key's list.
    letGo(record.key(), true);
    return sent;
}

// mailbox thread

StatusT HandOffLedger::resend(MessageRouter& router, uint16_t id, const HandOffRecord& record)
{
    const StatusT sent = router.send(id, record.data(), HandOffRecord::kWords);
    if (sent == STATUS_OK)
        return STATUS_OK;
    LOG_ERROR_LIMITED_BY(mResendFailLogLimit) << "Failed to send buffer: " << std::hex << record.key() << std::dec;
    letGo(record.key(), true);
    return sent;
}

bool HandOffLedger::acceptsRelease(uint32_t frameId) const
{
    const uint32_t id = frameId & kFrameIdMask;
    // Read once, so that the check and the logged line speak of the same value.
    const uint32_t oldest = mOldestFrameId.load();
    // From the oldest on, up to half the range ahead of it.
    const bool inWindow = oldest == kNoFrameId || id == oldest || frameIdBefore(oldest, id);
    if (mReleasesAccepted && inWindow)
        return true;
    LOG_ERROR_LIMITED_BY(mStaleLogLimit)
        << "Received a stale output buffer release message from previous pipeline run (frameId " << id << " < oldest "
        << (oldest == kNoFrameId ? 0 : oldest) << ")";
    return false;
}

void HandOffLedger::release(uint32_t key)
{
    letGo(key, false);
}

void HandOffLedger::letGo(uint32_t key, bool newest)
{
    // Declared outside the locked block, so that without a recycler the last unref, which may run
    // the buffer's own release code, happens after the mutex is free.
    GstPtr<GstBuffer> reference;
    {
        std::lock_guard<std::mutex> lock(mMapMutex);
        const auto found = mOutstanding.find(key);
        if (found == mOutstanding.end() || found->second.empty())
            return;
        std::vector<GstPtr<GstBuffer>>& references = found->second;
        reference = std::move(newest ? references.back() : references.front());
        references.erase(newest ? references.end() - 1 : references.begin());
        --mHeldTotal;
        // Drops the emptied entry, so the map doesn't grow with every key ever used.
        if (references.empty())
            mOutstanding.erase(found);
    }
    // The buffer returns to its pool or allocator with its last reference.
    if (mRecycle)
        mRecycle(std::move(reference));
}

// any thread

size_t HandOffLedger::heldCount() const
{
    std::lock_guard<std::mutex> lock(mMapMutex);
    return mHeldTotal;
}

std::optional<uint32_t> HandOffLedger::oldestFrameId() const
{
    const uint32_t oldest = mOldestFrameId.load();
    return oldest == kNoFrameId ? std::nullopt : std::optional<uint32_t>(oldest);
}

void HandOffLedger::releaseAll()
{
    // Declared before the lock, so it is destroyed after it: the references go once the mutex is
    // free.
    std::unordered_map<uint32_t, std::vector<GstPtr<GstBuffer>>> released;
    std::lock_guard<std::mutex> lock(mMapMutex);
    released.swap(mOutstanding);
    mHeldTotal = 0;
}
