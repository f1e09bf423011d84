#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "orvik/orvik_zarp_interface.h"
#include "orvik/zarp_client_ipc.h"

class SocketClientManager;

// zentrel's OrvikZarpInterface: every operation is one datagram on
// interface 12 to nubrix through the process's shared socket client, and
// every datagram nubrix sends there becomes a call of the listeners, the
// monitor observers or the video-configuration callback.
//
// Threads: sends run on the callers' threads, one at a time; received
// messages are handled on the socket client's thread. Frames go by
// descriptor (the caller's Fd is neither moved nor closed) or, without one,
// inline while the datagram stays within the receive limit.
class OrvikZarpDelegation : public OrvikCloud::ZarpClientIPC, public OrvikZarpBase {
public:
    OrvikZarpDelegation();
    ~OrvikZarpDelegation() override;
    OrvikZarpDelegation(const OrvikZarpDelegation&) = delete;
    OrvikZarpDelegation& operator=(const OrvikZarpDelegation&) = delete;

    // Sending operations: STATUS_FAILED without a socket client or when the
    // message does not fit; STATUS_INVALID_OPERATION while nubrix is not
    // connected; STATUS_OVERFLOW for an inline frame too large for a
    // datagram; the errno of a failed write; else STATUS_OK.
    StatusT configureVideo(uint32_t videoFormat, uint32_t codec, uint32_t frameRate, VideoConfigResult result) override;
    StatusT configureAudio(Au_SampleRate sampleRate, Au_EncodingFormat encoding, unsigned int channels) override;
    StatusT handleVideoData(Fd& fd, const unsigned char* data, unsigned int offset, unsigned int length,
                            unsigned long timestamp) override;
    StatusT handleAudioData(unsigned char channel, Fd& fd, const unsigned char* data, unsigned int offset,
                            unsigned int length, unsigned long timestamp) override;
    StatusT start() override { return STATUS_OK; }
    StatusT stop() override { return STATUS_OK; }
    bool isRemote() override { return true; }
    bool isConnected() override { return mConnected; }
    StatusT setAudioOutputExpectedChannels(AudioOutputExpectedChannels layout) override;

    // socket client thread
    void connectionStatus(bool connected) override;
    void inputFormatRequest(uint32_t request) override;
    void videoConfigFail(uint32_t failType, StreamVideoFormat& format) override;
    void streamingStatus(uint32_t status, uint32_t connQuality, uint32_t numReceivers) override;
    void monitorAudioReceive(std::vector<Fd>& fds, uint32_t size, uint32_t channel, uint32_t timestamp,
                             uint32_t sampleRate, uint32_t encodingFormat, bool isConnected,
                             const char* frameData) override;
    void monitorVideoReceive(std::vector<Fd>& fds, uint32_t size, uint32_t timestamp, StreamVideoFormat& format,
                             bool isConnected, const char* frameData) override;

private:
    template <typename WriteFrame>
    StatusT sendFrame(Fd& fd, const unsigned char* data, unsigned int length, const WriteFrame& write);

    // Held by every sending operation for its whole call.
    std::mutex mSendMutex;
    std::atomic<bool> mConnected{false};
    std::shared_ptr<SocketClientManager> mClient;
    // This delegation's registration of interface 12 (0: none).
    uint64_t mRegistration = 0;
    // Guards mVideoConfigResult; held while it runs.
    std::mutex mCallbackMutex;
    VideoConfigResult mVideoConfigResult;
};
