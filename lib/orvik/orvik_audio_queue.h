#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "event/event.h"
#include "event/event_hook.h"
#include "orvik/orvik_audio_helper.h"
#include "orvik/orvik_zarp_interface.h"
#include "orvik/windowed_stat.h"
#include "util/fd.h"
#include "util/log_rate_limit.h"
#include "util/status.h"

// The gateway's outgoing audio: gathers the channel buffers a peer sends
// for one capture time into one frame, holds frames long enough to absorb
// the jitter of their arrival, and hands them to the ZARP sender one frame
// at a time, paced by a clock near the AAC frame period (21.333 ms) on the
// dispatcher it was built with. Statistics of input period, input latency
// and output spacing are logged every 500 frames.
//
// Layouts (slots per frame) and what each slot carries:
//   3: channel 1, channel 2, talkback;  2: channel 1, channel 2;  1: talkback.
//
//   OrvikAudioQueue audio(&serviceThread.dispatcher(), gateway);
//   audio.setAudioOutputExpectedChannels(MultiMonoChannels);
//   audio.handleAudioData(0, fd, nullptr, offset, length, timestampNs);   // main thread
//   audio.stopPacer();                                                    // show disconnected
class OrvikAudioQueue {
public:
    class Delegate {
    public:
        // The ZARP part is connected to the show (or the direct peer).
        virtual bool isConnected() = 0;
        // The device transmits: direct transmit, or cloud mode with the
        // show's transmit mode.
        virtual bool deviceTransmits() = 0;
        // The show takes a talkback stream.
        virtual bool showTakesTalkback() = 0;
        // One frame; a channel not sent is null with length 0. Called on the
        // pacer's thread without the queue's lock held.
        virtual StatusT sendAudio(const uint8_t* channel1, const uint8_t* channel2, const uint8_t* talkback,
                                  int length1, int length2, int length3, uint64_t timestamp) = 0;
        // When the ZARP live show connected (CLOCK_MONOTONIC_RAW ns), if it is.
        virtual std::optional<int64_t> showConnectedTime() = 0;
        // The frame time of the last video access unit handed over, if any.
        virtual std::optional<uint64_t> lastVideoTimestamp() = 0;

    protected:
        ~Delegate() = default;
    };

    static constexpr unsigned kDefaultLayout = 2;
    static constexpr int64_t kFramePeriodNs = 21333000;
    static constexpr uint32_t kDefaultPeriodUs = 21333;
    // Polling while nothing is ready, and the shortest period ever set.
    static constexpr uint32_t kPollPeriodUs = 500;

    OrvikAudioQueue(Dispatcher* dispatcher, Delegate& delegate);
    ~OrvikAudioQueue();
    OrvikAudioQueue(const OrvikAudioQueue&) = delete;
    OrvikAudioQueue& operator=(const OrvikAudioQueue&) = delete;

    // The slots per frame for a peer's layout value.
    static unsigned layoutFor(AudioOutputExpectedChannels value);

    // main thread
    // With a descriptor (>= 0) maps offset .. offset + length of it;
    // otherwise takes length bytes at data. STATUS_FAILED without either,
    // when the mapping fails, or (counted, logged, before the buffer is
    // touched) for a length past kMaxAudioFrameBytes; STATUS_OK when the buffer reached the queue,
    // even if the queue then drops it.
    StatusT handleAudioData(uint8_t channel, Fd& fd, const uint8_t* data, unsigned offset, unsigned length,
                            uint64_t timestamp);
    // Sets the layout and empties the queue; STATUS_OK.
    StatusT setAudioOutputExpectedChannels(AudioOutputExpectedChannels value);

    // any thread
    // A new audio format: forgets queued frames, statistics and the pacing.
    void onAudioFormatConfigured(StatusT result);
    void resetAudioStatistics();
    // The show went away: the pacer stops until the queue fills again.
    void stopPacer();
    bool pacerRunning() const { return mPacerRunning.load(); }
    size_t queuedFrames();
    unsigned layout();

private:
    // The pacer's tick (the dispatcher's thread).
    void onAudioPacerTick();
    struct ChannelArrival {
        int64_t time = 0;
        bool valid = false;
    };

    // The slot that carries talkback in a layout, or -1.
    static int talkbackSlot(unsigned layout);
    void queueAudio(uint8_t channel, const uint8_t* data, size_t size, MMapAligned* mapping, uint64_t timestamp);
    // Under mAudioMutex.
    bool complete(const OrvikAudioHelper& frame, bool talkbackTaken) const;
    size_t countComplete(bool talkbackTaken) const;
    StatusT sendDataToOrvik(const OrvikAudioHelper& frame, uint64_t timestamp);
    void logStatistics(int64_t age, int64_t tickTime, size_t completeFrames, uint64_t timestamp,
                       std::optional<uint64_t> lastVideo);
    // The dispatcher's thread.
    void setPacerPeriod(int64_t microseconds);
    void fireAgainNow();
    void onPacerWake();

    Delegate& mDelegate;

    // Guards the queue, the layout, the pacing times and the counters below;
    // taken before a statistic's own mutex.
    std::mutex mAudioMutex;
    unsigned mLayout = kDefaultLayout;
    std::map<uint64_t, std::unique_ptr<OrvikAudioHelper>> mQueue;
    std::optional<int64_t> mLastSendTime;
    std::optional<uint64_t> mLastAudioTimestamp;
    uint32_t mSuppressedOvertime = 0;
    uint64_t mFramesSent = 0;
    std::optional<int64_t> mLastOvertimeLog;
    // The pacer's lines come with its ticks, the unreadable buffer's with
    // every frame: each is told once per interval, with the number held back.
    LogRateLimit mSuppressedLogLimit;
    LogRateLimit mOvertimeLogLimit;
    LogRateLimit mUnreadableLogLimit;
    // Audio for a slot the show does not take comes with every block: told
    // once per interval, and at once again for a new layout.
    LogRateLimit mRefusalLogLimit;

    WindowedStat mInLatency;
    WindowedStat mOutDeltaTs;
    WindowedStat mInPeriod;
    // main thread
    uint64_t mUnreadableFrames = 0; // buffers that did not hold their frame
    uint64_t mOversizedFrames = 0; // frames longer than any audio frame
    std::vector<ChannelArrival> mArrivals;
    std::mutex mArrivalMutex;

    // The pacer. Only the dispatcher's thread touches the clock; other
    // threads set the running flag and wake it.
    std::atomic<bool> mPacerRunning{false};
    std::atomic<bool> mFireNow{false};
    uint32_t mPeriodUs = kDefaultPeriodUs;
    EventHook<OrvikAudioQueue, void, Clock> mPacerClock;
    EventHook<OrvikAudioQueue, void, Event> mPacerWake;
};
