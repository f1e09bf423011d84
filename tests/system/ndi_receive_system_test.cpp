// NDI receive end to end: the sender tool serves a 1080p H.264 stream at
// 30000/1001 with stereo sound from the sandbox; the receive elements
// connect, report the formats to the co-processor simulator over the
// mailbox, and deliver every frame into a pipeline.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "copro/simulator.h"
#include "event/dispatcher_thread.h"
#include "gst_pipeline/ndi_src.h"
#include "message_router/ipi_driver.h"
#include "message_router/router.h"
#include "support/sandbox_run.h"
#include "testing/ndi_testing.h"
#include "util/crc32.h"

namespace {

using TestSupport::RunResult;
using TestSupport::Sandbox;

struct GstEnvironment : ::testing::Environment {
    void SetUp() override { gst_init(nullptr, nullptr); }
};
const auto* const kGstEnvironment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

constexpr int kFrames = 60;

void markWanted(GstElement*, guint, gpointer flag)
{
    static_cast<std::atomic<bool>*>(flag)->store(true);
}

TEST(NdiReceiveSystem, SenderToolToPipelineAndCoprocessor)
{
    NdiTesting::usePrivateRegistry();
    Sandbox sandbox("ndi_receive");
    const std::string stream = sandbox.path("source.h264");
    RunResult made = TestSupport::runCommand({"ffmpeg",
                                              "-v",
                                              "error",
                                              "-f",
                                              "lavfi",
                                              "-i",
                                              "testsrc2=size=1920x1080:rate=30000/1001",
                                              "-frames:v",
                                              std::to_string(kFrames),
                                              "-c:v",
                                              "libx264",
                                              "-preset",
                                              "ultrafast",
                                              "-g",
                                              "30",
                                              "-bf",
                                              "0",
                                              "-pix_fmt",
                                              "yuv420p",
                                              stream});
    ASSERT_EQ(made.exitCode, 0) << made.err;

    // The co-processor's side of zentrel's mailbox, and the program's side.
    Copro::Simulator simulator(sandbox.path("copro_comms_data"));
    ASSERT_TRUE(simulator.valid());
    DispatcherThread events("videoEvents");
    // Reception ends (the mailbox goes) before the router.
    Router router;
    IpiInterface mailbox(simulator.path().c_str(), &events.dispatcher());
    ASSERT_GE(mailbox.fd(), 0);
    router.setInterface(&mailbox);
    mailbox.start();
    ASSERT_TRUE(simulator.waitForConnections(1));

    // The probe ends three frame periods after it starts, however late the
    // first frames come. On a slow machine it can end before the sender's
    // first sound, and then the pipeline leaves sound out; such a try is made
    // again with a new sender. The future waits for its sender on every path.
    NdiSrcConnection connection;
    NdiAudioSrcElement audio(connection, router, nullptr, "ndiAudioSrc");
    NdiVideoSrcElement video(connection, router, nullptr, "ndiVideoSrc");
    std::future<RunResult> sender;
    std::string url;
    constexpr int kTries = 5;
    for (int attempt = 1;; ++attempt) {
        const std::string name = "receive-test-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        sender = std::async(std::launch::async, [&sandbox, &stream, name] {
            return sandbox.run({TestSupport::buildPath("platform/ndi/ndi-send"), "--name", name, "--h264", stream,
                                "--size", "1920x1080", "--rate", "30000/1001", "--tone", "440", "--channels", "2",
                                "--wait-connection-ms", "20000", "--linger-ms", "1000"});
        });
        url = NdiTesting::findSenderUrl(name, 20000);
        ASSERT_FALSE(url.empty());
        ASSERT_EQ(connection.connect(url, true), STATUS_OK);
        if (connection.mAudio.no_channels > 0 && connection.mAudio.sample_rate > 0)
            break;
        ASSERT_LT(attempt, kTries) << "the probe saw no sound in " << kTries << " tries";
        sender.get();
        std::this_thread::sleep_for(std::chrono::milliseconds(500 * attempt));
    }
    EXPECT_EQ(connection.mBufferFormat, 19);

    GstElement* pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("zentrel")));
    Element videoCaps;
    videoCaps.make("capsfilter", "videoCaps");
    Element audioCaps;
    audioCaps.make("capsfilter", "audioCaps");
    GstElement* videoSink = gst_element_factory_make("appsink", "videoOut");
    GstElement* audioSink = gst_element_factory_make("appsink", "audioOut");
    g_object_set(videoSink, "sync", FALSE, nullptr);
    g_object_set(audioSink, "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), video.element(), videoCaps.element(), videoSink, audio.element(),
                     audioCaps.element(), audioSink, nullptr);
    ASSERT_TRUE(gst_element_link_many(video.element(), videoCaps.element(), videoSink, nullptr));
    ASSERT_TRUE(gst_element_link_many(audio.element(), audioCaps.element(), audioSink, nullptr));

    PipelineConfig config;
    ASSERT_EQ(video.setup(config), STATUS_OK);
    ASSERT_EQ(video.setCaps(config, videoCaps), STATUS_OK);
    ASSERT_EQ(audio.setup(config), STATUS_OK);
    ASSERT_EQ(audio.setCaps(config, audioCaps), STATUS_OK);
    EXPECT_EQ(config.mFrameRate, FrameRate::Fps29_97);
    // The appsrc queues stay unbounded here: every frame is to come through.
    std::atomic<bool> videoWanted{false};
    std::atomic<bool> audioWanted{false};
    g_object_set(video.element(), "max-bytes", guint64(0), nullptr);
    g_object_set(audio.element(), "max-bytes", guint64(0), nullptr);
    g_signal_connect(video.element(), "need-data", G_CALLBACK(markWanted), &videoWanted);
    g_signal_connect(audio.element(), "need-data", G_CALLBACK(markWanted), &audioWanted);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    for (int i = 0; i < 500 && !(videoWanted && audioWanted); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The pipeline's capture loop: queued frames first, then as they come,
    // until the sender has been quiet for a second.
    std::ofstream dump(sandbox.path("received.h264"), std::ios::binary);
    int quiet = 0;
    int pulled = 0;
    while (quiet < 10) {
        const StatusT v = video.captureFrame();
        const StatusT a = audio.captureFrame();
        ASSERT_TRUE(v == STATUS_OK || v == STATUS_NOTHING_TO_DO) << v;
        ASSERT_TRUE(a == STATUS_OK || a == STATUS_NOTHING_TO_DO) << a;
        quiet = v == STATUS_OK || a == STATUS_OK ? 0 : quiet + 1;
        while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(videoSink), 0)) {
            GstMapInfo info;
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            gst_buffer_map(buffer, &info, GST_MAP_READ);
            dump.write(reinterpret_cast<const char*>(info.data), std::streamsize(info.size));
            gst_buffer_unmap(buffer, &info);
            gst_sample_unref(sample);
            ++pulled;
        }
    }
    dump.close();
    // Each sound block that reached the pipeline: its first sample, counted
    // from the sender's first, and how many it holds (16-bit stereo).
    struct SoundBlock {
        int64_t start;
        int64_t samples;
    };
    std::vector<SoundBlock> heard;
    while (heard.size() < audio.mStats.emitted.load()) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(audioSink), 10 * GST_SECOND);
        if (!sample)
            break;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        const int64_t pts = int64_t(GST_BUFFER_PTS(buffer));
        heard.push_back({(pts * 48000 + GST_SECOND / 2) / GST_SECOND, int64_t(gst_buffer_get_size(buffer) / 4)});
        gst_sample_unref(sample);
    }
    const RunResult served = sender.get();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);

    ASSERT_EQ(served.exitCode, 0) << served.err << served.out;
    EXPECT_NE(served.out.find("sent " + std::to_string(kFrames) + " video frames"), std::string::npos) << served.out;
    EXPECT_EQ(video.mStats.emitted.load(), uint32_t(kFrames));
    EXPECT_EQ(video.mStats.dropped.load(), 0u);
    EXPECT_EQ(pulled, kFrames);
    // "sent <n> video frames, <m> audio frames, ...". Sound that arrived
    // ahead of the first picture has nothing to go with and is left out; how
    // much that is depends on how far the sender's sound ran ahead of its
    // pictures. From the first block on, every sample the sender sent
    // reaches the pipeline, in order, none twice.
    const size_t at = served.out.find("video frames, ");
    ASSERT_NE(at, std::string::npos);
    const int audioSent = std::stoi(served.out.substr(at + 14));
    EXPECT_GE(audioSent, kFrames);
    EXPECT_LE(audio.mStats.emitted.load(), uint32_t(audioSent));
    EXPECT_EQ(audio.mStats.dropped.load(), 0u);
    ASSERT_EQ(heard.size(), audio.mStats.emitted.load());
    ASSERT_FALSE(heard.empty());
    int64_t next = heard.front().start;
    for (size_t i = 0; i < heard.size(); ++i) {
        EXPECT_EQ(heard[i].start, next) << "block " << i;
        next = heard[i].start + heard[i].samples;
    }
    EXPECT_EQ(next, int64_t{kFrames} * 48000 * 1001 / 30000) << "the sound ends where the sender's ends";

    RunResult probe = TestSupport::runCommand({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                               "-show_entries", "stream=width,height,nb_read_frames", "-of",
                                               "default=nw=1", sandbox.path("received.h264")});
    ASSERT_EQ(probe.exitCode, 0) << probe.err;
    EXPECT_NE(probe.out.find("width=1920\nheight=1080\nnb_read_frames=" + std::to_string(kFrames)), std::string::npos)
        << probe.out;

    // Messages 25 and 26 with the reply flag and the source's words.
    ASSERT_TRUE(simulator.waitForSent(2));
    const uint32_t sourceId = crc32(0xFFFFFFFF, url.data(), uint32_t(url.size()));
    bool sawVideo = false;
    bool sawAudio = false;
    for (const Copro::SentMessage& message : simulator.sent()) {
        if (message.id == 25) {
            sawVideo = true;
            EXPECT_EQ(message.flags, 0x80);
            EXPECT_EQ(message.words[0], sourceId);
            EXPECT_EQ(message.words[1], 1920u | 1080u << 16);
            EXPECT_EQ(message.words[2], 30000u | 1001u << 16);
            EXPECT_EQ(message.words[3], 0u | 1u << 8 | 2u << 16 | 1u << 24);
        } else if (message.id == 26) {
            sawAudio = true;
            EXPECT_EQ(message.flags, 0x80);
            EXPECT_EQ(message.words[0], sourceId);
            EXPECT_EQ(message.words[1], 48000u);
            EXPECT_EQ(message.words[2], 2u);
        }
    }
    EXPECT_TRUE(sawVideo);
    EXPECT_TRUE(sawAudio);
}

} // namespace
