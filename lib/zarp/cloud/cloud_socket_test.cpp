// The plumbing the three cloud connections share, apart from any one of
// them: which events pass the filter, what each kind of connection reports
// while it retries, and the give-up.
#include <gtest/gtest.h>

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
    return std::exchange(reports, {});
}

int facade;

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
    f.socket.opened("222");
    EXPECT_TRUE(f.socket.current("222", nullptr));
    EXPECT_FALSE(f.socket.current("111", nullptr));
}

TEST(CloudSocket, CountingKindsStaySilentOnTheFirstAttemptAndAllGiveUpAtTheLimit)
{
    // Five 200 ms steps take the delay from 0.1 s to 1.1 s; with a 1 s limit
    // the sixth attempt gives up, reports the time-out and waits no more.
    static CloudSocketKind counting("Counting", 10, true, false, "trying (timeout:", " sec)");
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
        for (int i = 0; i < 6; ++i)
            f.socket.reattempt([] {});
        EXPECT_EQ(takeReports(), r.expected) << r.kind->name;
        EXPECT_EQ(f.socket.backoffDelay(), 1100000u) << r.kind->name;
        EXPECT_EQ(f.socket.attempts(), r.kind->countsAttempts ? 6 : 0) << r.kind->name;
        f.socket.resetBackoff();
        EXPECT_EQ(f.socket.backoffDelay(), kBackoffInitialDelayUs);
        EXPECT_FALSE(f.socket.reattempting());
        f.socket.reattempt([] {});
        EXPECT_EQ(takeReports().size(), r.kind->countsAttempts ? 0u : 1u) << r.kind->name;
    }
}

TEST(CloudSocket, NothingRunsOnceShutDown)
{
    static CloudSocketKind kind("Down", 10, true, false, "trying (timeout:", " sec)");
    takeReports();
    bool ran = false;
    {
        Fixture f(kind, 0);
        f.socket.reattempt([&ran] { ran = true; }); // waits 200 ms
        f.socket.shutdown();
        EXPECT_FALSE(f.socket.alive());
        f.socket.reattempt([&ran] { ran = true; });
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(takeReports().empty()) << "the first attempt is silent, the one after shutdown does nothing";
}
