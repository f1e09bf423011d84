/*
 * Splits encoded video frames into NAL units and sends each frame's slices on as one access unit,
 * led by the parameter sets of the same time. handleVideoData wraps the bytes in a view, and
 * handleFrame keeps it in mFrame while the splitter calls onNalUnit. checkAccessUnit then caches
 * the unit, drops it or adds it to mUnit, and handOver sends mUnit once the split has ended. mUnit
 * lives for one handleFrame call but the cache lives across calls, so sets may arrive in earlier
 * calls than their slice.
 */
#include "orvik/access_unit_assembler.h"

#include "message_router/peer_buffer.h"
#include "orvik/annexb.h"
#include "orvik/media_frame_limits.h"
#include "util/log.h"

namespace {

constexpr int kCodecH265 = 2;

enum class UnitRole { Store, IdrSlice, Slice, DropSilently, Drop };

// slot has a meaning for Store alone; other roles carry kSlotCount, one past the last index of
// mSlots, and must not be used to index it.
struct Classified {
    UnitRole role;
    ParameterSetCache::Slot slot;
    unsigned type;
};

Classified classify(const SharedBufferView& unit, int codec)
{
    if (codec == kCodecH265) {
        const unsigned type = h265NalUnitType(unit.data(), unit.size());
        switch (type) {
        case 32:
            return {UnitRole::Store, ParameterSetCache::kVps, type};
        case 33:
            return {UnitRole::Store, ParameterSetCache::kSps, type};
        case 34:
            return {UnitRole::Store, ParameterSetCache::kPps, type};
        case 39:
            return {UnitRole::Store, ParameterSetCache::kSei, type};
        case 19:
        case 20:
            return {UnitRole::IdrSlice, ParameterSetCache::kSlotCount, type};
        case 0:
        case 1:
            return {UnitRole::Slice, ParameterSetCache::kSlotCount, type};
        }
        if (type == 35 || type == 9)
            return {UnitRole::DropSilently, ParameterSetCache::kSlotCount, type};
        return {UnitRole::Drop, ParameterSetCache::kSlotCount, type};
    }
    const unsigned type = h264NalUnitType(unit.data(), unit.size());
    switch (type) {
    case 7:
        return {UnitRole::Store, ParameterSetCache::kSps, type};
    case 8:
        return {UnitRole::Store, ParameterSetCache::kPps, type};
    case 5:
        return {UnitRole::IdrSlice, ParameterSetCache::kSlotCount, type};
    case 1:
        return {UnitRole::Slice, ParameterSetCache::kSlotCount, type};
    case 9:
    case 35:
        return {UnitRole::DropSilently, ParameterSetCache::kSlotCount, type};
    }
    // H.264 SEI (6) ends here too: unlike H.265 prefix SEI it has no slot, so it is logged and
    // left out.
    return {UnitRole::Drop, ParameterSetCache::kSlotCount, type};
}

} // namespace

void ParameterSetCache::store(Slot slot, const SharedBufferView& unit, uint64_t timestamp)
{
    // A set may wait for a slice of a later call, after the caller's bytes
    // are gone: keep a copy of borrowed bytes.
    mSlots[slot].view = unit.owned();
    mSlots[slot].timestamp = timestamp;
}

SharedBufferView ParameterSetCache::take(Slot slot)
{
    return std::move(mSlots[slot].view);
}

void ParameterSetCache::reset()
{
    // Old timestamps stay in the slots; matches() asks valid() first, so they can't match by
    // accident.
    for (Entry& entry : mSlots)
        entry.view.reset();
}

StatusT AccessUnitAssembler::handleVideoData(Fd& fd, const uint8_t* data, unsigned offset, unsigned length,
                                             uint64_t timestamp)
{
    if (fd.get() < 0) {
        if (!data || offset > length)
            return STATUS_FAILED;
        // offset <= length holds here, so the unsigned subtraction can't wrap. length is the end
        // position in this branch: offset 2 and length 10 leave 8 bytes, while with a descriptor
        // length is the byte count itself.
        if (!sizeIsBelievable(length - offset))
            return STATUS_FAILED;
        return handleFrame(SharedBufferView::borrowBytes(data + offset, length - offset), timestamp);
    }
    // Bounded before the buffer is touched: the peer names the length.
    if (!sizeIsBelievable(length))
        return STATUS_FAILED;
    // Read as it is now: the peer keeps its buffer and may shrink it while
    // the frame is split, or while its units wait in the valve.
    PeerBytes frame = PeerBytes::read(fd.get(), offset, length);
    if (!frame.valid()) {
        ++mUnreadableFrames;
        LOG_ERROR_LIMITED_BY(mUnreadableLogLimit) << "Video buffer does not hold bytes " << offset << "+" << length
                                                  << " (any more), frame dropped (" << mUnreadableFrames << " so far)";
        return STATUS_FAILED;
    }
    if (frame.mapped())
        return handleFrame(SharedBufferView::ofMapping(frame.takeMapping()), timestamp);
    return handleFrame(SharedBufferView::ofBytes(frame.takeCopy()), timestamp);
}

bool AccessUnitAssembler::sizeIsBelievable(uint64_t size)
{
    if (size <= kMaxVideoFrameBytes)
        return true;
    ++mOversizedFrames;
    LOG_ERROR_LIMITED << "Video frame of " << size << " bytes is longer than any encoded frame (" << kMaxVideoFrameBytes
                      << "), dropped (" << mOversizedFrames << " so far)";
    return false;
}

StatusT AccessUnitAssembler::handleFrame(const SharedBufferView& frame, uint64_t timestamp)
{
    if (!frame.valid())
        return STATUS_NOT_FOUND;
    mFrame = frame;
    mFrameTimestamp = timestamp;
    mFrameCodec = mDelegate.videoCodec();
    mUnit.clear();
    mUnitHasSlice = false;
    const StatusT split = forEachAnnexBNalUnit(
        frame.data(), frame.size(), [this](const uint8_t* unit, size_t size) { return onNalUnit(unit, size); });
    if (mUnitHasSlice)
        handOver(timestamp);
    // Lets go of the frame's memory now rather than at the next frame; sets in the cache keep
    // their own hold.
    mUnit.clear();
    mUnitHasSlice = false;
    mFrame.reset();
    return split;
}

void AccessUnitAssembler::reset()
{
    mCache.reset();
    // Without this, an IDR slice that repeats the last IDR time would pass as a continuation
    // although its sets were forgotten.
    mLastIdrTimestamp.reset();
}

StatusT AccessUnitAssembler::onNalUnit(const uint8_t* unit, size_t size)
{
    // The size is compared first so that the subtraction can't wrap. In a 20-byte frame a unit of
    // 8 bytes may start at offset 12 at the latest.
    if (size == 0 || unit < mFrame.data() || size > mFrame.size()
        || static_cast<size_t>(unit - mFrame.data()) > mFrame.size() - size)
        return STATUS_FAILED;
    SharedBufferView view = mFrame.slice(static_cast<size_t>(unit - mFrame.data()), size);
    return checkAccessUnit(view, mFrameCodec, mFrameTimestamp);
}

StatusT AccessUnitAssembler::checkAccessUnit(SharedBufferView& unit, int codec, uint64_t timestamp)
{
    const size_t codeLength = annexBStartCodeLength(unit.data(), unit.size());
    // One byte must follow the code, since classify() needs the type there: a four-byte code takes
    // a unit of at least 5 bytes.
    if (!unit.valid() || codeLength == 0 || unit.size() < codeLength + 1)
        return STATUS_FAILED;
    const Classified what = classify(unit, codec);
    switch (what.role) {
    case UnitRole::Store:
        mCache.store(what.slot, unit, timestamp);
        return STATUS_OK;
    case UnitRole::DropSilently:
        return STATUS_OK;
    case UnitRole::Drop:
        LOG_WARNING_LIMITED_BY(mIgnoredLogLimit) << "ignored nal unit, type: " << what.type << " codec: " << codec;
        return STATUS_OK;
    case UnitRole::IdrSlice:
    case UnitRole::Slice:
        break;
    }
    // Only the first slice looks at the cache. A set that comes after it in the same frame is
    // stored but doesn't join this unit.
    if (mUnitHasSlice) {
        // A further slice of the frame joins its access unit.
        mUnit.add(std::move(unit));
        return STATUS_OK;
    }
    return startAccessUnit(unit, codec, what.role == UnitRole::IdrSlice, timestamp);
}

StatusT AccessUnitAssembler::startAccessUnit(SharedBufferView& slice, int codec, bool idr, uint64_t timestamp)
{
    mUnitHasSlice = true;
    // Times must be equal, not just close: an SPS of time 9 isn't used for a slice of time 10, and
    // the slice goes alone.
    if (mCache.matches(ParameterSetCache::kSps, timestamp) && mCache.matches(ParameterSetCache::kPps, timestamp)) {
        if (!idr)
            LOG_INFO_LIMITED_BY(mGdrLogLimit) << "Found VPS/SPS/PPS/SEI at start of P-frame - must be in GDR mode!";
        if (codec != kCodecH265) {
            mUnit.add(mCache.take(ParameterSetCache::kSps));
            mUnit.add(mCache.take(ParameterSetCache::kPps));
        } else if (mCache.matches(ParameterSetCache::kVps, timestamp)) {
            const bool withSei = mCache.matches(ParameterSetCache::kSei, timestamp);
            mUnit.add(mCache.take(ParameterSetCache::kVps));
            mUnit.add(mCache.take(ParameterSetCache::kSps));
            mUnit.add(mCache.take(ParameterSetCache::kPps));
            if (withSei)
                mUnit.add(mCache.take(ParameterSetCache::kSei));
        } else {
            LOG_WARNING_LIMITED_BY(mNoVpsLogLimit)
                << "H.265 codec and got SPS & PPS but missing VPS!\nIDR timestamp=" << timestamp
                << ", valid: {sps=" << mCache.valid(ParameterSetCache::kSps)
                << " pps=" << mCache.valid(ParameterSetCache::kPps) << " vps=" << mCache.valid(ParameterSetCache::kVps)
                << " sei=" << mCache.valid(ParameterSetCache::kSei)
                << "}, timestamps: {sps=" << mCache.timestamp(ParameterSetCache::kSps)
                << " pps=" << mCache.timestamp(ParameterSetCache::kPps)
                << " vps=" << mCache.timestamp(ParameterSetCache::kVps)
                << " sei=" << mCache.timestamp(ParameterSetCache::kSei) << "}";
            // The slice still goes out, alone, and the SPS and PPS are dropped so that they can't
            // pair with a later VPS.
            mCache.reset();
        }
        // Must run before the slice is added: count() is above 0 here only if sets were put in
        // front.
        if (idr && mUnit.count() > 0)
            mLastIdrTimestamp = timestamp;
        mUnit.add(std::move(slice));
        return STATUS_OK;
    }
    mUnit.add(std::move(slice));
    // After an IDR with sets at time 10, a further IDR slice at 10 passes, while one at 11 is
    // marked. An empty mLastIdrTimestamp differs from every time, so a first IDR without sets is
    // marked too.
    if (idr && mLastIdrTimestamp != timestamp) {
        // Reported once the unit is handed over, as the sets it lacks are
        // gone for good.
        mMissingParameterSets = true;
    }
    return STATUS_OK;
}

StatusT AccessUnitAssembler::handOver(uint64_t timestamp)
{
    // Comes before the send, so a unit the sender refuses is noted as well.
    mDelegate.noteVideoSent(timestamp);
    const StatusT result = mDelegate.sendVideo(mUnit, timestamp);
    if (mMissingParameterSets) {
        mMissingParameterSets = false;
        LOG_WARNING_LIMITED_BY(mNoSetsLogLimit) << "I-frame missing SPS/PPS!";
        mCache.reset();
    }
    if (result == STATUS_NOT_READY)
        mDelegate.requestInputFormat(0);
    return result;
}
