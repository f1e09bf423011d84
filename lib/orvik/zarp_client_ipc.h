#pragma once

#include <google/protobuf/io/coded_stream.h>

#include <cstdint>
#include <vector>

#include "orvik/stream_video_format.h"
#include "util/fd.h"
#include "util/status.h"

namespace OrvikCloud {

// zentrel's end of interface 12: writes the ZARP sender's datagrams and
// parses and dispatches nubrix's. It touches no socket: a user wraps a writer
// in a function for the socket client and calls handleMessage from its
// receive handler.
//
//   client->send([&](auto& out) { return ZarpClientIPC::prepareAudioExpectedChannelsMsg(out, 0); });
//   client->registerInterface(12, [this](auto& in, auto& fds) { handleMessage(in, fds); });
//
// The writers give STATUS_FAILED when the datagram does not fit the stream's
// buffer (nothing is to be sent then) and log nothing.
class ZarpClientIPC {
public:
    virtual ~ZarpClientIPC() = default;

    // Received messages; the four defaults only log at info priority.
    virtual void connectionStatus(bool connected);
    virtual void inputFormatRequest(uint32_t request);
    virtual void videoConfigFail(uint32_t failType, StreamVideoFormat& format);
    virtual void streamingStatus(uint32_t status, uint32_t connQuality, uint32_t numReceivers);
    // A handler keeps a buffer by moving its descriptor out of the vector;
    // the socket client closes what is left. frameData is null when the
    // message carries no inline bytes.
    virtual void monitorAudioReceive(std::vector<Fd>& fds, uint32_t size, uint32_t channel, uint32_t timestamp,
                                     uint32_t sampleRate, uint32_t encodingFormat, bool isConnected,
                                     const char* frameData) = 0;
    virtual void monitorVideoReceive(std::vector<Fd>& fds, uint32_t size, uint32_t timestamp, StreamVideoFormat& format,
                                     bool isConnected, const char* frameData) = 0;

    // Parses one OrvikIPCMessagesToClient filling the rest of the datagram
    // and calls the handler of its body; anything else is dropped silently.
    void handleMessage(google::protobuf::io::CodedInputStream& in, std::vector<Fd>& fds);

    static StatusT prepareConfigureAudioMsg(google::protobuf::io::CodedOutputStream& out, uint32_t audioSampleRate,
                                            uint32_t audioFormat, uint32_t audioChannels);
    // Codec before frame rate.
    static StatusT prepareConfigureVideoMsg(google::protobuf::io::CodedOutputStream& out, uint32_t videoFormat,
                                            uint32_t videoCodec, uint32_t videoFrameRate);
    // frameData null: no inline bytes (the frame goes as a descriptor).
    static StatusT prepareSendAudioDataMsg(google::protobuf::io::CodedOutputStream& out, uint8_t channel,
                                           uint32_t offset, const char* frameData, uint32_t dataLength,
                                           uint64_t timestamp);
    static StatusT prepareSendVideoDataMsg(google::protobuf::io::CodedOutputStream& out, uint32_t offset,
                                           const char* frameData, uint32_t dataLength, uint64_t timestamp);
    static StatusT prepareAudioExpectedChannelsMsg(google::protobuf::io::CodedOutputStream& out, uint32_t channels);
};

// zentrel's end of interface 15 for the progressive upload. nubrix sends
// nothing on it: whatever arrives is parsed and dropped.
class ProgUploadClientIPC {
public:
    static void handleMessage(google::protobuf::io::CodedInputStream& in);
    static StatusT prepareSendProgressiveUploadVideoDataMsg(google::protobuf::io::CodedOutputStream& out,
                                                            uint32_t offset, uint32_t dataLength, uint32_t frameid);
};

} // namespace OrvikCloud
