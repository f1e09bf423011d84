// Frames that the network transmission devices of this process dropped
// unsent because more than their limit waited for a sending queue. The
// library's own line about it is off unless the host switches the logger
// on, and goes to standard output: the host reads these counts instead and
// reports them in its own log.
#pragma once

#include <cstdint>

namespace zarp {

// Adds frames dropped from a channel's staging queue; any thread.
void countSenderDrops(uint8_t channel, uint64_t frames);
// Frames dropped from the channel since the process started: video (0),
// audio (1) and transmission info (14); 0 for any other channel. Any thread.
uint64_t senderDrops(uint8_t channel);

}  // namespace zarp
