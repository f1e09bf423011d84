// The media path against the co-processor simulator, inside the sandbox:
// frames in memfds through the DMA-buffer source, and (with the codec
// elements) encoded and decoded back to the simulator through the
// DMA-buffer sink.
#include <gst/allocators/allocators.h>
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <variant>
#include <sys/stat.h>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "common/dmabuf_heap.h"
#include "gst_pipeline/codec_config_factory.h"
#include "gst_pipeline/dma_sink.h"
#include "gst_pipeline/h26x_decoder.h"
#include "gst_pipeline/h26x_encoder.h"
#include "gst_pipeline/testing/codec_pipelines.h"
#include "gst_pipeline/testing/copro_channel.h"
#include "gst_pipeline/testing/pipeline_runner.h"
#include "gst_pipeline/testing/source_pipeline.h"
#include "support/sandbox_run.h"
#include "testing/media_testing.h"
#include "util/testing/log_capture.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kSocket = "/run/copro_comms_test";
constexpr uint32_t k1080pNv12 = 0x021CF013; // NV12 1920 x 1080 progressive
constexpr uint32_t kFrameSize = (1088 + 544) * 2048; // planes 1088 lines apart, 2048-byte stride
// One sixtieth of a second cut to whole nanoseconds. Expected times are multiples of this cut
// value, so frame 299 is at 4983333134 ns, not at a rounded 299/60 s.
constexpr uint64_t kFrame60 = 16666666; // ns
constexpr uint32_t kAddress = 0x40000000;

// A maxFrames of 0 sets no limit: the test that passes it expects all 300 frames.
PipelineConfig intakeConfig(uint32_t maxFrames)
{
    PipelineConfig config = Testing::rawConfig(k1080pNv12);
    config.mFrameRate = FrameRate::Fps60;
    config.mStride = BufferStride::Bytes2048;
    config.mMaxFrames = maxFrames;
    return config;
}

// What the fake sink saw of each buffer.
struct Seen {
    uint64_t pts;
    uint32_t frameId;
    uint64_t tag; // the first 8 bytes of the frame
    // Stays 0 when the memory is no DMA buffer or the query fails. The pool's keys are checked to
    // be non-zero, so a failed lookup cannot pass for a match.
    uint32_t key; // the co-processor's key of the buffer's memory
    bool dmabuf;
};

// Runs the DMA-buffer source into a fakesink and plays the firmware from a second thread.
// onHandoff records what reaches the sink, on the pipeline's streaming thread, and the tests
// compare the records with what sendFrames wrote.
class Intake : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(channel.valid());
        ASSERT_EQ(pipeline.build(), STATUS_OK);
        // fakesink emits handoff only with this property set; it is off by default.
        g_object_set(pipeline.sink.element(), "signal-handoffs", TRUE, nullptr);
        g_signal_connect(pipeline.sink.element(), "handoff", G_CALLBACK(&Intake::onHandoff), this);
        channel.start();
        // Four buffers for up to 300 frames, so each is reused many times and a frame still being
        // read would be overwritten if it came back too early.
        for (int i = 0; i < 4; ++i) {
            pool.push_back(channel.simulator().createBuffer(kFrameSize));
            ASSERT_NE(pool.back(), 0u);
        }
    }
    // Runs before the members are destroyed, so reception has stopped by the time the pipeline
    // goes.
    void TearDown() override { channel.stopReception(); }

    static void onHandoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer data)
    {
        auto* self = static_cast<Intake*>(data);
        Seen seen{GST_BUFFER_PTS(buffer), 0, 0, 0, false};
        if (const GstVeltraFrameMeta* meta = gst_buffer_get_veltra_frame_meta(buffer))
            seen.frameId = meta->frameId;
        gst_buffer_extract(buffer, 0, &seen.tag, sizeof seen.tag);
        GstMemory* memory = gst_buffer_peek_memory(buffer, 0);
        seen.dmabuf = gst_is_dmabuf_memory(memory);
        if (seen.dmabuf) {
            uint32_t words[7] = {};
            size_t count = 7;
            // The router is asked for the key that belongs to this file descriptor. A frame copied
            // into other memory would not give the pool's key.
            if (self->channel.router().query(words, &count, gst_dmabuf_memory_get_fd(memory)) == STATUS_OK)
                seen.key = words[0];
        }
        std::lock_guard<std::mutex> lock(self->mutex);
        self->seen.push_back(seen);
    }

    // The firmware's side: frames from the pool, each buffer reused once it
    // is back, then end of stream.
    std::thread sendFrames(uint32_t count)
    {
        // A failed ASSERT in here leaves only this lambda: the end-of-stream message is then not
        // sent, and the run may have to end by its time limit.
        return std::thread([this, count] {
            ASSERT_TRUE(Testing::waitForPlaying(pipeline));
            Copro::Simulator& simulator = channel.simulator();
            for (uint32_t i = 0; i < count; ++i) {
                // Frame 4 takes the buffer of frame 0 again and waits up to 10 s for its return
                // before writing into it.
                const uint32_t key = pool[i % pool.size()];
                ASSERT_TRUE(simulator.waitForReturn(key, 10s)) << "frame " << i;
                // A tag of its own for each frame: frame 5 carries 0xF00D000000000005, so a stale
                // or overwritten buffer shows at the sink.
                const uint64_t tag = 0xF00D000000000000ULL | i;
                ASSERT_EQ(simulator.writeBuffer(key, 0, &tag, sizeof tag), STATUS_OK);
                // Ids start at 1000, so an id counted up from zero on the way instead of carried
                // over would not match.
                ASSERT_EQ(simulator.resendBuffer(1, key, Testing::frameWords(kAddress, kFrameSize, 1000 + i)),
                          STATUS_OK);
            }
            simulator.send(66, {});
        });
    }

    // Declared before the pipeline, which takes its router: members are destroyed in reverse, so
    // the router outlives the source.
    Testing::CoproChannel channel{kSocket};
    Testing::SourcePipeline pipeline{channel.router(), "fakesink"};
    std::vector<uint32_t> pool;
    std::mutex mutex; // guards seen
    std::vector<Seen> seen;
};

TEST_F(Intake, ThreeHundredFramesArriveInTheSimulatorsMemoryWithFrameTimes)
{
    PipelineConfig config = intakeConfig(0);
    ASSERT_EQ(pipeline.configure(config), STATUS_OK);
    std::thread sender = sendFrames(300);
    bool timedOut = false;
    EXPECT_EQ(Testing::runPipeline(pipeline, 60, &timedOut), STATUS_OK);
    sender.join();
    EXPECT_FALSE(timedOut);

    std::ostringstream stats;
    stats << pipeline.source.stats();
    EXPECT_EQ(stats.str(), "DmaSrc buffer stats: rx=300 queued=300 drop=0 emit=300");
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seen.size(), 300u);
    for (uint32_t i = 0; i < 300; ++i) {
        EXPECT_EQ(seen[i].pts, i * kFrame60) << i;
        EXPECT_EQ(seen[i].frameId, 1000 + i) << i;
        EXPECT_EQ(seen[i].tag, 0xF00D000000000000ULL | i) << i;
        EXPECT_TRUE(seen[i].dmabuf) << i;
        EXPECT_EQ(seen[i].key, pool[i % pool.size()]) << i << ": the simulator's own buffer, not a copy";
    }
    // The last buffers may come back after the run has ended, hence the wait.
    for (uint32_t key : pool) {
        EXPECT_TRUE(channel.simulator().waitForReturn(key, 5s)) << "every frame buffer back";
    }
}

// The sender offers ten frames more than the limit, so the limit ends the run and not the
// end-of-stream message. It still waits for returns up to the last frame, which means frames
// arriving past the limit must give their buffers back too.
TEST_F(Intake, FrameLimitEndsTheRunAfterExactlyThatMany)
{
    PipelineConfig config = intakeConfig(120);
    ASSERT_EQ(pipeline.configure(config), STATUS_OK);
    std::thread sender = sendFrames(130);
    std::string log;
    StatusT result = STATUS_FAILED;
    {
        // The level belongs to the whole process, so it is set back for the tests that follow.
        const int verbosity = Syslog::verbosity;
        setLogLevel(6);
        log = Testing::captureLog([&] { result = Testing::runPipeline(pipeline, 60); });
        setLogLevel(verbosity);
    }
    sender.join();
    EXPECT_EQ(result, STATUS_OK);
    EXPECT_NE(log.find("Pipeline limit reached - trying to exit."), std::string::npos) << log;
    EXPECT_NE(log.find("End-Of-Stream reached"), std::string::npos) << log;
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen.size(), 120u);
    EXPECT_EQ(pipeline.source.stats().emit.load(), 120u);
    for (uint32_t key : pool) {
        EXPECT_TRUE(channel.simulator().waitForReturn(key, 5s)) << "every frame buffer back";
    }
}

// Releases every buffer the program hands over on the sink's id, as the
// firmware does once it has used one.
void releaseHandedBuffers(Copro::Simulator& simulator, uint16_t id)
{
    // The id is captured by value because the handler is called after this function has returned.
    // The answer repeats words 0 and 4 of the message, the latter being the frame id, and messages
    // on other ids are left alone.
    simulator.setHandler([id](Copro::Simulator& sim, const Copro::SentMessage& message) {
        if (message.id == id)
            sim.send(id, {message.words[0], 0, 0, 0, message.words[4], 0, 0});
    });
}

// The files the simulator dumped for an id, in the order they came.
std::vector<uint8_t> dumpedPayloads(const std::string& directory, uint16_t id, size_t count)
{
    std::vector<uint8_t> all;
    // Files are named by id and a number from 0, such as 7-0.bin and 7-1.bin, and joined without
    // anything between them, so the result can be compared with one continuous file.
    for (size_t n = 0; n < count; ++n) {
        const std::vector<uint8_t> part = MediaTesting::readFile(directory + "/" + std::to_string(id) + "-"
                                                                 + std::to_string(n) + ".bin");
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A parsed source bin into the DMA-buffer sink.
class SinkPipeline : public PipelineBase {
public:
    SinkPipeline(MessageRouter& router, std::string source, uint16_t id)
        : sink(router, "dmasink", false, 0, id),
          mSource(std::move(source))
    { }
    StatusT buildPipeline() override
    {
        GstParseBin source(mSource.c_str(), true);
        gst_bin_add_many(GST_BIN(mPipeline.get()), source.element(), sink.element(), nullptr);
        if (!gst_element_link(source.element(), sink.element()))
            return STATUS_FAILED;
        PipelineConfig config;
        return sink.configure(config);
    }

    DmaSinkElement sink;

private:
    std::string mSource;
};

// The same description runs twice, first into a file and then through the sink. The test source
// draws the same twelve pictures each time, so the file holds the bytes the simulator must
// receive.
TEST(SinkToSimulator, FramesInOtherMemoryAreCopiedIntoTheHeapSentAndReleased)
{
    Testing::CoproChannel channel(kSocket);
    ASSERT_TRUE(channel.valid());
    MediaTesting::ScratchDir scratch;
    const std::string frames = "videotestsrc num-buffers=12 pattern=ball ! capsfilter "
                               "caps=video/x-raw,format=NV12,width=64,height=48,framerate=30/1";
    ASSERT_EQ(MediaTesting::runPipeline(frames + " ! filesink location=" + scratch.path("expected.yuv")), "");

    // Dumping and releasing are set up before the channel starts, so the first frame is already
    // covered.
    channel.simulator().setDumpDirectory(scratch.path(""));
    releaseHandedBuffers(channel.simulator(), 7);
    {
        SinkPipeline pipeline(channel.router(), frames, 7);
        ASSERT_NE(pipeline.sink.dmaHeapAllocator(), nullptr) << "the sandbox has /dev/dma_heap/codec_output";
        StatusT built = STATUS_FAILED;
        const std::string log = Testing::captureLog([&] { built = pipeline.build(); });
        ASSERT_EQ(built, STATUS_OK) << log;
        channel.start();
        EXPECT_EQ(Testing::runPipeline(pipeline, 30), STATUS_OK);
        ASSERT_TRUE(channel.simulator().waitForSent(12));
        // Releases may arrive after the pipeline has finished, so the count is polled for up to 5
        // s (500 times 10 ms).
        const auto released = [&] { return pipeline.sink.stats().returned.load() == 12; };
        for (int i = 0; i < 500 && !released(); ++i)
            std::this_thread::sleep_for(10ms);
        std::ostringstream stats;
        stats << pipeline.sink.stats();
        // The source's frames lie in ordinary memory, so all twelve need an allocated buffer and a
        // copy: alloc and cp equal rx.
        EXPECT_EQ(stats.str(), "DmaSink buffer stats: rx=12 drop=0 alloc=12 cp=12 sent=12 returned=12");
        EXPECT_EQ(pipeline.sink.handler().outstandingCount(), 0u);
        channel.stopReception();
    }
    EXPECT_EQ(dumpedPayloads(scratch.path(""), 7, 12), MediaTesting::readFile(scratch.path("expected.yuv")));
    std::vector<uint32_t> frameIds;
    // Ids count from 0 in sending order, so this also shows that no frame was repeated or swapped.
    for (const Copro::SentMessage& message : channel.simulator().sent())
        frameIds.push_back(message.words[4]);
    EXPECT_EQ(frameIds, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(SinkToSimulator, StaleReleaseFromAnEarlierRunIsLoggedAndIgnored)
{
    Testing::CoproChannel channel(kSocket);
    ASSERT_TRUE(channel.valid());
    DmaSinkElement sink(channel.router(), "dmasink", false, 0, 7);
    channel.start();
    const std::string log = Testing::captureLog([&] {
        channel.simulator().send(7, {0xCB000123, 0, 0, 0, 4711, 0, 0});
        // The wait is inside the capture, because the release is handled asynchronously and a line
        // logged later would be missed.
        for (int i = 0; i < 500 && sink.stats().returned.load() == 0; ++i)
            std::this_thread::sleep_for(10ms);
    });
    EXPECT_NE(log.find("Received a stale output buffer release message from previous pipeline run (frameId 4711 "
                       "< oldest 0)"),
              std::string::npos)
        << log;
    channel.stopReception();
    // No bin took this element over, so its floating reference is claimed here and dropped.
    gst_object_unref(gst_object_ref_sink(sink.element()));
}

// 640 x 480 NV12 at 30 frames per second, in frames of the co-processor's
// layout: 1024-byte lines, the chroma plane 1088 lines after the luma.
constexpr uint32_t kVgaNv12 = 0x00F05013;
constexpr uint32_t kVgaWidth = 640;
constexpr uint32_t kVgaHeight = 480;
constexpr uint32_t kVgaStride = 1024;
// 1632 lines of 1024 bytes, 1671168 in all, while the packed picture has only 640 x 480 x 3 / 2 =
// 460800.
constexpr uint32_t kVgaFrameSize = (1088 + 544) * kVgaStride;
constexpr uint32_t kCodedFrames = 30;

PipelineConfig vgaConfig(PipelineConfig::Mode mode, CodecConfig::Codec codec, bool interlaced = false)
{
    // Bit 30 of the format word marks interlaced video.
    PipelineConfig config = Testing::rawConfig(kVgaNv12 | (interlaced ? 1u << 30 : 0u));
    config.mMode = mode;
    config.mType = mode == PipelineConfig::Mode::Encode ? PipelineConfig::Type::Capture
                                                        : PipelineConfig::Type::StreamRxSRT;
    // ffmpeg's test frames are standard-definition (BT.601) colours, which
    // GStreamer also assumes for raw caps of this size.
    gst_video_colorimetry_from_string(&config.mColorimetry, GST_VIDEO_COLORIMETRY_BT601);
    config.mCodecConfig = makeCodecConfig(config, codec, QualityPreset::HQ, 0);
    return config;
}

// A packed NV12 frame as the co-processor lays it out. Interlaced: the top
// field's lines first, the bottom field's F = 256 lines (128 chroma lines)
// further on, where the source places the second field.
std::vector<uint8_t> coproFrame(const uint8_t* packed, bool interlaced = false)
{
    // Zero-filled, so the 384 bytes after each 640-byte line and the unused lines hold zeros.
    std::vector<uint8_t> frame(kVgaFrameSize);
    const uint8_t* chroma = packed + kVgaWidth * kVgaHeight;
    const auto place = [&](uint32_t line, uint32_t planeLine, uint32_t fieldShift) {
        const uint32_t target = interlaced ? (line % 2) * fieldShift + line / 2 : line;
        // planeLine also picks the source plane: only luma starts at 0. A chroma line is 640 bytes
        // too, since half as many Cb and Cr samples are interleaved.
        memcpy(&frame[(planeLine + target) * kVgaStride], (planeLine ? chroma : packed) + line * kVgaWidth, kVgaWidth);
    };
    for (uint32_t line = 0; line < kVgaHeight; ++line)
        place(line, 0, 256);
    for (uint32_t line = 0; line < kVgaHeight / 2; ++line)
        place(line, 1088, 128);
    return frame;
}

// What ffprobe -count_frames reads of a raw H.264 or H.265 stream, its
// format named as a raw stream without a container needs.
std::map<std::string, std::string> probeElementaryStream(const std::string& path, const std::string& format)
{
    const TestSupport::RunResult result = TestSupport::runCommand(
        {"ffprobe", "-v", "error", "-f", format, "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,nb_read_frames", "-of", "default=noprint_wrappers=1", path});
    // All keys exist from the start, so when ffprobe fails the callers' at() finds an empty text
    // and the comparison fails instead of throwing.
    std::map<std::string, std::string> fields{
        {"codec_name", ""}, {"width", ""}, {"height", ""}, {"nb_read_frames", ""}};
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            fields[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return fields;
}

struct EncodeCase {
    // Becomes part of the test's name, so letters and digits only.
    const char* label;
    CodecConfig::Codec codec;
    // Used twice: as the input format ffprobe is told and as the codec name it must report.
    const char* codecName;
    bool interlaced;
};

class Encode : public ::testing::TestWithParam<EncodeCase> { };

// Raw frames go in from the simulator, the encoder's output is collected from its dumps and
// checked twice: ffprobe reads the format and frame count, then ffmpeg decodes it and the luma is
// compared with the input.
TEST_P(Encode, FramesFromTheSimulatorComeBackAsAStreamFfprobeReads)
{
    MediaTesting::ScratchDir scratch;
    ASSERT_EQ(MediaTesting::runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x480:rate=30",
                                     "-frames:v", std::to_string(kCodedFrames), "-pix_fmt", "nv12", "-f", "rawvideo",
                                     scratch.path("frames.nv12")}),
              0);
    const std::vector<uint8_t> packed = MediaTesting::readFile(scratch.path("frames.nv12"));
    ASSERT_EQ(packed.size(), size_t(kCodedFrames) * kVgaWidth * kVgaHeight * 3 / 2);

    Testing::CoproChannel channel(kSocket);
    ASSERT_TRUE(channel.valid());
    Copro::Simulator& simulator = channel.simulator();
    mkdir(scratch.path("out").c_str(), 0755);
    simulator.setDumpDirectory(scratch.path("out"));
    releaseHandedBuffers(simulator, 7);
    size_t sent = 0;
    {
        Testing::EncodePipeline pipeline(channel.router());
        ASSERT_EQ(pipeline.build(), STATUS_OK);
        PipelineConfig config = vgaConfig(PipelineConfig::Mode::Encode, GetParam().codec, GetParam().interlaced);
        ASSERT_TRUE(config.mCodecConfig);
        ASSERT_EQ(applyPipelineConfig(pipeline, config), STATUS_OK);
        channel.start();
        std::vector<uint32_t> pool;
        for (int i = 0; i < 4; ++i)
            pool.push_back(simulator.createBuffer(kVgaFrameSize));
        std::thread sender([&] {
            ASSERT_TRUE(Testing::waitForPlaying(pipeline));
            for (uint32_t i = 0; i < kCodedFrames; ++i) {
                const uint32_t key = pool[i % pool.size()];
                ASSERT_TRUE(simulator.waitForReturn(key, 20s)) << "frame " << i;
                const std::vector<uint8_t> frame = coproFrame(&packed[size_t(i) * kVgaWidth * kVgaHeight * 3 / 2],
                                                              GetParam().interlaced);
                ASSERT_EQ(simulator.writeBuffer(key, 0, frame.data(), frame.size()), STATUS_OK);
                ASSERT_EQ(simulator.resendBuffer(1, key, Testing::frameWords(kAddress, kVgaFrameSize, 500 + i)),
                          STATUS_OK);
            }
            simulator.send(66, {});
        });
        bool timedOut = false;
        EXPECT_EQ(Testing::runPipeline(pipeline, 90, &timedOut), STATUS_OK);
        // Joined before the next ASSERT, which may return: destroying a thread still joinable
        // would end the process.
        sender.join();
        ASSERT_FALSE(timedOut);
        // One buffer per frame is not assumed of the encoder, so the number is read from the sink
        // and used for the waits and the dumps.
        sent = pipeline.sink.stats().sent.load();
        ASSERT_GT(sent, 0u);
        ASSERT_TRUE(simulator.waitForSent(sent));
        for (int i = 0; i < 500 && pipeline.sink.stats().returned.load() < sent; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(pipeline.sink.stats().returned.load(), sent);
        EXPECT_EQ(pipeline.sink.handler().outstandingCount(), 0u) << "every buffer released";
        EXPECT_EQ(pipeline.sink.stats().drop.load(), 0u);
        std::ostringstream stats;
        stats << pipeline.source.stats();
        // The source sends an interlaced frame on as two field buffers: 30 received, 60 emitted.
        EXPECT_EQ(stats.str(),
                  std::string("DmaSrc buffer stats: rx=30 queued=30 drop=0 emit=")
                      + (GetParam().interlaced ? "60" : "30"));
        channel.stopReception();
    }
    const std::vector<uint8_t> stream = dumpedPayloads(scratch.path("out"), 7, sent);
    {
        Fd file(open(scratch.path("stream.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_EQ(write(file.get(), stream.data(), stream.size()), ssize_t(stream.size()));
    }
    const std::map<std::string, std::string> probed = probeElementaryStream(scratch.path("stream.bin"),
                                                                            GetParam().codecName);
    EXPECT_EQ(probed.at("codec_name"), GetParam().codecName);
    EXPECT_EQ(probed.at("width"), "640");
    EXPECT_EQ(probed.at("height"), "480");
    // Still 30 when interlaced: the two fields of a frame are counted as one picture.
    EXPECT_EQ(probed.at("nb_read_frames"), std::to_string(kCodedFrames));

    // Decoded again, the pictures are the frames that went in (field lines
    // in their places): luma PSNR well above what misplaced lines give.
    ASSERT_EQ(MediaTesting::runTool({"ffmpeg", "-v", "error", "-i", scratch.path("stream.bin"), "-f", "rawvideo",
                                     "-pix_fmt", "nv12", scratch.path("decoded.nv12")}),
              0);
    const std::vector<uint8_t> decoded = MediaTesting::readFile(scratch.path("decoded.nv12"));
    ASSERT_EQ(decoded.size(), packed.size());
    double squared = 0;
    size_t samples = 0;
    // Only the luma is compared: base skips whole frames of 460800 bytes and the inner loop stops
    // before the chroma.
    for (uint32_t frame = 0; frame < kCodedFrames; ++frame) {
        const size_t base = size_t(frame) * kVgaWidth * kVgaHeight * 3 / 2;
        for (size_t i = 0; i < size_t(kVgaWidth) * kVgaHeight; ++i, ++samples) {
            const double difference = double(decoded[base + i]) - double(packed[base + i]);
            squared += difference * difference;
        }
    }
    // The floor of 1e-9 avoids a division by zero for identical pictures. The limit of 35 dB
    // allows a mean squared difference of about 20.6, or some 4.5 levels per sample.
    const double psnr = 10 * std::log10(255.0 * 255.0 / std::max(squared / double(samples), 1e-9));
    EXPECT_GT(psnr, 35.0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, Encode,
                         ::testing::Values(EncodeCase{"H264", CodecConfig::Codec::H264, "h264", false},
                                           EncodeCase{"H265", CodecConfig::Codec::H265, "hevc", false},
                                           EncodeCase{"H264Interlaced", CodecConfig::Codec::H264, "h264", true}),
                         [](const ::testing::TestParamInfo<EncodeCase>& info) { return info.param.label; });

// The access units of an Annex B H.264 file, as the co-processor hands them over.
std::vector<std::vector<uint8_t>> accessUnits(const std::string& path)
{
    std::vector<std::vector<uint8_t>> units;
    GError* error = nullptr;
    // h264parse cuts the file into whole access units, one per buffer, and sync=false lets the
    // sink hand them out without waiting for their times.
    GstElement* pipeline = gst_parse_launch(
        ("filesrc location=" + path
         + " ! h264parse ! capsfilter caps=video/x-h264,stream-format=byte-stream,alignment=au"
           " ! appsink name=units sync=false")
            .c_str(),
        &error);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        // An error can come with a partly built pipeline, which then has to be released as well.
        if (pipeline)
            gst_object_unref(pipeline);
        return units;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "units");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Null means the end of the stream or 10 s without a unit; either way the caller's check of
    // the count notices missing ones.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        std::vector<uint8_t> unit(gst_buffer_get_size(buffer));
        // The buffer belongs to the sample, so its bytes are copied before the sample is released.
        gst_buffer_extract(buffer, 0, unit.data(), unit.size());
        units.push_back(std::move(unit));
        gst_sample_unref(sample);
    }
    // An element must be back in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return units;
}

TEST(Decode, CodedFramesFromTheSimulatorComeBackAsTheFramesFfmpegDecodes)
{
    MediaTesting::ScratchDir scratch;
    const std::string input = scratch.path("in.h264");
    // The option -bf 0 turns off B-frames, so coded order is also display order and unit i is
    // frame i.
    ASSERT_EQ(MediaTesting::runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x480:rate=30",
                                     "-frames:v", std::to_string(kCodedFrames), "-c:v", "libx264", "-bf", "0",
                                     "-pix_fmt", "yuv420p", "-f", "h264", input}),
              0);
    // H.264 decoding is exactly specified, so two decoders must give the same bytes; the encoder
    // test can only ask for likeness.
    ASSERT_EQ(MediaTesting::runTool({"ffmpeg", "-v", "error", "-i", input, "-f", "rawvideo", "-pix_fmt", "nv12",
                                     scratch.path("expected.nv12")}),
              0);
    const std::vector<std::vector<uint8_t>> units = accessUnits(input);
    ASSERT_EQ(units.size(), kCodedFrames);

    Testing::CoproChannel channel(kSocket);
    ASSERT_TRUE(channel.valid());
    Copro::Simulator& simulator = channel.simulator();
    mkdir(scratch.path("out").c_str(), 0755);
    simulator.setDumpDirectory(scratch.path("out"));
    releaseHandedBuffers(simulator, 7);
    size_t sent = 0;
    {
        Testing::DecodePipeline pipeline(channel.router());
        ASSERT_EQ(pipeline.build(), STATUS_OK);
        PipelineConfig config = vgaConfig(PipelineConfig::Mode::Decode, CodecConfig::Codec::H264);
        ASSERT_TRUE(config.mCodecConfig);
        ASSERT_EQ(applyPipelineConfig(pipeline, config), STATUS_OK);
        channel.start();
        std::thread sender([&] {
            ASSERT_TRUE(Testing::waitForPlaying(pipeline));
            std::vector<uint32_t> keys;
            Copro::BufferPlacement placement;
            placement.placeWords = false;
            for (uint32_t i = 0; i < units.size(); ++i) {
                // A few units in flight, as the firmware's buffers allow.
                if (i >= 4) {
                    // Unit 4 waits for the buffer of unit 0, so at most four are out at a time.
                    ASSERT_TRUE(simulator.waitForReturn(keys[i - 4], 20s)) << "unit " << i;
                }
                const uint32_t counter = i + 1;
                // Each unit gets a new buffer, as their sizes differ; a key of 0 means that it
                // could not be sent.
                keys.push_back(
                    simulator.sendBuffer(85, {kAddress, uint32_t(units[i].size()), 0, 0, 700 + i, counter, counter},
                                         units[i].data(), units[i].size(), placement));
                ASSERT_NE(keys.back(), 0u);
            }
            simulator.send(66, {});
        });
        bool timedOut = false;
        EXPECT_EQ(Testing::runPipeline(pipeline, 90, &timedOut), STATUS_OK);
        sender.join();
        ASSERT_FALSE(timedOut);
        sent = pipeline.sink.stats().sent.load();
        // One picture for each unit: the end of stream must also bring out any the decoder still
        // holds.
        EXPECT_EQ(sent, kCodedFrames);
        ASSERT_TRUE(simulator.waitForSent(sent));
        for (int i = 0; i < 500 && pipeline.sink.stats().returned.load() < sent; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(pipeline.sink.handler().outstandingCount(), 0u) << "every buffer released";
        channel.stopReception();
    }
    const std::vector<uint8_t> decoded = dumpedPayloads(scratch.path("out"), 7, sent);
    const std::vector<uint8_t> expected = MediaTesting::readFile(scratch.path("expected.nv12"));
    ASSERT_EQ(decoded.size(), expected.size());
    EXPECT_TRUE(decoded == expected) << "NV12 frames byte for byte as ffmpeg decodes them";
}

// Run a second time in a sandbox whose /dev/dma_heap is empty.
TEST(NoHeap, FramesOutsideDmaMemoryEndTheRunWithTheLoggedReason)
{
    if (std::holds_alternative<std::filesystem::path>(findDmabufHeap("codec_output")))
        GTEST_SKIP() << "runs where the heap is missing";
    Testing::CoproChannel channel(kSocket);
    ASSERT_TRUE(channel.valid());
    SinkPipeline pipeline(channel.router(),
                          "videotestsrc num-buffers=5 ! capsfilter caps=video/x-raw,format=NV12,width=64,height=48", 7);
    EXPECT_EQ(pipeline.sink.dmaHeapAllocator(), nullptr);
    // A missing heap does not stop the build; it shows when the first frame needs a buffer.
    ASSERT_EQ(pipeline.build(), STATUS_OK);
    channel.start();
    StatusT result = STATUS_FAILED;
    const std::string log = Testing::captureLog([&] { result = Testing::runPipeline(pipeline, 30); });
    EXPECT_EQ(result, STATUS_FAILED) << "a run that could hand nothing over fails";
    EXPECT_NE(log.find("unable to allocate alternate buffer"), std::string::npos) << log;
    EXPECT_NE(log.find("DmaSink: Stream EOS on error 95"), std::string::npos) << log;
    // The test source's frames are not DMA memory and there is nothing to copy them into, so no
    // message may go out.
    EXPECT_EQ(channel.simulator().sentCount(), 0u);
    channel.stopReception();
}

} // namespace
