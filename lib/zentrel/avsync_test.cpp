#include "zentrel/avsync.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "gst_pipeline/testing/source_pipeline.h"
#include "message_router/testing/recording_router.h"
#include "util/testing/log_capture.h"

namespace {

constexpr uint32_t kNv12_64x48 = 0x00180813;
constexpr int64_t kFrame = 33333333; // 30 frames per second

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

GstBuffer* audioBuffer(GstClockTime pts, bool discont = false)
{
    GstBuffer* buffer = gst_buffer_new();
    GST_BUFFER_PTS(buffer) = pts;
    if (discont)
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    return buffer;
}

class AVSyncTest : public ::testing::Test {
public:
    void SetUp() override
    {
        char dir[] = "/tmp/avsync-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        scratch = dir;
        statusPath = scratch + "/status";
        plInfoPath = scratch + "/pl-info";
        ASSERT_EQ(pipeline.build(), STATUS_OK);
        PipelineConfig config = Testing::rawConfig(kNv12_64x48);
        ASSERT_EQ(pipeline.configure(config), STATUS_OK);
        sync = std::make_unique<AVSync>(router, pipeline.pipeline(), &pipeline.source, statusPath, plInfoPath);
    }
    void TearDown() override
    {
        sync.reset();
        std::string command = "rm -rf " + scratch;
        (void)system(command.c_str());
    }

    // Counts enough video frames and feeds audio buffers one by one.
    void feed(int buffers, GstClockTime pts = GST_SECOND)
    {
        for (int i = 0; i < buffers; ++i) {
            GstBuffer* buffer = audioBuffer(pts);
            sync->onAudioBuffer(buffer);
            gst_buffer_unref(buffer);
        }
    }
    void countVideo(int frames)
    {
        for (int i = 0; i < frames; ++i)
            (void)sync->countVideoFrame(i);
    }
    std::vector<std::vector<uint32_t>> requests() { return router.sentOn(119); }
    DmaSrcElement::TimestampLock timestampLock()
    {
        return pipeline.source.withTimestampLock([](DmaSrcElement::TimestampLock& lock) { return lock; });
    }

    std::string scratch, statusPath, plInfoPath;
    Testing::RecordingRouter router;
    Testing::SourcePipeline pipeline{router};
    std::unique_ptr<AVSync> sync;
};

TEST_F(AVSyncTest, ModeOffCountsNothingAndSendsNothing)
{
    writeFile(plInfoPath, "0x00000010 5 7 0x0000abcd\n");
    sync->reset();
    countVideo(20);
    feed(20);
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(timestampLock().engaged);
}

TEST_F(AVSyncTest, CaptureRequestWaitsForTenFramesAndTenBuffersAndTwoEqualReads)
{
    sync->mMode = AVSync::kCapture;
    writeFile(plInfoPath, "noise\n0x00000010 5 7 0x0000abcd\n");
    sync->reset();
    countVideo(10);
    feed(9);
    EXPECT_TRUE(requests().empty()) << "nothing before the tenth audio buffer";
    feed(1);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0], (std::vector<uint32_t>{0, 0, 0xabcd}));
    EXPECT_EQ(sync->state(), 2);
    feed(5);
    EXPECT_EQ(requests().size(), 1u) << "one request until the answer";
}

TEST_F(AVSyncTest, CaptureInformationThatCannotBeUsedSendsNothing)
{
    sync->mMode = AVSync::kCapture;
    sync->reset();
    countVideo(10);
    // Missing, zero in the first two values, no parsable line.
    for (const char* text : {"", "0x00000000 5 7 0x1\n", "0x00000010 0 7 0x1\n", "garbage only\n"}) {
        if (*text)
            writeFile(plInfoPath, text);
        feed(12);
        EXPECT_TRUE(requests().empty()) << "pl-info: '" << text << "'";
    }
}

TEST_F(AVSyncTest, FirstBufferDiscontinuityRestartsTheCount)
{
    sync->mMode = AVSync::kCapture;
    writeFile(plInfoPath, "0x00000010 5 7 0x00000042\n");
    sync->reset();
    countVideo(10);
    GstBuffer* first = audioBuffer(GST_SECOND, true);
    sync->onAudioBuffer(first);
    gst_buffer_unref(first);
    feed(8);
    EXPECT_TRUE(requests().empty()) << "a discontinuity counts as buffer 1: nine more are needed";
    feed(1);
    EXPECT_EQ(requests().size(), 1u);
}

struct ReplyCase {
    const char* label;
    uint32_t hwPtr;
    uint32_t applPtr;
    int64_t expectedAdjustment;
    bool logged;
};

class AVSyncReply : public AVSyncTest, public ::testing::WithParamInterface<ReplyCase> { };

TEST_P(AVSyncReply, AppliesTheSyncPointWithTheCaptureDelay)
{
    const ReplyCase& row = GetParam();
    sync->mMode = AVSync::kCapture;
    writeFile(plInfoPath, "0x00000010 5 7 0x00000042\n");
    writeFile(statusPath,
              "state: RUNNING\nhw_ptr   : " + std::to_string(row.hwPtr) + "\nappl_ptr : " + std::to_string(row.applPtr)
                  + "\n");
    sync->reset();
    countVideo(10);
    feed(10);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(router.deliver(118, {0, 100, 0x41}), STATUS_OK);
    feed(1);
    EXPECT_FALSE(timestampLock().engaged) << "a reply to another request is dropped";
    EXPECT_EQ(router.deliver(118, {0, 100}), STATUS_INVALID_PARAMETER);
    pipeline.source.setLastFrameCounter(103);
    EXPECT_EQ(router.deliver(118, {0, 100, 0x42}), STATUS_OK);
    std::string log;
    {
        const int verbosity = Syslog::verbosity;
        setLogLevel(6);
        Testing::LogCapture capture;
        feed(1, 5 * GST_SECOND);
        log = capture.take();
        setLogLevel(verbosity);
    }
    const DmaSrcElement::TimestampLock lock = timestampLock();
    EXPECT_TRUE(lock.engaged);
    EXPECT_EQ(lock.basePts, int64_t(5 * GST_SECOND) + row.expectedAdjustment);
    EXPECT_EQ(lock.frameDuration, kFrame);
    EXPECT_EQ(lock.referenceCounter, std::optional<uint32_t>(103));
    EXPECT_EQ(lock.offset, 3) << "frame 103 comes three frames after the matched frame 100";
    EXPECT_EQ(log.find("AVSYNC: Applied adjustment of ") != std::string::npos, row.logged) << log;
}

INSTANTIATE_TEST_SUITE_P(Delays, AVSyncReply,
                         ::testing::Values(ReplyCase{"none", 1000, 1000, 0, false},
                                           ReplyCase{"480 frames: 10 ms, not logged", 1480, 1000, 10000000, false},
                                           ReplyCase{"481 frames: logged", 1481, 1000, 10020833, true},
                                           // hw_ptr behind appl_ptr would wrap to a day: the buffer's own time.
                                           ReplyCase{"wrapped difference", 1000, 1481, 0, false}),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) {
                             return "case" + std::to_string(info.index);
                         });

TEST_F(AVSyncTest, MissingStatusFileUsesTheBufferTime)
{
    sync->mMode = AVSync::kCapture;
    writeFile(plInfoPath, "0x00000010 5 7 0x00000042\n");
    sync->reset();
    countVideo(10);
    feed(10);
    EXPECT_EQ(router.deliver(118, {0, 7, 0x42}), STATUS_OK);
    feed(1, 3 * GST_SECOND);
    EXPECT_TRUE(timestampLock().engaged);
    EXPECT_EQ(timestampLock().basePts, int64_t(3 * GST_SECOND));
}

// A reply naming no frame restarts the sync, but the next request waits
// for a frame the co-processor has sent since the last one: once the video
// has ended, the audio that goes on asks nothing more.
TEST_F(AVSyncTest, NoFrameReplyAsksAgainOnlyAfterANewFrame)
{
    sync->mMode = AVSync::kCapture;
    writeFile(plInfoPath, "0x00000010 5 7 0x00000042\n");
    sync->reset();
    countVideo(10);
    feed(10);
    ASSERT_EQ(requests().size(), 1u);
    for (int reply = 0; reply < 20; ++reply) {
        EXPECT_EQ(router.deliver(118, {0, AVSync::kNoFrame, 0x42}), STATUS_OK);
        feed(3);
    }
    EXPECT_FALSE(timestampLock().engaged);
    EXPECT_EQ(requests().size(), 1u) << "no frame since the request: no other request";
    countVideo(1);
    feed(1);
    EXPECT_EQ(requests().size(), 2u) << "a new frame: the next buffer asks again";
}

TEST_F(AVSyncTest, TestModeTakesTheFirstNonZeroAudioTime)
{
    sync->mMode = AVSync::kTestSource;
    bool synced = false;
    sync->mSyncListener = [&](bool value) { synced = value; };
    sync->reset();
    countVideo(10);
    feed(10, 0);
    EXPECT_FALSE(timestampLock().engaged) << "a PTS of 0 does not complete it";
    feed(1, 2 * GST_SECOND);
    EXPECT_TRUE(timestampLock().engaged);
    EXPECT_EQ(timestampLock().basePts, int64_t(2 * GST_SECOND));
    EXPECT_TRUE(synced);
    EXPECT_EQ(sync->state(), 3);
    EXPECT_TRUE(requests().empty());
}

// The element's running time now: the clock a live test audio source stamps
// its buffers on.
GstClockTime runningTime(GstElement* element)
{
    GstClock* clock = gst_element_get_clock(element);
    if (!clock)
        return GST_CLOCK_TIME_NONE;
    const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(element);
    gst_object_unref(clock);
    return now;
}

// The audio runs from the pipeline's start; the first frames come later (the
// stream's handshake holds them). Each frame is stamped on the audio's clock
// from the first one, and the sync point continues that timeline: the audio
// time, carried forward by whole frames to now, goes to the latest frame
// counted, and later frames follow by their counters. audioLag: how far the
// completing audio buffer's time lies behind the running time.
void checkTestModeTimeline(AVSyncTest& test, GstClockTime audioLag)
{
    AVSync& sync = *test.sync;
    Testing::SourcePipeline& pipeline = test.pipeline;
    sync.mMode = AVSync::kTestSource;
    pipeline.source.setFrameCounterObserver([&sync](const uint32_t& counter) { (void)sync.countVideoFrame(counter); });
    sync.reset();
    ASSERT_TRUE(pipeline.play());
    GstElement* element = pipeline.source.element();
    g_usleep(400000);

    constexpr uint32_t kSize = (1088 + 544) * 1024;
    std::vector<GstClockTime> stamps;
    auto push = [&](uint32_t counter) {
        Fd frame = Testing::makeMemfd(kSize);
        ASSERT_EQ(test.router.deliver(1, Testing::frameWords(0x20000000, kSize, counter), frame), STATUS_OK);
        GstPtr<GstSample> sample = pipeline.pull();
        ASSERT_NE(sample, nullptr);
        stamps.push_back(GST_BUFFER_PTS(gst_sample_get_buffer(sample.get())));
    };
    // A camera's frames come a frame apart (frames in a burst are stamped a
    // frame apart instead of when they come).
    for (uint32_t counter = 0; counter < 10; ++counter) {
        g_usleep(kFrame / 1000 + 1000);
        const GstClockTime before = runningTime(element);
        push(counter);
        ASSERT_EQ(stamps.size(), counter + 1);
        EXPECT_GE(stamps.back(), before) << "frame " << counter << " is stamped when it arrives, not from 0";
        EXPECT_LE(stamps.back(), runningTime(element)) << counter;
    }
    EXPECT_FALSE(test.timestampLock().engaged);

    GstClockTime audioPts = 0;
    GstClockTime before = 0;
    g_usleep(kFrame / 1000 + 1000);
    for (int buffers = 0; buffers < 10; ++buffers) {
        before = runningTime(element);
        audioPts = before - audioLag;
        test.feed(1, audioPts);
    }
    const GstClockTime after = runningTime(element);
    const DmaSrcElement::TimestampLock lock = test.timestampLock();
    ASSERT_TRUE(lock.engaged);
    EXPECT_EQ(lock.referenceCounter, std::optional<uint32_t>(9)) << "the latest frame counted";
    const GstClockTime base = GstClockTime(lock.basePts);
    EXPECT_EQ((base - audioPts) % kFrame, 0u) << "the audio time, carried by whole frames";
    EXPECT_GT(base + kFrame, before) << "carried to the running time";
    EXPECT_LE(base, after);

    // A counter gap (12 held back) is kept.
    for (uint32_t counter : {10u, 11u, 13u})
        push(counter);
    ASSERT_EQ(stamps.size(), 13u);
    EXPECT_EQ(stamps[10], base + 1 * kFrame);
    EXPECT_EQ(stamps[11], base + 2 * kFrame);
    EXPECT_EQ(stamps[12], base + 4 * kFrame);
    for (size_t n = 1; n < stamps.size(); ++n)
        EXPECT_GT(stamps[n], stamps[n - 1]) << "frame " << n << " after " << n - 1;
    pipeline.source.setFrameCounterObserver(nullptr);
}

TEST_F(AVSyncTest, TestModeFramesShareTheAudioClockFromTheFirstFrameWithoutAJump)
{
    checkTestModeTimeline(*this, 0);
}

// The audio stalled (the muxer held by the handshake) and comes as a backlog
// whose times lie long past: the frames are not sent back into the past.
TEST_F(AVSyncTest, TestModeAudioFromABacklogDoesNotSendTheVideoBack)
{
    checkTestModeTimeline(*this, 7 * kFrame + GST_MSECOND);
}

} // namespace
