/*
 * Checks what the sink sends and how it treats releases, with no co-processor present. A test
 * transport records the outgoing messages, and release() plays the co-processor by dispatching
 * answers through the router. The fixture's tests call the handler's push() directly, which
 * bypasses onNewSample() and so leaves rx, drop and sent at 0; SinkPipeline runs samples through
 * an appsrc instead. Buffers built by dmaBuffer() sit in memfds, so they are sent without a copy
 * and need no DMA heap.
 */
#include "gst_pipeline/dma_sink.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <sstream>

#include "common/dmabuf_heap.h"
#include "gst_pipeline/allocation_query.h"
#include "gst_pipeline/frame_metadata.h"
#include "gst_pipeline/gst_dma.h"
#include "gst_pipeline/testing/copro_transport.h"
#include "gst_pipeline/testing/source_pipeline.h"
#include "util/testing/log_capture.h"

namespace {

using Testing::captureLog;
using Testing::CoproTransport;

// Frame duration in nanoseconds. Test times are whole multiples of it, so frameIndex() gets the
// frame number back exactly: 5 * kD / kD is 5.
constexpr uint64_t kD = 33333333;

// A buffer in DMA-buffer memory (a memfd).
GstPtr<GstBuffer> dmaBuffer(uint32_t size)
{
    EXPECT_EQ(getDmabufAllocator(), STATUS_OK);
    Fd memory = Testing::makeMemfd(size, 1);
    int fd = memory.get();
    GstPtr<GstBuffer> buffer = makeDmabufBuffer(fd, size, 0);
    // Once the buffer exists, its memory closes the descriptor, so the Fd must let go of it or it
    // would be closed twice. On failure the Fd still closes it.
    if (buffer)
        memory.release();
    return buffer;
}

// Takes times in frames, so a test can state the two indexes whose difference push() sends. The
// metadata matters: without it a coded sample goes out with no usable frame id.
GstPtr<GstBuffer> codedBuffer(uint64_t ptsFrames, uint64_t dtsFrames, uint32_t frameId)
{
    GstPtr<GstBuffer> buffer = dmaBuffer(512);
    GST_BUFFER_PTS(buffer.get()) = ptsFrames * kD;
    GST_BUFFER_DTS(buffer.get()) = dtsFrames * kD;
    GST_BUFFER_DURATION(buffer.get()) = kD;
    gst_buffer_add_veltra_frame_meta(buffer.get(), frameId, 0);
    return buffer;
}

std::string statsOf(const DmaSinkElement& sink)
{
    std::ostringstream text;
    text << sink.stats();
    return text.str();
}

// Builds a release with the key in word 0 and the frame id in word 4, the places they have in a
// sent record. The count is passed on separately, so 6 gives a message one word too short while
// the array keeps its seven.
StatusT release(Router& router, uint16_t id, uint32_t key, uint32_t frameId, size_t count = 7)
{
    const uint32_t words[7] = {key, 0, 0, 0, frameId, 0, 0};
    Fd none;
    return router.dispatch(0, id, none, words, count);
}

class DmaSink : public ::testing::Test {
protected:
    // The members are constructed before this runs, so the sink registers its handler while the
    // router has no transport yet; only sending needs one.
    void SetUp() override { router.setInterface(&transport); }
    void TearDown() override
    {
        // No bin takes the element in these tests, so its floating reference is sunk and dropped
        // here. As configure() is not called in them either, there is no signal or probe for the
        // sink's destructor to remove afterwards.
        if (sink.element())
            gst_object_unref(gst_object_ref_sink(sink.element()));
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // sink can still unregister from a living router.
    CoproTransport transport;
    Router router;
    DmaSinkElement sink{router, "out", false, 0, 7};
};

// The region shares the memory of the full buffer, so its start has to arrive in word 5 (100) and
// its length in word 1 (1000). The id 0x12345 needs more than the 15 bits that the release window
// compares, which shows that it is sent whole.
TEST_F(DmaSink, SendsTheDriversKeyWithSizeFrameIdAndOffset)
{
    GstPtr<GstBuffer> buffer = dmaBuffer(4096);
    gst_buffer_add_veltra_frame_meta(buffer.get(), 0x12345, 0);
    // A buffer covering bytes 100 to 1099 of its memory.
    GstPtr<GstBuffer> region(gst_buffer_copy_region(buffer.get(), GST_BUFFER_COPY_ALL, 100, 1000));
    ASSERT_EQ(sink.handler().push(region.get(), CodecFamily::Other), STATUS_OK);
    const auto sent = transport.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 7);
    EXPECT_EQ(sent[0].words[0], 0x1000u);
    EXPECT_EQ(sent[0].words[1], 1000u);
    EXPECT_EQ(sent[0].words[2], 0x22u);
    EXPECT_EQ(sent[0].words[3], 0x33u);
    EXPECT_EQ(sent[0].words[4], 0x12345u);
    EXPECT_EQ(sent[0].words[5], 100u);
    EXPECT_EQ(sent[0].words[6], 0x6600u);
    EXPECT_EQ(sink.handler().outstandingCount(), 1u);
    // Raw output keeps no window of ids, yet one sent sample is enough for releases to be
    // accepted.
    EXPECT_TRUE(sink.handler().releasesAccepted());
}

// Three untagged pushes count 0, 1, 2. The tagged buffer is sent as 7 both times, since a repeated
// metadata id is not changed, and sets the next number to 8, which the last untagged push takes.
TEST_F(DmaSink, RawFrameIdsRunWithoutMetadataAndMetadataIdsGoUnchanged)
{
    GstPtr<GstBuffer> buffer = dmaBuffer(64);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sink.handler().push(buffer.get(), CodecFamily::Other), STATUS_OK);
    GstPtr<GstBuffer> tagged = dmaBuffer(64);
    gst_buffer_add_veltra_frame_meta(tagged.get(), 7, 0);
    ASSERT_EQ(sink.handler().push(tagged.get(), CodecFamily::Other), STATUS_OK);
    ASSERT_EQ(sink.handler().push(tagged.get(), CodecFamily::Other), STATUS_OK);
    ASSERT_EQ(sink.handler().push(buffer.get(), CodecFamily::Other), STATUS_OK);
    std::vector<uint32_t> ids;
    for (const auto& sent : transport.sent())
        ids.push_back(sent.words[4]);
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2, 7, 7, 8}));
}

// Planes 0 and 1 both have a stride of 128, so the first push stores the stride and plane 1's
// offset. The second push finds both set and skips the metadata, hence exactly one log line.
TEST_F(DmaSink, RawOutputLayoutIsTakenFromTheFirstVideoMetadata)
{
    GstPtr<GstBuffer> frame = dmaBuffer(64 * 1024);
    gsize offsets[GST_VIDEO_MAX_PLANES] = {0, 0x8800};
    gint strides[GST_VIDEO_MAX_PLANES] = {128, 128};
    gst_buffer_add_video_meta_full(frame.get(), GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_NV12, 64, 48, 2, offsets,
                                   strides);
    // The line is written with LOG_INFO, so the level is set for the capture and put back
    // afterwards: it is shared by the whole process, later tests included.
    const int verbosity = Syslog::verbosity;
    setLogLevel(6);
    const std::string log = captureLog([&] {
        ASSERT_EQ(sink.handler().push(frame.get(), CodecFamily::Other), STATUS_OK);
        ASSERT_EQ(sink.handler().push(frame.get(), CodecFamily::Other), STATUS_OK);
    });
    setLogLevel(verbosity);
    EXPECT_EQ(Testing::occurrences(log, "Setting Output Parameters: Stride=128 PlaneOffset=0x8800"), 1u) << log;
}

// The coded sample goes out with kNoFrameId and opens no window, so releases remain refused. The
// raw sample after it gets 0, the first number of the count, which shows that the coded one did
// not advance it.
TEST_F(DmaSink, CodedSampleWithoutMetadataTouchesNoFrameIdState)
{
    GstPtr<GstBuffer> buffer = dmaBuffer(64);
    std::string log = captureLog([&] { ASSERT_EQ(sink.handler().push(buffer.get(), CodecFamily::H264), STATUS_OK); });
    EXPECT_NE(log.find("No frame meta"), std::string::npos) << log;
    EXPECT_EQ(transport.sent().at(0).words[4], 0xFFFFFFFFu);
    EXPECT_FALSE(sink.handler().releasesAccepted());
    EXPECT_EQ(sink.handler().oldestFrameId(), std::nullopt);
    ASSERT_EQ(sink.handler().push(buffer.get(), CodecFamily::Other), STATUS_OK);
    EXPECT_EQ(transport.sent().at(1).words[4], 0u);
}

TEST_F(DmaSink, CompositionOffsetIsPresentationMinusDecodeIndex)
{
    struct Row {
        uint64_t pts, dts;
        // The low byte of word 6, where the signed offset travels in two's complement: -3 appears
        // as 0xFD.
        uint8_t byte0;
        bool logged;
    };
    // The differences are 3, -3, 0 and 200. The last is above 127, so it is replaced by 0 and is
    // the one row that logs.
    const Row rows[] = {{5, 2, 3, false}, {2, 5, uint8_t(-3), false}, {7, 7, 0, false}, {202, 2, 0, true}};
    uint32_t frameId = 1;
    for (const Row& row : rows) {
        GstPtr<GstBuffer> buffer = codedBuffer(row.pts, row.dts, frameId++);
        const std::string log = captureLog(
            [&] { ASSERT_EQ(sink.handler().push(buffer.get(), CodecFamily::H265), STATUS_OK); });
        const uint32_t word6 = transport.sent().back().words[6];
        EXPECT_EQ(word6 & 0xFF, row.byte0) << row.pts << "/" << row.dts;
        EXPECT_EQ(word6 & ~0xFFu, 0x6600u) << "the driver's other bytes";
        EXPECT_EQ(log.find("Difference between decode time (2) and presentation time (202) unexpectedly large, "
                           "setting composition_offset to zero!")
                      != std::string::npos,
                  row.logged)
            << log;
    }
}

TEST_F(DmaSink, ReleasesFreeOneReferencePerMessageAndStaleOnesAreRefused)
{
    // Before any identified sample every release is stale.
    std::string log = captureLog([&] { EXPECT_EQ(release(router, 7, 0x1000, 3), STATUS_INVALID_OPERATION); });
    EXPECT_NE(log.find("Received a stale output buffer release message from previous pipeline run (frameId 3 < "
                       "oldest 0)"),
              std::string::npos)
        << log;
    // One word short: refused before the release is counted or its frame id looked at.
    EXPECT_EQ(release(router, 7, 0x1000, 3, 6), STATUS_INVALID_PARAMETER);

    // Both fields of one frame in one DMA buffer: two sends, two releases.
    GstPtr<GstBuffer> frame = codedBuffer(0, 0, 40);
    // The same memory gives the same key for both sends, so the ledger must hold two references
    // under one key and drop one per release.
    ASSERT_EQ(sink.handler().push(frame.get(), CodecFamily::H264), STATUS_OK);
    ASSERT_EQ(sink.handler().push(frame.get(), CodecFamily::H264), STATUS_OK);
    const uint32_t key = transport.sent().at(0).words[0];
    EXPECT_EQ(sink.handler().outstandingCount(), 2u);
    EXPECT_EQ(release(router, 7, key, 40), STATUS_OK);
    EXPECT_EQ(sink.handler().outstandingCount(), 1u);
    EXPECT_EQ(release(router, 7, 0x9999, 40), STATUS_OK) << "an unknown key changes nothing";
    EXPECT_EQ(sink.handler().outstandingCount(), 1u);
    EXPECT_EQ(release(router, 7, key, 40), STATUS_OK);
    EXPECT_EQ(sink.handler().outstandingCount(), 0u);
    EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(frame.get()), 1) << "the sink holds no reference any more";
    // Five releases were dispatched and four count: the stale one and the three accepted ones, but
    // not the one that was too short. Nothing was allocated or copied because the data was already
    // in DMA-buffer memory.
    EXPECT_EQ(statsOf(sink), "DmaSink buffer stats: rx=0 drop=0 alloc=0 cp=0 sent=0 returned=4");
}

// The window opens at the first id, 100. At 16483, which is 16383 further on, the oldest id is
// still 100; the next push moves it to 8291 in one step, 8193 behind the newest.
TEST_F(DmaSink, OldestFrameIdAdvancesHalfAWindowBehindTheNewest)
{
    GstPtr<GstBuffer> frame = codedBuffer(0, 0, 100);
    for (uint32_t id = 100; id <= 16484; ++id) {
        // Rewriting the id in place lets one buffer serve all 16385 pushes; each push adds another
        // held reference to it.
        gst_buffer_get_veltra_frame_meta(frame.get())->frameId = id;
        ASSERT_EQ(sink.handler().push(frame.get(), CodecFamily::H264), STATUS_OK);
        if (id == 16483) {
            EXPECT_EQ(sink.handler().oldestFrameId(), std::optional<uint32_t>(100));
        }
    }
    EXPECT_EQ(sink.handler().oldestFrameId(), std::optional<uint32_t>(8291));
    const uint32_t key = transport.sent().at(0).words[0];
    std::string log = captureLog([&] { EXPECT_EQ(release(router, 7, key, 200), STATUS_INVALID_OPERATION); });
    EXPECT_NE(log.find("(frameId 200 < oldest 8291)"), std::string::npos) << log;
    // The oldest id itself is still accepted, so the window includes its lower end.
    EXPECT_EQ(release(router, 7, key, 8291), STATUS_OK);
    // Adding 0x8000 leaves the low 15 bits as they are, so this id counts as 16484, the newest.
    EXPECT_EQ(release(router, 7, key, 16484 + 0x8000), STATUS_OK) << "only the low 15 bits count";
}

// The first part fails with nothing else held, so the count must return to 0. The second fails for
// a buffer that an earlier send already holds under the same key; dropping both references would
// free memory the co-processor may still be reading.
TEST_F(DmaSink, FailedSendTakesBackOnlyItsOwnReference)
{
    GstPtr<GstBuffer> fresh = codedBuffer(0, 0, 1);
    transport.failNext(1);
    std::string log = captureLog([&] { EXPECT_NE(sink.handler().push(fresh.get(), CodecFamily::H264), STATUS_OK); });
    EXPECT_NE(log.find("Failed to send buffer: 1 res="), std::string::npos) << log;
    EXPECT_EQ(sink.handler().outstandingCount(), 0u);

    GstPtr<GstBuffer> held = codedBuffer(1, 1, 2);
    ASSERT_EQ(sink.handler().push(held.get(), CodecFamily::H264), STATUS_OK);
    transport.failNext(1);
    EXPECT_NE(sink.handler().push(held.get(), CodecFamily::H264), STATUS_OK);
    EXPECT_EQ(sink.handler().outstandingCount(), 1u) << "the co-processor still holds the first send";
}

TEST_F(DmaSink, WithoutTheHeapOtherMemoryCannotBeSent)
{
    // With the heap present the copy could succeed, and the failure this test expects would not
    // occur.
    if (std::holds_alternative<std::filesystem::path>(findDmabufHeap("codec_output")))
        GTEST_SKIP() << "this machine has the heap";
    EXPECT_EQ(sink.dmaHeapAllocator(), nullptr);
    // Ordinary system memory, which has to be copied before it can be sent; with no allocator that
    // copy fails, and nothing may reach the transport.
    GstPtr<GstBuffer> plain(gst_buffer_new_allocate(nullptr, 64, nullptr));
    std::string log = captureLog(
        [&] { EXPECT_EQ(sink.handler().push(plain.get(), CodecFamily::Other), STATUS_INVALID_OPERATION); });
    EXPECT_NE(log.find("unable to allocate alternate buffer"), std::string::npos) << log;
    EXPECT_TRUE(transport.sent().empty());
}

// The two cases have different statuses: a missing buffer is an invalid parameter, while a buffer
// without any memory is an invalid operation.
TEST_F(DmaSink, NullAndEmptyBuffersAreRefused)
{
    std::string log = captureLog([&] {
        EXPECT_EQ(sink.handler().push(nullptr, CodecFamily::Other), STATUS_INVALID_PARAMETER);
        GstPtr<GstBuffer> empty(gst_buffer_new());
        EXPECT_EQ(sink.handler().push(empty.get(), CodecFamily::Other), STATUS_INVALID_OPERATION);
    });
    EXPECT_NE(log.find("Sink pulled NULL buffer"), std::string::npos) << log;
    EXPECT_NE(log.find("Sink pulled empty buffer"), std::string::npos) << log;
}

// The status tells who answered. While the sink lives, its handler refuses the release as stale
// with STATUS_INVALID_OPERATION; afterwards the router finds no handler for id 8 and returns
// STATUS_NOT_FOUND. The inner scope ends the sink's life before the router's.
TEST(DmaSinkLifetime, DestructionUnregistersTheReleaseHandler)
{
    Router router;
    {
        DmaSinkElement sink(router, nullptr, false, 0, 8);
        EXPECT_STREQ(GST_OBJECT_NAME(sink.element()), "appsink");
        EXPECT_EQ(release(router, 8, 1, 1), STATUS_INVALID_OPERATION);
        gst_object_unref(gst_object_ref_sink(sink.element()));
    }
    EXPECT_EQ(release(router, 8, 1, 1), STATUS_NOT_FOUND);
}

// appsrc -> DmaSinkElement, driven from the test thread.
class SinkPipeline : public AppSrcPipelineBase {
public:
    SinkPipeline(MessageRouter& router, bool dropAll)
        : AppSrcPipelineBase(router),
          sink(router, "dmasink", dropAll, 0, 7)
    { }
    StatusT buildPipeline() override
    {
        source.make("appsrc", "input");
        g_object_set(source.element(), "format", GST_FORMAT_TIME, nullptr);
        // The bin takes over both floating references, so these elements are not dropped by hand.
        // The sink, a member, is destroyed before the base class and its pipeline, so the element
        // still exists when the destructor disconnects the signal and removes the probe.
        gst_bin_add_many(GST_BIN(mPipeline.get()), source.element(), sink.element(), nullptr);
        return gst_element_link(source.element(), sink.element()) ? STATUS_OK : STATUS_FAILED;
    }
    GstElement* getAppSrc() override { return source.element(); }

    Element source;
    DmaSinkElement sink;
};

TEST(DmaSinkSamples, NotConfiguredEndsTheStreamAndDropAllDropsQuietly)
{
    struct Row {
        const char* label;
        bool configure;
        bool dropAll;
        const char* stats;
        size_t sends;
    };
    // The first row makes one direct call and stops, hence rx=1. Dropping takes in three samples
    // and sends none, without ending the stream. Sending shows cp=0 because memfd buffers need no
    // copy.
    const Row rows[] = {
        {"not configured", false, false, "rx=1 drop=1 alloc=0 cp=0 sent=0 returned=0", 0},
        {"drop all", true, true, "rx=3 drop=3 alloc=0 cp=0 sent=0 returned=0", 0},
        {"sending", true, false, "rx=3 drop=0 alloc=0 cp=0 sent=3 returned=0", 3},
    };
    for (const Row& row : rows) {
        CoproTransport transport;
        Router router;
        router.setInterface(&transport);
        SinkPipeline pipeline(router, row.dropAll);
        ASSERT_EQ(pipeline.build(), STATUS_OK);
        PipelineConfig config;
        if (row.configure) {
            ASSERT_EQ(pipeline.sink.configure(config), STATUS_OK);
        }
        // Only failure is ruled out: a sink reaches PLAYING asynchronously, once its first buffer
        // has arrived, and none has been pushed yet.
        ASSERT_NE(gst_element_set_state(pipeline.pipeline(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        std::string log = captureLog([&] {
            for (int i = 0; i < 3; ++i) {
                GstPtr<GstBuffer> buffer = dmaBuffer(128);
                if (row.configure) {
                    // The push takes over the reference, hence release() rather than get().
                    gst_app_src_push_buffer(GST_APP_SRC(pipeline.source.element()), buffer.release());
                } else {
                    // Without the signal the handler is called as GStreamer would.
                    EXPECT_EQ(DmaSinkElement::onNewSample(GST_APP_SINK(pipeline.sink.element()), &pipeline.sink),
                              GST_FLOW_EOS);
                    break;
                }
            }
            // End of stream travels behind the buffers, so once its message is on the bus the
            // earlier samples have been through the handler and the counters can be compared. The
            // time limit keeps a stuck pipeline from hanging the test.
            gst_app_src_end_of_stream(GST_APP_SRC(pipeline.source.element()));
            GstBus* bus = gst_element_get_bus(pipeline.pipeline());
            GstMessage* end = gst_bus_timed_pop_filtered(bus, 5 * GST_SECOND, GST_MESSAGE_EOS);
            if (end)
                gst_message_unref(end);
            gst_object_unref(bus);
        });
        EXPECT_EQ(statsOf(pipeline.sink), std::string("DmaSink buffer stats: ") + row.stats) << row.label;
        EXPECT_EQ(transport.sent().size(), row.sends) << row.label;
        if (!row.configure) {
            EXPECT_NE(log.find("Sink not ready to receive samples"), std::string::npos) << log;
        }
    }
    // Null user data is answered before the appsink pointer is used, so both may be null here.
    EXPECT_EQ(DmaSinkElement::onNewSample(nullptr, nullptr), GST_FLOW_EOS);
}

// Calls the probe function by hand with the info a pad would pass. With no extra buffers the
// answer holds only the video metadata; with 5 it also proposes one pool entry with that minimum.
TEST(AllocationQuery, AsksForVideoMetaAndTheExtraBuffers)
{
    Router router;
    struct Row {
        uint32_t extra;
        guint pools;
    };
    for (const Row row : {Row{0, 0}, Row{5, 1}}) {
        DmaSinkElement sink(router, "out", false, row.extra, 7);
        GstPtr<GstCaps> caps(gst_caps_from_string("video/x-raw,format=NV12,width=64,height=48,framerate=30/1"));
        GstPtr<GstQuery> query(gst_query_new_allocation(caps.get(), TRUE));
        GstPadProbeInfo info{};
        info.type = GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM;
        info.data = query.get();
        EXPECT_EQ(answerAllocationQuery(nullptr, &info, &sink), GST_PAD_PROBE_HANDLED);
        EXPECT_TRUE(gst_query_find_allocation_meta(query.get(), GST_VIDEO_META_API_TYPE, nullptr));
        ASSERT_EQ(gst_query_get_n_allocation_pools(query.get()), row.pools);
        if (row.pools) {
            GstBufferPool* pool = nullptr;
            // The maximum starts at 7, so that reading 0 below proves it was written; 0 means no
            // upper limit.
            guint size = 0, minimum = 0, maximum = 7;
            gst_query_parse_nth_allocation_pool(query.get(), 0, &pool, &size, &minimum, &maximum);
            // No pool object is offered, only a size and a minimum, so upstream has to bring its
            // own pool.
            EXPECT_EQ(pool, nullptr);
            // NV12 at 64x48 takes 3072 bytes of luma and 1536 of chroma, 4608 in all.
            EXPECT_EQ(size, 64u * 48 * 3 / 2);
            EXPECT_EQ(minimum, 5u);
            EXPECT_EQ(maximum, 0u);
        }
        // Without a sink as user data, the query passes on unanswered.
        EXPECT_EQ(answerAllocationQuery(nullptr, &info, nullptr), GST_PAD_PROBE_OK);
        GstPtr<GstQuery> other(gst_query_new_latency());
        info.data = other.get();
        // Other kinds of query must pass too: HANDLED would keep a latency query from reaching the
        // element.
        EXPECT_EQ(answerAllocationQuery(nullptr, &info, &sink), GST_PAD_PROBE_OK);
        gst_object_unref(gst_object_ref_sink(sink.element()));
    }
}

} // namespace
