#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "orvik/access_unit_assembler.h"
#include "orvik/orvik_audio_queue.h"
#include "orvik/orvik_client.h"
#include "util/log_rate_limit.h"

class Dispatcher;

// One input-format request outstanding at a time: every frame of a stream
// without format would ask again, so the peer gets one request, and another
// only once a second has passed without an answer.
class InputFormatRequestThrottle {
public:
    static constexpr std::chrono::seconds kRepeat{1};

    // Whether a request may go out at `now`; when it may, it is outstanding
    // from then on.
    bool mayAsk(std::chrono::steady_clock::time_point now);
    // The peer configured its video: the next request may go out at once.
    void answered() { mOutstandingSince.reset(); }

private:
    std::optional<std::chrono::steady_clock::time_point> mOutstandingSince;
};

// The gateway's media roads: video frames cut into access units for the
// ZARP sender, and audio channel buffers gathered and paced. It asks the
// peer for its input format through the function it is given (the
// gateway's requestInputFormat), at most as the throttle lets it.
//
//   OrvikGatewayMedia media(client, dispatcher, [&](unsigned reason) { gateway.requestInputFormat(reason); });
//   media.handleVideoData(fd, nullptr, offset, length, timestamp);   // main thread
//   media.noteShowConnected(true);                                   // any thread
class OrvikGatewayMedia : public AccessUnitAssembler::Delegate, public OrvikAudioQueue::Delegate {
public:
    using RequestInputFormat = std::function<void(unsigned reason)>;

    OrvikGatewayMedia(OrvikClient& client, Dispatcher* dispatcher, RequestInputFormat requestInputFormat);

    // main thread
    StatusT handleVideoData(Fd& fd, const uint8_t* data, unsigned offset, unsigned length, uint64_t timestamp);
    StatusT handleAudioData(uint8_t channel, Fd& fd, const uint8_t* data, unsigned offset, unsigned length,
                            uint64_t timestamp);
    StatusT setAudioOutputExpectedChannels(AudioOutputExpectedChannels layout);
    // A video configuration arrived: the peer answered an input-format
    // request, so another may be sent.
    void noteVideoConfigured();

    // any thread
    // The live show connected (its time is kept) or went.
    void noteShowConnected(bool connected);
    void onAudioFormatConfigured(StatusT result) { mAudio.onAudioFormatConfigured(result); }
    void resetAudioStatistics() { mAudio.resetAudioStatistics(); }
    void stopAudioPacer() { mAudio.stopPacer(); }
    OrvikAudioQueue& audio() { return mAudio; }

    // AccessUnitAssembler::Delegate
    int videoCodec() override;
    void noteVideoSent(uint64_t timestamp) override;
    StatusT sendVideo(AccessUnitBuffers& unit, uint64_t timestamp) override;
    void requestInputFormat(unsigned reason) override;

    // OrvikAudioQueue::Delegate
    bool isConnected() override;
    bool deviceTransmits() override;
    bool showTakesTalkback() override;
    StatusT sendAudio(const uint8_t* channel1, const uint8_t* channel2, const uint8_t* talkback, int length1,
                      int length2, int length3, uint64_t timestamp) override;
    std::optional<int64_t> showConnectedTime() override;
    std::optional<uint64_t> lastVideoTimestamp() override;

private:
    OrvikClient& mClient;
    RequestInputFormat mRequestInputFormat;
    // Guards the assembler (a peer handler per connection may call).
    std::mutex mVideoMutex;
    AccessUnitAssembler mAssembler;
    OrvikAudioQueue mAudio;
    // Guards mRequests.
    std::mutex mRequestMutex;
    InputFormatRequestThrottle mRequests;
    // Guards the show-connected time and the last video timestamp: the
    // audio pacer reads them against the video the sender was given.
    std::mutex mTimeMutex;
    std::optional<int64_t> mShowConnectedTime;
    std::optional<uint64_t> mLastVideoTimestamp;
    // Every early frame of a show would warn: each show's first does, then
    // one per interval. A new show starts the limiter over.
    LogRateLimit mEarlyVideoLogLimit;
};
