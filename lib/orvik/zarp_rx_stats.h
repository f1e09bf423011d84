#pragma once

#include <cstdint>

namespace OrvikCloud {

// The receive statistics of one kind of monitor stream: streams counted,
// streams missed by their sequence ids, and the last id and container time.
// Not locked: its owner guards it.
struct ZarpRxStats {
    explicit ZarpRxStats(const char* statsName)
        : name(statsName)
    { }
    // "video" or "audio", for the log lines.
    const char* name;
    uint32_t received = 0;
    uint32_t lost = 0;
    uint16_t lastSeq = 0;
    bool hasLast = false;
    // Container time of the last stream, in milliseconds.
    uint64_t lastTime = 0;
    bool hasTime = false;

    // lost as an integer percentage of received + lost; 0 before any.
    unsigned lossPercent() const;
    // Counts one stream; from an id above 32 on, a gap counts as lost and a
    // step back is logged.
    void count(uint16_t seq, uint64_t timeMs);
    // Forgets the counts and the last id; the show starts again.
    void reset();
};

} // namespace OrvikCloud
