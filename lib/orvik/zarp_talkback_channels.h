#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "zarp/flat/zarp_flat_types.h"

namespace OrvikCloud {

// The show's talkback (intercom) channels as the last talkback states told
// them, by channel index (-1 is the programme). The first state after
// forget() starts a clean table, so a new show reports every channel once;
// channels that leave the state keep their last values.
//
// Any thread: the states come on the library's delivery threads, the
// forget() with the part's stop.
class ZarpTalkbackChannels {
public:
    struct Channel {
        uint8_t listenLevel = 0;
        uint8_t micOn = 0;
        uint8_t listenOn = 0;
        uint8_t isSubscribed = 0;
        bool operator==(const Channel& o) const
        {
            return listenLevel == o.listenLevel && micOn == o.micOn && listenOn == o.listenOn
                && isSubscribed == o.isSubscribed;
        }
    };
    using Changes = std::vector<std::pair<int32_t, Channel>>;

    // Takes a received state (`stream` is the record it came in); returns
    // the channels that changed, in ascending index order.
    Changes update(ZARP_stream* stream, const ZARP_talkback_state& state);
    // The next state is the first of a show.
    void forget() { mFirstStatusReceived = false; }
    bool firstStatusReceived() const { return mFirstStatusReceived.load(); }
    std::map<int32_t, Channel> channels();

private:
    // Guards the table.
    std::mutex mMutex;
    std::atomic<bool> mFirstStatusReceived{false};
    std::map<int32_t, Channel> mChannels;
};

} // namespace OrvikCloud
