// The NDI receive side: connecting and probing a source, the formats it
// reports to the co-processor, and frames into the pipeline.

#include "gst_pipeline/ndi_src.h"

#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "gst_pipeline/gst_ptr.h"
#include "testing/lying_sender.h"
#include "testing/ndi_testing.h"
#include "util/crc32.h"
#include "util/testing/log_capture.h"

namespace {

using namespace NdiTesting;

// Runs once, before the first test of the program. There is no TearDown, so the NDI library stays
// initialised until the process ends.
struct NdiEnvironment : ::testing::Environment {
    void SetUp() override
    {
        usePrivateRegistry();
        NDIlib_initialize();
    }
};
// Registration has to happen before RUN_ALL_TESTS, which an initialiser at namespace scope
// ensures. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const kNdiEnvironment = ::testing::AddGlobalTestEnvironment(new NdiEnvironment);

// Access units of a short H.264 stream made by x264: the first holds the
// parameter sets and an IDR picture.
std::vector<std::vector<uint8_t>> h264AccessUnits(int frames)
{
    // The byte-stream, alignment=au caps make each appsink buffer exactly one access unit with
    // start codes. The zerolatency tuning avoids reordered frames, and sync=false hands the units
    // out without waiting for their presentation times.
    const std::string description = "videotestsrc num-buffers=" + std::to_string(frames)
        + " ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! "
          "x264enc key-int-max=30 tune=zerolatency ! h264parse ! "
          "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=sink sync=false";
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::vector<std::vector<uint8_t>> units;
    // A null sample means end of stream or ten seconds without data, and both end the loop. A
    // stalled encoder therefore gives fewer units instead of a hang, which is why the callers
    // check the size of the result.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        std::vector<uint8_t> unit(gst_buffer_get_size(buffer));
        gst_buffer_extract(buffer, 0, unit.data(), unit.size());
        units.push_back(std::move(unit));
        gst_sample_unref(sample);
    }
    // An element must be back in the NULL state before its last reference goes. The sink needs an
    // unref of its own, because gst_bin_get_by_name returned a new reference.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return units;
}

// A playing pipeline of the source element into an appsink (not synced).
GstElement* playInto(GstElement* source, GstElement*& sink)
{
    // The caller owns the returned pipeline and has to set it to NULL and unref it. The sink
    // handed back through the parameter is only borrowed: the bin owns it, so it is valid no
    // longer than the pipeline.
    GstElement* pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("zentrel")));
    sink = gst_element_factory_make("appsink", nullptr);
    g_object_set(sink, "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, sink, nullptr);
    gst_element_link(source, sink);
    // The state change may still be in progress when this returns. A caller that depends on the
    // playing state waits with gst_element_get_state.
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    return pipeline;
}

// A source of the test's own that sends every 10 ms while a receiver is
// connected: video (compressed access units in turn, or raw frames) and
// audio frames of 1024 samples.
class TestSource {
public:
    struct Video {
        uint32_t fourcc = ndiFourCC("UYVY");
        int width = 64;
        int height = 32;
        int rateN = 30000;
        int rateD = 1001;
        std::vector<std::vector<uint8_t>> units; // compressed when not empty
    };
    struct Audio {
        uint32_t fourcc = ndiFourCC("FLTp");
        int channels = 2;
        int rate = 48000;
    };

    // The process id keeps names apart between test programs running at the same time, and the
    // counter keeps them apart within one. The counter is a plain int, so sources are to be made
    // on one thread. The sender exists before the thread starts, since run() uses it without a
    // check.
    TestSource(Video video, std::optional<Audio> audio)
        : mVideo(std::move(video)),
          mAudio(audio)
    {
        static int counter = 0;
        mName = "src-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        mSender = makeSender(mName.c_str());
        mThread = std::thread([this] { run(); });
    }
    // The order matters: the thread must have left run() before the sender that it uses is
    // destroyed. The join takes at most about one round of the loop.
    ~TestSource()
    {
        mStop = true;
        mThread.join();
        NDIlib_send_destroy(mSender);
    }
    std::string url() const { return findSenderUrl(mName); }
    int videoSent() const { return mVideoSent.load(); }

private:
    void run()
    {
        // Two bytes per pixel, as UYVY needs: the default 64x32 picture takes 4096 bytes.
        std::vector<uint8_t> picture(size_t(mVideo.width) * mVideo.height * 2, 0x80);
        // One plane of 1024 floats per channel, so stereo takes 2048. Without audio the count is
        // zero and the vector stays empty.
        std::vector<float> samples(1024 * size_t(mAudio ? mAudio->channels : 0), 0.25f);
        std::vector<std::unique_ptr<CompressedSend>> pending;
        size_t next = 0;
        while (!mStop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Nothing is sent and the unit index does not move while no receiver is connected, so
            // the first frame sent is always units[0]. The probing test relies on that to put
            // pictures without parameter sets first.
            if (NDIlib_send_get_no_connections(mSender, 0) == 0)
                continue;
            NDIlib_video_frame_v2_t frame{};
            frame.xres = mVideo.width;
            frame.yres = mVideo.height;
            frame.FourCC = static_cast<NDIlib_FourCC_video_type_e>(mVideo.fourcc);
            frame.frame_rate_N = mVideo.rateN;
            frame.frame_rate_D = mVideo.rateD;
            frame.frame_format_type = NDIlib_frame_format_type_progressive;
            frame.timecode = NDIlib_send_timecode_synthesize;
            frame.timestamp = 1000000 + mVideoSent.load();
            if (mVideo.units.empty()) {
                frame.p_data = picture.data();
                frame.line_stride_in_bytes = mVideo.width * 2;
                NDIlib_send_send_video_v2(mSender, &frame);
            } else {
                // The units repeat without end: with 15 of them, the sixteenth frame is units[0]
                // again.
                const auto& unit = mVideo.units[next++ % mVideo.units.size()];
                pending.push_back(std::make_unique<CompressedSend>(mVideo.fourcc, false, unit, std::vector<uint8_t>()));
                const NDIlib_frame_scatter_t scatter = pending.back()->scatter();
                // The asynchronous send may return while the library still reads the blocks, so
                // their owner stays in pending. The following call with a null frame waits until
                // the library is done with them, and only then may pending be cleared.
                NDIlib_send_send_video_scatter_async(mSender, &frame, &scatter);
                NDIlib_send_send_video_async_v2(mSender, nullptr); // the blocks may go now
                pending.clear();
            }
            mVideoSent++;
            if (mAudio) {
                NDIlib_audio_frame_v3_t audio{};
                audio.sample_rate = mAudio->rate;
                audio.no_channels = mAudio->channels;
                audio.no_samples = 1024;
                audio.timecode = NDIlib_send_timecode_synthesize;
                audio.FourCC = static_cast<NDIlib_FourCC_audio_type_e>(mAudio->fourcc);
                audio.p_data = reinterpret_cast<uint8_t*>(samples.data());
                // The stride and the data size share one union, so only one of them is set. Planar
                // float gives the distance between channels, 1024 * 4 = 4096 bytes. Any other
                // FourCC is sent as a payload of 64 bytes from the same sample buffer, which is no
                // valid compressed audio.
                if (mAudio->fourcc == ndiFourCC("FLTp"))
                    audio.channel_stride_in_bytes = 1024 * 4;
                else
                    audio.data_size_in_bytes = 64;
                NDIlib_send_send_audio_v3(mSender, &audio);
            }
        }
    }

    Video mVideo;
    std::optional<Audio> mAudio;
    std::string mName;
    NDIlib_send_instance_t mSender = nullptr;
    std::atomic<bool> mStop{false};
    std::atomic<int> mVideoSent{0};
    std::thread mThread;
};

// An empty name and a name that is no address fail with different statuses. Either way a line must
// be logged and no receiver may be left behind.
TEST(NdiSrcConnection, RefusesNamesThatAreNoAddress)
{
    struct Row {
        const char* name;
        StatusT status;
        const char* line;
    };
    const Row rows[] = {
        {"", STATUS_INVALID_PARAMETER, "No NDI source specified!"},
        {"Camera (1)", STATUS_NOT_FOUND, "Failed to find \"Camera (1)\""},
        {"host name:5961", STATUS_NOT_FOUND, "Failed to find \"host name:5961\""},
    };
    setLogLevel(6);
    for (const Row& row : rows) {
        NdiSrcConnection connection;
        StatusT status = STATUS_OK;
        std::string log = Testing::captureLog([&] { status = connection.connect(row.name, true); });
        EXPECT_EQ(status, row.status) << row.name;
        EXPECT_NE(log.find(row.line), std::string::npos) << log;
        EXPECT_FALSE(connection.hasReceiver());
    }
}

// The format is reported twice, directly and through setup(), which must send its message even
// though it fails.
TEST(NdiVideoSrcElement, ReportsNothingReceivedBeforeAnyConnection)
{
    NdiSrcConnection connection;
    RecordingRouter router;
    NdiVideoSrcElement video(connection, router, nullptr, "ndiVideoSrc");
    video.reportVideoFormat();
    PipelineConfig config;
    EXPECT_EQ(video.setup(config), STATUS_NOT_FOUND);
    auto sent = router.sent();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& message : sent) {
        EXPECT_TRUE(message.reply);
        EXPECT_EQ(message.id, 25);
    }
    // The words are source id, width with height in the upper half, rate numerator with
    // denominator in the upper half, and format codes. The rate is still 0 here because the
    // element has not yet taken over the connection's record.
    EXPECT_EQ(sent[0].words, (std::vector<uint32_t>{0, 0, 0, 4u << 8 | 7u << 16 | 1u << 24}));
    // Set-up takes the initial record's rate, and still reports no source.
    EXPECT_EQ(sent[1].words, (std::vector<uint32_t>{0, 0, 30000u | 1001u << 16, 4u << 8 | 7u << 16 | 1u << 24}));
    // A new element has a floating reference. Taking and dropping it frees an element that was
    // never put into a bin; in the other tests the pipeline does this.
    gst_object_unref(gst_object_ref_sink(video.element()));
}

// A stream whose first frames carry no parameter sets is probed until one
// does; the frames seen while probing are delivered first, without their
// packet header.
TEST(NdiSrcConnection, ProbesAnH264SourceUntilItsSequenceParameterSet)
{
    auto units = h264AccessUnits(12);
    // Guards the iterators below, which reach up to units.begin() + 8.
    ASSERT_GE(units.size(), 12u);
    TestSource::Video video;
    video.fourcc = ndiFourCC("H264");
    video.width = 320;
    video.height = 240;
    // Three pictures without parameter sets, then the stream from its start.
    video.units.assign(units.begin() + 5, units.begin() + 8);
    // The cycle is 3 + 12 = 15 units long, and the first parameter sets come with its fourth unit.
    video.units.insert(video.units.end(), units.begin(), units.end());
    TestSource source(video, TestSource::Audio{});
    const std::string url = source.url();
    ASSERT_FALSE(url.empty());

    NdiSrcConnection connection;
    ASSERT_EQ(connection.connect(url, true), STATUS_OK);
    // 19 is BufferFormat::NV12, 8 bits 4:2:0, which matches the I420 pictures that were encoded.
    EXPECT_EQ(connection.mBufferFormat, 19);
    // The id is computed from the URL as passed to connect(), not from the sender's name.
    EXPECT_EQ(connection.mSourceId, crc32(0xFFFFFFFF, url.data(), uint32_t(url.size())));
    // Three pictures without parameter sets and the one that ends the probe must all have been
    // kept.
    EXPECT_GE(connection.mVideoQueue.size(), 4u);

    RecordingRouter router;
    NdiVideoSrcElement element(connection, router, nullptr, "ndiVideoSrc");
    PipelineConfig config;
    ASSERT_EQ(element.setup(config), STATUS_OK);
    EXPECT_EQ(config.mFrameRate, FrameRate::Fps29_97);
    // 320 / 8 = 40 goes to bits 8-17 and 240 / 8 = 30 to bits 18-26. With buffer format 19 and bit
    // 28 set, the word is 0x10782813.
    EXPECT_EQ(config.mVideoFormat.word, 19u | (320u / 8) << 8 | (240u / 8) << 18 | 0x10000000u);
    ASSERT_NE(config.mCodecConfig, nullptr);
    EXPECT_EQ(config.mCodecConfig->mCodec, CodecConfig::Codec::H264);
    auto sent = router.sent();
    ASSERT_EQ(sent.size(), 1u);
    // The size word is 0x00F00140, 240 above 320. In the last word the codes differ from those of
    // a raw source, which has 4 in bits 8-15 and 7 from bit 16 on.
    EXPECT_EQ(sent[0].words,
              (std::vector<uint32_t>{connection.mSourceId, 320u | 240u << 16, 30000u | 1001u << 16,
                                     0u | 1u << 8 | 2u << 16 | 1u << 24}));

    // The queued frames come out first, into a pipeline that wants them.
    GstElement* sink = nullptr;
    GstElement* pipeline = playInto(element.element(), sink);
    // The bound keeps a silent source from hanging the test. STATUS_NOTHING_TO_DO is a normal
    // answer here, as a call may find no frame or an appsrc that does not want one.
    for (int i = 0; i < 200 && element.mStats.emitted.load() < 8; ++i) {
        StatusT status = element.captureFrame();
        ASSERT_TRUE(status == STATUS_OK || status == STATUS_NOTHING_TO_DO) << status;
    }
    EXPECT_GE(element.mStats.emitted.load(), 8u);
    GstSample* first = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_SECOND);
    ASSERT_NE(first, nullptr);
    GstBuffer* buffer = gst_sample_get_buffer(first);
    std::vector<uint8_t> head(4);
    gst_buffer_extract(buffer, 0, head.data(), 4);
    // A start code at the very beginning shows that the packet header was taken off. Offset 0
    // shows that this is the first buffer pushed.
    EXPECT_EQ(head, (std::vector<uint8_t>{0, 0, 0, 1}));
    EXPECT_EQ(GST_BUFFER_OFFSET(buffer), 0u);
    gst_sample_unref(first);
    // The flow signals carry a pointer to the element, so the streaming threads must have stopped
    // before the element goes out of scope.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

// Any local process may be a source, and one may claim a frame far larger
// than what it sends: the element delivers what arrived, behind the packet
// header, and nothing beyond it.
TEST(NdiVideoSrcElement, AFrameIsDeliveredAsFarAsItWasCarried)
{
    const auto units = h264AccessUnits(1);
    ASSERT_FALSE(units.empty());
    const std::vector<uint8_t>& unit = units[0];
    // The packet header is 44 bytes: its own size at offset 0, the FourCC at 4, the key frame flag
    // at 32 and the payload size at 36. The rest stays zero. The payload size is the true one;
    // only the frame around the packet claims more.
    const uint32_t headerSize = 44, fourcc = ndiFourCC("H264"), key = 1, dataSize = uint32_t(unit.size());
    std::vector<uint8_t> packet(headerSize);
    std::memcpy(&packet[0], &headerSize, 4);
    std::memcpy(&packet[4], &fourcc, 4);
    std::memcpy(&packet[32], &key, 4);
    std::memcpy(&packet[36], &dataSize, 4);
    packet.insert(packet.end(), unit.begin(), unit.end());
    using NdiWireTesting::LyingSender;
    std::vector<std::vector<uint8_t>> frames;
    // Each frame claims 256 << 20 = 268435456 bytes but carries only the header and one access
    // unit. All are key frames with parameter sets, so decoding could start at any of them.
    for (int i = 0; i < 100; ++i)
        frames.push_back(LyingSender::video(NdiWireTesting::videoBody(fourcc, 320, 240, 256 << 20, i), packet));
    LyingSender source(frames);

    NdiSrcConnection connection;
    ASSERT_EQ(connection.connect(source.url(), true), STATUS_OK);
    EXPECT_EQ(connection.mBufferFormat, 19);
    RecordingRouter router;
    NdiVideoSrcElement element(connection, router, nullptr, "ndiVideoSrc");
    PipelineConfig config;
    ASSERT_EQ(element.setup(config), STATUS_OK);
    GstElement* sink = nullptr;
    GstElement* pipeline = playInto(element.element(), sink);
    // Frames taken before the pipeline wants them are dropped: there are
    // more, taken at a frame rate's pace.
    gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND);
    // The supply is limited to 100 frames, so the pause between calls keeps them from being used
    // up before two were pushed.
    for (int i = 0; i < 100 && element.mStats.emitted.load() < 2; ++i) {
        element.captureFrame();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(element.mStats.emitted.load(), 2u);
    for (int i = 0; i < 2; ++i) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_SECOND);
        ASSERT_NE(sample, nullptr);
        // The exact size proves both ends: neither the 44 header bytes nor anything of the claimed
        // length is in the buffer.
        EXPECT_EQ(gst_buffer_get_size(gst_sample_get_buffer(sample)), unit.size());
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

// Uncompressed sources: the configuration's rate code and the words of
// message 25 follow the source's rate.
TEST(NdiVideoSrcElement, RawSourcesSetTheFrameRateCode)
{
    struct Row {
        int n;
        int d;
        FrameRate code;
    };
    const Row rows[] = {{60000, 1001, FrameRate::Fps59_94},
                        {30000, 1001, FrameRate::Fps29_97},
                        {25, 1, FrameRate::Fps25},
                        {120000, 1001, FrameRate::Fps119_88}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.n) + "/" + std::to_string(row.d));
        TestSource::Video video;
        video.rateN = row.n;
        video.rateD = row.d;
        TestSource source(video, std::nullopt);
        const std::string url = source.url();
        ASSERT_FALSE(url.empty());
        NdiSrcConnection connection;
        ASSERT_EQ(connection.connect(url, false), STATUS_OK);
        RecordingRouter router;
        NdiVideoSrcElement element(connection, router, nullptr, "ndiVideoSrc");
        PipelineConfig config;
        ASSERT_EQ(element.setup(config), STATUS_OK);
        EXPECT_EQ(config.mFrameRate, row.code);
        auto sent = router.sent();
        ASSERT_EQ(sent.size(), 1u);
        // Only the low 16 bits of the numerator fit. 60000 passes unchanged, but 120000 is
        // reported as 120000 - 65536 = 54464. The configuration's rate code is still the one for
        // 119.88.
        EXPECT_EQ(sent[0].words[2], (uint32_t(row.n) & 0xFFFF) | uint32_t(row.d) << 16);
        // Raw, buffer format unknown, low bandwidth as connected.
        EXPECT_EQ(sent[0].words[3], 4u << 8 | 7u << 16 | 0u << 24);

        // A frame that nobody asked for is counted as dropped and freed.
        StatusT status = STATUS_OK;
        // The element is in no playing pipeline, so no need-data signal has marked it as wanting
        // frames. Several calls are allowed because one can time out before a frame arrives.
        for (int i = 0; i < 20 && element.mStats.rx.load() == 0; ++i)
            status = element.captureFrame();
        EXPECT_EQ(status, STATUS_NOTHING_TO_DO);
        EXPECT_EQ(element.mStats.dropped.load(), element.mStats.rx.load());
        EXPECT_EQ(element.mStats.emitted.load(), 0u);
        gst_object_unref(gst_object_ref_sink(element.element()));
    }
}

TEST(NdiAudioSrcElement, ReportsTheAudioFormatAndRefusesCompressedAudio)
{
    struct Row {
        const char* label;
        TestSource::Audio audio;
        StatusT setup;
        uint32_t word2;
    };
    // The last column has the channel count in its low half and a compression code from bit 16 on:
    // 0 for float, 1 for AAC, 2 for Opus. The message is expected even where setup() refuses the
    // format, so the co-processor learns what the source sends.
    const Row rows[] = {
        {"stereo float", {ndiFourCC("FLTp"), 2, 48000}, STATUS_OK, 2},
        {"three channels count as four", {ndiFourCC("FLTp"), 3, 48000}, STATUS_OK, 4},
        {"AAC", {0x000000FF, 2, 48000}, STATUS_NOT_IMPLEMENTED, 2 | 1u << 16},
        {"Opus", {ndiFourCC("Opus"), 2, 48000}, STATUS_FAILED, 2 | 2u << 16},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The probe ends three frame periods after it starts, however late
        // the first frames come. On a slow machine it can end before the
        // source's first sound, and then there is no format to report; such
        // a try is made again with a new source.
        std::unique_ptr<TestSource> source;
        // Declared after the source and so destroyed before it: the sender outlives the receiver
        // connected to it. The same connection is used again for each new try.
        NdiSrcConnection connection;
        constexpr int kTries = 5;
        for (int attempt = 1;; ++attempt) {
            source = std::make_unique<TestSource>(TestSource::Video{}, row.audio);
            const std::string url = source->url();
            ASSERT_FALSE(url.empty());
            ASSERT_EQ(connection.connect(url, true), STATUS_OK);
            if (connection.mAudio.no_channels > 0 && connection.mAudio.sample_rate > 0)
                break;
            ASSERT_LT(attempt, kTries) << "the probe saw no sound in " << kTries << " tries";
            // The pause grows from 500 to 2000 ms over the first four tries. The fifth failure
            // stops at the assertion above.
            std::this_thread::sleep_for(std::chrono::milliseconds(500 * attempt));
        }
        RecordingRouter router;
        NdiAudioSrcElement element(connection, router, nullptr, "ndiAudioSrc");
        PipelineConfig config;
        EXPECT_EQ(element.setup(config), row.setup);
        auto sent = router.sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(sent[0].reply);
        EXPECT_EQ(sent[0].id, 26);
        EXPECT_EQ(sent[0].words, (std::vector<uint32_t>{connection.mSourceId, 48000, row.word2}));
        gst_object_unref(gst_object_ref_sink(element.element()));
    }
}

// The printers and the FourCC mapping need no connection, so records filled in by hand are enough.
TEST(NdiSrcPrinters, FormatsAndStats)
{
    NDIlib_video_frame_v2_t video = NdiSrcConnection::initialVideo();
    video.xres = 1920;
    video.yres = 1080;
    EXPECT_EQ(printVideoFormat(video), "UYVY 1920x1080 @ 30000/1001 P");
    video.frame_format_type = NDIlib_frame_format_type_interleaved;
    EXPECT_EQ(printVideoFormat(video), "UYVY 1920x1080 @ 30000/1001 I");
    NDIlib_audio_frame_v3_t audio = NdiSrcConnection::initialAudio();
    audio.no_channels = 2;
    audio.sample_rate = 48000;
    EXPECT_EQ(printAudioFormat(audio), "FLTp 2x 48000");
    NdiSrcElementBase::Stats stats;
    stats.rx = 5;
    stats.dropped = 2;
    stats.emitted = 3;
    std::ostringstream text;
    text << stats;
    EXPECT_EQ(text.str(), "buffer stats: rx=5 queued=0 dropped=2 emitted=3");
    // The lower-case FourCC also counts as H.265. P216 is a valid NDI format without a mapping
    // here, so it must come out as unknown and not as a similar format.
    EXPECT_EQ(videoFormatFromFourCC(ndiFourCC("hevc")), GST_VIDEO_FORMAT_ENCODED);
    EXPECT_EQ(videoFormatFromFourCC(ndiFourCC("BGRX")), GST_VIDEO_FORMAT_BGRx);
    EXPECT_EQ(videoFormatFromFourCC(ndiFourCC("P216")), GST_VIDEO_FORMAT_UNKNOWN);
}

} // namespace
