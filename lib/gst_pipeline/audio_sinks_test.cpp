// The audio sinks' hand-over to the co-processor: one held reference per
// send of a key, releases and re-send requests (tolvex's pacing), stale
// frame ids and failed sends.
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gst_pipeline/audio_sink.h"
#include "gst_pipeline/audio_sink_encoded.h"
#include "gst_pipeline/gst_dma.h"
#include "gst_pipeline/testing/source_pipeline.h"
#include "message_router/testing/recording_router.h"

namespace {

using namespace std::chrono_literals;

// Answers queries as the mailbox driver does: stable words per buffer (a
// key, a bus address, and a driver's word 6), counted.
class QueryRouter : public Testing::RecordingRouter {
public:
    // The words come from the inode number, which all duplicates of a descriptor share. One memfd
    // pushed twice therefore gets the same key both times, while two memfds get different keys as
    // long as the low 24 bits of their inodes differ.
    StatusT query(uint32_t* words, size_t* count, int descriptor) override
    {
        struct stat st;
        if (fstat(descriptor, &st) != 0)
            return STATUS_INVALID_PARAMETER;
        words[0] = 0xCB000000u | uint32_t(st.st_ino & 0xFFFFFF);
        // The factor 0x10000 keeps the low 16 bits of the address clear, even if the sum wraps:
        // inode 3 gives 0x40030000.
        words[2] = 0x40000000u + uint32_t(st.st_ino & 0xFFFF) * 0x10000u;
        // The low byte is left at zero, so the bits set here stay apart from the composition
        // offset that the encoded sink puts there.
        words[6] = 0xAB00u;
        *count = 7;
        // Reached only when fstat succeeded, so failed queries are not counted.
        ++queries;
        return STATUS_OK;
    }

    std::atomic<int> queries{0};
};

// Keeps the sink's element alive until after the sink: the test's pipeline
// goes before the sink, where a program's pipeline outlives its elements.
struct ElementKeeper {
    // Each test declares the keeper before the sink. Locals are destroyed in reverse order, so
    // this reference is the last of the three to go, after the pipeline and the sink.
    GstObjectPtr<GstElement> element;
    void hold(GstElement* kept) { element = GstObjectPtr<GstElement>::ref(kept); }
};

// appsrc -> the sink under test, playing.
template <class Sink>
class SinkPipeline {
public:
    explicit SinkPipeline(Sink& sink)
        : mSink(sink)
    {
        EXPECT_EQ(getDmabufAllocator(), STATUS_OK);
        // A new pipeline starts with a floating reference; sinking it gives mPipeline a real one
        // to release.
        mPipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("sink-test"))));
        mSource = gst_element_factory_make("appsrc", "src");
        GstPtr<GstCaps> caps(gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved"));
        g_object_set(mSource, "caps", caps.get(), "format", GST_FORMAT_TIME, nullptr);
        // The bin takes over the source's floating reference, so mSource can stay a plain pointer
        // that is valid while mPipeline lives. Both elements must be in the bin before they are
        // linked.
        gst_bin_add_many(GST_BIN(mPipeline.get()), mSource, sink.element(), nullptr);
        EXPECT_TRUE(gst_element_link(mSource, sink.element()));
        EXPECT_EQ(sink.configure(), STATUS_OK);
        gst_element_set_state(mPipeline.get(), GST_STATE_PLAYING);
    }
    // Going to NULL stops the streaming thread while the sink it calls into still exists, and
    // GStreamer requires that state before an element's last reference goes.
    ~SinkPipeline() { gst_element_set_state(mPipeline.get(), GST_STATE_NULL); }

    // A DMA-buffer block; the same memfd again when given.
    void push(int reuse = -1)
    {
        // A duplicate refers to the same memfd but is closed on its own, so the caller's
        // descriptor stays usable for the next push.
        int fd = reuse >= 0 ? dup(reuse) : Testing::makeMemfd(4096).release();
        GstPtr<GstBuffer> buffer = makeDmabufBuffer(fd, 4096, 0);
        ASSERT_TRUE(buffer);
        // The push takes ownership of the buffer, hence release(). GST_FLOW_OK only means that
        // appsrc queued it; the hand-over follows on another thread, which is why the tests wait
        // with eventually().
        EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(mSource), buffer.release()), GST_FLOW_OK);
    }

private:
    Sink& mSink;
    GstObjectPtr<GstElement> mPipeline;
    GstElement* mSource = nullptr;
};

// Polls for about five seconds at most and returns early once the predicate holds. The predicate
// is evaluated again after the loop, so it must have no side effects and must stay true once it
// is.
template <class Predicate>
bool eventually(Predicate predicate)
{
    for (int i = 0; i < 500 && !predicate(); ++i)
        std::this_thread::sleep_for(10ms);
    return predicate();
}

// Works on a copy, so the words a test captured remain usable as the ordinary release. The index
// must lie within the vector.
std::vector<uint32_t> withWord(std::vector<uint32_t> words, size_t index, uint32_t value)
{
    words[index] = value;
    return words;
}

// One release moves everything on: the queued request goes out as the second message, which
// empties the queue, and the waiting block follows as the third. The request itself does not count
// as returned, so that counter ends at 1.
TEST(AudioSink, AReSendRequestHoldsNewBlocksUntilTheNextRelease)
{
    QueryRouter router;
    ElementKeeper keep;
    AudioSinkElement sink(router, "talkback-sink", false, 0);
    keep.hold(sink.element());
    SinkPipeline<AudioSinkElement> pipeline(sink);
    pipeline.push();
    ASSERT_TRUE(eventually([&] { return router.sentOn(8).size() == 1; }));
    const std::vector<uint32_t> first = router.sentOn(8)[0];
    EXPECT_EQ(first[1], 4096u);
    EXPECT_EQ(first[4], 0xFFFFFFFFu);

    EXPECT_EQ(router.deliver(8, withWord(first, 3, 1)), STATUS_NOT_READY);
    EXPECT_EQ(sink.resendQueueLength(), 1u);
    pipeline.push();
    // This pause has to stay well below kResendWait (2000 ms), or the queued request would be
    // dropped and the new block would go out without a release.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(router.sentOn(8).size(), 1u) << "the new block waits for the queued re-send";

    EXPECT_EQ(router.deliver(8, first), STATUS_OK);
    ASSERT_TRUE(eventually([&] { return router.sentOn(8).size() == 3; }));
    EXPECT_EQ(router.sentOn(8)[1], withWord(first, 3, 1)) << "the request's words go out again as received";
    // The keys differ because each push() without an argument makes a memfd of its own.
    EXPECT_NE(router.sentOn(8)[2][0], first[0]);
    EXPECT_EQ(sink.stats().resent.load(), 1u);
    EXPECT_EQ(sink.stats().returned.load(), 1u);
}

TEST(AudioSink, StopSendingEndsTheWaitForAReSend)
{
    QueryRouter router;
    ElementKeeper keep;
    AudioSinkElement sink(router, "talkback-sink", false, 0);
    keep.hold(sink.element());
    SinkPipeline<AudioSinkElement> pipeline(sink);
    pipeline.push();
    ASSERT_TRUE(eventually([&] { return router.sentOn(8).size() == 1; }));
    EXPECT_EQ(router.deliver(8, withWord(router.sentOn(8)[0], 3, 1)), STATUS_NOT_READY);
    pipeline.push();
    // Gives the second block time to reach the wait, so that stopSending() has a wait in progress
    // to end.
    std::this_thread::sleep_for(100ms);
    sink.stopSending();
    // Accepts the second block as either dropped or sent, as long as both blocks are accounted
    // for. The message count below then settles that it did not go out.
    ASSERT_TRUE(eventually(
        [&] { return sink.stats().rx.load() == 2 && sink.stats().drop.load() + sink.stats().sent.load() == 2; }));
    EXPECT_EQ(router.sentOn(8).size(), 1u) << "nothing more goes out once sending stopped";
}

// Both sends carry the same key, so only the number of held references tells them apart: 2 after
// sending, still 2 after the refused request, then 1 and 0 with the two releases.
TEST(AudioSink, EachSendOfAKeyIsHeldUntilItsOwnRelease)
{
    QueryRouter router;
    ElementKeeper keep;
    AudioSinkEncodedElement sink(router, "audio-sink", false, 0);
    keep.hold(sink.element());
    SinkPipeline<AudioSinkEncodedElement> pipeline(sink);
    Fd shared = Testing::makeMemfd(4096);
    pipeline.push(shared.get());
    pipeline.push(shared.get());
    ASSERT_TRUE(eventually([&] { return router.sentOn(10).size() == 2; }));
    const std::vector<uint32_t> words = router.sentOn(10)[0];
    EXPECT_EQ(router.sentOn(10)[1][0], words[0]) << "one buffer, one key";
    EXPECT_EQ(sink.heldCount(), 2u);
    EXPECT_EQ(router.deliver(10, withWord(words, 3, 1)), STATUS_NOT_READY) << "refused: the buffer stays";
    EXPECT_EQ(sink.heldCount(), 2u);
    EXPECT_EQ(router.deliver(10, words), STATUS_OK);
    EXPECT_EQ(sink.heldCount(), 1u);
    EXPECT_EQ(router.deliver(10, words), STATUS_OK);
    EXPECT_EQ(router.deliver(10, words), STATUS_OK) << "an unknown key changes nothing";
    EXPECT_EQ(sink.heldCount(), 0u);
    // The key is no longer held here, and an unknown key alone gave STATUS_OK above, so these two
    // errors come from the message's length and from word 4.
    EXPECT_EQ(router.deliver(10, {words[0], 0, 0}), STATUS_INVALID_PARAMETER) << "fewer than 7 words";
    EXPECT_EQ(router.deliver(10, withWord(words, 4, 5)), STATUS_INVALID_OPERATION)
        << "a frame id while none was sent: stale";
}

TEST(AudioSink, AFailedSendDropsOnlyItsOwnReferenceAndEndsTheStream)
{
    QueryRouter router;
    ElementKeeper keep;
    AudioSinkEncodedElement sink(router, "audio-sink", false, 0);
    keep.hold(sink.element());
    SinkPipeline<AudioSinkEncodedElement> pipeline(sink);
    Fd shared = Testing::makeMemfd(4096);
    pipeline.push(shared.get());
    ASSERT_TRUE(eventually([&] { return sink.stats().sent.load() == 1; }));
    // Switched only after the first send has been counted; otherwise that one could fail as well
    // and no reference would be left to check.
    router.setSendResult(STATUS_FAILED);
    pipeline.push(shared.get());
    ASSERT_TRUE(eventually([&] { return sink.stats().drop.load() == 1; }));
    EXPECT_EQ(sink.heldCount(), 1u) << "the first send's reference stays for the co-processor";
}

// A co-processor that stops releasing: the sink holds at most heldLimit()
// buffers, drops later samples without ending the stream, and sends again
// once a release makes room.
TEST(AudioSink, HoldsABoundedNumberOfUnreleasedBuffers)
{
    QueryRouter router;
    ElementKeeper keep;
    AudioSinkEncodedElement sink(router, "audio-sink", false, 0);
    keep.hold(sink.element());
    SinkPipeline<AudioSinkEncodedElement> pipeline(sink);
    Fd shared = Testing::makeMemfd(4096);
    const size_t bound = sink.heldLimit();
    // Nothing is released during the loop, so the first `bound` pushes are sent and the other 10
    // dropped. All of them share one memfd, which shows that the limit counts sends, not distinct
    // buffers.
    for (size_t i = 0; i < bound + 10; ++i)
        pipeline.push(shared.get());
    ASSERT_TRUE(eventually([&] { return sink.stats().rx.load() == bound + 10; }));
    EXPECT_EQ(sink.heldCount(), bound);
    EXPECT_EQ(sink.stats().sent.load(), bound);
    EXPECT_EQ(sink.stats().drop.load(), 10u);
    // This release frees one place and the next push fills it: the held count goes from bound to
    // bound - 1 and back, while sent reaches bound + 1.
    EXPECT_EQ(router.deliver(10, router.sentOn(10)[0]), STATUS_OK);
    pipeline.push(shared.get());
    ASSERT_TRUE(eventually([&] { return sink.stats().sent.load() == bound + 1; })) << "the stream goes on";
    EXPECT_EQ(sink.heldCount(), bound);
}

// The driver's words of a buffer hold from its query until the co-processor
// hands it back (the simulator forgets the key then): every hand-over asks
// again, also for a buffer that was sent before.
TEST(AudioSink, EveryHandOverAsksTheDriverForTheBuffersWords)
{
    QueryRouter router;
    ElementKeeper keep;
    AudioSinkEncodedElement sink(router, "audio-sink", false, 0);
    keep.hold(sink.element());
    SinkPipeline<AudioSinkEncodedElement> pipeline(sink);
    Fd shared = Testing::makeMemfd(4096);
    pipeline.push(shared.get());
    pipeline.push(shared.get());
    ASSERT_TRUE(eventually([&] { return router.sentOn(10).size() == 2; }));
    // Both sends use the same memfd, so an answer kept from the first one would leave this count
    // at 1.
    EXPECT_EQ(router.queries.load(), 2);
    for (const auto& words : router.sentOn(10)) {
        EXPECT_EQ(words[2] & 0xFFFFu, 0u) << "the driver's words as asked";
        // The mask leaves out the low byte, so the check holds whatever offset the sink writes
        // there.
        EXPECT_EQ(words[6] & ~0xFFu, 0xAB00u) << "the driver's word 6 under the composition offset";
    }
}

} // namespace
