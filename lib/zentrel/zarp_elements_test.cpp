// The ZARP elements as small real pipelines, with a peer socket standing in
// for nubrix in a private /run: the status report, the interface registry,
// the source's timing and key-frame wait, the sink's hand-over results and
// audio timestamps, the IPC video sink's frame ids.
#include <gtest/gtest.h>

#include <gst/allocators/gstdmabuf.h>
#include <gst/app/gstappsrc.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <google/protobuf/io/coded_stream.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/fd_passing.h"
#include "gst_pipeline/frame_metadata.h"
#include "message_router/testing/recording_router.h"
#include "orvik/orvik_ipc_interface.pb.h"
#include "service_common/private_run_dir_test_util.h"
#include "util/log.h"
#include "util/testing/log_capture.h"
#include "zentrel/ipc_video_sink.h"
#include "zentrel/shared_socket_client_manager.h"
#include "zentrel/testing/peer_socket.h"
#include "zentrel/zarp_pipeline_base.h"
#include "zentrel/zarp_sink.h"
#include "zentrel/zarp_src.h"

namespace {

using ZentrelTesting::Bytes;
using ZentrelTesting::eventually;
using ZentrelTesting::Peer;

// Stays false when no private /run could be made. Only NubrixTest reads it, so the tests that need
// no socket run either way.
bool gPrivateRun = false;

class PrivateRunEnvironment : public ::testing::Environment {
    void SetUp() override
    {
        gPrivateRun = enterPrivateRunDir();
        setLogLevel(6);
    }
};
[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateRunEnvironment);

// A pipeline of the test's own: appsrcs into fakesinks, buffers recorded.
class TestPipeline : public ZarpPipelineBase {
public:
    explicit TestPipeline(MessageRouter& router)
        : ZarpPipelineBase(router)
    { }
    StatusT buildPipeline() override { return STATUS_OK; }
    GstElement* getAppSrc() override { return nullptr; }
    // Only counts the calls. The elements go on running, so a test can tell how often a source
    // asked for the stop.
    StatusT stop() override
    {
        ++stops;
        return STATUS_OK;
    }

    // Links the source to a fakesink that records the buffers it gets.
    void attach(GstElement* source)
    {
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        // Without sync the sink does not wait for a buffer's time. Without async its state changes
        // do not wait for a first buffer; pause(), which waits without a limit, would otherwise
        // never return on an empty pipeline.
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(mPipeline.get()), source, sink, nullptr);
        ASSERT_TRUE(gst_element_link(source, sink));
        GstPad* pad = gst_element_get_static_pad(sink, "sink");
        // The probe runs before the sink handles the buffer, so a frame counts as seen even when a
        // paused sink then holds it.
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, record, this, nullptr);
        gst_object_unref(pad);
    }
    void play() { gst_element_set_state(mPipeline.get(), GST_STATE_PLAYING); }
    // Paused, the live video source sends nothing and the audio sink holds
    // the first frame it gets: whatever comes waits in the sources.
    void pause()
    {
        gst_element_set_state(mPipeline.get(), GST_STATE_PAUSED);
        // Waits until the change is complete, so frames sent afterwards meet a pipeline that is
        // really paused.
        gst_element_get_state(mPipeline.get(), nullptr, nullptr, GST_CLOCK_TIME_NONE);
    }
    // Has to happen here, before the members are destroyed: it ends the streaming threads, which
    // call record() and use the mutex and the list.
    ~TestPipeline() override { gst_element_set_state(mPipeline.get(), GST_STATE_NULL); }

    // Values copied out of a buffer, since the buffer may be freed once the probe has returned.
    // Times are in nanoseconds.
    struct Seen {
        uint64_t pts, dts, offset;
        bool resync, discont;
    };
    // Returns a copy made under the lock, because the streaming threads may append while a test
    // looks at the result.
    std::vector<Seen> seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return buffers;
    }
    std::atomic<int> stops{0};

private:
    // Static because GStreamer takes a plain function; the pipeline comes back through the data
    // pointer. Video and audio pads all record into the one list. Returning OK lets the buffer
    // pass on to the sink.
    static GstPadProbeReturn record(GstPad*, GstPadProbeInfo* info, gpointer data)
    {
        auto* self = static_cast<TestPipeline*>(data);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->buffers.push_back({GST_BUFFER_PTS(buffer), GST_BUFFER_DTS(buffer), GST_BUFFER_OFFSET(buffer),
                                 GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_RESYNC),
                                 GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT)});
        return GST_PAD_PROBE_OK;
    }
    std::mutex mutex;
    std::vector<Seen> buffers;
};

// An interface that takes everything, for elements given one.
class TakingZarp : public OrvikZarpBase {
public:
    StatusT configureVideo(uint32_t, uint32_t, uint32_t, VideoConfigResult) override { return STATUS_OK; }
    StatusT configureAudio(Au_SampleRate, Au_EncodingFormat, unsigned int) override { return STATUS_OK; }
    StatusT handleVideoData(Fd&, const unsigned char*, unsigned, unsigned, unsigned long) override { return STATUS_OK; }
    StatusT handleAudioData(unsigned char, Fd&, const unsigned char*, unsigned, unsigned, unsigned long) override
    {
        return STATUS_OK;
    }
    StatusT start() override { return STATUS_OK; }
    StatusT stop() override { return STATUS_OK; }
    bool isRemote() override { return false; }
    bool isConnected() override { return connected; }
    StatusT setAudioOutputExpectedChannels(AudioOutputExpectedChannels) override { return STATUS_OK; }
    bool connected = false;
};

// The write leaves the file offset at the end, so a plain read() from the descriptor would find
// nothing; the content has to be mapped or read from offset 0.
std::vector<Fd> memfdHolding(const Bytes& bytes)
{
    std::vector<Fd> fds;
    fds.emplace_back(memfd_create("frame", MFD_CLOEXEC));
    EXPECT_EQ(write(fds[0].get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fds;
}

// H.265 units: the source takes that codec until the stream says otherwise.
const Bytes kIdr = {0x00, 0x00, 0x00, 0x01, 19 << 1, 0x01, 0xAF, 0x80};
// H.265 keeps the unit type in bits 1 to 6 of the byte after the start code. 19 << 1 gives 0x26,
// an IDR picture that decoding can start from; 1 << 1 gives 0x02, an ordinary picture that needs
// earlier ones.
const Bytes kNonIdr = {0x00, 0x00, 0x00, 0x01, 1 << 1, 0x01, 0xAF, 0x80};

TEST(ZarpPipelineBase, StatesReachTheCoProcessorAsTheTableSays)
{
    Testing::RecordingRouter router;
    TestPipeline pipeline(router);
    // ZARP state -> words of message 121.
    const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> rows = {
        {0, {0, 0, 0, 2, 5}},  {1, {1, 0, 0, 2, 5}},  {2, {11, 0, 0, 2, 5}}, {3, {9, 2000, 0, 2, 5}},
        {4, {10, 0, 0, 2, 5}}, {5, {12, 0, 0, 2, 5}}, {7, {0, 0, 0, 2, 5}},
    };
    for (const auto& row : rows) {
        const auto status = static_cast<ZarpRunningStatus>(row.first);
        // The last two arguments change places in the message: 5 and 2 are passed, and each row
        // ends in 2, 5. State 3 is the one row whose second word is not zero.
        pipeline.sendStreamingStatusUpdate(ZarpPipelineBase::toStreamingStatus(status), 5, 2);
        EXPECT_EQ(router.sentOn(121).back(), row.second) << "state " << row.first;
    }
    router.setSendResult(STATUS_FAILED);
    Testing::LogCapture log;
    pipeline.sendStreamingStatusUpdate(0, 0, 0);
    const std::string text = log.take();
    EXPECT_NE(text.find("ZarpPipelineBase: Failed to send streaming status update"), std::string::npos);
    // The router records a message even when it answers with a failure, so the failed update adds
    // exactly one entry; a retry would add a second.
    EXPECT_EQ(router.sentOn(121).size(), rows.size() + 1) << "not repeated";
}

TEST(OrvikZarpBase, RegistryCallsReplacesAndLogs)
{
    TakingZarp zarp;
    std::vector<int> calls;
    Testing::LogCapture log;
    // The codes in calls tell the callbacks apart: 10 and 11 for the connection going down or up,
    // 1 and 2 for the two status listeners.
    zarp.registerConnectionListener([&](bool up) { calls.push_back(up ? 11 : 10); });
    zarp.registerStreamingStatusListenFn([&](ZarpRunningStatus, int, unsigned) { calls.push_back(1); });
    zarp.registerStreamingStatusListenFn([&](ZarpRunningStatus, int, unsigned) { calls.push_back(2); });
    // Nothing was registered for this before, so the call also covers removing what is not there.
    zarp.deregisterRequestInputFormat();
    struct Observer : OrvikZarpInterface::MonitorRxObserver {
        void onAudioData(std::vector<Fd>&, unsigned, unsigned, unsigned, unsigned, unsigned, bool,
                         const unsigned char*) override
        { }
        void onVideoData(std::vector<Fd>&, unsigned, unsigned, StreamVideoFormat&, bool, const unsigned char*) override
        { }
    } observer, stranger;
    zarp.registerMonitorRxObserver(&observer);
    // The second registration of the same observer has to be noticed, as does the removal of one
    // that was never added; each leaves its own log line.
    zarp.registerMonitorRxObserver(&observer);
    zarp.deregisterMonitorRxObserver(&stranger);
    const std::string text = log.take();
    EXPECT_EQ(calls, std::vector<int>{10}) << "the connection listener is called at once with false";
    EXPECT_NE(text.find("Overwriting mStreamingStatusListenFn!"), std::string::npos);
    EXPECT_NE(text.find("already registerd!"), std::string::npos);
    EXPECT_NE(text.find("not registerd!"), std::string::npos);
    // The connection listener was set only once, so no replacement may be reported for it.
    EXPECT_EQ(text.find("Overwriting mZarpConnectionListener!"), std::string::npos);
    // The listeners refer to calls and the observer is a local, and both are destroyed before
    // zarp. They are taken out here so that the registry keeps nothing that is gone.
    zarp.registerStreamingStatusListenFn({});
    zarp.registerConnectionListener({});
    zarp.deregisterMonitorRxObserver(&observer);
}

class ZarpSrcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // At 50 frames a second one frame lasts 20 ms, the step that the video timestamps in these
        // tests use.
        config.mFrameRate = FrameRate::Fps50;
        config.mAudioCount = 2;
        zarp = std::make_shared<TakingZarp>();
        source = std::make_unique<ZarpSrc>(pipeline, router, zarp, "zarpSource");
        ASSERT_EQ(source->configure(config), STATUS_OK);
        pipeline.attach(source->videoAppSrc());
        // Only channel 0 gets a sink, although two channels are configured.
        pipeline.attach(source->audioAppSrc(0));
        pipeline.play();
    }
    // The source was given references to the pipeline and the router, so it goes while both still
    // exist.
    void TearDown() override { source.reset(); }

    void video(const Bytes& bytes, unsigned timestampMs)
    {
        // The descriptors belong to this local vector; whatever the source leaves in it is closed
        // on return.
        std::vector<Fd> fds = memfdHolding(bytes);
        StreamVideoFormat format;
        source->onVideoData(fds, static_cast<unsigned>(bytes.size()), timestampMs, format, true, nullptr);
    }
    std::vector<TestPipeline::Seen> waitFor(size_t count)
    {
        // The result is not checked: on a timeout the caller gets what has arrived so far, and its
        // own size check reports the shortfall.
        eventually([&] { return pipeline.seen().size() >= count; });
        return pipeline.seen();
    }

    // Members are built in this order, and the pipeline takes a reference to the router, so the
    // router has to come first.
    Testing::RecordingRouter router;
    TestPipeline pipeline{router};
    PipelineConfig config;
    std::shared_ptr<TakingZarp> zarp;
    std::unique_ptr<ZarpSrc> source;
};

TEST_F(ZarpSrcTest, WaitsForAKeyFrameThenTimesFramesAndGaps)
{
    video(kNonIdr, 1000);
    video(kNonIdr, 1020);
    EXPECT_EQ(source->videoStats().dropped, 2u) << "frames before the first key frame are dropped";
    // Eleven frames from 1040 to 1240 ms, the first of them the key frame that ends the wait.
    for (unsigned i = 0; i <= 10; ++i)
        video(i == 0 ? kIdr : kNonIdr, 1040 + i * 20);
    // This frame comes at 1300 ms, 60 ms after the last one. Two frames are missing between them,
    // numbers 11 and 12.
    video(kNonIdr, 1040 + 13 * 20); // three frame durations after frame 10
    const auto seen = waitFor(12);
    ASSERT_EQ(seen.size(), 12u);
    EXPECT_TRUE(seen[0].resync);
    EXPECT_EQ(seen[0].pts, 0u);
    EXPECT_EQ(seen[5].pts, 5 * 20000000u);
    // The offset is the frame's place on the timeline and not a count of buffers: the twelfth
    // buffer has offset 13, since the two missing frames keep their numbers.
    EXPECT_EQ(seen[11].offset, 13u);
    EXPECT_TRUE(seen[11].discont);
    EXPECT_FALSE(seen[10].discont);
    EXPECT_EQ(source->videoStats().missing, 2u);

    // 100 ms back is pushed; 300 ms back restarts the wait for a key frame.
    video(kNonIdr, 1040 + 13 * 20 - 100);
    EXPECT_EQ(waitFor(13).size(), 13u);
    // At 900 ms, this is 300 ms behind the frame before it, which came at 1200. It is dropped as
    // the third frame, after the two at the start.
    video(kNonIdr, 1040 + 13 * 20 - 100 - 300);
    EXPECT_EQ(source->videoStats().dropped, 3u);
    // At 920 ms the key frame is still far behind the 1300 ms reached before, yet it is taken,
    // because the wait for a key frame has started afresh.
    video(kIdr, 1040 + 13 * 20 - 100 - 280);
    const auto after = waitFor(14);
    ASSERT_EQ(after.size(), 14u);
    EXPECT_TRUE(after[13].resync);
    EXPECT_EQ(after[13].pts, 0u) << "timing restarts at the new key frame";
}

TEST_F(ZarpSrcTest, TheTwentySixthEmptyMessageInARowStopsThePipeline)
{
    StreamVideoFormat format;
    for (int i = 0; i < 25; ++i) {
        std::vector<Fd> none;
        // The message names 100 bytes but brings no descriptor, which is what makes it empty.
        source->onVideoData(none, 100, 1000, format, true, nullptr);
    }
    // Twenty-five in a row are still tolerated: no stop, and the state is unchanged. The next one
    // calls stop() once and moves the state from 1 to 2.
    EXPECT_EQ(pipeline.stops, 0);
    EXPECT_EQ(source->state(), 1);
    std::vector<Fd> none;
    source->onVideoData(none, 100, 1000, format, true, nullptr);
    EXPECT_EQ(pipeline.stops, 1);
    EXPECT_EQ(source->state(), 2);
}

TEST_F(ZarpSrcTest, AudioIsTimedAndStrangeChannelsRefused)
{
    const Bytes adts(200, 0x11);
    for (unsigned i = 0; i < 2; ++i) {
        std::vector<Fd> fds = memfdHolding(adts);
        source->onAudioData(fds, 200, 0, 5000 + i * 21, 0, 0, true, nullptr);
    }
    const auto seen = waitFor(2);
    ASSERT_EQ(seen.size(), 2u) << source->audioStats();
    EXPECT_EQ(seen[0].dts, 0u);
    EXPECT_EQ(seen[0].pts, 21333333u) << "PTS one audio frame after DTS";
    Testing::LogCapture log;
    // Channel 7 is beyond the two configured. 4000000000 does not fit a signed 32-bit int and
    // would turn negative there, so it also catches a check of the upper limit alone.
    for (unsigned channel : {7u, 4000000000u}) {
        std::vector<Fd> fds = memfdHolding(adts);
        source->onAudioData(fds, 200, channel, 6000, 0, 0, true, nullptr);
    }
    std::vector<Fd> fds = memfdHolding(adts);
    // Channel 1 is configured, so here it is the length that is refused: 100000 bytes are named
    // and the memfd holds 200.
    source->onAudioData(fds, 100000, 1, 6000, 0, 0, true, nullptr);
    // The first refusal is told; the next, within the line's interval, is
    // held back.
    EXPECT_NE(log.take().find("Invalid audio channel 7"), std::string::npos);
    // The two refused channels are not in this count; the one drop is the frame with the wrong
    // length.
    EXPECT_EQ(source->audioStats().dropped, 1u) << "a length beyond its buffer is not wrapped";
    EXPECT_EQ(source->audioAppSrc(7), nullptr);
}

TEST_F(ZarpSrcTest, AVideoLengthBeyondItsBufferIsDropped)
{
    std::vector<Fd> fds = memfdHolding(kIdr);
    StreamVideoFormat format;
    // Names 1048576 bytes for a file of 8. The content is a key frame, so the drop cannot come
    // from the wait for one.
    source->onVideoData(fds, 1 << 20, 1000, format, true, nullptr);
    EXPECT_EQ(source->videoStats().dropped, 1u);
    EXPECT_TRUE(pipeline.seen().empty());
}

// A peer that names a length of 2^32-1 for a frame at the start of a sparse
// 4 GiB memfd (which costs it nothing): read or wrapped, it would cost this
// program 4 GiB and minutes. Each is dropped unread; the honest frame after
// it is the only one pushed.
TEST_F(ZarpSrcTest, AFrameLongerThanAnyOfItsKindIsDroppedUnread)
{
    const Bytes adts(200, 0x11);
    const struct {
        const char* label;
        bool audio;
        bool sealed;
    } rows[] = {
        {"video, unsealed", false, false},
        {"video, sealed", false, true},
        {"audio, unsealed", true, false},
        {"audio, sealed", true, true},
    };
    const unsigned huge = 0xFFFFFFFFu;
    size_t pushed = 0;
    unsigned ms = 1000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<Fd> fds;
        // Without MFD_ALLOW_SEALING, adding a seal below would fail.
        fds.emplace_back(memfd_create("huge", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        // 2^32 bytes, one more than the length named below. That length really lies within the
        // file, so a comparison with the file size alone would let the frame through.
        ASSERT_EQ(ftruncate(fds[0].get(), off_t(1) << 32), 0);
        const Bytes& head = row.audio ? adts : kIdr;
        // The file starts like a proper frame, so its content gives no reason to refuse it.
        ASSERT_EQ(pwrite(fds[0].get(), head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        if (row.sealed) {
            // From here on the file cannot shrink, so memory mapped from it stays backed. The rows
            // try both kinds of file, as the source may treat them differently.
            ASSERT_EQ(fcntl(fds[0].get(), F_ADD_SEALS, F_SEAL_SHRINK), 0);
        }
        // A reference, so the count read after the call is the new one; the old value is copied on
        // the next line.
        const ZarpSrc::Stats& stats = row.audio ? source->audioStats() : source->videoStats();
        const uint32_t dropped = stats.dropped;
        StreamVideoFormat format;
        ms += 20;
        if (row.audio)
            source->onAudioData(fds, huge, 0, ms, 0, 0, true, nullptr);
        else
            source->onVideoData(fds, huge, ms, format, true, nullptr);
        EXPECT_EQ(stats.dropped, dropped + 1);
        ms += 20;
        if (row.audio) {
            std::vector<Fd> honest = memfdHolding(adts);
            source->onAudioData(honest, 200, 0, ms, 0, 0, true, nullptr);
        } else {
            // A key frame, so it is taken even if the source were waiting for one.
            video(kIdr, ms);
        }
        // Audio and video are recorded in one list, so the expected size grows by one per row
        // whatever its kind.
        const auto seen = waitFor(++pushed);
        EXPECT_EQ(seen.size(), pushed) << "only the honest frame goes on";
    }
}

// A pipeline that takes nothing: each source queues frames up to its bound
// in frames or bytes, whichever comes first, and drops the ones past it,
// counted and told once per interval.
TEST(ZarpSrcBounds, FramesPastASourcesBoundAreDroppedAndCounted)
{
    struct Row {
        const char* label;
        bool audio;
        size_t frameBytes;
        size_t held;
    };
    // Small frames reach the bound in frames first, large ones the bound in bytes. The byte rows
    // divide rounding down, since a frame that fits only in part is not queued.
    const Row rows[] = {
        {"video, small frames", false, kIdr.size(), ZarpSrc::kMaxQueuedVideoFrames},
        {"video, frames at the size bound", false, kMaxVideoFrameBytes,
         ZarpSrc::kMaxQueuedVideoBytes / kMaxVideoFrameBytes},
        {"audio, small frames", true, 200, ZarpSrc::kMaxQueuedAudioFrames},
        {"audio, frames near the size bound", true, 8000, ZarpSrc::kMaxQueuedAudioBytes / 8000},
    };
    // Collects the log of all four rows, because the limit on the lines is checked across sources
    // and not for each one.
    std::string told;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Testing::RecordingRouter router;
        TestPipeline pipeline{router};
        PipelineConfig config;
        config.mFrameRate = FrameRate::Fps50;
        config.mAudioCount = 1;
        // A new source and pipeline for each row, so that its queues and counts start empty.
        ZarpSrc source(pipeline, router, std::make_shared<TakingZarp>(), "zarpSource");
        ASSERT_EQ(source.configure(config), STATUS_OK);
        pipeline.attach(source.videoAppSrc());
        pipeline.attach(source.audioAppSrc(0));
        // Paused before the first frame is sent, so nothing drains the queues while they fill.
        pipeline.pause();

        // Zeros behind a key frame's head: the size is what the row asks for, and the source still
        // finds a frame it can start with.
        Bytes frame(row.frameBytes, 0);
        if (!row.audio)
            std::copy(kIdr.begin(), kIdr.end(), frame.begin());
        const ZarpSrc::Stats& stats = row.audio ? source.audioStats() : source.videoStats();
        // The audio sink holds its first frame beside the queue.
        const size_t taken = row.held + (row.audio ? 1 : 0);
        // Five frames more than can be held, so exactly five drops are expected.
        const size_t sent = taken + 5;
        Testing::LogCapture log;
        for (size_t i = 0; i < sent; ++i) {
            std::vector<Fd> fds = memfdHolding(frame);
            const unsigned ms = 1000 + static_cast<unsigned>(i) * 20;
            StreamVideoFormat format;
            if (row.audio)
                source.onAudioData(fds, static_cast<unsigned>(frame.size()), 0, ms, 0, 0, true, nullptr);
            else
                source.onVideoData(fds, static_cast<unsigned>(frame.size()), ms, format, true, nullptr);
            // The first audio frame has to reach the sink before more are sent. While it still sat
            // in the queue it would use up a place there, and the number taken would depend on
            // timing.
            if (row.audio && i == 0)
                eventually([&] { return !pipeline.seen().empty(); });
        }
        EXPECT_EQ(stats.emitted, taken);
        EXPECT_EQ(stats.dropped, sent - taken);
        told += log.take();
    }
    // One line of each kind for the whole run: the program's limiter, which
    // a source of a new pipeline does not start afresh.
    EXPECT_EQ(Testing::occurrences(told, "ZarpSrc: video queue full"), 1u) << told;
    EXPECT_EQ(Testing::occurrences(told, "ZarpSrc: audio queue full"), 1u) << told;
}

// The peer's side of the shared client, accepted once per test binary.
class NubrixTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!gPrivateRun)
            GTEST_SKIP() << "no private /run on this machine";
    }
    // The next datagram on the interface, parsed.
    bool next(Peer& peer, OrvikCloud::OrvikIPCMessages& message, size_t* fdCount = nullptr)
    {
        // Status requests and empty datagrams are skipped, and each round waits up to five seconds
        // anew, so the limit holds for one datagram and not for the whole call.
        for (;;) {
            pollfd poll{peer.connection(), POLLIN, 0};
            if (::poll(&poll, 1, 5000) != 1)
                return false;
            std::vector<uint8_t> buffer(70000);
            // Goes in as the room in the buffer and comes back as the size of the datagram.
            size_t length = buffer.size();
            std::vector<int> fds;
            DatagramLogLimits limits;
            if (recvWithFds(peer.connection(), fds, buffer.data(), length, limits) != STATUS_OK)
                return false;
            // The received descriptors are only counted. Closing them leaves the numbers in the
            // vector, so its size is still right below.
            for (int fd : fds)
                close(fd);
            if (length == 0 || buffer[0] == 1)
                continue;
            if (fdCount)
                *fdCount = fds.size();
            // The first byte is the interface id, a varint that takes one byte for values below
            // 128; the message follows it.
            return message.ParseFromArray(buffer.data() + 1, static_cast<int>(length - 1));
        }
    }
};

// The caller owns the buffer that is returned and has to unref it or hand it on.
GstBuffer* frameBuffer(size_t size, uint32_t frameId, uint64_t timestamp, uint64_t duration = 0)
{
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    gst_buffer_memset(buffer, 0, 0x5A, size);
    gst_buffer_add_veltra_frame_meta(buffer, frameId, timestamp);
    GST_BUFFER_DURATION(buffer) = duration;
    return buffer;
}

TEST_F(NubrixTest, SinkCountsWhatNubrixDidNotTakeAsDroppedAndGoesOn)
{
    // The peer listens before the sink is made, so the shared client finds it when it connects.
    Peer nubrix("nubrix");
    Testing::RecordingRouter router;
    ZarpSinkElement sink(router, nullptr, false, "zarpSink", 0);
    ASSERT_TRUE(nubrix.accept());
    ASSERT_TRUE(eventually([] { return sharedSocketClientManager()->connected(); }));
    PipelineConfig config;
    ASSERT_EQ(sink.configure(config), STATUS_OK);
    OrvikCloud::OrvikIPCMessages message;
    // Configuring announces no audio layout: the audio source decides it.
    do {
        // Reads past whatever else configuring sends until the audio configuration arrives, and
        // fails if a channel layout comes before it.
        ASSERT_TRUE(next(nubrix, message));
        ASSERT_NE(message.body_case(), OrvikCloud::OrvikIPCMessages::kAudioExpectedChannels);
    } while (message.body_case() != OrvikCloud::OrvikIPCMessages::kConfigureAudio);
    sink.announceAudioLayout(MultiMonoChannels);
    ASSERT_TRUE(next(nubrix, message));
    ASSERT_EQ(message.body_case(), OrvikCloud::OrvikIPCMessages::kAudioExpectedChannels);
    EXPECT_EQ(message.audioexpectedchannels().channels(), 0u);

    // Two audio frames with the same time: the second moves on by its
    // duration less half a millisecond.
    for (int i = 0; i < 2; ++i) {
        GstBuffer* buffer = frameBuffer(100, 0, 5000000000ULL, 21333333);
        EXPECT_EQ(sink.handlenewAudioBuffer(buffer, 1), GST_FLOW_OK);
        // The sink does not take over the test's reference, so it is dropped here after each call.
        gst_buffer_unref(buffer);
    }
    uint64_t timestamps[2] = {};
    for (uint64_t& timestamp : timestamps) {
        ASSERT_TRUE(next(nubrix, message));
        ASSERT_EQ(message.body_case(), OrvikCloud::OrvikIPCMessages::kSendAudioData);
        EXPECT_EQ(message.sendaudiodata().channel(), 1u);
        timestamp = message.sendaudiodata().timestamp();
    }
    // The shift is 21333333 - 500000 = 20833333 ns. Only the second frame needs it, hence the
    // single correction counted below.
    EXPECT_EQ(timestamps[1], timestamps[0] + 21333333 - 500000);
    EXPECT_EQ(sink.stats().audioCorrected, 1u);

    GstBuffer* frame = frameBuffer(1000, 7, 1);
    EXPECT_EQ(sink.newVideoBuffer(frame, CodecFamily{}), GST_FLOW_OK);
    gst_buffer_unref(frame);
    ASSERT_TRUE(next(nubrix, message));
    EXPECT_EQ(message.sendvideodata().framedata().size(), 1000u) << "without the heap the frame goes inline";
    GstBuffer* huge = frameBuffer(70000, 8, 2);
    // The result stays GST_FLOW_OK for a dropped frame because an error here would stop the
    // stream.
    EXPECT_EQ(sink.newVideoBuffer(huge, CodecFamily{}), GST_FLOW_OK) << "too large to go inline: dropped";
    gst_buffer_unref(huge);
    EXPECT_EQ(sink.stats().videoSent, 1u);
    EXPECT_EQ(sink.stats().videoDropped, 1u);

    nubrix.hangUp();
    ASSERT_TRUE(eventually([] { return !sharedSocketClientManager()->connected(); }));
    frame = frameBuffer(1000, 9, 3);
    EXPECT_EQ(sink.newVideoBuffer(frame, CodecFamily{}), GST_FLOW_OK) << "nubrix away: the video goes on";
    gst_buffer_unref(frame);
    // The frame that was too large and this one; the count of sent frames stays where it was.
    EXPECT_EQ(sink.stats().videoDropped, 2u);
    EXPECT_EQ(sink.stats().videoSent, 1u);
}

TEST_F(NubrixTest, IpcVideoSinkSendsTheLow15BitsOfTheFrameId)
{
    Peer nubrix("nubrix");
    // Holding the pointer keeps the shared client alive for the whole test.
    auto client = sharedSocketClientManager();
    ASSERT_TRUE(nubrix.accept());
    ASSERT_TRUE(eventually([&] { return client->connected(); }));
    IPCVideoSink sink("IPC-Video-Sink", false, 0);
    ASSERT_EQ(sink.configure(), STATUS_OK);
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("appsrc", nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, sink.element(), nullptr);
    ASSERT_TRUE(gst_element_link(source, sink.element()));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    GstAllocator* dmabuf = gst_dmabuf_allocator_new();
    const int fd = memfd_create("frame", MFD_CLOEXEC);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    GstBuffer* buffer = gst_buffer_new();
    // The memory takes over the descriptor it is given and closes it when freed. It gets a
    // duplicate, since the test needs its own again for the second buffer.
    gst_buffer_append_memory(buffer, gst_dmabuf_allocator_alloc(dmabuf, dup(fd), 4096));
    gst_buffer_add_veltra_frame_meta(buffer, 40000, 1);
    // The push takes over the buffer, so there is no unref here.
    gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
    OrvikCloud::OrvikIPCMessages message;
    size_t fds = 0;
    ASSERT_TRUE(next(nubrix, message, &fds));
    // 40000 is too large for 15 bits: 40000 - 32768 leaves 7232.
    EXPECT_EQ(message.sendprogressiveuploadvideodata().frameid(), 40000u % 32768u);
    EXPECT_EQ(message.sendprogressiveuploadvideodata().datalength(), 4096u);
    // The frame travels as one descriptor beside the message, which itself names only its length.
    EXPECT_EQ(fds, 1u);
    ASSERT_TRUE(eventually([&] { return sink.stats().sent == 1; }));
    EXPECT_EQ(sink.stats().alloc, 0u);

    nubrix.hangUp();
    ASSERT_TRUE(eventually([&] { return !client->connected(); }));
    buffer = gst_buffer_new();
    gst_buffer_append_memory(buffer, gst_dmabuf_allocator_alloc(dmabuf, dup(fd), 4096));
    gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
    // The push returns before the sink has run, so the test waits for the counts instead of
    // reading them at once.
    ASSERT_TRUE(eventually([&] { return sink.stats().rx == 2; }));
    ASSERT_TRUE(eventually([&] { return sink.stats().drop == 1; })) << "a frame nubrix did not get is dropped";
    EXPECT_EQ(sink.stats().sent, 1u);
    // An element must be back in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    gst_object_unref(dmabuf);
    close(fd);
}

} // namespace
