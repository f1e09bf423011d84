#pragma once

#include <google/protobuf/io/coded_stream.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orvik/stream_video_format.h"
#include "orvik/zarp_running_status.h"
#include "util/fd.h"
#include "util/status.h"

namespace OrvikCloud {

// nubrix's ends of the peer IPC, one per interface of its control socket.
// Each parses the envelopes of its interface and hands their content to one
// observer; the answering ones also write the datagrams sent back. The
// socket and its thread are the caller's.
//
//   ZarpServerIPC endpoint;
//   endpoint.setObserver(&handler);
//   google::protobuf::io::CodedInputStream in(rest, restLength);
//   endpoint.receive(in, fds);     // fds: the datagram's descriptors
//
// receive() results: STATUS_OK after the observer was called;
// STATUS_FAILED without observer or when the envelope does not parse to the
// datagram's end; STATUS_INVALID_OPERATION for a body this interface does not
// serve (or none); STATUS_INVALID_PARAMETER for a frame whose data is
// missing (no descriptor and fewer inline bytes than its length) or whose
// descriptor does not hold the range it names. A refused datagram's
// descriptors stay in the caller's vector.

// Interface 12: ZARP sending for zentrel, monitor feed and streaming state.
class ZarpServerIPC {
public:
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void onConfigureAudio(uint32_t audioSampleRate, uint32_t audioFormat, uint32_t audioChannels) = 0;
        // Note the order: codec before frame rate.
        virtual void onConfigureVideo(uint32_t videoFormat, uint32_t videoCodec, uint32_t videoFrameRate) = 0;
        // The descriptor is -1 for an inline frame; data is null when the
        // datagram carries no inline bytes. Move the descriptor out of the
        // Fd to keep the buffer; otherwise it is closed when the call returns.
        virtual void onSendAudioData(Fd& descriptor, uint32_t channel, uint32_t offset, const char* data,
                                     uint32_t dataLength, uint64_t timestamp) = 0;
        virtual void onSendVideoData(Fd& descriptor, uint32_t offset, const char* data, uint32_t dataLength,
                                     uint64_t timestamp) = 0;
        virtual void onAudioExpectedChannels(uint32_t channels) = 0;
    };

    ZarpServerIPC();
    void setObserver(Observer* observer) { mObserver = observer; }
    StatusT receive(google::protobuf::io::CodedInputStream& in, std::vector<Fd>& fds);

    static StatusT prepareConnectionStatusMsg(google::protobuf::io::CodedOutputStream& out, bool connected);
    static StatusT prepareInputFormatRequestMsg(google::protobuf::io::CodedOutputStream& out, uint32_t request);
    static StatusT prepareVideoConfigFailMsg(google::protobuf::io::CodedOutputStream& out, uint32_t failType,
                                             const StreamVideoFormat& format);
    static StatusT prepareStreamingStatusMsg(google::protobuf::io::CodedOutputStream& out, ZarpRunningStatus status,
                                             uint32_t connQuality, uint32_t numReceivers);
    // frameData null: no inline bytes (the frame goes as a descriptor).
    static StatusT prepareMonitorAudioReceiveMsg(google::protobuf::io::CodedOutputStream& out, uint32_t size,
                                                 uint32_t channel, uint32_t timestamp, uint32_t sampleRate,
                                                 uint32_t encodingFormat, bool isConnected, const char* frameData);
    static StatusT prepareMonitorVideoReceiveMsg(google::protobuf::io::CodedOutputStream& out, uint32_t size,
                                                 uint32_t timestamp, const StreamVideoFormat& format, bool isConnected,
                                                 const char* frameData);

private:
    Observer* mObserver = nullptr;
};

// Interface 13: the RTMP or SRT destination the cloud assigned.
class RtmpInfoServerIPC {
public:
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void onRtmpInfoRequest() = 0;
    };

    RtmpInfoServerIPC();
    void setObserver(Observer* observer) { mObserver = observer; }
    StatusT receive(google::protobuf::io::CodedInputStream& in, std::vector<Fd>& fds);
    static StatusT prepareRtmpInfoMsg(google::protobuf::io::CodedOutputStream& out, const std::string& url,
                                      const std::string& key);

private:
    Observer* mObserver = nullptr;
};

// Interface 14: talkback for tolvex. OnTalkbackEnabled is accepted silently
// and has no effect, whether an observer is set or not (none is needed).
class TalkbackServerIPC {
public:
    TalkbackServerIPC();
    void setObserver(void* observer) { mObserver = observer; }
    StatusT receive(google::protobuf::io::CodedInputStream& in, std::vector<Fd>& fds);
    static StatusT prepareConnectionStatusMsg(google::protobuf::io::CodedOutputStream& out, bool connected);
    static StatusT prepareOnTalkbackReceiveMsg(google::protobuf::io::CodedOutputStream& out, uint32_t size,
                                               uint32_t sampleRate, uint32_t encodingFormat, uint32_t seqId,
                                               bool isConnected);

private:
    void* mObserver = nullptr;
};

// Interface 15: frames for the progressive upload; nubrix never answers.
class ProgUploadServerIPC {
public:
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void onSendProgressiveUploadVideoData(Fd& descriptor, uint32_t offset, uint32_t dataLength,
                                                      uint32_t frameid) = 0;
    };

    ProgUploadServerIPC();
    void setObserver(Observer* observer) { mObserver = observer; }
    StatusT receive(google::protobuf::io::CodedInputStream& in, std::vector<Fd>& fds);

private:
    Observer* mObserver = nullptr;
};

} // namespace OrvikCloud
