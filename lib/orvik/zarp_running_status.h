#pragma once

#include <cstdint>

// The state of cloud streaming that nubrix's cloud gateway reports to the
// pipelines, as the uint32 `status` of a StreamingStatus message. The numbers
// travel unchanged; the names say what the gateway means by each.
enum ZarpRunningStatus : uint32_t {
    // Not in a ZARP live show (another service type, or none).
    NotInShow = 0,
    // In a show that has not started: not connected.
    InShowNotStarted = 1,
    // Started, not connected, still waiting for a complete video format
    // (or in a direct mode).
    InStartingShow = 2,
    // Connected and transmitting frames that the service takes.
    InRunningShowStreaming = 3,
    // Connected (or started) but neither transmitting nor receiving reliably.
    InRunningShowIdle = 4,
    // Connected and receiving the monitor feed reliably.
    InRunningShowReceiving = 5,
};
