#include "orvik/zarp_sender_drops.h"

#include "util/log.h"

namespace OrvikCloud {

ZarpSenderDrops::ZarpSenderDrops(const char* kind, uint64_t dropped)
    : mKind(kind),
      mSeen(dropped),
      mTold(dropped)
{ }

void ZarpSenderDrops::update(uint64_t dropped)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (dropped <= mSeen)
        return;
    mSeen = dropped;
    // The frames of a drop held back count towards the next line told.
    uint64_t held = 0;
    if (!mLimit.allow(held))
        return;
    const uint64_t frames = dropped - mTold;
    mTold = dropped;
    LOG_WARNING << "ZARP sender dropped " << frames << ' ' << mKind << " frames waiting to be sent"
                << heldBackNote(held);
}

} // namespace OrvikCloud
