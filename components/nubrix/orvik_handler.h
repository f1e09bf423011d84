#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvik/orvik_gateway.h"
#include "orvik/orvik_server_ipc.h"
#include "peer_send.h"

namespace Nubrix {

// Interface 12 of one connection (zentrel's ZARP pipelines): frames and
// formats go to the gateway; the gateway's connection state, input-format
// requests, streaming status and monitor feed come back to the peer, the
// monitor's frames in fresh DMA-heap buffers.
//
// It registers with the gateway when made and deregisters when it goes. The
// gateway keeps one monitor observer and one streaming-status function: the
// newest handler takes them, and a handler clears them on its way out only
// while they are still its own (`holder` is the server's record of which
// handler that is; main thread).
//
// Threads: made, fed and destroyed on the main thread; the gateway's calls
// come on its own and the cloud library's threads and only send.
class OrvikHandler : public OrvikCloud::ZarpServerIPC::Observer,
                     public OrvikGateway::ConnectionStateObserver,
                     public OrvikClient::ZarpMonitorObserver,
                     public OrvikGateway::ZarpRequester {
public:
    OrvikHandler(std::shared_ptr<Connection> connection, OrvikGateway& gateway, OrvikHandler*& holder);
    ~OrvikHandler();
    OrvikHandler(const OrvikHandler&) = delete;
    OrvikHandler& operator=(const OrvikHandler&) = delete;

    StatusT receive(google::protobuf::io::CodedInputStream& in, std::vector<Fd>& fds);

    // ZarpServerIPC::Observer (main thread)
    void onConfigureAudio(uint32_t audioSampleRate, uint32_t audioFormat, uint32_t audioChannels) override;
    void onConfigureVideo(uint32_t videoFormat, uint32_t videoCodec, uint32_t videoFrameRate) override;
    void onSendAudioData(Fd& descriptor, uint32_t channel, uint32_t offset, const char* data, uint32_t dataLength,
                         uint64_t timestamp) override;
    void onSendVideoData(Fd& descriptor, uint32_t offset, const char* data, uint32_t dataLength,
                         uint64_t timestamp) override;
    void onAudioExpectedChannels(uint32_t channels) override;

    // The gateway's side (its threads)
    void onZarpLiveConnectionStateChanged(bool connected) override;
    void requestInputFormat(unsigned request) override;
    void onMonitorReceive(eZarpStreamType type, unsigned channel, const ZARP_stream* stream,
                          std::chrono::milliseconds time, bool isConnected) override;

private:
    void sendMonitorAudio(unsigned channel, const ZARP_stream& stream, uint32_t timestamp, bool isConnected);
    void sendMonitorVideo(const ZARP_stream& stream, uint32_t timestamp, bool isConnected);

    std::shared_ptr<Connection> mConnection;
    OrvikGateway& mGateway;
    OrvikHandler*& mHolder;
    OrvikCloud::ZarpServerIPC mIpc;
    // Absent after a failed lookup: monitor data is then dropped.
    std::optional<std::string> mHeapPath;
    // Monitor calls come one at a time from the gateway's fan-out.
    uint64_t mMonitorBuffers = 0;
    bool mPeerConnected = false;
};

} // namespace Nubrix
