/*
 * Keeps the last pair of sent and acknowledged totals and derives the bitrate from the growth
 * between two updates. The readers take the same mutex as update() and reset(), so they see values
 * that belong together.
 */
#include "tx_byte_stats.h"

#include "util/log.h"

void TxByteStats::reset()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSentTotal = 0;
    mAckedTotal = 0;
    mBitrate = 0;
}

// The caller holds mMutex: the old totals are read here, and locking again would deadlock.
void TxByteStats::logRollover(uint64_t sentTotal, uint64_t ackedTotal) const
{
    if (Syslog::verbosity < 6)
        return;
    if (sentTotal < ackedTotal)
        LOG_INFO << "Total bytes rollover";
    LOG_INFO << "pipeline stats rollover occurred: sent (" << mSentTotal << " --> " << sentTotal << ") acked ("
             << mAckedTotal << " --> " << ackedTotal << ")";
}

std::optional<unsigned> TxByteStats::update(uint64_t sentTotal, uint64_t ackedTotal)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Also keeps the division by mInterval below from dividing by zero.
    if (mInterval == 0)
        return std::nullopt;
    if (ackedTotal < mAckedTotal) {
        logRollover(sentTotal, ackedTotal);
        mSentTotal = sentTotal;
        mAckedTotal = ackedTotal;
        return std::nullopt;
    }
    const uint64_t delta = ackedTotal - mAckedTotal;
    if (sentTotal < ackedTotal)
        logRollover(sentTotal, ackedTotal);
    mSentTotal = sentTotal;
    mAckedTotal = ackedTotal;
    // Divides by 1000 first, so a partial kilobyte is dropped: 1,250,999 bytes in 10 seconds give
    // 1250 * 8 / 10 = 1000 kbit/s.
    mBitrate = delta / 1000 * 8 / mInterval;
    return delta != 0 ? 1u : 0u;
}

uint64_t TxByteStats::bitrate() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBitrate;
}

uint32_t TxByteStats::pendingBytes() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mAckedTotal >= mSentTotal)
        return 0;
    const uint64_t pending = mSentTotal - mAckedTotal;
    return pending > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(pending);
}

std::ostream& operator<<(std::ostream& os, const TxByteStats& stats)
{
    uint64_t bitrate, sent, acked;
    {
        // Copies under the lock and prints after it, so a slow stream does not hold up update().
        std::lock_guard<std::mutex> lock(stats.mMutex);
        bitrate = stats.mBitrate;
        sent = stats.mSentTotal;
        acked = stats.mAckedTotal;
    }
    return os << "Bitrate " << bitrate << " Kbps, Sent " << acked << " bytes, TX Pending "
              << (sent > acked ? sent - acked : 0) << " bytes";
}
