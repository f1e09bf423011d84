#include "orvik/orvik_client_zarp.h"

#include <cmath>

#include "util/log.h"
#include "zarp/flat/zarp_flat.h"

namespace {

// A gain or level fraction as a percentage; the server's value is outside
// input, so anything outside 0..1 (or not a number) is clamped.
uint8_t percentOf(float fraction)
{
    if (!(fraction > 0))
        return 0;
    return static_cast<uint8_t>(std::min(100.0f, fraction * 100));
}

} // namespace

unsigned OrvikClientZarp::RxStats::lossPercent() const
{
    if (received == 0 && lost == 0)
        return 0;
    return static_cast<unsigned>(static_cast<uint64_t>(lost) * 100 / (static_cast<uint64_t>(received) + lost));
}

void OrvikClientZarp::RxStats::reset()
{
    received = 0;
    lost = 0;
    hasLast = false;
    hasTime = false;
}

void OrvikClientZarp::RxStats::count(uint16_t seq, uint64_t timeMs)
{
    const uint32_t before = received;
    ++received;
    if (hasLast && lastSeq > 32) {
        // Compared as plain integers: the id after 65535 counts as going
        // backwards.
        const uint32_t expected = static_cast<uint32_t>(lastSeq) + 1;
        if (seq > expected) {
            const uint32_t missed = seq - expected;
            lost += missed;
            LOG_WARNING << "ZarpRx: " << name << ": Network drop " << missed << " " << name << " frame"
                        << (missed > 1 ? "s" : "") << ". SeqID expected=" << expected << " got=" << seq
                        << ". Total Losses " << lossPercent() << "%. Last " << name << " frame was "
                        << (hasTime ? timeMs - lastTime : 0) << "ms ago";
        } else if (seq < expected) {
            LOG_ERROR << "ZarpRx: " << name << ": SeqID went backwards! Expected:" << expected << " got Seq:" << seq;
        } else if ((before + lost + 1) % 100 == 0) {
            LOG_INFO << "ZarpRx: " << name << ": seqID=" << seq << " rxd=" << received << " loss rate " << lossPercent()
                     << "%";
        }
    }
    lastSeq = seq;
    hasLast = true;
    lastTime = timeMs;
    hasTime = true;
}

void OrvikClientZarp::onZarpRx(ZARP_received_streams_container* container, bool isConnected)
{
    ZARP_stream_container_info* info = ZARP_get_stream_container_info(container);
    if (!info) {
        LOG_ERROR << "ZarpRx: ZARP_stream_container_info is null";
        return;
    }
    const uint64_t time = info->timestamp;
    ZARP_stream* stream = ZARP_get_first_stream(info);
    if (!stream) {
        const uint32_t empty = ++mEmptyContainers;
        LOG_ERROR << "ZarpRx: UNEXPECTED BEHAVIOUR! No streams in rx container seqID " << info->sequenceId
                  << " channel=" << static_cast<int>(info->channel) << " emptyContainers=" << empty;
    }
    for (; stream; stream = ZARP_get_next_stream(info)) {
        const int32_t type = stream->streamType;
        if (type == 0 || type == 255)
            continue;
        if (type >= 1 && type <= 4) {
            {
                std::lock_guard<std::mutex> lock(mRxMutex);
                mVideoRxStats.count(stream->streamIndex, time);
            }
            HeldSlot<ZarpMonitorObserver>::Use observer(mMonitorObserver);
            if (observer) {
                observer->onMonitorReceive(ZarpStreamVideo, static_cast<unsigned>(type - 1), stream,
                                           std::chrono::milliseconds(time), isConnected);
            }
        } else if (type >= 5 && type <= 20) {
            if (type == 5) {
                std::lock_guard<std::mutex> lock(mRxMutex);
                mAudioRxStats.count(stream->streamIndex, time);
            }
            HeldSlot<ZarpMonitorObserver>::Use observer(mMonitorObserver);
            if (observer) {
                observer->onMonitorReceive(ZarpStreamAudio, static_cast<unsigned>(type - 5), stream,
                                           std::chrono::milliseconds(time), isConnected);
            }
        } else if (type == 21) {
            HeldSlot<ZarpTalkbackReceiveObserver>::Use observer(mTalkbackReceiveObserver);
            if (observer)
                observer->onTalkbackReceive(stream, isConnected);
        } else if (type == 22) {
            HeldSlot<ZarpTallyObserver>::Use observer(mTallyObserver);
            if (mStarted && mVideoFormatComplete && mTallyEnabled && observer) {
                const void* payload = ZARP_get_stream_opaque_data(stream);
                if (payload && stream->payloadSize >= 2)
                    observer->onTally(mTallyEnabled, static_cast<const char*>(payload));
            }
        } else if (type == 23) {
            updateTalkbackState(stream);
        } else {
            LOG_WARNING << "Failed to parse rx stream!";
        }
    }
    ZARP_release_stream_container_info(info);
}

void OrvikClientZarp::updateTalkbackState(const ZARP_stream* stream)
{
    ZARP_stream* received = const_cast<ZARP_stream*>(stream);
    ZARP_talkback_state* state = ZARP_get_talkback_state(received);
    if (!state) {
        LOG_ERROR << "(talkback) ZARP_talkback_state NOT found.";
        return;
    }
    std::vector<std::pair<int32_t, TalkbackChannel>> changes;
    {
        std::lock_guard<std::mutex> lock(mTalkbackMutex);
        if (!mFirstStatusReceived) {
            LOG_INFO << "(talkback) The first intercom status received to this show.";
            mFirstStatusReceived = true;
            mChannelMap.clear();
        }
        std::map<int32_t, TalkbackChannel> table;
        ZARP_talkback_channels_info* channels = ZARP_create_talkback_channels_info(received);
        for (ZARP_talkback_channel_info* channel = ZARP_get_first_talkback_channel_info(channels); channel;
             channel = ZARP_get_next_talkback_channel_info(channels)) {
            TalkbackChannel entry;
            auto known = mChannelMap.find(channel->id);
            entry.listenLevel = known != mChannelMap.end() ? known->second.listenLevel : 0;
            table[channel->id] = entry;
        }
        ZARP_release_talkback_channels_info(channels);
        if (state->subscribed) {
            ZARP_subscribed_talkback_channels_info* subscribed = ZARP_create_subscribed_talkback_channels_info(
                state->subscribed);
            for (ZARP_subscribed_talkback_channel* channel = ZARP_get_first_subscribed_talkback_channel(subscribed);
                 channel; channel = ZARP_get_next_subscribed_talkback_channel(subscribed)) {
                auto entry = table.find(channel->channelId);
                if (entry == table.end())
                    continue;
                entry->second.listenOn = 1;
                entry->second.isSubscribed = 1;
                entry->second.listenLevel = percentOf(channel->listenLevel);
                entry->second.micOn = channel->speak ? 1 : 0;
            }
            ZARP_release_subscribed_talkback_channels_info(subscribed);
        }
        if (table.find(-1) == table.end()) {
            TalkbackChannel programme;
            programme.listenLevel = percentOf(state->g);
            programme.listenOn = state->l ? 1 : 0;
            table[-1] = programme;
        }
        for (const auto& [index, entry] : table) {
            auto known = mChannelMap.find(index);
            if (known != mChannelMap.end() && known->second == entry)
                continue;
            mChannelMap[index] = entry;
            LOG_INFO << "(talkback) mChannelMap at chIdx " << index << " updated : "
                     << "{listenLevel=" << static_cast<int>(entry.listenLevel)
                     << ", micOn=" << static_cast<int>(entry.micOn) << ", listenOn=" << static_cast<int>(entry.listenOn)
                     << ", isSubscribed=" << static_cast<int>(entry.isSubscribed) << "}";
            changes.emplace_back(index, entry);
        }
    }
    HeldSlot<ZarpTalkbackSupportedInfoObserver>::Use observer(mTalkbackInfoObserver);
    if (!observer)
        return;
    for (const auto& [index, entry] : changes) {
        observer->onTalkBackControlConfigUpdated(static_cast<unsigned>(index), entry.isSubscribed != 0,
                                                 entry.micOn != 0, entry.listenOn != 0, entry.listenLevel);
    }
}

std::map<int32_t, OrvikClientZarp::TalkbackChannel> OrvikClientZarp::talkbackChannels()
{
    std::lock_guard<std::mutex> lock(mTalkbackMutex);
    return mChannelMap;
}
