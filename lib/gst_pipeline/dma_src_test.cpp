/*
 * Drives a DmaSrcElement the way its owner and the co-processor would: frame messages go in
 * through a Router, buffers come out of a small pipeline, and the test compares their times,
 * metadata, counters and log lines. The fixture builds the pipeline, and the tests configure it
 * before they play it, because frames that come before configure() are dropped. Messages are
 * dispatched on the test's own thread, so counters, observers and log lines can be checked as soon
 * as the call returns, while buffers are pulled from the sink. The fixture for coded frames adds a
 * decode configuration and returns each frame's PTS and DTS.
 */
#include "gst_pipeline/dma_src.h"

#include <gst/allocators/allocators.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "common/open_fd_count_test_util.h"
#include "gst_pipeline/capture_time_probe.h"
#include "gst_pipeline/testing/source_pipeline.h"
#include "message_router/router.h"
#include "util/testing/log_capture.h"

namespace {

using Testing::captureLog;
using Testing::frameWords;
using Testing::makeMemfd;
using Testing::rawConfig;
using Testing::SourcePipeline;

constexpr uint32_t kNv12_64x48 = 0x00180813;
// 1632 lines of 1024 bytes are 1671168 bytes, 0x198000 in hexadecimal, which is how the log line
// for a short frame prints it. The 64x48 picture fills only a corner: the plane distance and the
// stride decide the size, not the visible height and width.
constexpr uint32_t kExpectedSize = (1088 + 544) * 1024; // planes 1088 lines apart, stride 1024
// One second in ns divided by 30 and rounded down, as frameDurationNs() does. Expected times are
// multiples of this rounded value, so they must not be computed as n x 1 s / 30.
constexpr uint64_t kD = 33333333; // 30 frames per second
constexpr uint32_t kAddress = 0x20000000; // page-aligned: offset 0

// What the statements logged with info priority admitted.
template <class F>
std::string captureInfo(F&& statements)
{
    // The verbosity is global to the process, so it is put back afterwards; otherwise the tests
    // that run later would log at this level too. An ASSERT inside the statements leaves only the
    // lambda, so a caller that depends on its results must check them again.
    const int verbosity = Syslog::verbosity;
    setLogLevel(6);
    std::string log = captureLog(std::forward<F>(statements));
    setLogLevel(verbosity);
    return log;
}

std::string statsOf(const DmaSrcElement& source)
{
    std::ostringstream text;
    text << source.stats();
    return text.str();
}

// The descriptor is a named local because the handlers take it by reference and may move it out;
// one that no handler took belongs to this call and ends with it.
StatusT sendFrame(Router& router, uint16_t id, Fd descriptor, const std::vector<uint32_t>& words)
{
    return router.dispatch(0, id, descriptor, words.data(), words.size());
}

StatusT sendRaw(Router& router, uint32_t frameId, uint32_t timecode = 0, uint32_t length = kExpectedSize)
{
    // The file has the full frame size whatever length the message claims, so the two can be made
    // to disagree. The last argument of frameWords() is the timecode for a raw frame; for a coded
    // frame the same place carries the decode counter.
    return sendFrame(router, 1, makeMemfd(kExpectedSize), frameWords(kAddress, length, frameId, 0, timecode));
}

// The buffer belongs to the sample, so the pointer is valid only while the caller keeps the
// sample. Null stands for a pull that brought nothing.
GstBuffer* bufferOf(const GstPtr<GstSample>& sample)
{
    return sample ? gst_sample_get_buffer(sample.get()) : nullptr;
}

class DmaSrc : public ::testing::Test {
protected:
    // Only builds: several tests change the element or its configuration before it plays. A fatal
    // failure here makes gtest skip the test body.
    void SetUp() override { ASSERT_EQ(pipeline.build(), STATUS_OK); }

    // The owner's order: configure, then play.
    void configureAndPlay(PipelineConfig& config)
    {
        // An ASSERT in a helper returns from the helper only. After a failure here the calling
        // test still goes on and fails again at its first missing buffer.
        ASSERT_EQ(pipeline.configure(config), STATUS_OK);
        ASSERT_TRUE(pipeline.play());
    }

    // Must be declared before the pipeline. Members are destroyed in reverse order, and the
    // element unregisters its handlers from the router in its destructor, so the router has to
    // outlive it.
    Router router;
    SourcePipeline pipeline{router};
};

TEST_F(DmaSrc, RawFramesAreWrappedStampedAndPushedWithoutCopy)
{
    PipelineConfig config = rawConfig(kNv12_64x48);
    configureAndPlay(config);
    GstCaps* caps = nullptr;
    // g_object_get() hands out a reference of its own, hence the unref below once the text has
    // been made.
    g_object_get(pipeline.caps.element(), "caps", &caps, nullptr);
    GlibStringPtr capsText(gst_caps_to_string(caps));
    gst_caps_unref(caps);
    EXPECT_STREQ(capsText.get(),
                 "video/x-raw, width=(int)64, height=(int)48, format=(string)NV12, "
                 "stride=(int)1024, interlace-mode=(string)progressive, "
                 "framerate=(fraction)30/1");

    // Timecode word: flag bit 7 with hours 10, minutes 20, seconds 30, frames 12.
    const uint32_t timecode = 0x80 | 10 | 20 << 8 | 30 << 16 | 12 << 24;
    for (uint32_t i = 0; i < 3; ++i) {
        // The file is 4096 bytes longer than a frame and the message claims 10 bytes more than a
        // frame, so the claimed range lies inside the file. The buffer size checked below
        // therefore comes from cutting to the frame size and not from the end of the file.
        Fd frame = makeMemfd(kExpectedSize + 4096);
        struct stat frameStatus { };
        // Read before the descriptor is moved into the message. The inode identifies the memory
        // even if the pushed buffer holds it under another descriptor number.
        fstat(frame.get(), &frameStatus);
        const std::vector<uint32_t> words = frameWords(kAddress, kExpectedSize + 10, 100 + i, 0, timecode);
        EXPECT_EQ(sendFrame(router, 1, std::move(frame), words), STATUS_OK);
        GstPtr<GstSample> sample = pipeline.pull();
        GstBuffer* buffer = bufferOf(sample);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(GST_BUFFER_PTS(buffer), i * kD);
        // Raw frames have no decode order, so the element leaves the DTS unset; only coded frames
        // get one.
        EXPECT_EQ(GST_BUFFER_DTS(buffer), GST_CLOCK_TIME_NONE);
        EXPECT_EQ(GST_BUFFER_DURATION(buffer), kD);
        EXPECT_EQ(GST_BUFFER_OFFSET(buffer), i);
        // Longer than one frame: cut to the frame's size.
        EXPECT_EQ(gst_buffer_get_size(buffer), kExpectedSize);

        GstMemory* memory = gst_buffer_peek_memory(buffer, 0);
        ASSERT_TRUE(gst_is_dmabuf_memory(memory));
        struct stat pushedStatus { };
        fstat(gst_dmabuf_memory_get_fd(memory), &pushedStatus);
        EXPECT_EQ(pushedStatus.st_ino, frameStatus.st_ino) << "the frame's own memory";

        const GstVeltraFrameMeta* meta = gst_buffer_get_veltra_frame_meta(buffer);
        ASSERT_NE(meta, nullptr);
        EXPECT_EQ(meta->frameId, 100 + i);
        EXPECT_GT(meta->timestamp, 0u);
        // The last four bytes are the hours, minutes, seconds and frames of the word above: 0x0A
        // is 10, 0x14 is 20, 0x1E is 30 and 0x0C is 12. The flag bit is taken out of the hours
        // byte, which would otherwise read 0x8A.
        EXPECT_EQ(memcmp(&meta->timecode, "\x01\x01\x0A\x14\x1E\x0C", 6), 0);

        const GstVideoMeta* video = gst_buffer_get_video_meta(buffer);
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(video->format, GST_VIDEO_FORMAT_NV12);
        EXPECT_EQ(video->width, 64u);
        EXPECT_EQ(video->height, 48u);
        EXPECT_EQ(video->n_planes, 2u);
        EXPECT_EQ(video->offset[0], 0u);
        // The chroma plane starts after 1088 lines although only 48 are visible. The alignment
        // below describes the difference: 1040 lines of padding at the bottom and 960 pixels at
        // the right.
        EXPECT_EQ(video->offset[1], 1088u * 1024);
        EXPECT_EQ(video->stride[0], 1024);
        EXPECT_EQ(video->stride[1], 1024);
        EXPECT_EQ(video->alignment.padding_bottom, 1088u - 48);
        EXPECT_EQ(video->alignment.padding_right, 1024u - 64);
    }
    EXPECT_EQ(statsOf(pipeline.source), "DmaSrc buffer stats: rx=3 queued=3 drop=0 emit=3");
}

// A reader that was starved takes the frames captured meanwhile back to
// back: their metadata still carries the times they were due, a frame
// period apart, not the moment they were taken.
TEST_F(DmaSrc, ABacklogTakenLateIsStampedWithTheFramesDueTimes)
{
    PipelineConfig config = rawConfig(kNv12_64x48);
    configureAndPlay(config);
    // Copies the stamp out before the sample is released, since the metadata lives in the buffer.
    // 0 stands for a missing buffer or missing metadata, which is why the first stamp is checked
    // against 0.
    auto stampOfNext = [&] {
        GstPtr<GstSample> sample = pipeline.pull();
        const GstVeltraFrameMeta* meta = bufferOf(sample) ? gst_buffer_get_veltra_frame_meta(bufferOf(sample))
                                                          : nullptr;
        return meta ? meta->timestamp : 0;
    };
    ASSERT_EQ(sendRaw(router, 500), STATUS_OK);
    const uint64_t first = stampOfNext();
    ASSERT_NE(first, 0u);
    // Six frame periods were captured while nobody read; taken at least
    // this much later, whatever the machine's load.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Frame 506 is due six periods, about 200 ms, after frame 500. The sleep was 300 ms, so each
    // of these frames is already past its due time when it is taken and must carry exactly that
    // time.
    for (uint32_t k = 1; k <= 6; ++k) {
        ASSERT_EQ(sendRaw(router, 500 + k), STATUS_OK);
        EXPECT_EQ(stampOfNext(), first + k * kD) << "frame " << k;
    }
    // A frame that comes before its place on that cadence (the device's
    // clock runs fast, or frames went missing unseen) is never stamped
    // later than it came.
    const uint64_t before = monotonicRawNs();
    // Counter 540 would be due 40 periods, about 1.33 s, after the first frame, but it comes after
    // little more than the sleep. Its stamp must therefore lie between the two clock readings
    // around the call.
    ASSERT_EQ(sendRaw(router, 500 + 40), STATUS_OK);
    const uint64_t early = stampOfNext();
    EXPECT_GE(early, before);
    EXPECT_LE(early, monotonicRawNs());
}

TEST_F(DmaSrc, FrameOffsetComesFromTheAddressWithinItsPage)
{
    PipelineConfig config = rawConfig(kNv12_64x48);
    configureAndPlay(config);
    // The page-aligned address plus 256 puts the frame 256 bytes into its buffer. The file is
    // longer by the same 256 bytes, or the range would run past its end and the frame would be
    // dropped.
    ASSERT_EQ(sendFrame(router, 1, makeMemfd(kExpectedSize + 256, 7), frameWords(kAddress + 256, kExpectedSize, 1)),
              STATUS_OK);
    GstPtr<GstSample> sample = pipeline.pull();
    ASSERT_NE(bufferOf(sample), nullptr);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(bufferOf(sample), &map, GST_MAP_READ));
    EXPECT_EQ(map.size, kExpectedSize);
    EXPECT_EQ(map.data[0], uint8_t(256 + 7));
    gst_buffer_unmap(bufferOf(sample), &map);
}

// Messages that are not pushed, one row each on a fresh pipeline.
TEST(DmaSrcRefusals, TableOfMalformedAndUnwantedFrames)
{
    struct Row {
        const char* label;
        bool configure;
        bool dropInput;
        std::vector<uint32_t> words;
        uint64_t memfdSize; // 0: no descriptor
        StatusT status;
        const char* stats;
        // Null where the row's log output is not checked.
        const char* logLine;
    };
    // A message with too few words is the one case that returns an error, and it counts as
    // received but not as dropped. The rows with queued=0 and drop=1 are turned away before the
    // queue; those with queued=1 are found bad only when the frame is about to be pushed. In the
    // last row, offset 4095 plus length 0xFFFFFFFF is 4094 in 32 bits, a sum that would seem to
    // fit the file, so the range has to be checked in a wider type.
    const Row rows[] = {
        {"six words",
         true,
         false,
         {kAddress, kExpectedSize, 0, 0, 1, 0},
         kExpectedSize,
         STATUS_INVALID_PARAMETER,
         "rx=1 queued=0 drop=0 emit=0",
         nullptr},
        {"before configure", false, false, frameWords(kAddress, kExpectedSize, 1), kExpectedSize, STATUS_OK,
         "rx=1 queued=0 drop=1 emit=0", nullptr},
        {"drop-input switch", true, true, frameWords(kAddress, kExpectedSize, 1), kExpectedSize, STATUS_OK,
         "rx=1 queued=0 drop=1 emit=0", nullptr},
        {"address 0", true, false, frameWords(0, kExpectedSize, 1), kExpectedSize, STATUS_OK,
         "rx=1 queued=0 drop=1 emit=0", nullptr},
        {"no descriptor", true, false, frameWords(kAddress, kExpectedSize, 1), 0, STATUS_OK,
         "rx=1 queued=1 drop=0 emit=0", "No buffers available"},
        {"shorter than a frame", true, false, frameWords(kAddress, 10, 1), kExpectedSize, STATUS_OK,
         "rx=1 queued=1 drop=1 emit=0", "Received buffer of size a but expected at least 198000"},
        {"range beyond the buffer", true, false, frameWords(kAddress + 64, kExpectedSize, 1), kExpectedSize, STATUS_OK,
         "rx=1 queued=1 drop=1 emit=0", nullptr},
        {"length wrapping past 4 GiB", true, false, frameWords(kAddress + 4095, 0xFFFFFFFF, 1), kExpectedSize,
         STATUS_OK, "rx=1 queued=1 drop=1 emit=0", nullptr},
    };
    {
        // GStreamer keeps a few descriptors of its own once a pipeline has played.
        Router router;
        SourcePipeline warmUp(router);
        warmUp.build();
        warmUp.play();
    }
    // Taken after the warm-up pipeline is gone, so that the descriptors GStreamer keeps for the
    // process are part of the baseline and are not blamed on the first row.
    const int descriptorsBefore = openFdCount();
    for (const Row& row : rows) {
        Router router;
        {
            // Lives in a scope of its own inside the loop: the pipeline, and whatever frame it
            // still holds, must be destroyed before the descriptors are counted.
            SourcePipeline pipeline(router);
            ASSERT_EQ(pipeline.build(), STATUS_OK);
            PipelineConfig config = rawConfig(kNv12_64x48);
            if (row.configure) {
                ASSERT_EQ(pipeline.configure(config), STATUS_OK) << row.label;
            }
            ASSERT_TRUE(pipeline.play());
            pipeline.source.setDropInput(row.dropInput);
            // No row expects this value, so a dispatch that never ran cannot pass for one that
            // returned the expected status.
            StatusT status = STATUS_FAILED;
            const std::string log = captureInfo(
                [&] { status = sendFrame(router, 1, row.memfdSize ? makeMemfd(row.memfdSize) : Fd(), row.words); });
            EXPECT_EQ(status, row.status) << row.label;
            EXPECT_EQ(statsOf(pipeline.source), std::string("DmaSrc buffer stats: ") + row.stats) << row.label;
            if (row.logLine) {
                EXPECT_NE(log.find(row.logLine), std::string::npos) << row.label << ": " << log;
            }
            EXPECT_EQ(pipeline.pull(0), nullptr) << row.label;
        }
        // Fewer is a descriptor of an earlier pipeline that GStreamer closed
        // late, on a thread of its own; more is one this row left open.
        EXPECT_LE(openFdCount(), descriptorsBefore) << row.label << ": every descriptor closed";
    }
}

TEST(DmaSrcLimit, ProgressiveInputStopsAfterExactlyTheLimit)
{
    Router router;
    SourcePipeline pipeline(router);
    ASSERT_EQ(pipeline.build(), STATUS_OK);
    PipelineConfig config = rawConfig(kNv12_64x48);
    config.mMaxFrames = 10;
    ASSERT_EQ(pipeline.configure(config), STATUS_OK);
    ASSERT_TRUE(pipeline.play());
    // Each frame is taken before the next arrives, as at the device's frame rate.
    std::string log = captureInfo([&] {
        // Frames 1 to 10 are pushed and pulled. Frame 11 is queued and meets the limit, which ends
        // the stream; frame 12 no longer reaches the queue. That gives the queued=11, emit=10 and
        // drop=1 checked at the end, and the limit is logged once although two frames came after
        // it.
        for (uint32_t i = 0; i < 12; ++i) {
            EXPECT_EQ(sendRaw(router, i + 1), STATUS_OK);
            if (i < 10) {
                ASSERT_NE(pipeline.pull(), nullptr) << i;
            }
        }
    });
    EXPECT_EQ(pipeline.pull(GST_SECOND), nullptr);
    // A null pull alone could also be a timeout; this tells the end of the stream from a stream
    // that is merely silent.
    EXPECT_TRUE(pipeline.eos());
    EXPECT_EQ(Testing::occurrences(log, "Pipeline limit reached - trying to exit."), 1u) << log;
    EXPECT_EQ(statsOf(pipeline.source), "DmaSrc buffer stats: rx=12 queued=11 drop=1 emit=10");
}

TEST(DmaSrcLimit, InterlacedInputCountsFieldsAndPlacesTheSecondField)
{
    Router router;
    SourcePipeline pipeline(router);
    ASSERT_EQ(pipeline.build(), STATUS_OK);
    // Bit 30 makes the input interlaced, as the caps below show. Each frame is then pushed as two
    // buffers, one per field, and the limit of 10 counts buffers: frames 50 to 54 use it up and
    // frame 55 meets it.
    PipelineConfig config = rawConfig(kNv12_64x48 | 1u << 30);
    config.mMaxFrames = 10;
    ASSERT_EQ(pipeline.configure(config), STATUS_OK);
    ASSERT_TRUE(pipeline.play());
    GstCaps* caps = nullptr;
    g_object_get(pipeline.caps.element(), "caps", &caps, nullptr);
    GlibStringPtr capsText(gst_caps_to_string(caps));
    gst_caps_unref(caps);
    EXPECT_NE(std::string(capsText.get()).find("video/x-raw(format:Interlaced)"), std::string::npos) << capsText.get();
    EXPECT_NE(std::string(capsText.get()).find("interlace-mode=(string)alternate"), std::string::npos);
    EXPECT_NE(std::string(capsText.get()).find("field-order=(string)top-field-first"), std::string::npos);

    // F = ((48 + 63) / 2) rounded down to 32 = 32 lines; 16 chroma lines for 4:2:0.
    for (uint64_t n = 0; n < 10; ++n) {
        // A message goes out only for even n; the pull for odd n must find the second field of the
        // same frame. Both fields carry the same frame id but lie one frame duration apart.
        if (n % 2 == 0) {
            EXPECT_EQ(sendRaw(router, 50 + n / 2), STATUS_OK);
        }
        GstPtr<GstSample> sample = pipeline.pull();
        GstBuffer* buffer = bufferOf(sample);
        ASSERT_NE(buffer, nullptr) << n;
        const bool bottom = n % 2;
        EXPECT_EQ(GST_BUFFER_PTS(buffer), n * kD);
        EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(buffer, GST_VIDEO_BUFFER_FLAG_INTERLACED));
        EXPECT_EQ(GST_VIDEO_BUFFER_IS_BOTTOM_FIELD(buffer), bottom);
        EXPECT_EQ(GST_VIDEO_BUFFER_IS_TOP_FIELD(buffer), !bottom);
        EXPECT_EQ(gst_buffer_get_veltra_frame_meta(buffer)->frameId, 50 + n / 2);
        const GstVideoMeta* video = gst_buffer_get_video_meta(buffer);
        ASSERT_NE(video, nullptr);
        // The bottom field starts 32 lines into the luma plane, at byte 32768, and 16 lines into
        // the chroma plane, 16384 bytes after that plane's start. Both fields are in the same DMA
        // buffer, so only the offsets tell them apart.
        EXPECT_EQ(video->offset[0], bottom ? 32u * 1024 : 0u);
        EXPECT_EQ(video->offset[1], 1088u * 1024 + (bottom ? 16u * 1024 : 0u));
        EXPECT_EQ(video->flags, bottom ? GST_VIDEO_FRAME_FLAG_BOTTOM_FIELD : GST_VIDEO_FRAME_FLAG_TOP_FIELD);
    }
    const std::string log = captureInfo([&] { EXPECT_EQ(sendRaw(router, 55), STATUS_OK); });
    EXPECT_NE(log.find("Pipeline limit reached - trying to exit."), std::string::npos) << log;
    EXPECT_EQ(pipeline.pull(GST_SECOND), nullptr);
    EXPECT_TRUE(pipeline.eos());
}

// Coded frames: decode order gives DTS, presentation order PTS (with the
// constant reorder delay that keeps DTS <= PTS).
class DmaSrcCoded : public DmaSrc {
protected:
    void SetUp() override
    {
        // The base fixture builds the pipeline, which has to exist before it can be configured
        // below.
        DmaSrc::SetUp();
        config.mMode = PipelineConfig::Mode::Decode;
        config.mVideoFormat = PackedVideoFormat(0x121CF013);
        config.mCodecConfig = std::make_unique<CodecConfig>();
        config.mCodecConfig->mCodec = CodecConfig::Codec::H264;
        config.mCodecConfig->mNalHeader = CodecConfig::NalHeader::ByteStream;
        configureAndPlay(config);
    }

    struct Timing {
        uint64_t pts;
        uint64_t dts;
    };

    // Sends one coded frame and waits for its buffer, so that the times returned belong to this
    // frame. It uses EXPECT with an early return because gtest's ASSERT works only in functions
    // returning void.
    Timing send(uint32_t frameId, uint32_t presentation, uint32_t decode)
    {
        EXPECT_EQ(sendFrame(router, 85, makeMemfd(4096), frameWords(kAddress, 1000, frameId, presentation, decode)),
                  STATUS_OK);
        GstPtr<GstSample> sample = pipeline.pull();
        GstBuffer* buffer = bufferOf(sample);
        EXPECT_NE(buffer, nullptr);
        if (!buffer)
            return {0, 0};
        // A coded frame varies in size, so its length is taken as the message gives it: 1000 bytes
        // of the 4096-byte file. It has no planes, hence no video metadata.
        EXPECT_EQ(gst_buffer_get_size(buffer), 1000u);
        EXPECT_EQ(gst_buffer_get_video_meta(buffer), nullptr);
        return {GST_BUFFER_PTS(buffer), GST_BUFFER_DTS(buffer)};
    }

    // Two frame durations, 66666666 ns. It is part of every coded PTS expected below, also for
    // frames that are not reordered.
    static constexpr uint64_t kDelay = DmaSrcElement::kReorderDelayFrames * kD;
    PipelineConfig config;
};

TEST_F(DmaSrcCoded, ReorderedFramesKeepDtsAtOrBelowPts)
{
    // Counters start at 1 and times at 0, so presentation counters 1, 3, 2 become indices 0, 2, 1.
    // The third frame has decode index 2 but presentation index 1: without the delay its PTS would
    // lie one frame before its DTS, with it the PTS is at index 3.
    const uint32_t presentation[] = {1, 3, 2};
    const uint64_t expectedPts[] = {0, 2 * kD, kD};
    for (uint32_t n = 0; n < 3; ++n) {
        const Timing timing = send(10 + n, presentation[n], n + 1);
        EXPECT_EQ(timing.dts, n * kD) << n;
        EXPECT_EQ(timing.pts, expectedPts[n] + kDelay) << n;
        EXPECT_LE(timing.dts, timing.pts) << n;
    }
    GstCaps* caps = nullptr;
    g_object_get(pipeline.caps.element(), "caps", &caps, nullptr);
    ASSERT_NE(caps, nullptr);
    EXPECT_TRUE(gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-h264"));
    gst_caps_unref(caps);
}

TEST_F(DmaSrcCoded, DecodeCounterJumpStartsASegmentAfterTheHighestPresentation)
{
    send(1, 1, 1);
    send(2, 3, 2);
    send(3, 2, 3); // highest presentation index so far: 2
    Timing timing{};
    // The decode counter goes from 3 to 5, which makes a boundary. The new segment starts one past
    // the highest presentation index, at 3, for both times; counted on from the first frame,
    // presentation counter 5 would have given index 4.
    const std::string log = captureInfo([&] { timing = send(4, 5, 5); });
    EXPECT_NE(log.find("segment boundary: frameId= 4 dts=5"), std::string::npos) << log;
    EXPECT_EQ(timing.dts, 3 * kD);
    EXPECT_EQ(timing.pts, 3 * kD + kDelay);
}

TEST_F(DmaSrcCoded, SegmentStartForcesABoundaryAndASecondOneReplacesTheFirst)
{
    send(1, 1, 1);
    const std::vector<uint32_t> start7 = {7, 0};
    const std::vector<uint32_t> start2 = {2, 0};
    // The router takes the descriptor by reference, so messages without one still need an empty
    // object to pass.
    Fd none;
    std::string log = captureInfo([&] {
        EXPECT_EQ(router.dispatch(0, 83, none, start7.data(), start7.size()), STATUS_OK);
        EXPECT_EQ(router.dispatch(0, 83, none, start2.data(), start2.size()), STATUS_OK);
    });
    EXPECT_NE(log.find("DmaSrcElement::onSegmentStart 2"), std::string::npos) << log;
    EXPECT_NE(log.find("Dropped segment bounds 7"), std::string::npos) << log;
    // Decode counter 2 follows 1 without a gap, so only the segment start message can have caused
    // this boundary.
    log = captureInfo([&] { send(2, 2, 2); });
    EXPECT_NE(log.find("segment boundary: frameId= 2 dts=2"), std::string::npos) << log;
    // A segment start of one word is too short and is refused.
    EXPECT_EQ(router.dispatch(0, 83, none, start7.data(), 1), STATUS_INVALID_PARAMETER);
}

TEST_F(DmaSrcCoded, NewStreamAndSegmentStopAreLoggedOnly)
{
    Fd none;
    const std::string log = captureInfo([&] {
        EXPECT_EQ(router.dispatch(0, 82, none, nullptr, 0), STATUS_OK);
        EXPECT_EQ(router.dispatch(0, 84, none, nullptr, 0), STATUS_OK);
    });
    EXPECT_NE(log.find("DmaSrcElement::onNewStream"), std::string::npos) << log;
    EXPECT_NE(log.find("DmaSrcElement::onSegmentStop"), std::string::npos) << log;
    const Timing timing = send(1, 1, 1);
    EXPECT_EQ(timing.dts, 0u) << "the timing goes on undisturbed";
}

TEST_F(DmaSrcCoded, EndOfStreamMessageEndsTheStream)
{
    send(1, 1, 1);
    Fd none;
    const std::string log = captureInfo([&] { EXPECT_EQ(router.dispatch(0, 66, none, nullptr, 0), STATUS_OK); });
    EXPECT_NE(log.find("DmaSrcElement:: send EOS"), std::string::npos) << log;
    EXPECT_EQ(pipeline.pull(GST_SECOND), nullptr);
    EXPECT_TRUE(pipeline.eos());
}

TEST(DmaSrcConfigure, DecodeWithoutCodecConfigurationIsRefused)
{
    Router router;
    SourcePipeline pipeline(router);
    ASSERT_EQ(pipeline.build(), STATUS_OK);
    PipelineConfig config;
    config.mMode = PipelineConfig::Mode::Decode;
    // Calls the element's own configure() and not the test pipeline's, so the status is the
    // element's answer. The frame sent next is dropped because a refused configuration leaves the
    // element unconfigured.
    EXPECT_EQ(pipeline.source.configure(config), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sendRaw(router, 1), STATUS_OK);
    EXPECT_EQ(statsOf(pipeline.source), "DmaSrc buffer stats: rx=1 queued=0 drop=1 emit=0");
    // Planes 1088 lines apart cannot hold 1080 lines rounded up to 1088 + 64.
    PipelineConfig tall = rawConfig((0x121CF013 & ~(0x1FFu << 18)) | (1096u / 8) << 18);
    EXPECT_EQ(pipeline.source.configure(tall), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(pipeline.source.pushInputBuffer(), STATUS_NOT_READY);
}

TEST_F(DmaSrc, SameInputReconfiguredKeepsTheRunningTiming)
{
    PipelineConfig config = rawConfig(kNv12_64x48);
    configureAndPlay(config);
    sendRaw(router, 1);
    sendRaw(router, 2);
    // The first two frames have been pushed but not pulled yet. Had the second configure() started
    // the timing afresh, the third frame would get time 0 again instead of two frame durations.
    ASSERT_EQ(pipeline.configure(config), STATUS_OK);
    sendRaw(router, 3);
    for (uint64_t n = 0; n < 3; ++n) {
        GstPtr<GstSample> sample = pipeline.pull();
        ASSERT_NE(bufferOf(sample), nullptr);
        EXPECT_EQ(GST_BUFFER_PTS(bufferOf(sample)), n * kD);
    }
}

TEST_F(DmaSrc, TimestampLockFollowsTheFrameCounters)
{
    PipelineConfig config = rawConfig(kNv12_64x48);
    configureAndPlay(config);
    EXPECT_EQ(pipeline.source.frameDuration(), kD);
    pipeline.source.withTimestampLock([](DmaSrcElement::TimestampLock& lock) {
        EXPECT_EQ(lock.frameDuration, int64_t(kD));
        lock.basePts = 100000000000;
        lock.engaged = true;
    });
    // Gaps count; after 103 a new sync point (200 s) at 32766 steps over the wrap.
    // Both lie far ahead of the running time: no frame comes late for them.
    const uint32_t counters[] = {100, 101, 103, 32766, 32767, 0, 2};
    const uint64_t bases[] = {100000000000, 100000000000, 100000000000, 200000000000,
                              200000000000, 200000000000, 200000000000};
    const uint64_t expected[] = {0, 1, 3, 0, 1, 2, 4};
    for (size_t n = 0; n < 7; ++n) {
        if (counters[n] == 32766) {
            // Base, reference and offset change in one call under the clock lock, so a frame never
            // meets the new base with the old reference. With the reference cleared, the next
            // frame takes that role.
            pipeline.source.withTimestampLock([](DmaSrcElement::TimestampLock& lock) {
                lock.basePts = 200000000000;
                lock.referenceCounter.reset();
                lock.offset = 0;
            });
        }
        sendRaw(router, 0x10000 | counters[n]); // bits above 15 are not the counter
        GstPtr<GstSample> sample = pipeline.pull();
        ASSERT_NE(bufferOf(sample), nullptr);
        EXPECT_EQ(GST_BUFFER_PTS(bufferOf(sample)), bases[n] + expected[n] * kD) << n;
        // While the lock is engaged the buffer offset is the distance from the reference frame,
        // not the number of frames pushed, so it jumps with gaps and starts again at a new sync
        // point.
        EXPECT_EQ(GST_BUFFER_OFFSET(bufferOf(sample)), expected[n]) << n;
    }
    EXPECT_EQ(pipeline.source.lastFrameCounter(), std::optional<uint32_t>(2));
}

TEST_F(DmaSrc, RawTimesNeverRepeatOrGoBack)
{
    PipelineConfig config = rawConfig(kNv12_64x48);
    configureAndPlay(config);
    pipeline.source.withTimestampLock([](DmaSrcElement::TimestampLock& lock) {
        lock.basePts = 100000000000;
        lock.engaged = true;
    });
    // A repeated counter, one that steps back and a sync point that lands
    // behind the frames pushed: each would repeat a time or go back, and is
    // stamped one frame after the buffer before.
    const struct {
        uint32_t counter;
        int64_t newBase; // 0: the lock as it is
        // The second 101 would repeat frame 1 and 99 would go back, so they get 2 and 3. Counter
        // 105 is ahead again and returns to its own place, 5 after the reference 100. The new base
        // of 50 s lies behind the frames pushed, so 106 and 107 each follow one frame after the
        // buffer before, as 6 and 7.
        uint64_t frames; // PTS in frames after 100 s
    } rows[] = {{100, 0, 0}, {101, 0, 1}, {101, 0, 2}, {99, 0, 3}, {105, 0, 5}, {106, 50000000000, 6}, {107, 0, 7}};
    for (const auto& row : rows) {
        if (row.newBase) {
            pipeline.source.withTimestampLock([&](DmaSrcElement::TimestampLock& lock) {
                lock.basePts = row.newBase;
                lock.referenceCounter.reset();
                lock.offset = 0;
            });
        }
        sendRaw(router, row.counter);
        GstPtr<GstSample> sample = pipeline.pull();
        ASSERT_NE(bufferOf(sample), nullptr);
        EXPECT_EQ(GST_BUFFER_PTS(bufferOf(sample)), 100000000000 + row.frames * kD) << row.counter;
    }
}

// A camera that stops leaves its counter where it was: the frame after the
// stall is timed when it came, a gap in the video, and the frames after it
// follow it on the lock; a frame that comes a little late keeps its
// counter's time.
TEST_F(DmaSrc, AFrameAfterAStallIsTimedWhenItCame)
{
    PipelineConfig config = rawConfig(kNv12_64x48);
    configureAndPlay(config);
    const std::optional<uint64_t> start = pipeline.source.runningTime();
    ASSERT_TRUE(start);
    pipeline.source.withTimestampLock([&](DmaSrcElement::TimestampLock& lock) {
        // The base is the present running time, not one far ahead as in the tests above, because
        // the lag behind arrival can only show when the lock's times lie near the clock.
        lock.basePts = int64_t(*start);
        lock.engaged = true;
    });
    std::vector<uint64_t> times;
    std::vector<uint64_t> arrivals;
    const std::string log = captureInfo([&] {
        for (uint32_t counter = 100; counter < 104; ++counter) {
            // The sleep is 750 ms, three times the lag allowed. The lock would place counter 102
            // only two frames after the base, so it is timed by its arrival instead.
            if (counter == 102) // longer than a lag the lock lets pass
                g_usleep(3 * DmaSrcElement::kMaxLagBehindArrivalNs / 1000);
            // Read after the sleep and just before sending, so it is a lower bound for the time at
            // which the frame came.
            arrivals.push_back(pipeline.source.runningTime().value_or(0));
            sendRaw(router, counter);
            GstPtr<GstSample> sample = pipeline.pull();
            ASSERT_NE(bufferOf(sample), nullptr);
            times.push_back(GST_BUFFER_PTS(bufferOf(sample)));
        }
    });
    // A failed ASSERT in the lambda ends only the lambda; without this check the lines below could
    // index past the end.
    ASSERT_EQ(times.size(), 4u);
    EXPECT_EQ(times[1], times[0] + kD) << "a frame on time follows its counter";
    EXPECT_GE(times[2], arrivals[2]) << "the frame after the stall carries the time it came";
    // The second frame's time is the base plus one frame duration, and the third came at least 750
    // ms after the base. Their distance may therefore be short of 750 ms by that one duration,
    // which is added back here.
    EXPECT_GE(times[2] - times[1] + kD, uint64_t(3 * DmaSrcElement::kMaxLagBehindArrivalNs)) << "the stall is a gap";
    EXPECT_EQ(times[3], times[2] + kD) << "the lock goes on from the frame after the stall";
    EXPECT_NE(log.find("ms after its counter's time (the input stalled): timed when it came"), std::string::npos)
        << log;
}

TEST_F(DmaSrc, FramesTakenInABurstOnTheClockAreStampedAFrameApart)
{
    PipelineConfig config = rawConfig(kNv12_64x48);
    pipeline.source.setClockTimedUntilSync(true);
    configureAndPlay(config);
    // Before the sync point a frame is stamped when it is pushed; frames
    // pushed within microseconds would share a millisecond of a muxer's
    // clock.
    for (uint32_t n = 0; n < 4; ++n)
        sendRaw(router, 10 + n);
    uint64_t first = 0;
    // The first time is a running time and cannot be known beforehand, so the others are measured
    // from it. Frames 2 to 4 were pushed less than a frame duration after their predecessors and
    // are moved up to exactly one duration apart.
    for (uint64_t n = 0; n < 4; ++n) {
        GstPtr<GstSample> sample = pipeline.pull();
        ASSERT_NE(bufferOf(sample), nullptr);
        const uint64_t pts = GST_BUFFER_PTS(bufferOf(sample));
        if (n == 0)
            first = pts;
        EXPECT_EQ(pts, first + n * kD) << n;
    }
}

TEST_F(DmaSrc, FrameCounterObserverSeesEveryRawMessageAlsoWhileHeld)
{
    PipelineConfig config = rawConfig(kNv12_64x48);
    configureAndPlay(config);
    std::vector<uint32_t> seen;
    pipeline.source.setFrameCounterObserver([&seen](const uint32_t& counter) { seen.push_back(counter); });
    std::vector<std::pair<uint32_t, uint64_t>> pushed;
    pipeline.source.setPushObserver(
        [&pushed](const uint32_t& id, const uint64_t& pts, const uint64_t&) { pushed.emplace_back(id, pts); });
    // The frame-counter observer gets the low 15 bits, 5, while the push observer gets the whole
    // frame id, 0x8005.
    sendRaw(router, 0x8005);
    pipeline.source.setDropInput(true);
    // A dropped frame still reports its counter but is not pushed and takes no place in the
    // timing: the next frame pushed gets one frame duration, not two.
    sendRaw(router, 6);
    pipeline.source.setDropInput(false);
    Fd none;
    // Six words are too few for a frame message, so it is refused before its counter is reported
    // and 9 does not appear in the list.
    const std::vector<uint32_t> shortMessage = {kAddress, 1, 0, 0, 9, 0};
    router.dispatch(0, 1, none, shortMessage.data(), shortMessage.size());
    sendRaw(router, 7);
    EXPECT_EQ(seen, (std::vector<uint32_t>{5, 6, 7}));
    EXPECT_EQ(pushed, (std::vector<std::pair<uint32_t, uint64_t>>{{0x8005, 0}, {7, kD}}));
    // Both observers refer to local vectors, which are gone before the fixture destroys the
    // pipeline, so they must be switched off here.
    pipeline.source.setFrameCounterObserver(nullptr);
    pipeline.source.setPushObserver(nullptr);
}

TEST(DmaSrcLogging, EveryThousandthMessageIsLoggedAtInfo)
{
    Router router;
    SourcePipeline pipeline(router);
    const std::string log = captureInfo([&] {
        for (int i = 0; i < 1000; ++i)
            sendFrame(router, 85, Fd(), frameWords(kAddress, 1, 1));
    });
    // Frames before configure are dropped before they are counted for the log.
    EXPECT_EQ(log.find("DmaSrcElement handled"), std::string::npos) << log;
    PipelineConfig config = rawConfig(kNv12_64x48);
    ASSERT_EQ(pipeline.build(), STATUS_OK);
    ASSERT_EQ(pipeline.configure(config), STATUS_OK);
    // Address 0 has each of these frames dropped, yet they count for the log. The number printed
    // includes the 1000 messages received before configure(), which is why the one line says 2000
    // and not 1000.
    const std::string configured = captureInfo([&] {
        for (int i = 0; i < 1000; ++i)
            sendFrame(router, 1, Fd(), frameWords(0, 1, 1));
    });
    EXPECT_EQ(Testing::occurrences(configured, "DmaSrcElement handled 2000 input buffers"), 1u) << configured;
}

TEST(DmaSrcBackPressure, StalledDownstreamDropsInsteadOfQueueingMemory)
{
    Router router;
    SourcePipeline pipeline(router);
    ASSERT_EQ(pipeline.build(), STATUS_OK);
    // The appsink takes one buffer and then holds the streaming thread.
    g_object_set(pipeline.sink.element(), "max-buffers", 1, "drop", FALSE, nullptr);
    PipelineConfig config = rawConfig(kNv12_64x48);
    ASSERT_EQ(pipeline.configure(config), STATUS_OK);
    ASSERT_TRUE(pipeline.play());
    // Nothing is pulled, so the appsrc fills up and the remaining frames must be dropped at once
    // instead of waiting and holding co-processor memory.
    for (uint32_t i = 0; i < 30; ++i)
        sendRaw(router, i);
    const DmaSrcElement::Stats& stats = pipeline.source.stats();
    // Every frame ends as either pushed or dropped; none may stay behind in the element's own
    // queue.
    EXPECT_EQ(stats.emit + stats.drop, 30u);
    EXPECT_GT(stats.drop.load(), 0u);
    // The appsrc may hold 8 buffers; the 3 on top allow for those that have already left it, such
    // as the one in the appsink and any on the way there.
    EXPECT_LE(stats.emit.load(), DmaSrcElement::kMaxQueuedBuffers + 3);
}

TEST(FrameDuration, TableOfRates)
{
    EXPECT_EQ(frameDurationNs(FrameRate::Fps24), 41666666u);
    EXPECT_EQ(frameDurationNs(FrameRate::Fps60), 16666666u);
    // The fractional rates are multiples of 1000/1001: 1001 s / 60000 is 16683333.3 ns, rounded
    // down. A value outside the known codes gives 0, as the last row checks.
    EXPECT_EQ(frameDurationNs(FrameRate::Fps59_94), 16683333u);
    EXPECT_EQ(frameDurationNs(FrameRate::Fps239_76), 4170833u);
    EXPECT_EQ(frameDurationNs(static_cast<FrameRate>(16)), 0u);
}

} // namespace
