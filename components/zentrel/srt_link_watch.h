#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "util/log_rate_limit.h"

// A caller's link to its SRT server, as the log tells it: one line when the
// link is lost, one when it is back. srtsink reconnects a caller by itself
// and says so only in a bus warning at each try, and nothing when it is
// through: the link counts as back once the server acknowledges packets on
// it again, two looks in a row with no try between them.
//
// A link can be lost only once it was up: once the server has acknowledged
// a packet. Until then a failed try is the first connection's (the
// connection clock's business), no loss.
//
//   SrtLinkWatch link;
//   link.onLost(text);                 // the sink's warning: logs the loss
//   while (link.watching())
//       link.onLook(acked);            // every 100 ms: the link up, and
//                                      // back (logged) after a loss
//
// Threads: any thread.
class SrtLinkWatch {
public:
    using Clock = std::chrono::steady_clock;

    SrtLinkWatch();

    // A warning from the sink that its connection broke, or that a try to
    // make it again failed. Only the first since the link was up is
    // logged; none before it was up counts.
    void onLost(const std::string& what, Clock::time_point now = Clock::now());
    // The packets the server has acknowledged on the sink's connection (a
    // new connection counts from 0). True once the link is up and not lost;
    // a return is logged.
    bool onLook(uint64_t acked, Clock::time_point now = Clock::now());
    bool lost() const;
    // Whether the link still wants looks: not yet up, or lost.
    bool watching() const;

private:
    mutable std::mutex mMutex; // guards every member below
    bool mUp = false;
    bool mLost = false;
    Clock::time_point mLostAt;
    // Tries that failed since the link was lost (warnings after the first).
    uint64_t mFailedTries = 0;
    // Whether a try came since the last look; the acknowledgements then.
    bool mTriedSinceLook = false;
    uint64_t mLastAcked = 0;
    // A server that comes and goes makes a pair of lines each time: the
    // losses are limited, and a return is told exactly when its loss was,
    // so that no told loss goes without its return.
    LogRateLimit mLostLines;
    bool mLossTold = false;
};
