// A live muxer linked to its peer's sink as the send pipelines link it, on a
// clock that moves only when the test moves it: while both streams flow,
// what the muxer writes reaches the sink with the clock standing still
// (nothing waits for a time to come); while one stream is missing, the
// muxer writes the other on once the clock has passed its latency.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/check/gsttestclock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "gst_pipeline/gst_ptr.h"
#include "muxed_send_pipeline.h"

namespace {

using namespace std::chrono_literals;

constexpr GstClockTime kLatency = GST_SECOND;
constexpr GstClockTime kFrame = GST_SECOND / 30;
constexpr GstClockTime kAudioBlock = GST_SECOND * 1024 / 44100;
// Only a hang: the muxer's thread writes what it may within moments.
constexpr auto kHangBound = 20s;
constexpr guint kHangBoundMs = 20000;

enum FlvTag : guint8 { kAudioTag = 8, kVideoTag = 9 };

// appsrc (video) + appsrc (audio) -> flvmux (live, 1 s latency) -> appsink,
// the sink linked by linkMuxerToPeer. The appsink syncs to the clock unless
// told otherwise, as the protocols' sinks do.
class LiveMux {
public:
    LiveMux()
        : mClock(GST_TEST_CLOCK(gst_test_clock_new()))
    {
        mPipeline = gst_pipeline_new(nullptr);
        mVideo = makeSource("video/x-flash-video");
        mAudio = makeSource("audio/x-raw,format=S16LE,layout=interleaved,channels=1,rate=44100");
        mMuxer = gst_element_factory_make("flvmux", nullptr);
        mSink = gst_element_factory_make("appsink", nullptr);
        g_object_set(mMuxer, "streamable", TRUE, "latency", kLatency, nullptr);
        gst_util_set_object_arg(G_OBJECT(mMuxer), "start-time-selection", "first");
        gst_bin_add_many(GST_BIN(mPipeline), mVideo, mAudio, mMuxer, mSink, nullptr);
        linked = gst_element_link_pads(mVideo, "src", mMuxer, "video")
            && gst_element_link_pads(mAudio, "src", mMuxer, "audio") && linkMuxerToPeer(mMuxer, mSink);
        GstAppSinkCallbacks callbacks = {};
        callbacks.new_sample = &LiveMux::onSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(mSink), &callbacks, this, nullptr);
        // Running time is the test clock's time from 0.
        gst_pipeline_use_clock(GST_PIPELINE(mPipeline), GST_CLOCK(mClock));
        gst_element_set_start_time(mPipeline, GST_CLOCK_TIME_NONE);
        gst_element_set_base_time(mPipeline, 0);
    }
    ~LiveMux()
    {
        gst_element_set_state(mPipeline, GST_STATE_NULL);
        gst_object_unref(mPipeline);
        gst_object_unref(mClock);
    }

    bool play() { return gst_element_set_state(mPipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE; }

    // The clock moved on to `pts` (never back), then one buffer of the
    // stream stamped so.
    void push(GstElement* source, GstClockTime pts, GstClockTime duration)
    {
        if (gst_clock_get_time(GST_CLOCK(mClock)) < pts)
            gst_test_clock_set_time(mClock, pts);
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 64, nullptr);
        gst_buffer_memset(buffer, 0, 0, 64);
        GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = pts;
        GST_BUFFER_DURATION(buffer) = duration;
        gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
    }

    // Both streams from 0, each buffer pushed when its time comes, up to
    // `until`; the times of each stream's buffers.
    struct Pushed {
        std::vector<GstClockTime> video;
        std::vector<GstClockTime> audio;
    };
    Pushed pushBoth(GstClockTime until)
    {
        Pushed pushed;
        GstClockTime video = 0, audio = 0;
        while (video < until || audio < until) {
            if (video <= audio) {
                push(mVideo, video, kFrame);
                pushed.video.push_back(video);
                video += kFrame;
            } else {
                push(mAudio, audio, kAudioBlock);
                pushed.audio.push_back(audio);
                audio += kAudioBlock;
            }
        }
        return pushed;
    }

    // Waits (a hang bound only) until the sink has `count` tags of that
    // kind; false when it did not get them.
    bool awaitTags(FlvTag kind, size_t count)
    {
        const auto end = std::chrono::steady_clock::now() + kHangBound;
        while (tags(kind) < count) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    size_t tags(FlvTag kind)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t count = 0;
        for (const auto& tag : mTags)
            count += tag.first == kind ? 1 : 0;
        return count;
    }

    // The time of the newest tag of that kind the sink took.
    GstClockTime newest(FlvTag kind)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        GstClockTime time = GST_CLOCK_TIME_NONE;
        for (const auto& tag : mTags)
            time = tag.first == kind ? tag.second : time;
        return time;
    }

    // The time of the clock wait that the pipeline is held on (a hang
    // bound only); GST_CLOCK_TIME_NONE when none came.
    GstClockTime pendingWait()
    {
        const auto end = std::chrono::steady_clock::now() + kHangBound;
        while (std::chrono::steady_clock::now() < end) {
            if (!gst_test_clock_timed_wait_for_multiple_pending_ids(mClock, 1, kHangBoundMs, nullptr))
                return GST_CLOCK_TIME_NONE;
            // A buffer that reached the muxer meanwhile ends the wait, and
            // the muxer waits anew.
            const GstClockTime time = gst_test_clock_get_next_entry_time(mClock);
            if (time != GST_CLOCK_TIME_NONE)
                return time;
        }
        return GST_CLOCK_TIME_NONE;
    }

    GstTestClock* clock() const { return mClock; }
    GstElement* video() const { return mVideo; }
    GstElement* audio() const { return mAudio; }

    bool linked = false;

private:
    GstElement* makeSource(const char* caps)
    {
        GstElement* source = gst_element_factory_make("appsrc", nullptr);
        GstPtr<GstCaps> parsed(gst_caps_from_string(caps));
        g_object_set(source, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", parsed.get(), "min-latency", gint64(0),
                     nullptr);
        return source;
    }

    // appsink's streaming thread
    static GstFlowReturn onSample(GstAppSink* sink, gpointer self)
    {
        GstPtr<GstSample> sample(gst_app_sink_pull_sample(sink));
        GstBuffer* buffer = sample ? gst_sample_get_buffer(sample.get()) : nullptr;
        guint8 first = 0;
        if (buffer && gst_buffer_extract(buffer, 0, &first, 1) == 1) {
            auto* mux = static_cast<LiveMux*>(self);
            std::lock_guard<std::mutex> lock(mux->mMutex);
            mux->mTags.push_back({guint8(first & 0x1F), GST_BUFFER_PTS(buffer)});
        }
        return GST_FLOW_OK;
    }

    GstTestClock* mClock;
    GstElement* mPipeline = nullptr;
    GstElement* mVideo = nullptr;
    GstElement* mAudio = nullptr;
    GstElement* mMuxer = nullptr;
    GstElement* mSink = nullptr;
    std::mutex mMutex; // guards mTags
    // The kind (the first byte's tag type) and time of each buffer the sink
    // took.
    std::vector<std::pair<guint8, GstClockTime>> mTags;
};

// How many of the times are at or before `time`.
size_t upTo(const std::vector<GstClockTime>& times, GstClockTime time)
{
    size_t count = 0;
    for (GstClockTime t : times)
        count += t <= time ? 1 : 0;
    return count;
}

TEST(MuxerToPeer, WhileBothStreamsFlowTheSinkGetsWhatIsMuxedWithTheClockStandingStill)
{
    LiveMux mux;
    ASSERT_TRUE(mux.linked);
    ASSERT_TRUE(mux.play());
    // Ten frames and the audio beside them, each pushed when its time came;
    // the clock then stands at the last one's time, far inside the latency.
    const LiveMux::Pushed pushed = mux.pushBoth(10 * kFrame);
    const GstClockTime now = gst_clock_get_time(GST_CLOCK(mux.clock()));
    // The muxer writes in time order while both streams have a buffer: all
    // up to the older of the two streams' newest buffers.
    const GstClockTime written = std::min(pushed.video.back(), pushed.audio.back());
    const size_t frames = upTo(pushed.video, written), blocks = upTo(pushed.audio, written);
    EXPECT_TRUE(mux.awaitTags(kVideoTag, frames)) << mux.tags(kVideoTag) << " of " << frames << " frames";
    EXPECT_TRUE(mux.awaitTags(kAudioTag, blocks)) << mux.tags(kAudioTag) << " of " << blocks << " audio blocks";
    EXPECT_EQ(gst_clock_get_time(GST_CLOCK(mux.clock())), now);
}

TEST(MuxerToPeer, AMissingStreamIsWaitedForNoLongerThanTheLatency)
{
    LiveMux mux;
    ASSERT_TRUE(mux.linked);
    ASSERT_TRUE(mux.play());
    const LiveMux::Pushed pushed = mux.pushBoth(5 * kFrame);
    const GstClockTime written = std::min(pushed.video.back(), pushed.audio.back());
    ASSERT_TRUE(mux.awaitTags(kAudioTag, upTo(pushed.audio, written)));
    // The camera stops; the audio goes on for half the latency and is held.
    const GstClockTime stalled = pushed.video.back();
    GstClockTime audio = pushed.audio.back() + kAudioBlock;
    for (; audio < stalled + kLatency / 2; audio += kAudioBlock)
        mux.push(mux.audio(), audio, kAudioBlock);
    const size_t held = mux.tags(kAudioTag);
    // The muxer waits for the video until a latency past what it wrote last.
    const GstClockTime wakes = mux.pendingWait();
    ASSERT_NE(wakes, GST_CLOCK_TIME_NONE) << "the muxer does not wait for the clock";
    EXPECT_GT(wakes, gst_clock_get_time(GST_CLOCK(mux.clock())));
    EXPECT_LE(wakes, stalled + kLatency);
    EXPECT_EQ(mux.tags(kAudioTag), held) << "audio written before the muxer's wait ran out";
    // Then the audio goes on alone, each block a latency after its time at
    // the most: the clock moves only to the muxer's waits.
    for (int wait = 0; wait < 200 && mux.tags(kAudioTag) < held + 20; ++wait) {
        const GstClockTime next = mux.pendingWait();
        ASSERT_NE(next, GST_CLOCK_TIME_NONE) << "the muxer stopped waiting after " << wait << " waits";
        // The audio due by then comes in, and the clock moves on to the wait.
        for (; audio <= next; audio += kAudioBlock)
            mux.push(mux.audio(), audio, kAudioBlock);
        gst_test_clock_crank(mux.clock());
    }
    EXPECT_TRUE(mux.awaitTags(kAudioTag, held + 20)) << mux.tags(kAudioTag) - held << " of 20 audio blocks";
    EXPECT_LE(gst_clock_get_time(GST_CLOCK(mux.clock())), mux.newest(kAudioTag) + kLatency);
}

} // namespace
