/*
 * Keeps a running loss count for one stream kind by comparing each sequence id with the one
 * before. A gap adds to the losses, a step back or a repeated id is logged without changing them,
 * and the percentage is worked out on demand from the two totals.
 */
#include "orvik/zarp_rx_stats.h"

#include "util/log.h"

namespace OrvikCloud {

unsigned ZarpRxStats::lossPercent() const
{
    if (received == 0 && lost == 0)
        return 0;
    // Widened to 64 bits because lost * 100 would overflow 32 bits from 42949673 losses on. The
    // division rounds down: 1 lost and 199 received gives 0.
    return static_cast<unsigned>(static_cast<uint64_t>(lost) * 100 / (static_cast<uint64_t>(received) + lost));
}

void ZarpRxStats::reset()
{
    received = 0;
    lost = 0;
    hasLast = false;
    // lastSeq and lastTime keep their old values; the two flags stop them from being used.
    hasTime = false;
}

void ZarpRxStats::count(uint16_t seq, uint64_t timeMs)
{
    const uint32_t before = received;
    ++received;
    // The id before decides, not the new one: 32 then 40 is unchecked, while 33 then 40 counts 6
    // lost.
    if (hasLast && lastSeq > 32) {
        // Compared as plain integers: the id after 65535 counts as going
        // backwards.
        const uint32_t expected = static_cast<uint32_t>(lastSeq) + 1;
        if (seq > expected) {
            const uint32_t missed = seq - expected;
            // Added before the warning is built, so the percentage logged already includes this
            // gap.
            lost += missed;
            LOG_WARNING_LIMITED << "ZarpRx: " << name << ": Network drop " << missed << " " << name << " frame"
                                << (missed > 1 ? "s" : "") << ". SeqID expected=" << expected << " got=" << seq
                                << ". Total Losses " << lossPercent() << "%. Last " << name << " frame was "
                                << (hasTime ? timeMs - lastTime : 0) << "ms ago";
        } else if (seq < expected) {
            LOG_ERROR_LIMITED << "ZarpRx: " << name << ": SeqID went backwards! Expected:" << expected
                              << " got Seq:" << seq;
        } else if ((before + lost + 1) % 100 == 0) {
            LOG_INFO << "ZarpRx: " << name << ": seqID=" << seq << " rxd=" << received << " loss rate " << lossPercent()
                     << "%";
        }
    }
    // Taken over even after a step back, so 40, 39, 40 logs one step back and then carries on from
    // 39 without a loss.
    lastSeq = seq;
    hasLast = true;
    lastTime = timeMs;
    hasTime = true;
}

} // namespace OrvikCloud
