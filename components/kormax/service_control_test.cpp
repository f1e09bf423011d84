/*
 * Drives the service switch from the test thread through a recording router, with two fake
 * programs behind it. A delivered message 160 is queued, worked off on the switch's own thread and
 * answered through the router, where the tests read the answer. The fakes note the calls they get,
 * so a test waits for the expected number of answers, or for the done callback, before it compares
 * those notes. Requests run in the order they were queued, and several tests use a later answer as
 * proof that earlier work is finished.
 */
#include "service_control.h"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "event/dispatcher_thread.h"
#include "event/testing/loop_helpers.h"
#include "message_router/testing/recording_router.h"
#include "util/testing/log_capture.h"

namespace {

// A program whose state the test sets; enable can be made to wait.
class FakeService : public ServiceControl::Service {
public:
    StatusT status(int& out) override
    {
        out = state;
        return STATUS_OK;
    }
    StatusT enable() override
    {
        // The wait gives up the mutex while hold is set, so release can take it from the test
        // thread; with hold false it passes straight through.
        std::unique_lock<std::mutex> lock(mutex);
        calls.push_back("enable");
        // Set before the wait, so a test can tell that the switch's thread is inside enable and no
        // longer about to take the request.
        entered = true;
        wake.wait(lock, [this] { return !hold; });
        return STATUS_OK;
    }
    StatusT disable() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("disable");
        // Both fakes can point to one list, which gives the order across programs that their
        // separate call lists cannot show.
        if (stops)
            stops->push_back(name);
        return STATUS_OK;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        hold = false;
        wake.notify_all();
    }

    // Atomic because the test thread sets it while the switch's thread may ask for it.
    std::atomic<int> state{0};
    std::mutex mutex;
    std::condition_variable wake;
    bool hold = false;
    std::atomic<bool> entered{false};
    std::vector<std::string> calls;
    // Where the order of stops across programs is kept (the switch's thread).
    std::vector<std::string>* stops = nullptr;
    std::string name;
};

// Builds the seven words of a message, with the id in the low half of the first word and the
// command in the high half: request(4, 3) starts with 0x00030004. The other six words differ from
// one another, so an answer that lost or swapped one would not compare equal.
std::vector<uint32_t> request(uint16_t id, uint16_t command)
{
    return {static_cast<uint32_t>(id) | (static_cast<uint32_t>(command) << 16), 0xA, 0xB, 0xC, 0xD, 0xE, 0xF};
}

// The switch is declared last and so destroyed first, while the programs, the thread and the
// router it refers to still exist.
struct SwitchFixture : ::testing::Test {
    Testing::RecordingRouter router;
    DispatcherThread thread{"switch"};
    FakeService tolvex;
    FakeService strevan;
    ServiceControl control{router, &thread.dispatcher()};

    void SetUp() override
    {
        ASSERT_EQ(control.addService(4, &tolvex), STATUS_OK);
        ASSERT_EQ(control.addService(2, &strevan), STATUS_OK);
        // A taken id is refused even for the same program.
        EXPECT_EQ(control.addService(4, &tolvex), STATUS_NOT_AVAILABLE);
    }
    std::vector<std::vector<uint32_t>> answers() { return router.repliesOn(160); }
    // Proves a minimum only; a test that must rule out extra answers waits a little longer and
    // compares the exact count.
    bool waitAnswers(size_t count)
    {
        return Testing::waitUntil([&] { return answers().size() >= count; });
    }
};

TEST_F(SwitchFixture, AnswersCarryTheStateCode)
{
    // clang-format off
    struct Row { const char* label; uint16_t id; uint16_t command; int state; uint32_t code; };
    // The code in the answer is not the state itself: states 0, 1, 2 and 3 come back as 3, 4, 1
    // and 2, and an id nobody registered as 0, even when the command is to switch on.
    const Row rows[] = {
        {"running",      4, 0, 1, 4},
        {"stopped",      4, 1, 0, 3},
        {"changing",     4, 0, 2, 1},
        {"failed",       4, 0, 3, 2},
        {"unknown id",   9, 4, 0, 0},
    };
    // clang-format on
    size_t count = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The answer to the previous row has already arrived, so the new state cannot leak into
        // it.
        tolvex.state = row.state;
        ASSERT_EQ(router.deliver(160, request(row.id, row.command)), STATUS_OK);
        ASSERT_TRUE(waitAnswers(++count));
        // An answer is the request with its command half replaced by the code: for the first row
        // 0x00000004 becomes 0x00040004, and the other six words return unchanged.
        std::vector<uint32_t> expected = request(row.id, static_cast<uint16_t>(row.code));
        EXPECT_EQ(answers().back(), expected);
    }
}

TEST_F(SwitchFixture, MalformedAndUnknownCommandsGetNoAnswer)
{
    EXPECT_EQ(router.deliver(160, {4, 0, 0}), STATUS_INVALID_PARAMETER);
    // Command 2 is accepted into the queue but gets no answer. The query behind it is worked off
    // later, so its answer shows that command 2 has been dealt with.
    ASSERT_EQ(router.deliver(160, request(4, 2)), STATUS_OK);
    ASSERT_EQ(router.deliver(160, request(4, 0)), STATUS_OK);
    ASSERT_TRUE(waitAnswers(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(answers().size(), 1u);
}

TEST_F(SwitchFixture, EnableRunsOnceAndDisableAlsoStopsAFailedProgram)
{
    // The fake still reports state 0 after the first enable, so it is the switch's own record, not
    // the program's state, that keeps the second request from calling enable again. Both requests
    // are answered all the same.
    ASSERT_EQ(router.deliver(160, request(4, 4)), STATUS_OK);
    ASSERT_EQ(router.deliver(160, request(4, 4)), STATUS_OK);
    ASSERT_TRUE(waitAnswers(2));
    // The state stays at 3, so the second switch-off reaches the program too, although the first
    // one was already carried out.
    tolvex.state = 3;
    ASSERT_EQ(router.deliver(160, request(4, 0)), STATUS_OK);
    ASSERT_EQ(router.deliver(160, request(4, 3)), STATUS_OK);
    ASSERT_EQ(router.deliver(160, request(4, 3)), STATUS_OK);
    ASSERT_TRUE(waitAnswers(5));
    EXPECT_EQ(tolvex.calls, (std::vector<std::string>{"enable", "disable", "disable"}));
}

// Sixteen requests fill the mailbox (the one in progress included); the
// seventeenth is refused at once and never answered.
TEST_F(SwitchFixture, FullMailboxRefusesWithOverflow)
{
    // With its thread held inside enable, the switch cannot empty the mailbox, which makes the
    // count below exact.
    tolvex.hold = true;
    ASSERT_EQ(router.deliver(160, request(4, 4)), STATUS_OK);
    ASSERT_TRUE(Testing::waitUntil([&] { return tolvex.entered.load(); }));
    // Fifteen more requests join the held one: 1 + 15 = 16.
    for (int i = 1; i < 16; ++i)
        ASSERT_EQ(router.deliver(160, request(4, 0)), STATUS_OK) << i;
    EXPECT_EQ(router.deliver(160, request(4, 0)), STATUS_OVERFLOW);
    tolvex.release();
    ASSERT_TRUE(waitAnswers(16));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(answers().size(), 16u);
}

// The restart on reconnection runs on the switch's thread, tolvex first.
TEST_F(SwitchFixture, NetworkReconnectRestartsRunningPrograms)
{
    setLogLevel(6);
    Testing::LogCapture capture;
    tolvex.state = 1;
    strevan.state = 1;
    // Only tolvex is switched on through the switch. Both programs report running, yet the restart
    // stops and starts tolvex and merely starts strevan.
    ASSERT_EQ(router.deliver(160, request(4, 4)), STATUS_OK);
    ASSERT_TRUE(waitAnswers(1));
    // Losing the network must not restart anything: the expected calls leave room for a single
    // restart.
    control.onNetworkReconnect(false);
    control.onNetworkReconnect(true);
    // strevan comes last in the restart, so its first call means tolvex has had both of its own.
    // The lock is needed because the switch's thread may be adding to the list at this moment.
    ASSERT_TRUE(Testing::waitUntil([&] {
        std::lock_guard<std::mutex> lock(strevan.mutex);
        return !strevan.calls.empty();
    }));
    const std::string log = capture.take();
    EXPECT_EQ(tolvex.calls, (std::vector<std::string>{"enable", "disable", "enable"}));
    EXPECT_EQ(strevan.calls, (std::vector<std::string>{"enable"})) << "never enabled: only started";
    EXPECT_LT(log.find("Network Reconnected: restart tolvex."), log.find("Network Reconnected: restart strevan."));
    setLogLevel(4);
}

// A stop switches off what is on, the last switched on first, and then
// nothing is switched on again: neither by the co-processor nor by a network
// reconnection.
TEST_F(SwitchFixture, StopAllSwitchesOffInReverseOrderAndRefusesLaterStarts)
{
    std::vector<std::string> stops;
    tolvex.stops = strevan.stops = &stops;
    tolvex.name = "tolvex";
    strevan.name = "strevan";
    // strevan goes on first and tolvex second, so the stops must come as tolvex, strevan.
    ASSERT_EQ(router.deliver(160, request(2, 4)), STATUS_OK);
    ASSERT_EQ(router.deliver(160, request(4, 4)), STATUS_OK);
    ASSERT_TRUE(waitAnswers(2));

    std::atomic<bool> done{false};
    std::vector<std::string> stopsAtDone;
    ASSERT_TRUE(control.stopAll([&] {
        // Copied on the switch's thread before done is set, so the test thread sees a complete
        // list once it reads done as true.
        stopsAtDone = stops;
        done = true;
    }));
    ASSERT_TRUE(Testing::waitUntil([&] { return done.load(); }));
    EXPECT_EQ(stopsAtDone, (std::vector<std::string>{"tolvex", "strevan"}));

    // A running state would make the reconnection restart tolvex if the switch were not stopping.
    tolvex.state = 1;
    control.onNetworkReconnect(true);
    ASSERT_EQ(router.deliver(160, request(4, 4)), STATUS_OK);
    // The late request is still answered, and since it was queued behind the reconnection, its
    // answer shows that both have been worked off without another enable.
    ASSERT_TRUE(waitAnswers(3));
    EXPECT_EQ(tolvex.calls, (std::vector<std::string>{"enable", "disable"}));
}

// tolvex has been switched off again and strevan was never on, so the stop finds nothing to do and
// still calls done.
TEST_F(SwitchFixture, StopAllLeavesProgramsNeverSwitchedOnAlone)
{
    ASSERT_EQ(router.deliver(160, request(4, 4)), STATUS_OK);
    ASSERT_EQ(router.deliver(160, request(4, 3)), STATUS_OK);
    ASSERT_TRUE(waitAnswers(2));
    std::atomic<bool> done{false};
    ASSERT_TRUE(control.stopAll([&] { done = true; }));
    ASSERT_TRUE(Testing::waitUntil([&] { return done.load(); }));
    EXPECT_EQ(tolvex.calls, (std::vector<std::string>{"enable", "disable"}));
    EXPECT_TRUE(strevan.calls.empty());
}

} // namespace
