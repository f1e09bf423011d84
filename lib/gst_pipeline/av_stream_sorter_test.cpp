// The sorter in real pipelines: encoded audio and video from live sources
// reach an FLV muxer in decoding-time order.

#include "gst_pipeline/av_stream_sorter.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "gst_pipeline/late_buffer_guard.h"
#include "support/sandbox_run.h"
#include "util/testing/log_capture.h"

namespace {

// Records what the sorter hands to its sources, in the order it does.
class RecordingSorter : public AVStreamSorter {
public:
    struct Entry {
        int index;
        unsigned long timestamp;
    };
    void onSample(int index, unsigned long timestamp, GstPtr<GstSample>& sample) override
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mEmitted.push_back({index, timestamp});
        }
        AVStreamSorter::onSample(index, timestamp, sample);
    }
    std::vector<Entry> emitted()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEmitted;
    }

private:
    std::mutex mMutex;
    std::vector<Entry> mEmitted;
};

struct Pipeline {
    GstElement* pipeline = nullptr;
    explicit Pipeline(const std::string& description)
    {
        GError* error = nullptr;
        pipeline = gst_parse_launch(description.c_str(), &error);
        if (error) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
    }
    ~Pipeline()
    {
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
    }
    GstElement* get(const char* name) const
    {
        GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), name);
        gst_object_unref(element); // the bin keeps it
        return element;
    }
};

// Plays the pipeline until the muxer's end of stream: the sorter hands each
// stream's end on, after the samples it still holds, once its sink has it.
std::string runThroughSorter(Pipeline& p, AVStreamSorter& sorter)
{
    if (gst_element_set_state(p.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return "cannot play";
    GstBus* bus = gst_element_get_bus(p.pipeline);
    const auto ended = static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
    std::string result = "timeout";
    // The bounds are for a hang: a loaded machine encodes slowly, and the
    // muxer's end follows both sinks' at once.
    for (int waited = 0, sinksEnded = 0; waited < 600000 && sinksEnded < 60000; waited += 20) {
        if (GstMessage* end = gst_bus_timed_pop_filtered(bus, 20 * GST_MSECOND, ended)) {
            result = "";
            if (GST_MESSAGE_TYPE(end) == GST_MESSAGE_ERROR) {
                GError* e = nullptr;
                gst_message_parse_error(end, &e, nullptr);
                result = e->message;
                g_error_free(e);
            }
            gst_message_unref(end);
            break;
        }
        if (gst_app_sink_is_eos(GST_APP_SINK(sorter.mAudioSink.element()))
            && gst_app_sink_is_eos(GST_APP_SINK(sorter.mVideoSink.element()))) {
            sinksEnded += 20;
            result = "no end of stream at the muxer";
        }
    }
    gst_object_unref(bus);
    gst_element_set_state(p.pipeline, GST_STATE_NULL);
    return result;
}

const char* const kVideoBranch = "videotestsrc is-live=%s num-buffers=%d ! "
                                 "video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! %s ! "
                                 "h264parse ! capsfilter caps=video/x-h264,stream-format=avc name=venc ";
const char* const kPlainEncoder = "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30";
const char* const kAudioBranch = "audiotestsrc is-live=true num-buffers=%d samplesperbuffer=1024 ! "
                                 "audio/x-raw,rate=48000,channels=2 ! faac name=aenc ";

std::string describe(bool liveVideo, int videoFrames, int audioBuffers, const std::string& file,
                     const char* encoder = kPlainEncoder)
{
    char video[768];
    char audio[512];
    snprintf(video, sizeof video, kVideoBranch, liveVideo ? "true" : "false", videoFrames, encoder);
    snprintf(audio, sizeof audio, kAudioBranch, audioBuffers);
    return std::string(video) + audio + "flvmux name=mux streamable=true ! filesink location=" + file;
}

void wire(Pipeline& p, AVStreamSorter& sorter)
{
    ASSERT_EQ(sorter.addToBin(p.pipeline), STATUS_OK);
    ASSERT_TRUE(gst_element_link(p.get("aenc"), sorter.mAudioInQueue.element()));
    ASSERT_TRUE(gst_element_link(p.get("venc"), sorter.mVideoInQueue.element()));
    ASSERT_TRUE(gst_element_link_pads(sorter.mAudioSrc.element(), "src", p.get("mux"), "audio"));
    ASSERT_TRUE(gst_element_link_pads(sorter.mVideoSrc.element(), "src", p.get("mux"), "video"));
    PipelineConfig config;
    ASSERT_EQ(sorter.configure(config), STATUS_OK);
}

TEST(AVStreamSorter, MuxerGetsAudioAndVideoInDecodingTimeOrder)
{
    // With B-frames the first frames are decoded before their segment
    // starts: negative running times, which still sort before the audio.
    struct Row {
        const char* label;
        const char* encoder;
    };
    for (const Row& row : {
             Row{"no B-frames", kPlainEncoder},
             Row{"x264 with B-frames", "x264enc speed-preset=ultrafast key-int-max=30 bframes=2 b-adapt=false"},
             Row{"omxh264enc with B-frames", "omxh264enc b-frames=2 gop-length=30"},
         }) {
        SCOPED_TRACE(row.label);
        TestSupport::Sandbox scratch("av_sorter");
        const std::string file = scratch.path("out.flv");
        Pipeline p(describe(true, 45, 70, file, row.encoder));
        ASSERT_NE(p.pipeline, nullptr);
        // The audio starts before the video, whose encoder needs a moment.
        RecordingSorter sorter;
        wire(p, sorter);
        ASSERT_EQ(runThroughSorter(p, sorter), "");

        std::vector<RecordingSorter::Entry> emitted = sorter.emitted();
        ASSERT_FALSE(emitted.empty());
        EXPECT_EQ(emitted.front().index, 1) << "audio before the first video must be dropped";
        int video = 0;
        int audio = 0;
        for (size_t i = 0; i < emitted.size(); ++i) {
            (emitted[i].index ? video : audio)++;
            if (i > 0) {
                ASSERT_LE(emitted[i - 1].timestamp, emitted[i].timestamp) << "entry " << i;
            }
        }
        EXPECT_EQ(video, 45);
        // How much of the audio comes due after the first video frame
        // depends on how long the encoder took to start (a loaded machine
        // makes the live video begin late), so the count is reported, not
        // judged: every one of the 70 buffers was taken in (the encoder
        // may add one as it drains), and once the audio goes out it goes
        // without a frame missing.
        EXPECT_GE(sorter.mStats[0].pulled.load(), 70u);
        constexpr unsigned long kAacFrameNs = 1024ul * 1000000000ul / 48000;
        std::vector<unsigned long> audioTimes;
        for (const RecordingSorter::Entry& entry : emitted)
            if (entry.index == 0)
                audioTimes.push_back(entry.timestamp);
        for (size_t i = 1; i < audioTimes.size(); ++i)
            EXPECT_LE(audioTimes[i] - audioTimes[i - 1], kAacFrameNs + 1000000) << "an audio frame is missing at " << i;
        std::printf("%s: %d audio frames came due after the first video frame\n", row.label, audio);
        EXPECT_EQ(sorter.mStats[1].pulled.load(), 45u);
        EXPECT_EQ(sorter.mStats[1].pushed.load(), 45u);
        EXPECT_EQ(sorter.mStats[0].failed.load() + sorter.mStats[1].failed.load(), 0u);

        TestSupport::RunResult probe = TestSupport::runCommand(
            {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate", "-of", "csv=p=0", file});
        EXPECT_EQ(probe.exitCode, 0) << probe.err;
        EXPECT_NE(probe.out.find("h264"), std::string::npos) << probe.out;
        EXPECT_NE(probe.out.find("aac,48000"), std::string::npos) << probe.out;
    }
}

// Audio ends early while the video goes on: the video no longer waits for
// it, and every frame reaches the muxer (a stream that stalls without
// ending still has its list bounded: av_stream_order_queue_test).
TEST(AVStreamSorter, AudioThatEndsEarlyHoldsTheVideoNoLonger)
{
    TestSupport::Sandbox scratch("av_sorter_ahead");
    Pipeline p(describe(false, 150, 3, scratch.path("out.flv")));
    ASSERT_NE(p.pipeline, nullptr);
    AVStreamSorter sorter;
    wire(p, sorter);
    std::string result;
    std::string log = Testing::captureLog([&] { result = runThroughSorter(p, sorter); });
    EXPECT_EQ(result, "");
    EXPECT_EQ(log.find("AVQ: Dropping"), std::string::npos) << log;
    EXPECT_EQ(sorter.mStats[1].pushed.load(), 150u);
}

// The times of each stream's media tags in an FLV file, audio (0) or video
// (1), in the order the tags stand; a video tag's time is its decoding time.
// The codec set-up and end tags carry no media.
std::vector<uint32_t> flvTagTimes(const std::string& file, int kind)
{
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> times;
    constexpr size_t kHeader = 9 + 4;
    constexpr size_t kTagHeader = 11;
    for (size_t at = kHeader; at + kTagHeader <= bytes.size();) {
        const uint8_t* tag = &bytes[at];
        const size_t size = size_t(tag[1]) << 16 | size_t(tag[2]) << 8 | tag[3];
        const uint32_t time = uint32_t(tag[7]) << 24 | uint32_t(tag[4]) << 16 | uint32_t(tag[5]) << 8 | tag[6];
        constexpr uint8_t kMediaPacket = 1;
        if ((tag[0] & 0x1f) == (kind == 1 ? 9 : 8) && size >= 2 && at + kTagHeader + 1 < bytes.size()
            && tag[kTagHeader + 1] == kMediaPacket)
            times.push_back(time);
        at += kTagHeader + size + 4;
    }
    return times;
}

// The video's encoder as a loaded machine starves it: once, it holds the
// encoded video for two seconds, twice the muxer's latency, while the live
// audio runs on.
struct EncoderStall {
    int encoded = 0;
    std::atomic<bool> stalled{false};
    // Audio tags the muxer wrote while the video was held.
    std::atomic<int> audioWritten{0};
};

GstPadProbeReturn stallOnce(GstPad*, GstPadProbeInfo*, gpointer data)
{
    auto* stall = static_cast<EncoderStall*>(data);
    if (++stall->encoded == 20) {
        stall->stalled = true;
        g_usleep(2 * G_USEC_PER_SEC);
        stall->stalled = false;
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn countAudioWrittenInStall(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* stall = static_cast<EncoderStall*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    uint8_t kind = 0;
    constexpr uint8_t kAudioTag = 8;
    if (buffer && stall->stalled && gst_buffer_extract(buffer, 0, &kind, 1) == 1 && kind == kAudioTag)
        ++stall->audioWritten;
    return GST_PAD_PROBE_OK;
}

// A run that passes the sorter ends at the muxer's end of stream.
std::string runToTheEnd(Pipeline& p, AVStreamSorter& sorter)
{
    if (!sorter.mPassThrough)
        return runThroughSorter(p, sorter);
    if (gst_element_set_state(p.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return "cannot play";
    GstBus* bus = gst_element_get_bus(p.pipeline);
    // Only a hang: a loaded machine encodes slowly.
    GstMessage* end = gst_bus_timed_pop_filtered(bus, 600 * GST_SECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const std::string result = !end ? "timeout" : GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS ? "" : "error";
    if (end)
        gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(p.pipeline, GST_STATE_NULL);
    return result;
}

// The video's encoder falls two seconds behind the live audio, twice the
// muxer's latency. The muxer stays live: it waits for the video no longer
// than its latency and writes the audio on (when the sorter passes it
// through). The frames that come later than that are dropped before the
// muxer and counted, so that each stream's times only go forward and none
// of the video is stamped onto the audio's time.
TEST(AVStreamSorterToMuxer, AVideoEncoderFallingBehindNeverMakesTheMuxerRepeatOrStepBack)
{
    for (const bool passThrough : {true, false}) {
        SCOPED_TRACE(passThrough ? "pass-through" : "ordering");
        TestSupport::Sandbox scratch("av_sorter_stall");
        const std::string file = scratch.path("out.flv");
        Pipeline p(describe(true, 60, 150, file));
        ASSERT_NE(p.pipeline, nullptr);
        GstElement* muxer = p.get("mux");
        g_object_set(muxer, "latency", guint64(GST_SECOND), nullptr);
        LateBufferGuard guard;
        guard.attach(muxer, GST_SECOND);
        EncoderStall stall;
        GstPad* encoderOut = gst_element_get_static_pad(p.get("venc"), "src");
        gst_pad_add_probe(encoderOut, GST_PAD_PROBE_TYPE_BUFFER, stallOnce, &stall, nullptr);
        gst_object_unref(encoderOut);
        GstPad* written = gst_element_get_static_pad(muxer, "src");
        gst_pad_add_probe(written, GST_PAD_PROBE_TYPE_BUFFER, countAudioWrittenInStall, &stall, nullptr);
        gst_object_unref(written);
        AVStreamSorter sorter;
        sorter.mPassThrough = passThrough;
        // Ordering waits for the stalled video, but inside the latency.
        sorter.mOrderQueue.mMaxWait = GST_SECOND / 2;
        ASSERT_EQ(sorter.addToBin(p.pipeline), STATUS_OK);
        ASSERT_TRUE(gst_element_link(p.get("aenc"), sorter.mAudioInQueue.element()));
        ASSERT_TRUE(gst_element_link(p.get("venc"), sorter.mVideoInQueue.element()));
        GstElement* audioOut = passThrough ? sorter.mAudioOutQueue.element() : sorter.mAudioSrc.element();
        GstElement* videoOut = passThrough ? sorter.mVideoOutQueue.element() : sorter.mVideoSrc.element();
        ASSERT_TRUE(gst_element_link_pads(audioOut, "src", muxer, "audio"));
        ASSERT_TRUE(gst_element_link_pads(videoOut, "src", muxer, "video"));
        PipelineConfig config;
        ASSERT_EQ(sorter.configure(config), STATUS_OK);
        std::string result;
        const std::string log = Testing::captureLog([&] { result = runToTheEnd(p, sorter); });
        ASSERT_EQ(result, "");

        ASSERT_EQ(stall.encoded, 60);
        for (const int kind : {0, 1}) {
            const std::vector<uint32_t> times = flvTagTimes(file, kind);
            ASSERT_GT(times.size(), 10u) << "stream " << kind;
            for (size_t i = 1; i < times.size(); ++i)
                EXPECT_LT(times[i - 1], times[i]) << (kind ? "video" : "audio") << " tag " << i;
        }
        // Both on the running time: the video's first time stands beside the
        // audio's (its encoder's segment begins 1000 hours in).
        EXPECT_LT(flvTagTimes(file, 1).front(), flvTagTimes(file, 0).front() + 1000);
        // The audio reaches the muxer while the video is held; the frames
        // held past the latency are dropped, each counted, and the rest of
        // the video reaches the file. The line is limited per process: the
        // first row tells it.
        const uint64_t dropped = guard.dropped("video");
        EXPECT_GT(dropped, 0u);
        EXPECT_LT(dropped, 60u);
        EXPECT_EQ(flvTagTimes(file, 1).size() + dropped, 60u);
        EXPECT_EQ(guard.dropped("audio"), 0u);
        EXPECT_NE(guard.summary().find("video " + std::to_string(dropped)), std::string::npos) << guard.summary();
        EXPECT_GT(stall.audioWritten.load(), 0) << "the muxer wrote no audio while the video was held";
        if (passThrough) {
            EXPECT_NE(log.find("Late video buffer at "), std::string::npos) << log;
        }
    }
}

TEST(AVStreamSorter, RefusesStepsOutOfOrder)
{
    AVStreamSorter sorter;
    PipelineConfig config;
    EXPECT_EQ(sorter.configure(config), STATUS_NOT_READY);
    EXPECT_EQ(sorter.addToBin(nullptr), STATUS_INVALID_PARAMETER);
    GstElement* bin = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("zentrel")));
    EXPECT_EQ(sorter.addToBin(bin), STATUS_OK);
    EXPECT_EQ(sorter.addToBin(bin), STATUS_NOT_READY);
    EXPECT_EQ(sorter.configure(config), STATUS_OK);
    EXPECT_EQ(sorter.mState, AVStreamSorter::kConfigured);
    gst_object_unref(bin);
}

// The video sink asks for the stream format that the codec's NAL header
// setting names, or the muxer's where it is given; pass-through mode adds
// plain queues instead.
TEST(AVStreamSorter, VideoSinkCapsFollowTheCodecAndPassThroughUsesQueues)
{
    struct Row {
        CodecConfig::Codec codec;
        CodecConfig::NalHeader header;
        const char* caps;
        const char* muxerFormat = nullptr;
    };
    const Row rows[] = {
        {CodecConfig::Codec::H264, CodecConfig::NalHeader::AnnexB, "video/x-h264, stream-format=(string)avc"},
        {CodecConfig::Codec::H264, CodecConfig::NalHeader::FourByteLen, "video/x-h264, stream-format=(string)avc3"},
        {CodecConfig::Codec::H264, CodecConfig::NalHeader::ByteStream,
         "video/x-h264, stream-format=(string)byte-stream"},
        {CodecConfig::Codec::H265, CodecConfig::NalHeader::AnnexB, "video/x-h265, stream-format=(string)hevc"},
        {CodecConfig::Codec::H265, CodecConfig::NalHeader::FourByteLen, "video/x-h265, stream-format=(string)hev1"},
        {CodecConfig::Codec::H264, CodecConfig::NalHeader::AnnexB, "video/x-h264, stream-format=(string)byte-stream",
         "byte-stream"},
        {CodecConfig::Codec::H265, CodecConfig::NalHeader::AnnexB, "video/x-h265, stream-format=(string)byte-stream",
         "byte-stream"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.caps);
        AVStreamSorter sorter;
        sorter.mVideoStreamFormat = row.muxerFormat;
        GstElement* bin = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("zentrel")));
        sorter.addToBin(bin);
        PipelineConfig config;
        config.mCodecConfig = std::make_unique<CodecConfig>();
        config.mCodecConfig->mCodec = row.codec;
        config.mCodecConfig->mNalHeader = row.header;
        ASSERT_EQ(sorter.configure(config), STATUS_OK);
        GstCaps* caps = nullptr;
        g_object_get(sorter.mVideoSink.element(), "caps", &caps, nullptr);
        ASSERT_NE(caps, nullptr);
        GlibStringPtr text(gst_caps_to_string(caps));
        EXPECT_STREQ(text.get(), row.caps);
        gst_caps_unref(caps);
        gst_object_unref(bin);
    }

    AVStreamSorter passThrough;
    passThrough.mPassThrough = true;
    GstElement* bin = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("zentrel")));
    ASSERT_EQ(passThrough.addToBin(bin), STATUS_OK);
    PipelineConfig config;
    ASSERT_EQ(passThrough.configure(config), STATUS_OK);
    GstElement* out = gst_bin_get_by_name(GST_BIN(bin), "AVSortAOutQ");
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(gst_bin_get_by_name(GST_BIN(bin), "AVSortAudSink"), nullptr);
    GstPad* pad = gst_element_get_static_pad(out, "sink");
    EXPECT_TRUE(gst_pad_is_linked(pad));
    gst_object_unref(pad);
    gst_object_unref(out);
    gst_object_unref(bin);
}

} // namespace
