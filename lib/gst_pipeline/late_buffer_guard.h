#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

// Stands before a live aggregating muxer (flvmux, mpegtsmux) and drops, on each of its
// inputs, a buffer that comes too late to be written in time order. A live
// muxer waits for a missing stream no longer than its latency, then writes
// the other streams ahead, so that one stalled input never stops the rest. A
// buffer that comes after that, with a time before what was written, would
// have its time repeated or stepped back by the muxer (players and servers
// refuse such a stream). So a buffer whose time lies more than the latency
// behind the running time, or behind the latest time the muxer wrote, is
// dropped here and counted, as a live encoder skips a frame it cannot
// deliver in time; it is never restamped. One rate-limited line tells it.
//
//   LateBufferGuard guard;                  // outlives the pipeline's run
//   g_object_set(muxer, "latency", latencyNs, nullptr);
//   guard.attach(muxer, latencyNs);         // before the pipeline plays
//   ...
//   guard.dropped("video");                 // the count of one input
//
// Covers the sink pads the muxer has and every one requested later; the
// muxer must stamp what it writes with the running time of its input (flvmux
// does when "streamable", mpegtsmux always).
// Threads: attach and the destructor on the thread that builds and tears
// down the pipeline; the probes on the streaming threads; dropped and
// summary from any thread.
class LateBufferGuard {
public:
    LateBufferGuard() = default;
    ~LateBufferGuard();
    LateBufferGuard(const LateBufferGuard&) = delete;
    LateBufferGuard& operator=(const LateBufferGuard&) = delete;

    // How the live muxer gets past an input that stalls.
    enum class Stalls {
        // It writes the others on once its latency has passed (flvmux).
        kMuxerTimesOut,
        // It waits for every input for good (mpegtsmux): each buffer of a
        // flowing input passes the stalled ones over up to the latency
        // behind the running time with a gap, so the muxer writes the
        // flowing ones on as late as its latency, as one that times out.
        kFilledWithGaps,
    };

    // Once per muxer; a second call is ignored.
    void attach(GstElement* muxer, uint64_t latencyNs, Stalls stalls = Stalls::kMuxerTimesOut);
    // Buffers dropped so far on the muxer's input of that name: its pad
    // template's ("video", "audio"), else its media kind ("video" for
    // "video/x-h264" caps), else the pad's own.
    uint64_t dropped(const std::string& pad) const;
    // "late buffers dropped before the muxer: video 3, audio 0".
    std::string summary() const;
    // The stream is ending with the input of that name (the video at a
    // switch-off): from now on a buffer of another input that lies past
    // that input's latest is dropped, so that the stream ends where its last
    // frame is, not with audio the muxer would write on alone (a capture
    // card that stopped with the frames starts again at the clock's time).
    // Nothing without such an input.
    void endWith(const std::string& input);

private:
    struct Input {
        LateBufferGuard* guard;
        GstPad* pad; // a reference of its own
        gulong probe;
        std::string name; // empty: named by its caps (nameOf)
        std::atomic<uint64_t> dropped{0};
        // The running time its latest buffer reaches (time and duration);
        // 0 before its first buffer.
        std::atomic<uint64_t> latest{0};
        // How far gaps have passed it over (Stalls::kFilledWithGaps).
        std::atomic<uint64_t> passedOver{0};
    };

    static std::string nameOf(const Input& input);
    static GstPadProbeReturn onInputBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer input);
    static GstPadProbeReturn onWritten(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static void onPadAdded(GstElement* muxer, GstPad* pad, gpointer self);
    void watch(GstPad* pad);
    // Whether a buffer at running time `time` still comes in time; `why`
    // says what it is late for when not.
    bool inTime(uint64_t time, GstClockTime now, std::string& why) const;
    // A gap up to running time `until` on each input but `flowing` whose
    // latest lies before it (one that has begun).
    void fillStalledInputs(const Input& flowing, uint64_t until);
    // After endWith: whether a buffer of `input` at `time` lies past the
    // last one of the input the stream ends with (told once).
    bool pastTheEnd(const Input& input, uint64_t time);
    void noteWritten(GstBuffer* buffer);

    GstElement* mMuxer = nullptr; // a reference of its own
    uint64_t mLatencyNs = 0;
    Stalls mStalls = Stalls::kMuxerTimesOut;
    gulong mPadAdded = 0;
    GstPad* mOutput = nullptr; // the muxer's src pad, a reference of its own
    gulong mOutputProbe = 0;
    // The highest running time the muxer has written; none before the first.
    std::atomic<uint64_t> mWritten{GST_CLOCK_TIME_NONE};
    // The input the stream ends with (endWith), null until then.
    std::atomic<const Input*> mEndsWith{nullptr};
    std::atomic<bool> mEndTold{false};
    mutable std::mutex mMutex; // guards mInputs (the list; each count is atomic)
    std::deque<std::unique_ptr<Input>> mInputs;
};
