#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "orvik/access_unit_assembler.h"
#include "orvik/orvik_audio_queue.h"
#include "orvik/orvik_gateway.h"

// The gateway's media roads: video frames cut into access units for the
// ZARP sender, and audio channel buffers gathered and paced. Private to the
// gateway.
class OrvikGateway::Media : public AccessUnitAssembler::Delegate, public OrvikAudioQueue::Delegate {
public:
    Media(OrvikGateway& gateway, OrvikClient& client, Dispatcher* dispatcher);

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
    OrvikGateway& mGateway;
    OrvikClient& mClient;
    // Guards the assembler (a peer handler per connection may call).
    std::mutex mVideoMutex;
    AccessUnitAssembler mAssembler;
    OrvikAudioQueue mAudio;
    // Guards the input-format request state: one request outstanding until
    // the peer configures its video, repeated at most once a second.
    std::mutex mRequestMutex;
    bool mRequestOutstanding = false;
    std::optional<std::chrono::steady_clock::time_point> mLastRequest;
    // Guards the show-connected time and the last video timestamp: the
    // audio pacer reads them against the video the sender was given.
    std::mutex mTimeMutex;
    std::optional<int64_t> mShowConnectedTime;
    std::optional<uint64_t> mLastVideoTimestamp;
};
