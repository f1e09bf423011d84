// The plumbing the three cloud connections share, apart from any one of
// them: which events pass the filter, what each kind of connection reports
// while it retries, and the give-up.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "zarp/cloud/cloud_socket.h"

using namespace ZarpCloud;

namespace {

std::mutex reportsLock;
std::vector<std::pair<int32_t, int32_t>> reports; // guarded by reportsLock

void recordReport(void*, int32_t state, int32_t reason)
{
    std::lock_guard<std::mutex> lock(reportsLock);
    reports.emplace_back(state, reason);
}

std::vector<std::pair<int32_t, int32_t>> takeReports()
{
    std::lock_guard<std::mutex> lock(reportsLock);
    // The exchange empties the list as it reads it, so a call that ignores the result clears what
    // an earlier case left.
    return std::exchange(reports, {});
}

// Only its address matters: report calls back only when the facade pointer is not null.
int facade;

// The socket is declared last, so the lock and callbacks it points to are built before it and
// destroyed after it. The callback can be set once the socket exists because the socket keeps a
// pointer to the table, not a copy.
struct Fixture {
    explicit Fixture(CloudSocketKind& kind, uint32_t timeoutSeconds)
        : socket(kind, lock, this, &callbacks, &facade, timeoutSeconds)
    {
        callbacks.cloudConnectionCallback = &recordReport;
        socket.start(WebsocketEndpointCallbacks{}, "test-backoff");
    }
    ~Fixture() { socket.shutdown(); }
    std::recursive_mutex lock;
    DeviceClientCallbacks callbacks;
    CloudSocket socket;
};

} // namespace

TEST(CloudSocket, PassesOnlyTypedMessagesOfTheConnectionOpenedLast)
{
    static CloudSocketKind kind("Filter", 10, true, false, "trying (timeout:", " sec)");
    Fixture f(kind, 0);
    f.socket.opened("111");
    struct Row {
        const char* label;
        const char* payload;
        const char* hash;
        bool passes;
    } rows[] = {
        {"typed, current", "{\"type\":\"x\"}", "111", true},
        {"typed, older connection", "{\"type\":\"x\"}", "222", false},
        {"untyped, current", "{\"secret\":\"s\"}", "111", false},
        {"empty hash", "{\"type\":\"x\"}", "", false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(f.socket.accepts(r.payload, r.hash, "tag", "untyped: ", "tag"), r.passes) << r.label;
    // A second open swaps the roles: 222, refused above, is now current and 111 is the older one.
    // With a null tag the refusal is not logged.
    f.socket.opened("222");
    EXPECT_TRUE(f.socket.current("222", nullptr));
    EXPECT_FALSE(f.socket.current("111", nullptr));
}

TEST(CloudSocket, CountingKindsStaySilentOnTheFirstAttemptAndAllGiveUpAtTheLimit)
{
    // Five 200 ms steps take the delay from 0.1 s to 1.1 s; with a 1 s limit
    // the sixth attempt gives up, reports the time-out and waits no more.
    static CloudSocketKind counting("Counting", 10, true, false, "trying (timeout:", " sec)");
    // This kind does not count, so its first call reports too: six connecting reports where the
    // counting kind gives five.
    static CloudSocketKind every("Every", 10, false, true, "trying (timeout:", " sec)");
    struct Row {
        CloudSocketKind* kind;
        std::vector<std::pair<int32_t, int32_t>> expected;
    } rows[] = {
        {&counting,
         {{kConnecting, kReasonNone},
          {kConnecting, kReasonNone},
          {kConnecting, kReasonNone},
          {kConnecting, kReasonNone},
          {kConnecting, kReasonNone},
          {kNoConnection, kTimeout}}},
        {&every,
         {{kConnecting, kReasonNone},
          {kConnecting, kReasonNone},
          {kConnecting, kReasonNone},
          {kConnecting, kReasonNone},
          {kConnecting, kReasonNone},
          {kConnecting, kReasonNone},
          {kNoConnection, kTimeout}}},
    };
    for (const Row& r : rows) {
        takeReports();
        Fixture f(*r.kind, 1);
        // No waiting is needed between calls: reattempt advances the delay when it is called, not
        // when the wait ends, so six calls in a row reach the limit.
        for (int i = 0; i < 6; ++i)
            f.socket.reattempt([] {});
        EXPECT_EQ(takeReports(), r.expected) << r.kind->name;
        // 100000 + 5 * 200000 usec; the attempt that gives up adds nothing.
        EXPECT_EQ(f.socket.backoffDelay(), 1100000u) << r.kind->name;
        EXPECT_EQ(f.socket.attempts(), r.kind->countsAttempts ? 6 : 0) << r.kind->name;
        f.socket.resetBackoff();
        EXPECT_EQ(f.socket.backoffDelay(), kBackoffInitialDelayUs);
        EXPECT_FALSE(f.socket.reattempting());
        f.socket.reattempt([] {});
        // The reset put the counter back to 0, so a counting kind takes this for a first attempt
        // and is silent again.
        EXPECT_EQ(takeReports().size(), r.kind->countsAttempts ? 0u : 1u) << r.kind->name;
    }
}

TEST(CloudSocket, NothingRunsOnceShutDown)
{
    static CloudSocketKind kind("Down", 10, true, false, "trying (timeout:", " sec)");
    takeReports();
    std::mutex ranLock;
    std::condition_variable ranWake;
    int ran = 0; // guarded by ranLock
    auto mark = [&] {
        std::lock_guard<std::mutex> lock(ranLock);
        ++ran;
        ranWake.notify_all();
    };
    {
        // The inner scope ends the fixture, and its worker with it, before ranLock and ran, which
        // mark holds by reference, are gone.
        Fixture f(kind, 0);
        // A step let run runs what follows it...
        f.socket.reattempt(mark); // waits 200 ms
        {
            std::unique_lock<std::mutex> lock(ranLock);
            // The predicate also covers a step that finished before the wait began; the 60 seconds
            // are only an upper bound.
            ASSERT_TRUE(ranWake.wait_for(lock, std::chrono::seconds(60), [&] { return ran == 1; }))
                << "a back-off step runs its continuation";
        }
        // ...one still waiting at the shutdown never does, nor one asked for after it.
        f.socket.reattempt(mark); // waits 400 ms
        // The fixture's destructor calls shutdown again, so it has to bear a second call.
        f.socket.shutdown();
        EXPECT_FALSE(f.socket.alive());
        // Returns at the alive check, before anything is counted, reported or posted.
        f.socket.reattempt(mark);
    }
    std::lock_guard<std::mutex> lock(ranLock);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(takeReports(), (std::vector<std::pair<int32_t, int32_t>>{{kConnecting, kReasonNone}}))
        << "the first attempt is silent, the second reports, the one after shutdown does nothing";
}
