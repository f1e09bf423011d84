#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>

// Turns the cumulative byte counters of a streaming sink into a bitrate, a
// count of bytes still in flight and a streaming status, once per statistics
// interval. The bitrate counts acknowledged bytes in whole kilobytes.
//
//   TxByteStats stats(10);
//   stats.reset();                                   // when configuring
//   if (auto status = stats.update(sent, acked))     // every interval
//       report(*status, stats.bitrate(), stats.pendingBytes());
//
// Threads: every member from any thread.
class TxByteStats {
public:
    explicit TxByteStats(uint64_t intervalSeconds)
        : mInterval(intervalSeconds)
    { }

    // Both totals and the bitrate back to 0.
    void reset();
    // Status 1 when bytes were acknowledged since the last call, else 0; none
    // when the interval is 0 or the acknowledged counter fell back (a
    // restarted sink), whose totals become the new base.
    std::optional<unsigned> update(uint64_t sentTotal, uint64_t ackedTotal);

    // kbit/s of the last update.
    uint64_t bitrate() const;
    // Sent minus acknowledged: 0 when not positive, 0xFFFFFFFF when it does
    // not fit in 32 bits.
    uint32_t pendingBytes() const;

    // "Bitrate <n> Kbps, Sent <acked> bytes, TX Pending <n> bytes".
    friend std::ostream& operator<<(std::ostream& os, const TxByteStats& stats);

private:
    void logRollover(uint64_t sentTotal, uint64_t ackedTotal) const;

    mutable std::mutex mMutex; // guards every field below
    uint64_t mInterval;
    uint64_t mSentTotal = 0;
    uint64_t mAckedTotal = 0;
    uint64_t mBitrate = 0;
};
