/*
 * Judges an SRT link from two inputs under one mutex: loss reports through onLost and the
 * acknowledged count passed to onLook. The link counts as up after the first nonzero count, and as
 * back once the count grows between two looks with no loss report in between.
 */
#include "srt_link_watch.h"

#include <iomanip>

#include "util/log.h"
#include "util/printable_text.h"

SrtLinkWatch::SrtLinkWatch()
{
    mLostLines.setReport([](uint64_t held) {
        LOG_WARNING << "SRT: the link to the server was lost " << held << " more times meanwhile";
    });
}

void SrtLinkWatch::onLost(const std::string& what, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Failures before the first acknowledgement are not a loss.
    if (!mUp)
        return;
    mTriedSinceLook = true;
    if (mLost) {
        ++mFailedTries;
        return;
    }
    mLost = true;
    mLostAt = now;
    mFailedTries = 0;
    uint64_t held = 0;
    // Remembered so that the "back" line is logged only for a loss that was logged.
    mLossTold = mLostLines.allow(held, now);
    if (mLossTold)
        LOG_WARNING << "SRT: the link to the server is lost (" << printableText(what) << "); reconnecting"
                    << heldBackNote(held);
}

bool SrtLinkWatch::onLook(uint64_t acked, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mUp) {
        mUp = acked > 0;
        return mUp;
    }
    if (!mLost)
        return true;
    const bool tried = mTriedSinceLook;
    const uint64_t before = mLastAcked;
    mTriedSinceLook = false;
    // The first look after a loss only sets the base. With looks of 500, then a failed try, 3 and
    // 7, only the 7 reports the link as back.
    mLastAcked = acked;
    // A try since the last look may have begun a new connection, whose
    // count starts again from 0.
    if (tried || acked <= before)
        return false;
    mLost = false;
    const double seconds = std::chrono::duration<double>(now - mLostAt).count();
    if (mLossTold)
        LOG_WARNING << "SRT: the link to the server is back after " << std::fixed << std::setprecision(1) << seconds
                    << " s (tries that failed meanwhile: " << mFailedTries << ")";
    return true;
}

bool SrtLinkWatch::lost() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLost;
}

bool SrtLinkWatch::watching() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // True exactly while onLook can still change the state.
    return !mUp || mLost;
}
