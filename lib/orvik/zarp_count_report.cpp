/*
 * Turns growing totals into warning lines that state increases. Two snapshots carry the work: one
 * follows the highest counts seen, the other catches up when a line is told, and their difference
 * is what the log is still owed. Methods ending in Locked expect the caller to hold the mutex.
 */
#include "orvik/zarp_count_report.h"

#include "util/log.h"

namespace OrvikCloud {

// mSeen is declared before mTold, so start is copied before it is moved.
ZarpCountReport::ZarpCountReport(Counts start, Describe describe)
    : mDescribe(std::move(describe)),
      mSeen(start),
      mTold(std::move(start))
{ }

ZarpCountReport::~ZarpCountReport()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (pendingLocked())
        tellLocked(mLimit.flush());
}

// A count that falls is ignored, so mSeen never drops below mTold and the subtraction in
// tellLocked cannot wrap.
bool ZarpCountReport::seeLocked(const Counts& now)
{
    bool added = false;
    for (size_t kind = 0; kind < mSeen.size() && kind < now.size(); ++kind) {
        if (now[kind] > mSeen[kind]) {
            mSeen[kind] = now[kind];
            added = true;
        }
    }
    return added;
}

void ZarpCountReport::update(const Counts& now)
{
    std::lock_guard<std::mutex> lock(mMutex);
    uint64_t held = 0;
    if (seeLocked(now)) {
        // What a line held back added counts towards the next line told.
        if (mLimit.allow(held))
            tellLocked(held);
        return;
    }
    // Nothing new: what a burst held back is told once its interval is over.
    if (pendingLocked() && (held = mLimit.flushDue()) != 0)
        tellLocked(held);
}

void ZarpCountReport::finish(const Counts& now)
{
    std::lock_guard<std::mutex> lock(mMutex);
    (void)seeLocked(now);
    if (pendingLocked())
        tellLocked(mLimit.flush());
}

void ZarpCountReport::tellLocked(uint64_t heldBack)
{
    Counts added(mSeen.size());
    for (size_t kind = 0; kind < mSeen.size(); ++kind)
        added[kind] = mSeen[kind] - mTold[kind];
    // Nothing is pending after this, so a second finish with the same counts logs nothing.
    mTold = mSeen;
    LOG_WARNING << mDescribe(added) << heldBackNote(heldBack);
}

} // namespace OrvikCloud
