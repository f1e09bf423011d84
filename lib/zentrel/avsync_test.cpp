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
protected:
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

TEST_F(AVSyncTest, NoFrameReplyStartsANewRequest)
{
    sync->mMode = AVSync::kCapture;
    writeFile(plInfoPath, "0x00000010 5 7 0x00000042\n");
    sync->reset();
    countVideo(10);
    feed(10);
    EXPECT_EQ(router.deliver(118, {0, AVSync::kNoFrame, 0x42}), STATUS_OK);
    feed(1);
    EXPECT_FALSE(timestampLock().engaged);
    EXPECT_EQ(requests().size(), 2u) << "the same buffer asks again";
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

} // namespace
