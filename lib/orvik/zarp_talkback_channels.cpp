/*
 * Turns each received talkback state into a list of changed channels. A new table is built from
 * the stream's channel list, overlaid with the state's subscribed channels and completed with the
 * programme entry. It is then compared with mChannels, which takes over what differs. The mutex is
 * held from start to end, so channels() sees the table before or after a state, not halfway.
 */
#include "orvik/zarp_talkback_channels.h"

#include <algorithm>

#include "util/log.h"
#include "zarp/flat/zarp_flat.h"

namespace OrvikCloud {

namespace {

// A gain or level fraction as a percentage; the server's value is outside
// input, so anything outside 0..1 (or not a number) is clamped.
uint8_t percentOf(float fraction)
{
    // Written as a negation so that NaN, which fails each comparison, also gives 0 and never
    // reaches the cast. The cast cuts off fractions: 0.999 gives 99, 1.7 gives 100.
    if (!(fraction > 0))
        return 0;
    return static_cast<uint8_t>(std::min(100.0f, fraction * 100));
}

} // namespace

ZarpTalkbackChannels::Changes ZarpTalkbackChannels::update(ZARP_stream* stream, const ZARP_talkback_state& state)
{
    Changes changes;
    std::lock_guard<std::mutex> lock(mMutex);
    // forget() only drops the flag, so the old entries are emptied here, under the lock, and
    // channels() returns them until then.
    if (!mFirstStatusReceived) {
        LOG_INFO << "(talkback) The first intercom status received to this show.";
        mFirstStatusReceived = true;
        mChannels.clear();
    }
    std::map<int32_t, Channel> table;
    ZARP_talkback_channels_info* channels = ZARP_create_talkback_channels_info(stream);
    for (ZARP_talkback_channel_info* channel = ZARP_get_first_talkback_channel_info(channels); channel;
         channel = ZARP_get_next_talkback_channel_info(channels)) {
        Channel entry;
        auto known = mChannels.find(channel->id);
        // A channel that is no longer subscribed keeps its last level while its flags fall to 0:
        // level 80 with listening on becomes level 80 with listening off.
        entry.listenLevel = known != mChannels.end() ? known->second.listenLevel : 0;
        table[channel->id] = entry;
    }
    ZARP_release_talkback_channels_info(channels);
    if (state.subscribed) {
        ZARP_subscribed_talkback_channels_info* subscribed = ZARP_create_subscribed_talkback_channels_info(
            state.subscribed);
        for (ZARP_subscribed_talkback_channel* channel = ZARP_get_first_subscribed_talkback_channel(subscribed);
             channel; channel = ZARP_get_next_subscribed_talkback_channel(subscribed)) {
            auto entry = table.find(channel->channelId);
            // A subscription to a channel that the stream's list lacks adds no entry.
            if (entry == table.end())
                continue;
            entry->second.listenOn = 1;
            entry->second.isSubscribed = 1;
            entry->second.listenLevel = percentOf(channel->listenLevel);
            entry->second.micOn = channel->speak ? 1 : 0;
        }
        ZARP_release_subscribed_talkback_channels_info(subscribed);
    }
    // The state's own values serve the programme only when the list brought no channel -1.
    if (table.find(-1) == table.end()) {
        Channel programme;
        programme.listenLevel = percentOf(state.g);
        programme.listenOn = state.l ? 1 : 0;
        table[-1] = programme;
    }
    for (const auto& [index, entry] : table) {
        auto known = mChannels.find(index);
        if (known != mChannels.end() && known->second == entry)
            continue;
        mChannels[index] = entry;
        LOG_INFO << "(talkback) mChannelMap at chIdx " << index << " updated : "
                 << "{listenLevel=" << static_cast<int>(entry.listenLevel)
                 << ", micOn=" << static_cast<int>(entry.micOn) << ", listenOn=" << static_cast<int>(entry.listenOn)
                 << ", isSubscribed=" << static_cast<int>(entry.isSubscribed) << "}";
        changes.emplace_back(index, entry);
    }
    return changes;
}

std::map<int32_t, ZarpTalkbackChannels::Channel> ZarpTalkbackChannels::channels()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mChannels;
}

} // namespace OrvikCloud
