#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "orvik/stream_video_format.h"
#include "orvik/zarp_running_status.h"
#include "util/fd.h"
#include "util/status.h"
#include "zarp/client/zarp_format_codes.h"

// The audio layout a ZARP sender will deliver.
enum AudioOutputExpectedChannels : uint32_t {
    // The separate mono channels of the multi-mono source.
    MultiMonoChannels = 0,
    // The two layouts of the talkback mixer source.
    TalkbackMixerWithLine = 1,
    TalkbackMixerOnly = 2,
    NoAudio = 3,
};

// The one interface through which a pipeline element sends video and audio
// to a ZARP stream and receives a production's monitor feed. In zentrel it
// is the peer IPC delegation to nubrix.
//
//   auto zarp = std::make_shared<OrvikZarpDelegation>();
//   zarp->registerConnectionListener([](bool up) { ... });   // called at once
//   zarp->configureVideo(format, codec, rate, [](unsigned fail, StreamVideoFormat& wanted) { ... });
//   zarp->handleVideoData(fd, nullptr, 0, length, timestampNs);
//   zarp->registerConnectionListener({});                      // before the owner goes
class OrvikZarpInterface {
public:
    using VideoConfigResult = std::function<void(unsigned int failType, StreamVideoFormat& format)>;
    using StreamingStatusListener = std::function<void(ZarpRunningStatus, int, unsigned int)>;

    // A receiver of the monitor feed. Calls come on the socket client's thread.
    class MonitorRxObserver {
    public:
        // Keep a buffer by moving its descriptor out of the vector.
        virtual void onAudioData(std::vector<Fd>& fds, unsigned int size, unsigned int channel, unsigned int timestamp,
                                 unsigned int sampleRate, unsigned int encodingFormat, bool connected,
                                 const unsigned char* frameData) = 0;
        virtual void onVideoData(std::vector<Fd>& fds, unsigned int size, unsigned int timestamp,
                                 StreamVideoFormat& format, bool connected, const unsigned char* frameData) = 0;

    protected:
        ~MonitorRxObserver() = default;
    };

    virtual ~OrvikZarpInterface() = default;

    // The answer comes through `result` (fail type 0: taken; otherwise the
    // format the production wants), possibly later and on another thread;
    // the returned status only says whether the announcement went out.
    virtual StatusT configureVideo(uint32_t videoFormat, uint32_t codec, uint32_t frameRate,
                                   VideoConfigResult result) = 0;
    virtual StatusT configureAudio(Au_SampleRate sampleRate, Au_EncodingFormat encoding, unsigned int channels) = 0;
    // Either a valid descriptor (the frame lies at offset, length bytes) or
    // -1 and the bytes at data. The descriptor stays the caller's.
    virtual StatusT handleVideoData(Fd& fd, const unsigned char* data, unsigned int offset, unsigned int length,
                                    unsigned long timestamp) = 0;
    virtual StatusT handleAudioData(unsigned char channel, Fd& fd, const unsigned char* data, unsigned int offset,
                                    unsigned int length, unsigned long timestamp) = 0;
    virtual StatusT start() = 0;
    virtual StatusT stop() = 0;
    virtual bool isRemote() = 0;
    virtual bool isConnected() = 0;
    virtual StatusT setAudioOutputExpectedChannels(AudioOutputExpectedChannels layout) = 0;

    // An empty listener removes the one stored; a non-empty one is called at
    // once with isConnected().
    virtual void registerConnectionListener(std::function<void(bool)> listener) = 0;
    virtual void registerRequestInputFormat(std::function<void(unsigned int)> function) = 0;
    virtual void deregisterRequestInputFormat() = 0;
    virtual void registerStreamingStatusListenFn(StreamingStatusListener function) = 0;
    virtual void deregisterStreamingStatusListenFn() = 0;
    virtual void registerMonitorRxObserver(MonitorRxObserver* observer) = 0;
    virtual void deregisterMonitorRxObserver(MonitorRxObserver* observer) = 0;
};

// The registry common to the implementations: listener functions and
// monitor observers. The listeners are called holding the registry mutex, so
// a listener must not register anything on the same object.
class OrvikZarpBase : public OrvikZarpInterface {
public:
    void registerConnectionListener(std::function<void(bool)> listener) override;
    void registerRequestInputFormat(std::function<void(unsigned int)> function) override;
    void deregisterRequestInputFormat() override;
    void registerStreamingStatusListenFn(StreamingStatusListener function) override;
    void deregisterStreamingStatusListenFn() override;
    void registerMonitorRxObserver(MonitorRxObserver* observer) override;
    void deregisterMonitorRxObserver(MonitorRxObserver* observer) override;

protected:
    // Calls of the registered parties, for the implementation.
    void notifyConnection(bool connected);
    void notifyInputFormatRequest(unsigned int request);
    void notifyStreamingStatus(ZarpRunningStatus status, int connQuality, unsigned int numReceivers);
    // Every observer in registration order. Registration waits while a frame
    // is delivered, so an observer is never called once deregistered.
    void forEachObserver(const std::function<void(MonitorRxObserver&)>& call);

private:
    // Guards mObservers; held while a frame is delivered (recursive, so an
    // observer may deregister itself from its call).
    std::recursive_mutex mObserverMutex;
    std::vector<MonitorRxObserver*> mObservers;
    // Guards the three functions; held while one runs.
    std::mutex mMutex;
    std::function<void(bool)> mZarpConnectionListener;
    std::function<void(unsigned int)> mZarpRequestInputFormat;
    StreamingStatusListener mStreamingStatusListenFn;
};
