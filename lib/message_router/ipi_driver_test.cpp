// The mailbox device and the router against the co-processor simulator over
// a real socket, as a program meets them on a machine without the device.
#include "message_router/ipi_driver.h"

#include <csignal>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/fd_passing.h"
#include "copro/simulator.h"
#include "event/dispatcher_thread.h"
#include "message_router/mailbox_socket.h"
#include "util/testing/log_capture.h"
#include "message_router/message_catalogue.h"

using Testing::LogCapture;
using Testing::occurrences;

using namespace std::chrono_literals;

namespace {

std::string threadName()
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Waits until a condition holds, for conditions nobody signals.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A callback registered for the rest of its scope: the router lets go of it
// before it goes, under the lock that a dispatch to it holds, so no message
// arriving late reaches it half destroyed.
class Registration {
public:
    Registration(Router& router, uint16_t id, MessageRouter::Callback& callback)
        : mRouter(router),
          mId(id)
    {
        mRouter.registerCallback(mId, &callback);
    }
    ~Registration() { mRouter.unregisterCallback(mId); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    Router& mRouter;
    uint16_t mId;
};

class MailboxTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/mailbox-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        mDirectory = pattern;
        mPath = mDirectory + "/copro_comms_data";
        mSimulator = std::make_unique<Copro::Simulator>(mPath);
        ASSERT_TRUE(mSimulator->valid());
        mThread = std::make_unique<DispatcherThread>("videoEvents");
        mInterface = std::make_unique<IpiInterface>(mPath.c_str(), &mThread->dispatcher());
        ASSERT_GE(mInterface->fd(), 0);
        mRouter.setInterface(mInterface.get());
        ASSERT_TRUE(mSimulator->waitForConnections(1));
    }

    void TearDown() override
    {
        // Reception ends before the router goes; the simulator goes last.
        mInterface.reset();
        mThread.reset();
        mSimulator.reset();
        rmdir(mDirectory.c_str());
    }

    void start()
    {
        mInterface->drain();
        mInterface->start();
    }

    // Sends a message over `socket` that the simulator's thread takes `hold`
    // over, so that it answers nothing else meanwhile, and waits until the
    // simulator has it.
    void sendHeldMessage(MailboxSocket& socket, std::chrono::milliseconds hold)
    {
        constexpr uint16_t kHeldId = 90;
        mSimulator->setHandler([hold](Copro::Simulator&, const Copro::SentMessage& message) {
            if (message.id == kHeldId)
                std::this_thread::sleep_for(hold);
        });
        IpiMessage held{};
        held.fd = -1;
        held.id = kHeldId;
        ASSERT_EQ(0, socket.request(IPI_REQUEST_SEND, held));
        ASSERT_TRUE(mSimulator->waitForSent(1));
    }

    // Sends a marker and waits for it, so everything sent before has arrived.
    std::vector<Copro::SentMessage> sentUpToMarker()
    {
        const uint32_t marker[1] = {0x5EA1};
        EXPECT_EQ(STATUS_OK, mRouter.send(0xFFFF, marker, 1));
        EXPECT_TRUE(eventually([&] {
            const auto sent = mSimulator->sent();
            return !sent.empty() && sent.back().id == 0xFFFF;
        }));
        auto sent = mSimulator->sent();
        sent.pop_back();
        return sent;
    }

    std::string mDirectory;
    std::string mPath;
    std::unique_ptr<Copro::Simulator> mSimulator;
    Router mRouter;
    std::unique_ptr<DispatcherThread> mThread;
    std::unique_ptr<IpiInterface> mInterface;
};

} // namespace

// While the co-processor holds back, sends queue in order without spinning;
// once it accepts again they all arrive in order and the write half is off.
TEST_F(MailboxTest, HeldBackSendsArriveInOrderOnceAccepted)
{
    struct Case {
        const char* what;
        bool holdBack;
        unsigned refusals;
        uint32_t messages;
    };
    const Case cases[] = {
        {"held back", true, 0, 1000},
        {"two sends refused", false, 2, 3},
    };
    start();
    size_t already = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mSimulator->holdBack(c.holdBack);
        mSimulator->refuseNext(c.refusals);
        const size_t refusedBefore = mSimulator->refusedCount();
        for (uint32_t i = 0; i < c.messages; ++i) {
            const uint32_t words[2] = {i, c.messages};
            ASSERT_EQ(STATUS_OK, mRouter.send(100, words, 2));
        }
        if (c.holdBack) {
            EXPECT_TRUE(mInterface->flushArmed());
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(already, mSimulator->sentCount());
            // The channel is not writable while held back: the queue is not
            // retried in a busy loop.
            pollfd writable{mInterface->fd(), POLLOUT, 0};
            EXPECT_EQ(0, poll(&writable, 1, 0));
            EXPECT_EQ(1u, mSimulator->refusedCount() - refusedBefore);
            mSimulator->holdBack(false);
        }
        ASSERT_TRUE(mSimulator->waitForSent(already + c.messages));
        const auto sent = mSimulator->sent();
        for (uint32_t i = 0; i < c.messages; ++i) {
            ASSERT_EQ(100, sent[already + i].id);
            ASSERT_EQ(i, sent[already + i].words[0]) << "out of order at " << i;
        }
        EXPECT_TRUE(eventually([&] { return !mInterface->flushArmed(); }));
        if (!c.holdBack) {
            EXPECT_EQ(c.refusals, mSimulator->refusedCount() - refusedBefore);
        }
        already += c.messages;
    }
}

TEST_F(MailboxTest, EightWordsAreRefusedAlsoWhileOthersWait)
{
    start();
    const uint32_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint32_t one[1] = {1};
    LogCapture log;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, mRouter.send(50, eight, 8));

    mSimulator->holdBack(true);
    EXPECT_EQ(STATUS_OK, mRouter.send(51, one, 1));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, mRouter.sendReply(52, eight, 8));
    // Both refused and counted; the line is rate-limited per interface.
    EXPECT_EQ(2u, mInterface->tooLongMessages());
    EXPECT_EQ(1u, occurrences(log.take(), "Message too long for IPI interface (8) words"));
    mSimulator->holdBack(false);

    const auto sent = sentUpToMarker();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(51, sent[0].id);
}

TEST_F(MailboxTest, RepliesCarryTheReplyFlagAndZeroedWords)
{
    start();
    const uint32_t words[2] = {0xA, 0xB};
    EXPECT_EQ(STATUS_OK, mRouter.sendReply(CoproData::RECONFIGURE, words, 2));
    EXPECT_EQ(STATUS_OK, mRouter.send(CoproData::TEST_PASSED, nullptr, 0));
    const auto sent = sentUpToMarker();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(IPI_FLAG_REPLY, sent[0].flags);
    EXPECT_EQ((std::array<uint32_t, 7>{0xA, 0xB, 0, 0, 0, 0, 0}), sent[0].words);
    EXPECT_EQ(0, sent[1].flags);
}

// A queued message that keeps failing with another error than EAGAIN is
// dropped after a bounded number of tries instead of blocking the queue.
TEST_F(MailboxTest, PersistentSendErrorDropsOnlyThatMessage)
{
    start();
    mSimulator->holdBack(true);
    const uint32_t first[1] = {1};
    const uint32_t second[1] = {2};
    EXPECT_EQ(STATUS_OK, mRouter.send(60, first, 1));
    EXPECT_EQ(STATUS_OK, mRouter.send(61, second, 1));
    mSimulator->failNext(IpiInterface::kMaxSendAttempts, EIO);
    LogCapture log;
    mSimulator->holdBack(false);
    ASSERT_TRUE(mSimulator->waitForSent(1));
    EXPECT_TRUE(eventually([&] { return !mInterface->flushArmed(); }));
    const std::string lines = log.take();
    const auto sent = mSimulator->sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(61, sent[0].id);
    EXPECT_EQ(IpiInterface::kMaxSendAttempts, mSimulator->failedCount());
    EXPECT_EQ(IpiInterface::kMaxSendAttempts, mInterface->failedSends());
    EXPECT_EQ(1u, mInterface->droppedMessages());
    // The failed tries are counted; their line is rate-limited per interface.
    EXPECT_EQ(1u, occurrences(lines, "Failed to send message : Input/output error"));
    EXPECT_EQ(1u, occurrences(lines, "IpiInterface: dropped message 60 after 3 failed sends"));
}

// A device that refuses every message, or a program that sends what cannot
// go, meets the same line each time: the interface counts every refusal and
// logs each line once while they repeat.
TEST_F(MailboxTest, RefusalsThatRepeatPerMessageAreLimited)
{
    start();
    constexpr unsigned kMessages = 100;
    const uint32_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int ends[2];
    ASSERT_EQ(0, pipe2(ends, O_CLOEXEC));
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    struct Row {
        const char* what;
        const char* line;
        std::function<void()> refuse;
        std::function<uint64_t()> counted; // null: the caller's status is the count
    };
    const Row rows[] = {
        {"too long", "Message too long for IPI interface (8) words",
         [&] { EXPECT_EQ(STATUS_INVALID_PARAMETER, mRouter.send(50, eight, 8)); },
         [&] { return mInterface->tooLongMessages(); }},
        {"send fails", "Failed to send message : Input/output error",
         [&] {
             mSimulator->failNext(1, EIO);
             EXPECT_EQ(static_cast<StatusT>(EIO), mRouter.send(70, eight, 1));
         },
         [&] { return mInterface->failedSends(); }},
        {"query fails", "Ioctl failed, error: Invalid argument",
         [&] {
             uint32_t words[7] = {};
             size_t count = 0;
             EXPECT_EQ(STATUS_INVALID_OPERATION, mRouter.query(words, &count, readEnd.get()));
         },
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LogCapture log;
        for (unsigned i = 0; i < kMessages; ++i)
            row.refuse();
        const std::string lines = log.take();
        EXPECT_EQ(1u, occurrences(lines, row.line)) << lines.substr(0, 300);
        EXPECT_EQ(1u, occurrences(lines, "\n"));
        if (row.counted) {
            EXPECT_EQ(kMessages, row.counted());
        }
    }

    // Queued messages that keep failing are dropped one by one.
    mSimulator->holdBack(true);
    for (uint32_t i = 0; i < kMessages; ++i)
        ASSERT_EQ(STATUS_OK, mRouter.send(60, &i, 1));
    mSimulator->failNext(kMessages * IpiInterface::kMaxSendAttempts, EIO);
    LogCapture log;
    mSimulator->holdBack(false);
    ASSERT_TRUE(eventually([&] { return !mInterface->flushArmed(); }, 60s));
    EXPECT_EQ(kMessages, mInterface->droppedMessages());
    EXPECT_EQ(kMessages * (IpiInterface::kMaxSendAttempts + 1), mInterface->failedSends());
    const std::string lines = log.take();
    EXPECT_EQ(1u, occurrences(lines, "IpiInterface: dropped message 60 after 3 failed sends")) << lines.substr(0, 300);
    EXPECT_LE(occurrences(lines, "Failed to send message : Input/output error"), 1u);
}

// A long run's record stays bounded: the simulator keeps the last
// kSentKept messages and counts every one, and a reader that asks from a
// number on gets what is kept of them.
TEST_F(MailboxTest, TheSimulatorKeepsTheLastMessagesAndCountsEveryOne)
{
    start();
    const size_t total = Copro::Simulator::kSentKept + 100;
    for (uint32_t i = 0; i < total; ++i)
        ASSERT_EQ(STATUS_OK, mRouter.send(60, &i, 1));
    ASSERT_TRUE(mSimulator->waitForSent(total, std::chrono::seconds(120)));
    EXPECT_EQ(total, mSimulator->sentCount());
    const auto kept = mSimulator->sent();
    ASSERT_EQ(Copro::Simulator::kSentKept, kept.size());
    EXPECT_EQ(100u, kept.front().words[0]);
    EXPECT_EQ(total - 1, kept.back().words[0]);

    size_t next = 0;
    const auto last = mSimulator->sentSince(total - 2, &next);
    ASSERT_EQ(2u, last.size());
    EXPECT_EQ(total - 2, last[0].words[0]);
    EXPECT_EQ(total, next);
    EXPECT_EQ(kept.size(), mSimulator->sentSince(0).size()) << "the first hundred are no longer kept";
    EXPECT_TRUE(mSimulator->sentSince(total).empty());
}

TEST_F(MailboxTest, SendErrorWithEmptyQueueIsReturnedNotQueued)
{
    start();
    mSimulator->failNext(1, EIO);
    const uint32_t words[1] = {1};
    EXPECT_EQ(static_cast<StatusT>(EIO), mRouter.send(70, words, 1));
    EXPECT_FALSE(mInterface->flushArmed());
    EXPECT_TRUE(sentUpToMarker().empty());
}

// A received descriptor belongs to the program: closed after dispatch unless
// a callback moves it out. Closing it hands the buffer back.
TEST_F(MailboxTest, ReceivedDescriptorIsClosedUnlessTaken)
{
    Fd kept;
    std::atomic<int> calls{0};
    MessageRouter::CallbackFn leaves([&](MessageRouter&, Fd&, const uint32_t*, size_t) {
        ++calls;
        return STATUS_OK;
    });
    MessageRouter::CallbackFn takes([&](MessageRouter&, Fd& descriptor, const uint32_t*, size_t) {
        kept = std::move(descriptor);
        ++calls;
        return STATUS_OK;
    });
    const Registration leaving(mRouter, CoproData::RAW_FRAME, leaves);
    const Registration taking(mRouter, CoproData::CODED_FRAME, takes);
    start();

    const char payload[] = "frame";
    const uint32_t left = mSimulator->sendBuffer(CoproData::RAW_FRAME, {}, payload, sizeof payload);
    const uint32_t unregistered = mSimulator->sendBuffer(CoproData::SEGMENT_START, {}, payload, sizeof payload);
    const uint32_t taken = mSimulator->sendBuffer(CoproData::CODED_FRAME, {}, payload, sizeof payload);
    ASSERT_NE(0u, left);
    EXPECT_TRUE(mSimulator->waitForReturn(left));
    EXPECT_TRUE(mSimulator->waitForReturn(unregistered));
    ASSERT_TRUE(eventually([&] { return calls == 2; }));
    EXPECT_FALSE(mSimulator->waitForReturn(taken, 50ms));
    ASSERT_TRUE(kept.valid());
    kept.reset();
    EXPECT_TRUE(mSimulator->waitForReturn(taken));

    Copro::BufferInfo info;
    ASSERT_TRUE(mSimulator->buffer(taken, info));
    EXPECT_EQ(1u, info.returns);
}

// A registered id runs its callback once, on the event thread; once
// unregistered the id is dropped and its buffer goes back.
TEST_F(MailboxTest, CallbacksRunOnTheEventThreadUntilUnregistered)
{
    std::string ranOn;
    std::atomic<int> calls{0};
    MessageRouter::CallbackFn callback([&](MessageRouter&, Fd&, const uint32_t*, size_t count) {
        ranOn = threadName();
        EXPECT_EQ(7u, count);
        ++calls;
        return STATUS_OK;
    });
    mRouter.registerCallback(CoproData::END_OF_STREAM, &callback);
    start();
    ASSERT_EQ(STATUS_OK, mSimulator->send(CoproData::END_OF_STREAM, {1}));
    ASSERT_TRUE(eventually([&] { return calls == 1; }));
    EXPECT_EQ("videoEvents", ranOn);

    EXPECT_EQ(STATUS_OK, mRouter.unregisterCallback(CoproData::END_OF_STREAM));
    const uint32_t key = mSimulator->sendBuffer(CoproData::END_OF_STREAM, {}, "x", 1);
    ASSERT_NE(0u, key);
    // The buffer goes back when dispatch has ended.
    EXPECT_TRUE(mSimulator->waitForReturn(key));
    EXPECT_EQ(1, calls.load());
}

TEST_F(MailboxTest, DrainDiscardsWaitingMessagesAndReturnsTheirBuffers)
{
    struct Case {
        const char* what;
        bool withMessages;
        const char* line;
    };
    const Case cases[] = {
        {"empty channel", false, "IpiInterface: drained 0 messages, returned 0 buffers"},
        {"two waiting, one with a buffer", true, "IpiInterface: drained 2 messages, returned 1 buffers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t key = 0;
        if (c.withMessages) {
            ASSERT_EQ(STATUS_OK, mSimulator->send(CoproData::NEW_STREAM, {}));
            key = mSimulator->sendBuffer(CoproData::RAW_FRAME, {}, "x", 1);
            ASSERT_TRUE(mSimulator->waitForDelivery());
        }
        LogCapture log;
        mInterface->drain();
        EXPECT_EQ(1u, occurrences(log.take(), c.line));
        if (key) {
            EXPECT_TRUE(mSimulator->waitForReturn(key));
        }
    }
}

struct ConfigRecord {
    uint32_t request;
    uint32_t value;
    uint32_t result;
};

// The buffer callback answers through the buffer: its changes reach the
// co-processor when it succeeds, and never when it fails.
TEST_F(MailboxTest, ReadWriteBufferCallbackAnswersThroughTheBuffer)
{
    // Read on the event thread, changed here between buffers.
    std::atomic<StatusT> answer{STATUS_OK};
    std::atomic<int> calls{0};
    MessageRouter::DmabufCallbackReadWrite<ConfigRecord> callback([&](MessageRouter&, ConfigRecord& record) {
        record.result = record.value * 2;
        ++calls;
        return answer.load();
    });
    const Registration registration(mRouter, CoproData::VIDEO_CONFIG_SET, callback);
    start();

    for (StatusT status : {STATUS_OK, STATUS_FAILED}) {
        SCOPED_TRACE(statusName(status));
        answer = status;
        const int before = calls;
        const ConfigRecord sent{1, 21, 0};
        Copro::BufferPlacement placement;
        placement.offset = 5000;
        const uint32_t key = mSimulator->sendBuffer(CoproData::VIDEO_CONFIG_SET, {}, &sent, sizeof sent, placement);
        ASSERT_TRUE(mSimulator->waitForReturn(key));
        EXPECT_EQ(before + 1, calls.load());
        const std::vector<uint8_t> bytes = mSimulator->readBuffer(key, 5000, sizeof(ConfigRecord));
        ConfigRecord back{};
        ASSERT_EQ(sizeof back, bytes.size());
        memcpy(&back, bytes.data(), sizeof back);
        EXPECT_EQ(status == STATUS_OK ? 42u : 0u, back.result);
    }
}

// A message that names more bytes than its buffer holds is refused before
// anything is mapped, and the buffer still goes back.
TEST_F(MailboxTest, BufferSmallerThanItsMessageSaysIsRefused)
{
    std::atomic<int> calls{0};
    MessageRouter::DmabufCallbackReadWrite<ConfigRecord> callback([&](MessageRouter&, ConfigRecord&) {
        ++calls;
        return STATUS_OK;
    });
    const Registration registration(mRouter, CoproData::VIDEO_CONFIG_SET, callback);
    start();
    const ConfigRecord sent{1, 2, 3};
    Copro::BufferPlacement placement;
    placement.offset = 4096;
    placement.bufferSize = 4100; // the payload would run 8 bytes past the end
    LogCapture log;
    const uint32_t key = mSimulator->sendBuffer(CoproData::VIDEO_CONFIG_SET, {}, &sent, sizeof sent, placement);
    ASSERT_TRUE(mSimulator->waitForReturn(key));
    EXPECT_EQ(0, calls.load());
    EXPECT_EQ(
        1u,
        occurrences(log.take(), "Invalid map: payload of 12 bytes at offset 4096 exceeds the buffer of 4100 bytes"));
}

TEST_F(MailboxTest, QueryAnswersStableReferenceWords)
{
    start();
    Fd first(memfd_create("sink-buffer", MFD_CLOEXEC));
    Fd second(memfd_create("sink-buffer", MFD_CLOEXEC));
    ASSERT_EQ(0, ftruncate(first.get(), 8192));
    ASSERT_EQ(0, ftruncate(second.get(), 4096));
    uint32_t a[7] = {};
    uint32_t again[7] = {};
    uint32_t b[7] = {};
    size_t count = 0;
    ASSERT_EQ(STATUS_OK, mRouter.query(a, &count, first.get()));
    EXPECT_EQ(7u, count);
    Fd duplicate(dup(first.get()));
    ASSERT_EQ(STATUS_OK, mRouter.query(again, &count, duplicate.get()));
    ASSERT_EQ(STATUS_OK, mRouter.query(b, &count, second.get()));
    EXPECT_EQ(0, memcmp(a, again, sizeof a)) << "the same buffer gets the same words";
    EXPECT_NE(a[0], b[0]);
    EXPECT_EQ(8192u, a[1]);

    int ends[2];
    ASSERT_EQ(0, pipe2(ends, O_CLOEXEC));
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    LogCapture log;
    EXPECT_EQ(STATUS_INVALID_OPERATION, mRouter.query(b, &count, readEnd.get()));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, mRouter.query(b, &count, -1));
    EXPECT_EQ(1u, occurrences(log.take(), "Ioctl failed, error: Invalid argument"));

    // Handing the buffer over on a returning id names it by its key; the
    // same word on any other id is no hand-back, and keys are tagged so that
    // no ordinary word (a count, a status) matches one.
    EXPECT_EQ(Copro::kBufferKeyTag, a[0] & Copro::kBufferKeyTagMask);
    EXPECT_EQ(Copro::kBufferKeyTag, b[0] & Copro::kBufferKeyTagMask);
    const uint32_t reference[7] = {a[0], 4096, a[2], a[3], 17, 0, 0};
    ASSERT_EQ(STATUS_OK, mRouter.send(CoproData::VIDEO_BUFFER, reference, 7));
    ASSERT_EQ(STATUS_OK, mRouter.send(CoproData::STREAMING_STATUS, reference, 5));
    const uint32_t status[1] = {0x100};
    ASSERT_EQ(STATUS_OK, mRouter.send(CoproData::AUDIO_BUFFER, status, 1));
    ASSERT_TRUE(mSimulator->waitForSent(3));
    Copro::BufferInfo info;
    ASSERT_TRUE(mSimulator->buffer(a[0], info));
    EXPECT_FALSE(info.fromSimulator);
    EXPECT_EQ(1u, info.handBacks);
    for (const Copro::BufferInfo& any : mSimulator->buffers()) {
        EXPECT_EQ(any.key == a[0] ? 1u : 0u, any.handBacks) << std::hex << any.key;
    }
}

TEST_F(MailboxTest, QueryOfAReceivedBufferGivesItsKey)
{
    Fd kept;
    std::atomic<bool> ran{false};
    MessageRouter::CallbackFn takes([&](MessageRouter&, Fd& descriptor, const uint32_t*, size_t) {
        kept = std::move(descriptor);
        ran = true;
        return STATUS_OK;
    });
    const Registration taking(mRouter, CoproCtrl::PERSISTENT_BUFFER_IMPORT, takes);
    start();
    const uint32_t key = mSimulator->sendBuffer(CoproCtrl::PERSISTENT_BUFFER_IMPORT, {}, "abc", 3);
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    uint32_t words[7] = {};
    size_t count = 0;
    ASSERT_EQ(STATUS_OK, mRouter.query(words, &count, kept.get()));
    EXPECT_EQ(key, words[0]);
    kept.reset();
    EXPECT_TRUE(mSimulator->waitForReturn(key));
}

// The simulator going away looks like a silent device, not like a channel
// that is readable for ever.
TEST_F(MailboxTest, SimulatorGoingAwayLeavesAQuietChannel)
{
    start();
    LogCapture log;
    mSimulator.reset();
    std::this_thread::sleep_for(50ms);
    const uint32_t words[1] = {1};
    EXPECT_NE(STATUS_OK, mRouter.send(80, words, 1));
    std::this_thread::sleep_for(20ms);
    const std::string lines = log.take();
    EXPECT_EQ(1u, occurrences(lines, "the co-processor simulator closed the channel"));
    // The end of the channel is reported once, then nothing more is read.
    EXPECT_LE(occurrences(lines, "Ioctl failed"), 1u);
}

// A program that sends and goes at once: by the time the simulator counts
// it gone, every message it sent has been handled, however slow the handler.
TEST_F(MailboxTest, AProgramIsCountedGoneOnlyOnceAllItSentIsHandled)
{
    constexpr uint16_t kId = 92;
    constexpr int kMessages = 20;
    auto handled = std::make_shared<std::atomic<int>>(0);
    mSimulator->setHandler([handled](Copro::Simulator&, const Copro::SentMessage& message) {
        if (message.id != kId)
            return;
        std::this_thread::sleep_for(10ms);
        ++*handled;
    });
    start();
    for (uint32_t i = 0; i < kMessages; ++i)
        ASSERT_EQ(STATUS_OK, mRouter.send(kId, &i, 1));
    mInterface.reset();
    ASSERT_TRUE(eventually([&] { return mSimulator->connectionCount() == 0; }, 60s));
    EXPECT_EQ(kMessages, handled->load());
}

// Made without a dispatcher on a framework thread (as nubrix and kormax do
// on their main loop), the interface serves that thread's loop.
TEST_F(MailboxTest, WithoutDispatcherTheCallingThreadsLoopServes)
{
    struct RunOnLoop : Event {
        RunOnLoop(Dispatcher* dispatcher, std::function<void()> work)
            : Event(dispatcher),
              mWork(std::move(work))
        { }
        void onEvent() override
        {
            mWork();
            done = true;
        }
        std::function<void()> mWork;
        std::atomic<bool> done{false};
    };
    DispatcherThread mainLoop("mainLoop");
    std::unique_ptr<IpiInterface> interface;
    Router router;
    RunOnLoop make(&mainLoop.dispatcher(), [&] {
        interface = std::make_unique<IpiInterface>(mPath.c_str(), nullptr);
        router.setInterface(interface.get());
        interface->start();
    });
    make.activate();
    ASSERT_TRUE(eventually([&] { return make.done.load(); }));
    ASSERT_TRUE(mSimulator->waitForConnections(2));

    std::string ranOn;
    std::atomic<bool> ran{false};
    MessageRouter::CallbackFn callback([&](MessageRouter&, Fd&, const uint32_t*, size_t) {
        ranOn = threadName();
        ran = true;
        return STATUS_OK;
    });
    router.registerCallback(CoproCtrl::PING, &callback);
    ASSERT_EQ(STATUS_OK, mSimulator->send(CoproCtrl::PING, {}, 0, 1));
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_EQ("mainLoop", ranOn);
    interface.reset();
}

// Two programs on one channel (tolvex and sondrik share theirs) both get a
// buffer and close it at the same instant: the buffer is back once, every
// time.
TEST_F(MailboxTest, TwoProgramsClosingOneBufferTogetherReturnIt)
{
    struct Program {
        std::unique_ptr<DispatcherThread> thread;
        std::unique_ptr<IpiInterface> interface;
        Router router;
        std::mutex mutex;
        Fd held;
        MessageRouter::CallbackFn keep{[this](MessageRouter&, Fd& descriptor, const uint32_t*, size_t) {
            std::lock_guard<std::mutex> lock(mutex);
            held = std::move(descriptor);
            return STATUS_OK;
        }};
        bool holding()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return held.valid();
        }
    };
    Program second;
    second.thread = std::make_unique<DispatcherThread>("audioEvents");
    second.interface = std::make_unique<IpiInterface>(mPath.c_str(), &second.thread->dispatcher());
    second.router.setInterface(second.interface.get());
    ASSERT_TRUE(mSimulator->waitForConnections(2));
    Program first;
    mRouter.registerCallback(CoproAudio::PCM_INPUT, &first.keep);
    second.router.registerCallback(CoproAudio::PCM_INPUT, &second.keep);
    start();
    second.interface->drain();
    second.interface->start();

    constexpr int kRounds = 100;
    int missed = 0;
    for (int round = 0; round < kRounds; ++round) {
        const uint32_t key = mSimulator->sendBuffer(CoproAudio::PCM_INPUT, {}, "pcm", 3);
        ASSERT_NE(0u, key);
        ASSERT_TRUE(eventually([&] { return first.holding() && second.holding(); }));
        std::atomic<int> ready{0};
        const auto closeTogether = [&ready](Program& program) {
            ready.fetch_add(1);
            while (ready.load() < 2) { }
            std::lock_guard<std::mutex> lock(program.mutex);
            program.held.reset();
        };
        std::thread a(closeTogether, std::ref(first));
        std::thread b(closeTogether, std::ref(second));
        a.join();
        b.join();
        Copro::BufferInfo info;
        if (!mSimulator->waitForReturn(key, 2s) || !mSimulator->buffer(key, info) || info.returns != 1)
            ++missed;
    }
    EXPECT_EQ(0, missed) << "of " << kRounds;
    mRouter.unregisterCallback(CoproAudio::PCM_INPUT);
    second.interface.reset();
}

// A query the simulator answers too late fails, and the exchange goes on:
// the late answer is not taken for the next query's, and sends still work.
TEST_F(MailboxTest, QueryAnsweredTooLateLeavesTheExchangeUsable)
{
    int error = 0;
    std::unique_ptr<MailboxSocket> socket = MailboxSocket::connect(mPath.c_str(), error, 250ms);
    ASSERT_NE(nullptr, socket) << strerror(error);
    ASSERT_TRUE(mSimulator->waitForConnections(2));
    Fd late(memfd_create("late", MFD_CLOEXEC));
    Fd next(memfd_create("next", MFD_CLOEXEC));
    ASSERT_EQ(0, ftruncate(late.get(), 4096));
    ASSERT_EQ(0, ftruncate(next.get(), 8192));
    // A message the simulator's thread takes its time over keeps it from
    // answering.
    ASSERT_NO_FATAL_FAILURE(sendHeldMessage(*socket, 750ms));
    IpiMessage query{};
    query.fd = late.get();
    query.flags = IPI_FLAG_QUERY;
    LogCapture log;
    EXPECT_EQ(-1, socket->request(IPI_REQUEST_QUERY, query));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_EQ(1u, occurrences(log.take(), "Mailbox socket: no answer to a query in time"));

    // The late answer arrives meanwhile; the next query gets its own.
    ASSERT_TRUE(eventually([&] { return mSimulator->requestCount() == 2; })); // the send and the late query
    query = IpiMessage{};
    query.fd = next.get();
    query.flags = IPI_FLAG_QUERY;
    ASSERT_EQ(0, socket->request(IPI_REQUEST_QUERY, query)) << strerror(errno);
    EXPECT_EQ(8192u, query.words[1]);
    IpiMessage send{};
    send.fd = -1;
    send.id = 91;
    ASSERT_EQ(0, socket->request(IPI_REQUEST_SEND, send));
    ASSERT_TRUE(mSimulator->waitForSent(2));
    EXPECT_EQ(91, mSimulator->sent()[1].id);
}

// Signals that reach the thread while it waits for an answer (a handler
// without restart, as the programs' own) do not end the wait: the query gets
// its answer once the simulator gives it.
TEST_F(MailboxTest, QueryWaitsForItsAnswerThroughSignals)
{
    int error = 0;
    std::unique_ptr<MailboxSocket> socket = MailboxSocket::connect(mPath.c_str(), error);
    ASSERT_NE(nullptr, socket) << strerror(error);
    ASSERT_TRUE(mSimulator->waitForConnections(2));
    struct sigaction interrupt { };
    interrupt.sa_handler = [](int) {};
    struct sigaction previous { };
    ASSERT_EQ(0, sigaction(SIGUSR1, &interrupt, &previous));
    Fd buffer(memfd_create("answer", MFD_CLOEXEC));
    ASSERT_EQ(0, ftruncate(buffer.get(), 12288));

    ASSERT_NO_FATAL_FAILURE(sendHeldMessage(*socket, 300ms));
    std::atomic<bool> answered{false};
    const pthread_t querying = pthread_self();
    std::thread signals([&] {
        while (!answered) {
            pthread_kill(querying, SIGUSR1);
            std::this_thread::sleep_for(20ms);
        }
    });
    IpiMessage query{};
    query.fd = buffer.get();
    query.flags = IPI_FLAG_QUERY;
    const int result = socket->request(IPI_REQUEST_QUERY, query);
    const int queryError = errno;
    answered = true;
    signals.join();
    sigaction(SIGUSR1, &previous, nullptr);
    ASSERT_EQ(0, result) << strerror(queryError);
    EXPECT_EQ(12288u, query.words[1]);
}

TEST(IpiInterface, MissingDeviceLeavesNoDescriptor)
{
    DispatcherThread thread("videoEvents");
    LogCapture log;
    IpiInterface interface("/nonexistent/copro_comms_data", &thread.dispatcher());
    EXPECT_LT(interface.fd(), 0);
    const std::string lines = log.take();
    EXPECT_EQ(1u, occurrences(lines, "Failed to open /nonexistent/copro_comms_data: No such file or directory"));
    EXPECT_EQ(1u, occurrences(lines, "Failed to initialise /nonexistent/copro_comms_data"));
}

// A peer that attaches more descriptors to a record than the driver gives
// (the driver gives one at most): the record keeps the first, every other
// one is closed, none leaks; with more than the receive's room for
// descriptors the record is refused and all that arrived are closed.
TEST(MailboxSocket, ReceivedRecordKeepsItsFirstDescriptorAndClosesTheRest)
{
    struct Case {
        size_t sent;
        bool accepted;
    };
    for (const Case c : {Case{1, true}, Case{2, true}, Case{4, true}, Case{5, false}}) {
        SCOPED_TRACE(c.sent);
        int ends[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends));
        Fd peer(ends[1]);
        MailboxSocket socket(Fd(ends[0]), Fd(), MMapAligned(), MailboxSocket::kAnswerTimeout);

        // Each descriptor is a pipe's write end: its read end sees the end of
        // the file once every copy of it is closed.
        std::vector<Fd> readEnds;
        std::vector<int> writeEnds;
        for (size_t i = 0; i < c.sent; ++i) {
            int pipeEnds[2];
            ASSERT_EQ(0, pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK));
            readEnds.emplace_back(pipeEnds[0]);
            writeEnds.push_back(pipeEnds[1]);
        }
        IpiMessage sent{};
        sent.fd = 77;
        sent.id = 9;
        DatagramLogLimits limits;
        ASSERT_EQ(STATUS_OK, sendWithFds(peer.get(), writeEnds, &sent, sizeof sent, nullptr, 0, limits));
        for (int fd : writeEnds)
            close(fd);

        IpiMessage received{};
        const int result = socket.request(IPI_REQUEST_RECEIVE, received);
        Fd kept(result == 0 ? received.fd : -1);
        EXPECT_EQ(c.accepted ? 0 : -1, result);
        EXPECT_EQ(c.accepted, kept.valid());
        for (size_t i = 0; i < c.sent; ++i) {
            char byte;
            const bool open = read(readEnds[i].get(), &byte, 1) < 0 && errno == EAGAIN;
            EXPECT_EQ(c.accepted && i == 0, open) << "descriptor " << i;
        }
    }
}
