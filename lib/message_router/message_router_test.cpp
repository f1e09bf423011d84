/*
 * Drives a Router and its callback kinds without a real transport or co-processor. Messages enter
 * either through dispatch(), which picks the callback by id, or straight through a callback's
 * onMessage(); what handlers send ends up in RecordingInterface. Buffers are memfds filled with a
 * byte pattern, so an expected value follows from its offset, and placement() builds the words
 * that point into them. Handlers record into locals captured by reference, which are checked once
 * the call has returned. Field values expected from buffer bytes assume a little-endian machine.
 */
#include "message_router/message_router.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "message_router/ipi_message.h"
#include "util/testing/log_capture.h"
#include "message_router/router.h"

using Testing::LogCapture;
using Testing::occurrences;

namespace {

// A transport that records what the router hands it.
struct RecordingInterface : Router::Interface {
    // One recorded call. The words are copied so that tests can look at them after the sender's
    // array is gone.
    struct Sent {
        bool reply;
        uint16_t id;
        std::vector<uint32_t> words;
    };
    std::vector<Sent> sent;

    StatusT send(uint16_t id, const uint32_t* words, size_t count) override
    {
        sent.push_back({false, id, {words, words + count}});
        return STATUS_OK;
    }
    StatusT sendReply(uint16_t id, const uint32_t* words, size_t count) override
    {
        sent.push_back({true, id, {words, words + count}});
        return STATUS_OK;
    }
    StatusT query(uint32_t* words, size_t* count, int) override
    {
        words[0] = 0xABC;
        *count = 7;
        return STATUS_OK;
    }
};

// A memfd of the given size whose bytes are 0, 1, 2, ... (mod 256).
Fd patternBuffer(size_t size)
{
    // A new memfd is empty, and the pwrite below is what grows it to size. The pattern repeats
    // every 256 bytes, so offset 5000 holds 5000 - 19 * 256 = 136.
    Fd fd(memfd_create("router-test", MFD_CLOEXEC));
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(static_cast<ssize_t>(size), pwrite(fd.get(), bytes.data(), size, 0));
    return fd;
}

std::vector<uint8_t> contents(const Fd& fd, size_t offset, size_t length)
{
    std::vector<uint8_t> bytes(length);
    EXPECT_EQ(static_cast<ssize_t>(length), pread(fd.get(), bytes.data(), length, static_cast<off_t>(offset)));
    return bytes;
}

// Words naming a payload at an offset in a buffer.
std::vector<uint32_t> placement(uint32_t offset, uint32_t length)
{
    // The payload's offset sits in word 4 and its length in word 5. All seven words are there; a
    // test that wants a short message passes a smaller count.
    return {0, 0, 0, 0, offset, length, 0};
}

struct Sample {
    uint32_t a;
    uint32_t b;
    uint32_t c;
    uint32_t d;
};
static_assert(sizeof(Sample) == 16, "four words");

} // namespace

TEST(Router, WithoutInterfaceNothingIsSent)
{
    Router router;
    const uint32_t words[1] = {1};
    uint32_t answer[7];
    size_t count = 0;
    EXPECT_FALSE(router.hasInterface());
    EXPECT_EQ(STATUS_NOT_READY, router.send(1, words, 1));
    EXPECT_EQ(STATUS_NOT_READY, router.sendReply(1, words, 1));
    EXPECT_EQ(STATUS_NOT_READY, router.query(answer, &count, 3));
}

TEST(Router, InterfaceLinksBothWaysAndCarriesSends)
{
    Router router;
    RecordingInterface interface;
    router.setInterface(&interface);
    EXPECT_TRUE(router.hasInterface());
    EXPECT_EQ(&router, interface.router());
    const uint32_t words[2] = {7, 8};
    EXPECT_EQ(STATUS_OK, router.send(3, words, 2));
    EXPECT_EQ(STATUS_OK, router.sendReply(4, words, 1));
    ASSERT_EQ(2u, interface.sent.size());
    EXPECT_FALSE(interface.sent[0].reply);
    EXPECT_EQ((std::vector<uint32_t>{7, 8}), interface.sent[0].words);
    EXPECT_TRUE(interface.sent[1].reply);
    EXPECT_EQ(4, interface.sent[1].id);
}

TEST(Router, DispatchFindsRegisteredDefaultOrNothing)
{
    Router router;
    std::vector<std::pair<char, uint16_t>> calls;
    MessageRouter::CallbackFn first([&](MessageRouter&, uint16_t id, Fd&, const uint32_t*, size_t) {
        calls.push_back({'1', id});
        return STATUS_OK;
    });
    MessageRouter::CallbackFn second([&](MessageRouter&, uint16_t id, Fd&, const uint32_t*, size_t) {
        calls.push_back({'2', id});
        return STATUS_FAILED;
    });
    MessageRouter::CallbackFn fallback([&](MessageRouter&, uint16_t id, Fd&, const uint32_t*, size_t) {
        calls.push_back({'d', id});
        return STATUS_OK;
    });
    const uint32_t words[7] = {};
    Fd none;

    EXPECT_EQ(STATUS_NOT_FOUND, router.dispatch(0, 5, none, words, 7));
    EXPECT_EQ(STATUS_OK, router.registerCallback(5, &first));
    // The reply flag does not change the lookup: id 5 still reaches its callback.
    EXPECT_EQ(STATUS_OK, router.dispatch(IPI_FLAG_REPLY, 5, none, words, 7));
    // A second registration replaces the first silently.
    EXPECT_EQ(STATUS_OK, router.registerCallback(5, &second));
    // A handler's own status comes back from dispatch() unchanged, failures included.
    EXPECT_EQ(STATUS_FAILED, router.dispatch(0, 5, none, words, 7));
    EXPECT_EQ(STATUS_OK, router.setDefaultCallback(&fallback));
    EXPECT_EQ(STATUS_OK, router.dispatch(0, 9, none, words, 7));
    EXPECT_EQ(STATUS_OK, router.unregisterCallback(5));
    EXPECT_EQ(STATUS_NOT_FOUND, router.unregisterCallback(5));
    EXPECT_EQ(STATUS_OK, router.dispatch(0, 5, none, words, 7));
    EXPECT_EQ(STATUS_OK, router.clearDefaultCallback());
    EXPECT_EQ(STATUS_NOT_FOUND, router.dispatch(0, 5, none, words, 7));

    // Of the six dispatches, the first and the last found no callback and left no entry, so four
    // remain, in order.
    const std::vector<std::pair<char, uint16_t>> expected{{'1', 5}, {'2', 5}, {'d', 9}, {'d', 5}};
    EXPECT_EQ(expected, calls);
}

TEST(Router, RegistrationByCallbackUsesItsId)
{
    Router router;
    int calls = 0;
    // This constructor takes no id, so the overloads that read the id from the callback have
    // nothing to register it under.
    MessageRouter::CallbackFn withoutId(MessageRouter::CallbackFn::Handler{});
    MessageRouter::CallbackFn withId(42, [&](MessageRouter&, Fd&, const uint32_t*, size_t) {
        ++calls;
        return STATUS_OK;
    });
    MessageRouter& base = router;
    EXPECT_EQ(STATUS_NOTHING_TO_DO, base.registerCallback(withoutId));
    EXPECT_EQ(STATUS_NOTHING_TO_DO, base.unregisterCallback(withoutId));
    EXPECT_EQ(STATUS_OK, base.registerCallback(withId));
    const uint32_t words[7] = {};
    Fd none;
    EXPECT_EQ(STATUS_OK, router.dispatch(0, 42, none, words, 7));
    EXPECT_EQ(STATUS_OK, base.unregisterCallback(withId));
    EXPECT_EQ(STATUS_NOT_FOUND, base.unregisterCallback(withId));
    EXPECT_EQ(1, calls);
}

// The handler calls back into the router while dispatch() is still running, so dispatch() must not
// hold anything that sendReply() waits for.
TEST(Router, CallbackMaySendFromInsideDispatch)
{
    Router router;
    RecordingInterface interface;
    router.setInterface(&interface);
    // Replies under the id it was called with and passes on one of the seven words, hence the
    // single 77 expected below.
    MessageRouter::CallbackFn answer(
        [](MessageRouter& r, uint16_t id, Fd&, const uint32_t* words, size_t) { return r.sendReply(id, words, 1); });
    router.registerCallback(29, &answer);
    const uint32_t words[7] = {77};
    Fd none;
    EXPECT_EQ(STATUS_OK, router.dispatch(0, 29, none, words, 7));
    ASSERT_EQ(1u, interface.sent.size());
    EXPECT_TRUE(interface.sent[0].reply);
    EXPECT_EQ(29, interface.sent[0].id);
    EXPECT_EQ(std::vector<uint32_t>{77}, interface.sent[0].words);
}

// A callback without a handler accepts the message and answers STATUS_OK, so onMessage() has to
// test for the empty handler before calling it.
TEST(CallbackKinds, EmptyHandlersAnswerOk)
{
    Router router;
    const uint32_t words[7] = {};
    Fd none;
    MessageRouter::CallbackFn raw(MessageRouter::CallbackFn::Handler{});
    MessageRouter::StructCallbackFn<Sample> structure(MessageRouter::StructCallbackFn<Sample>::Handler{});
    EXPECT_EQ(STATUS_OK, raw.onMessage(router, 1, none, words, 7));
    EXPECT_EQ(STATUS_OK, structure.onMessage(router, 1, none, words, 7));
}

TEST(CallbackKinds, StructCallbackNeedsEnoughWordsAndGetsACopy)
{
    Router router;
    int calls = 0;
    MessageRouter::StructCallbackFn<Sample> callback(7, [&](MessageRouter&, Fd&, Sample& value) {
        ++calls;
        EXPECT_EQ(1u, value.a);
        EXPECT_EQ(4u, value.d);
        value.a = 99;
        return STATUS_OK;
    });
    uint32_t words[7] = {1, 2, 3, 4, 5, 6, 7};
    Fd none;
    // Three words are 12 bytes, short of the 16 a Sample needs, so the message is refused before
    // the handler runs; four words fit exactly.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, callback.onMessage(router, 7, none, words, 3));
    EXPECT_EQ(0, calls);
    EXPECT_EQ(STATUS_OK, callback.onMessage(router, 7, none, words, 4));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(1u, words[0]); // the received words are not changed
}

TEST(MapDmabuf, PayloadSitsAtItsOffsetInsideTheFirstPage)
{
    // The figures below hold for 4096-byte pages only: offset 5000 is 904 bytes into the second
    // page, and the mapping has to start at that page's boundary.
    if (pageSize() != 4096)
        GTEST_SKIP() << "page size " << pageSize();
    Fd fd = patternBuffer(8192);
    const std::vector<uint32_t> words = placement(5000, 100);
    MapRefusals refusals;
    MMapAligned mapping = mapDmabuf(refusals, fd, words.data(), words.size(), PROT_READ);
    ASSERT_TRUE(mapping.valid());
    EXPECT_EQ(904u, mapping.payloadOffset());
    // Counted from the page boundary to the payload's end, 904 + 100, and not rounded up to whole
    // pages.
    EXPECT_EQ(1004u, mapping.mappedLength());
    EXPECT_EQ(static_cast<uint8_t>(5000), *static_cast<uint8_t*>(mapping.payload()));
}

// Every way a message can fail to name a mappable payload is refused before
// anything is mapped (never a SIGBUS on the event thread), and says why.
TEST(MapDmabuf, RefusesWhatItCannotMapSafely)
{
    enum class Kind { Buffer, ReadOnlyBuffer, Pipe, None };
    struct Case {
        const char* what;
        Kind kind;
        size_t bufferSize;
        size_t count;
        uint32_t offset;
        uint32_t length;
        const char* line;
    };
    // The first row passes only six of the seven words. 4000 + 200 is 4200, past 4096. At offset
    // 8192 even one byte lies outside, and size minus offset would wrap if the offset were not
    // compared first. 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits and would then seem to fit. The
    // last row has a good range and fails only in the mmap itself.
    const Case cases[] = {
        {"six words", Kind::Buffer, 4096, 6, 0, 16, "Invalid message size"},
        {"no descriptor", Kind::None, 0, 7, 0, 16, "Invalid message fd"},
        {"payload past the end", Kind::Buffer, 4096, 7, 4000, 200, "Invalid map"},
        {"offset past the end", Kind::Buffer, 4096, 7, 8192, 1, "Invalid map"},
        {"sum wraps in 32 bits", Kind::Buffer, 4096, 7, 0xFFFFFFF0u, 0x20, "Invalid map"},
        {"a pipe", Kind::Pipe, 0, 7, 0, 16, "Invalid map"},
        {"the map call fails", Kind::ReadOnlyBuffer, 4096, 7, 0, 16, "Invalid map"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fd fd;
        Fd other;
        if (c.kind == Kind::Buffer || c.kind == Kind::ReadOnlyBuffer) {
            fd = patternBuffer(c.bufferSize);
        } else if (c.kind == Kind::Pipe) {
            int ends[2];
            // A pipe gives a valid descriptor but has no contents to map. Its write end is held in
            // other, so it is closed after the case.
            ASSERT_EQ(0, pipe2(ends, O_CLOEXEC));
            fd.reset(ends[0]);
            other.reset(ends[1]);
        }
        if (c.kind == Kind::ReadOnlyBuffer) {
            // A description opened read-only cannot be mapped shared and writable.
            const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
            // open() runs before reset() closes the old descriptor, so the path still leads to the
            // buffer. The result is a new open file description with its own read-only mode, which
            // duplicating the descriptor would not give.
            fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(fd.valid());
        }
        const std::vector<uint32_t> words = placement(c.offset, c.length);
        MapRefusals refusals; // each case a router of its own
        LogCapture log;
        EXPECT_FALSE(mapDmabuf(refusals, fd, words.data(), c.count, PROT_READ | PROT_WRITE).valid());
        EXPECT_EQ(1u, occurrences(log.take(), c.line));
        EXPECT_EQ(1u, refusals.count.load());
    }
}

// A co-processor whose every message names no mappable buffer: the router
// counts each refusal and logs each line once while they repeat.
TEST(MapDmabuf, RefusalsThatRepeatPerMessageAreCountedAndLimited)
{
    struct Case {
        const char* what;
        bool descriptor;
        size_t count;
        uint32_t offset;
        uint32_t length;
        const char* line;
    };
    const Case cases[] = {
        {"six words", true, 6, 0, 16, "Invalid message size"},
        {"no descriptor", false, 7, 0, 16, "Invalid message fd"},
        {"payload past the end", true, 7, 4000, 200, "Invalid map: payload of 200 bytes at offset 4000 exceeds"},
    };
    constexpr unsigned kMessages = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new router per case starts with a zero count and with no line used up, so one case
        // cannot silence the next.
        Router router;
        MessageRouter::DmabufCallbackReadCopy<Sample> callback(
            MessageRouter::DmabufCallbackReadCopy<Sample>::Handler{});
        ASSERT_EQ(STATUS_OK, router.registerCallback(5, &callback));
        const std::vector<uint32_t> words = placement(c.offset, c.length);
        LogCapture log;
        for (unsigned i = 0; i < kMessages; ++i) {
            Fd fd = c.descriptor ? patternBuffer(4096) : Fd();
            EXPECT_EQ(STATUS_INVALID_PARAMETER, router.dispatch(0, 5, fd, words.data(), c.count));
        }
        const std::string lines = log.take();
        EXPECT_EQ(1u, occurrences(lines, c.line)) << lines.substr(0, 300);
        // Counts lines of any wording, so a second message logged on each refusal would fail here
        // too.
        EXPECT_EQ(1u, occurrences(lines, "\n"));
        EXPECT_EQ(kMessages, router.mapRefusals().count.load());
    }
}

TEST(CallbackKinds, ReadWriteWritesBackOnlyOnSuccessAndOnlyThePayload)
{
    struct Case {
        const char* what;
        uint32_t payload;
        StatusT answer;
        std::vector<uint8_t> expected; // bytes 10..29 of the buffer afterwards
    };
    std::vector<uint8_t> untouched(20);
    for (size_t i = 0; i < untouched.size(); ++i)
        untouched[i] = static_cast<uint8_t>(10 + i);
    // Field d's change is not included here; the loop adds it at bytes 12 to 15 for the case that
    // writes the whole structure.
    std::vector<uint8_t> whole = untouched;
    whole[0] = 0xEE; // first byte of field a
    // A 6-byte payload holds all of a and half of b, and the handler changes only the low byte of
    // a within it.
    std::vector<uint8_t> shortPayload = untouched;
    shortPayload[0] = 0xEE;

    const Case cases[] = {
        {"success writes the structure back", 16, STATUS_OK, whole},
        {"an error leaves the buffer", 16, STATUS_FAILED, untouched},
        {"a short payload is written back only as far as it goes", 6, STATUS_OK, shortPayload},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Router router;
        Fd fd = patternBuffer(64);
        Sample seen{};
        MessageRouter::DmabufCallbackReadWrite<Sample> callback([&](MessageRouter&, Sample& value) {
            seen = value;
            // Field a arrives as 0x0D0C0B0A and leaves as 0x0D0C0BEE, so only one of its bytes
            // differs in the buffer, the one at offset 10.
            value.a = (value.a & ~0xFFu) | 0xEE;
            value.d = 0xDDDDDDDD; // beyond a 6-byte payload: must not reach the buffer
            return c.answer;
        });
        const std::vector<uint32_t> words = placement(10, c.payload);
        EXPECT_EQ(c.answer, callback.onMessage(router, 64, fd, words.data(), words.size()));
        if (c.payload < sizeof(Sample)) {
            EXPECT_EQ(0u, seen.c) << "the structure beyond the payload is zero-filled";
        }
        std::vector<uint8_t> expected = c.expected;
        if (c.answer == STATUS_OK && c.payload >= sizeof(Sample))
            expected[12] = expected[13] = expected[14] = expected[15] = 0xDD;
        // Twenty bytes are compared for a payload of at most 16, so a write running past the
        // payload's end shows up.
        EXPECT_EQ(expected, contents(fd, 10, 20));
    }
}

TEST(CallbackKinds, ReadWriteRefusesAnUnmappableMessage)
{
    Router router;
    int calls = 0;
    MessageRouter::DmabufCallbackReadWrite<Sample> callback([&](MessageRouter&, Sample&) {
        ++calls;
        return STATUS_OK;
    });
    Fd fd = patternBuffer(16);
    // The payload would end at byte 24 of a 16-byte buffer. A payload shorter than the structure
    // is accepted, but one that leaves the buffer is not.
    const std::vector<uint32_t> words = placement(8, 16);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, callback.onMessage(router, 1, fd, words.data(), words.size()));
    EXPECT_EQ(0, calls);
}

TEST(CallbackKinds, ReadCopyReturnsTheBufferBeforeTheHandler)
{
    Router router;
    Fd fd = patternBuffer(64);
    // Starts as true, so the check after the call fails both when the handler never ran and when
    // it ran with the descriptor still open.
    bool descriptorOpen = true;
    Sample seen{};
    MessageRouter::DmabufCallbackReadCopy<Sample> callback([&](MessageRouter&, Sample& value) {
        descriptorOpen = fd.valid();
        seen = value;
        return STATUS_OK;
    });
    const std::vector<uint32_t> words = placement(4, 8);
    EXPECT_EQ(STATUS_OK, callback.onMessage(router, 153, fd, words.data(), words.size()));
    EXPECT_FALSE(descriptorOpen);
    // The payload is buffer bytes 4 to 11. The lowest byte comes first, giving 0x07060504, and c
    // lies past the 8 bytes, so it is zero.
    EXPECT_EQ(0x07060504u, seen.a);
    EXPECT_EQ(0x0B0A0908u, seen.b);
    EXPECT_EQ(0u, seen.c);

    // An unmappable buffer is refused as by every kind that maps one.
    Fd none;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, callback.onMessage(router, 153, none, words.data(), words.size()));
    Fd small = patternBuffer(8);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, callback.onMessage(router, 153, small, words.data(), words.size()));
}

TEST(CallbackKinds, MapKeepsAMappingTheHandlerMovesAway)
{
    Router router;
    Fd fd = patternBuffer(4096);
    MMapAligned kept;
    MessageRouter::DmabufCallbackMap keep([&](MessageRouter&, MMapAligned&& mapping) {
        // Moving the mapping out makes the test its owner, so it outlasts onMessage().
        kept = std::move(mapping);
        return STATUS_OK;
    });
    const std::vector<uint32_t> words = placement(100, 40);
    EXPECT_EQ(STATUS_OK, keep.onMessage(router, 172, fd, words.data(), words.size()));
    // A mapping does not need its descriptor once made; closing it here shows that kept stands on
    // its own.
    fd.reset();
    ASSERT_TRUE(kept.valid());
    static_cast<uint8_t*>(kept.payload())[0] = 0x5A; // still mapped, writable
    EXPECT_EQ(40u, kept.payloadLength());

    Fd small = patternBuffer(64);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, keep.onMessage(router, 172, small, words.data(), words.size()));
}
