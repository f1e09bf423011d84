// The ledger both DMA sinks keep of what the co-processor holds: the window
// of frame ids whose releases belong to this run, and one reference per send
// of a key.
#include "gst_pipeline/hand_off_ledger.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "message_router/testing/recording_router.h"
#include "util/testing/log_capture.h"

namespace {

using Testing::captureLog;

constexpr uint16_t kId = 7;

// The record of a buffer under a key with a frame id, as the driver's answer
// and the sink would fill it.
HandOffRecord recordOf(uint32_t key, uint32_t frameId)
{
    // Word 0 is the key and word 4 the frame id, the two words the ledger works with. The 512 and
    // the zeros only have to reach the router unchanged.
    const uint32_t words[HandOffRecord::kWords] = {key, 512, 0, 0, frameId, 0, 0};
    return HandOffRecord::fromWords(words);
}

GstPtr<GstBuffer> newBuffer()
{
    return GstPtr<GstBuffer>(gst_buffer_new());
}

// Counts the test's own handle as well, so 1 means that the ledger and the recycler have both let
// go.
int references(const GstPtr<GstBuffer>& buffer)
{
    return GST_MINI_OBJECT_REFCOUNT_VALUE(buffer.get());
}

TEST(HandOffLedgerWindow, ReleasesOfThisRunAreAcceptedAndOthersAreStale)
{
    constexpr uint32_t kNone = HandOffLedger::kNoFrameId;
    // The wrap rows in numbers: (30000 + 16384) & 0x7FFF is 13616, which is 16384 ahead of 30000,
    // so the oldest becomes 30000 + 8191 - 32768 = 5423. Id 13616 is 8193 ahead of that and
    // accepted; 30000 is now 24577 ahead, more than half the range, and so counts as behind it.
    struct Row {
        const char* label;
        std::vector<uint32_t> sent; // frame ids handed over, in order
        bool windowed;
        uint32_t released;
        bool accepted;
        std::optional<uint32_t> oldest;
    };
    // clang-format off
    const Row rows[] = {
        {"nothing sent yet: stale", {}, true, 3, false, std::nullopt},
        {"only samples without a frame id: still stale", {kNone, kNone}, false, 3, false, std::nullopt},
        {"raw output keeps no window: any id", {5}, false, 30000, true, std::nullopt},
        {"the oldest itself", {100}, true, 100, true, 100},
        {"half the range after the oldest", {100}, true, 100 + 16384, true, 100},
        {"one more is behind it", {100}, true, 100 + 16385, false, 100},
        {"one before the oldest", {100}, true, 99, false, 100},
        {"only the low 15 bits count", {100}, true, 100 + 0x8000, true, 100},
        {"16383 ahead leaves the oldest", {100, 16483}, true, 100, true, 100},
        {"16384 ahead moves it on by 8191", {100, 16484}, true, 200, false, 8291},
        {"the new oldest", {100, 16484}, true, 8291, true, 8291},
        {"the newest", {100, 16484}, true, 16484, true, 8291},
        {"the window wraps past 32767", {30000, (30000 + 16384) & 0x7FFF}, true, 30000, false, 5423},
        {"an id after the wrap", {30000, (30000 + 16384) & 0x7FFF}, true, 13616, true, 5423},
        {"a sample without an id moves nothing", {100, kNone}, true, 100, true, 100},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Testing::RecordingRouter router;
        // A ledger per row, because one that has started to accept releases never goes back, which
        // would spoil the rows that expect none.
        HandOffLedger ledger;
        // Every send gets a key of its own; keys play no part in whether a release is accepted.
        uint32_t key = 1;
        for (uint32_t frameId : row.sent)
            ASSERT_EQ(ledger.send(router, kId, recordOf(key++, frameId), newBuffer(), row.windowed), STATUS_OK);
        bool accepted = false;
        const std::string log = captureLog([&] { accepted = ledger.acceptsRelease(row.released); });
        EXPECT_EQ(accepted, row.accepted);
        EXPECT_EQ(ledger.oldestFrameId(), row.oldest);
        if (!row.accepted) {
            // The line names the released id in its low 15 bits, and 0 as the oldest where there
            // is no window, so the first row expects "3 < oldest 0".
            const std::string line = "Received a stale output buffer release message from previous pipeline run "
                                     "(frameId "
                + std::to_string(row.released & 0x7FFF) + " < oldest " + std::to_string(row.oldest.value_or(0)) + ")";
            EXPECT_NE(log.find(line), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

TEST(HandOffLedgerHeld, EachSendHoldsOneReferenceAndAFailedSendTakesBackOnlyItsOwn)
{
    Testing::RecordingRouter router;
    // Raw pointers, kept only for comparing. The reference passed to the recycler ends with the
    // call, and the test's own handles keep the buffers alive, so no address can be used again for
    // another buffer.
    std::vector<GstBuffer*> recycled;
    HandOffLedger ledger([&](GstPtr<GstBuffer> buffer) { recycled.push_back(buffer.get()); });
    GstPtr<GstBuffer> first = newBuffer();
    GstPtr<GstBuffer> second = newBuffer();

    // GstPtr::ref gives the ledger a reference of its own, while the test keeps its handle to read
    // the count later.
    ASSERT_EQ(ledger.send(router, kId, recordOf(0x10, 1), GstPtr<GstBuffer>::ref(first.get()), false), STATUS_OK);
    ASSERT_EQ(ledger.send(router, kId, recordOf(0x10, 2), GstPtr<GstBuffer>::ref(second.get()), false), STATUS_OK);
    EXPECT_EQ(ledger.heldCount(), 2u);
    EXPECT_EQ(router.sentOn(kId),
              (std::vector<std::vector<uint32_t>>{{0x10, 512, 0, 0, 1, 0, 0}, {0x10, 512, 0, 0, 2, 0, 0}}));

    // The co-processor may still hold both: a refused third send of the key
    // lets go of its own reference only.
    GstPtr<GstBuffer> third = newBuffer();
    // Stays in force until it is set back, so the re-send further down is refused as well.
    router.setSendResult(STATUS_NOT_READY);
    std::string log = captureLog([&] {
        EXPECT_EQ(ledger.send(router, kId, recordOf(0x10, 3), GstPtr<GstBuffer>::ref(third.get()), false),
                  STATUS_NOT_READY);
    });
    EXPECT_NE(log.find("Failed to send buffer: 3 res=" + std::to_string(STATUS_NOT_READY)), std::string::npos) << log;
    EXPECT_EQ(ledger.heldCount(), 2u);
    EXPECT_EQ(references(third), 1);
    // The recycler got the third buffer although two older ones are held under the same key, so
    // the failed send took from the back of the list.
    EXPECT_EQ(recycled, (std::vector<GstBuffer*>{third.get()}));

    // A re-send holds nothing more; its failure lets go of the newest.
    log = captureLog([&] { EXPECT_EQ(ledger.resend(router, kId, recordOf(0x10, 2)), STATUS_NOT_READY); });
    // A failed re-send names the key, where a failed send names the frame id.
    EXPECT_NE(log.find("Failed to send buffer: 0x10"), std::string::npos) << log;
    EXPECT_EQ(ledger.heldCount(), 1u);
    EXPECT_EQ(references(second), 1);
    router.setSendResult(STATUS_OK);
    // A re-send that succeeds leaves the count at 1, as the buffer was held already.
    EXPECT_EQ(ledger.resend(router, kId, recordOf(0x10, 1)), STATUS_OK);
    EXPECT_EQ(ledger.heldCount(), 1u);

    // Releases take the oldest; an unknown key changes nothing.
    ledger.release(0x99);
    EXPECT_EQ(ledger.heldCount(), 1u);
    ledger.release(0x10);
    EXPECT_EQ(ledger.heldCount(), 0u);
    EXPECT_EQ(references(first), 1);
    // The order tells which path let go of each: the refused send, the refused re-send, then the
    // release.
    EXPECT_EQ(recycled, (std::vector<GstBuffer*>{third.get(), second.get(), first.get()}));
    // The key's last reference is gone, so a repeated release finds nothing and must not call the
    // recycler again.
    ledger.release(0x10);
    EXPECT_EQ(recycled.size(), 3u);
}

// Covers the way out when the sink goes, which empties the map directly and doesn't pass through
// the recycler.
TEST(HandOffLedgerHeld, ReleaseAllLetsGoOfEveryReferenceWithoutRecycling)
{
    Testing::RecordingRouter router;
    int recycled = 0;
    HandOffLedger ledger([&](GstPtr<GstBuffer>) { ++recycled; });
    GstPtr<GstBuffer> buffer = newBuffer();
    for (uint32_t key : {1u, 1u, 2u})
        ASSERT_EQ(ledger.send(router, kId, recordOf(key, key), GstPtr<GstBuffer>::ref(buffer.get()), false), STATUS_OK);
    // Three sends, two under key 1 and one under key 2, hold a reference each; the test's handle
    // is the fourth.
    EXPECT_EQ(references(buffer), 4);
    ledger.releaseAll();
    EXPECT_EQ(ledger.heldCount(), 0u);
    EXPECT_EQ(references(buffer), 1);
    EXPECT_EQ(recycled, 0);
}

} // namespace
