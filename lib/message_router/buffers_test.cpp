/*
 * Tests the buffer handler, the persistent buffer store and the keepalive against a recording
 * router. Messages are delivered by hand, and what the code sent or replied is read back from the
 * router. Memory files stand in for shared buffers, so mappings can be checked with real content.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "event/dispatcher_thread.h"
#include "message_router/buffer_handler.h"
#include "message_router/keepalive.h"
#include "message_router/persistent_buffer.h"
#include "message_router/testing/recording_router.h"

namespace {

Fd memfdOf(size_t size)
{
    Fd fd(memfd_create("buffer", MFD_CLOEXEC));
    EXPECT_EQ(ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    return fd;
}

TEST(BufferHandler, AnswersGoToRequestsInOrder)
{
    Testing::RecordingRouter router;
    BufferHandler handler(router);
    std::vector<std::pair<int, uint32_t>> got;
    EXPECT_EQ(handler.request(0, {}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(handler.request(0x100000000ull, {}), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(handler.request(100, [&](BufferHandler::Buffer& b) { got.push_back({1, b.bufferId}); }), STATUS_OK);
    ASSERT_EQ(handler.request(200,
                              [&](BufferHandler::Buffer& b) {
                                  // This receiver takes the descriptor over and sets it to -1, so
                                  // the handler does not close it again.
                                  got.push_back({2, b.bufferId});
                                  close(b.descriptor);
                                  b.descriptor = -1;
                              }),
              STATUS_OK);
    auto sent = router.sentOn(BufferHandler::kRequestId);
    // Only two sends: the sizes 0 and 0x100000000, one above the 32-bit limit, were refused before
    // reaching the router.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (std::vector<uint32_t>{0, 100, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sent[1][1], 200u);
    // Two words are fewer than the four needed. The refusal leaves the queue alone, so the first
    // receiver still gets the next answer.
    EXPECT_EQ(router.deliver(6, {9, 50}), STATUS_INVALID_PARAMETER);
    // Length 300 answers the request for 100: sizes are not compared, only the order counts.
    EXPECT_EQ(router.deliver(6, {77, 300, 0, 0}), STATUS_OK);
    EXPECT_EQ(router.deliver(6, {11, 100, 0, 0}), STATUS_OK);
    EXPECT_EQ(got, (std::vector<std::pair<int, uint32_t>>{{1, 77}, {2, 11}}));
    EXPECT_EQ(router.deliver(6, {12, 100, 0, 0}), STATUS_INVALID_OPERATION);
}

TEST(BufferHandler, FailedSendDropsTheReceiver)
{
    Testing::RecordingRouter router;
    BufferHandler handler(router);
    router.setSendResult(STATUS_NOT_READY);
    EXPECT_EQ(handler.request(10, {}), STATUS_NOT_READY);
    router.setSendResult(STATUS_OK);
    // Nobody is waiting, which shows that the failed request left no receiver behind.
    EXPECT_EQ(router.deliver(6, {1, 10, 0, 0}), STATUS_INVALID_OPERATION);
}

TEST(PersistentBufferStore, ImportReplaceReleaseAndHolders)
{
    Testing::RecordingRouter router;
    Buffer::Store store(router, 162, 163);
    Fd none;
    // Words 1 and 2 are the high and low halves of the address: 1 and 0x2000 give 0x100002000.
    // Word 4 is the offset 16 where the text is written below, and the last word is the id 7.
    const std::vector<uint32_t> words{0, 0x1, 0x2000, 0, 16, 64, 7};
    EXPECT_EQ(router.deliver(162, words, none), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(router.repliesOn(162).empty());

    Fd first = memfdOf(4096);
    ASSERT_EQ(pwrite(first.get(), "first", 5, 16), 5);
    ASSERT_EQ(router.deliver(162, words, first), STATUS_OK);
    // A successful import takes the descriptor from the caller.
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(router.repliesOn(162), (std::vector<std::vector<uint32_t>>{words}));
    std::shared_ptr<Buffer::Store::Buffer> held = store.find(7);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->address, 0x100002000ull);

    Fd second = memfdOf(4096);
    ASSERT_EQ(router.deliver(162, words, second), STATUS_OK);
    EXPECT_NE(store.find(7), held);
    // The holder of the replaced buffer still reads it.
    MMapAligned mapping = held->map(PROT_READ, MAP_SHARED);
    ASSERT_TRUE(mapping.valid());
    EXPECT_EQ(std::string(static_cast<const char*>(mapping.payload()), 5), "first");

    // Releasing an id that the store does not hold still succeeds and is echoed.
    const std::vector<uint32_t> unknown{1, 2, 3, 4, 5, 6, 99};
    EXPECT_EQ(router.deliver(163, unknown), STATUS_OK);
    EXPECT_EQ(router.repliesOn(163), (std::vector<std::vector<uint32_t>>{unknown}));
    EXPECT_EQ(router.deliver(163, words), STATUS_OK);
    EXPECT_FALSE(store.find(7));
}

TEST(PersistentBufferStore, MapRoundsTheOffsetDownToAPage)
{
    Buffer::Store::Buffer buffer;
    Fd fd = memfdOf(8192);
    buffer.descriptor = fd.release();
    buffer.offset = 5000;
    buffer.size = 100;
    MMapAligned mapping = buffer.map(PROT_READ, MAP_SHARED);
    ASSERT_TRUE(mapping.valid());
    // With 4096-byte pages, offset 5000 rounds down to 4096. The payload then starts 904 bytes in,
    // and 904 + 100 gives 1004 mapped bytes.
    EXPECT_EQ(mapping.mappedLength(), 1004u);
    EXPECT_EQ(mapping.payloadOffset(), 904u);
    EXPECT_EQ(mapping.payloadLength(), 100u);
}

TEST(Keepalive, PingsAtOnceThenEverySecondUntilStopped)
{
    Testing::RecordingRouter router;
    DispatcherThread lowPriority("low_priority");
    Keepalive keepalive(router, &lowPriority.dispatcher());
    keepalive.start();
    // Pings fall at about 0, 1 and 2 seconds, hence three. The second sleep runs past the 3-second
    // mark, where a ping that ignored stop would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    keepalive.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const auto pings = router.repliesOn(0);
    EXPECT_EQ(pings.size(), 3u);
    for (const auto& ping : pings)
        EXPECT_TRUE(ping.empty());
}

} // namespace
