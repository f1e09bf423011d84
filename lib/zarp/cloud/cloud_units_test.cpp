// The cloud client's tables and rules that need no network: the back-off
// schedule, pairing-data scrambling and key names, device identity and query
// encoding, identifiers, JSON text, the five-tuple hash and delayed work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "zarp/cloud/cloud_json.h"
#include "zarp/cloud/device_identity.h"
#include "zarp/cloud/pairing_storage.h"
#include "zarp/cloud/reconnect_backoff.h"
#include "zarp/cloud/std_uuid.h"
#include "zarp/cloud/websocket_endpoint.h"

using namespace ZarpCloud;

// nextBackoff returns how long to sleep and the delay to pass in next time, which is the old delay
// plus that sleep unless it wraps. The delay is therefore a running total of the time waited, and
// it picks the next step.
TEST(Backoff, TwentyAttemptsFromAFreshDelay)
{
    uint32_t delay = kBackoffInitialDelayUs;
    std::vector<uint32_t> slept;
    for (int i = 0; i < 20; ++i) {
        BackoffDecision d = nextBackoff(delay, 0);
        ASSERT_FALSE(d.giveUp);
        slept.push_back(d.sleepUs);
        delay = d.newDelayUs;
    }
    // From 100,000 us, five sleeps of 200 ms reach 1,100,000, nine of 1 s reach 10,100,000, four
    // of 5 s reach 30,100,000 and two of 10 s reach 50,100,000.
    std::vector<uint32_t> expected;
    expected.insert(expected.end(), 5, 200000);
    expected.insert(expected.end(), 9, 1000000);
    expected.insert(expected.end(), 4, 5000000);
    expected.insert(expected.end(), 2, 10000000);
    EXPECT_EQ(slept, expected);
    EXPECT_EQ(delay, 50100000u);
}

TEST(Backoff, WrapsAfterTwoMinutesAndGivesUpPastTheTimeout)
{
    struct Row {
        const char* label;
        uint32_t delay, timeout;
        bool giveUp;
        uint32_t sleep, after;
    };
    // Step bounds are inclusive. For the wrap, 110,100,000 + 10,000,000 lies past 120 s, so the
    // delay restarts at 100,000, though the 10 s sleep still takes place. The timeout is in
    // seconds, 0 meaning no limit: at 5, a delay of exactly 5,000,000 still gets its step.
    const Row rows[] = {
        {"forever: the step past 120 s sleeps, then starts over", 110100000, 0, false, 10000000, 100000},
        {"forever: just below the wrap", 100100000, 0, false, 10000000, 110100000},
        {"5 s limit: below it a step", 5000000, 5, false, 1000000, 6000000},
        {"5 s limit: above it gives up, delay kept", 5100000, 5, true, 0, 5100000},
        {"step edges: 1,000,000 still 200 ms", 1000000, 0, false, 200000, 1200000},
        {"step edges: 10,000,001 takes 5 s", 10000001, 0, false, 5000000, 15000001},
        {"step edges: 30,000,001 takes 10 s", 30000001, 0, false, 10000000, 40000001},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        BackoffDecision d = nextBackoff(row.delay, row.timeout);
        EXPECT_EQ(d.giveUp, row.giveUp);
        EXPECT_EQ(d.sleepUs, row.sleep);
        EXPECT_EQ(d.newDelayUs, row.after);
    }
}

TEST(DelayedRunner, RunsEachItemAfterItsOwnDelayEarliestFirst)
{
    // Declared outside the inner scope because the runner's callbacks refer to both, so they must
    // live longer than the runner.
    std::mutex lock;
    std::vector<int> order;
    {
        DelayedRunner runner("test");
        runner.post(std::chrono::milliseconds(300), [&] {
            std::lock_guard<std::mutex> g(lock);
            order.push_back(2);
        });
        runner.post(std::chrono::milliseconds(50), [&] {
            std::lock_guard<std::mutex> g(lock);
            order.push_back(1);
        });
        runner.post(std::chrono::seconds(30), [&] {
            std::lock_guard<std::mutex> g(lock);
            order.push_back(3);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    } // stopping drops the 30 s item without waiting for it
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(PairingStorage, KeyNamesPerEnvironment)
{
    // A name is a fixed part for the value plus the environment's suffix: nothing for 0, qa for 1,
    // dev for 2. Environment 3 yields an empty name, which Device::setEnv tests for.
    EXPECT_EQ(pairingKeyName(PairingValue::kDeviceSecret, 0), "735c225384c4qsc");
    EXPECT_EQ(pairingKeyName(PairingValue::kDeviceId, 1), "599r55432w2qdidqa");
    EXPECT_EQ(pairingKeyName(PairingValue::kAccountToken, 2), "21499575982qsatdev");
    EXPECT_EQ(pairingKeyName(PairingValue::kAccountToken, 3), "");
}

TEST(PairingStorage, ScramblingIsItsOwnInverseAndNeverMakesNul)
{
    std::string ascii;
    for (int c = 1; c < 128; ++c)
        ascii += static_cast<char>(c);
    // XOR with a byte whose bit 7 is set leaves bit 7 set in 7-bit text, so no NUL can appear, and
    // a second XOR with the same byte restores the text.
    for (int kind : {1, 2}) {
        std::string scrambled = scramblePairingData(ascii, kind);
        EXPECT_NE(scrambled, ascii);
        EXPECT_EQ(scrambled.find('\0'), std::string::npos) << kind;
        EXPECT_EQ(scramblePairingData(scrambled, kind), ascii);
    }
    EXPECT_EQ(scramblePairingData("abc", 3), "null");
    // Kind 2 is two passes: the same as one pass with both bytes combined.
    PairingScrambleBytes bytes = pairingScrambleBytes();
    EXPECT_EQ(scramblePairingData("A", 2),
              std::string(1, static_cast<char>('A' ^ bytes.kind2First ^ bytes.kind2Second)));
}

TEST(PairingStorage, ScrambleBytesAreASettingThatKeepsBit7)
{
    // The bytes are a process-wide setting, so the defaults are saved here and put back at the end
    // for the tests that follow.
    PairingScrambleBytes defaults = pairingScrambleBytes();
    PairingScrambleBytes noBit7 = defaults;
    // Without bit 7 a character can cancel out: '!' is 0x21, and 0x21 ^ 0x21 is NUL.
    noBit7.kind1 = 0x21;
    EXPECT_FALSE(setPairingScrambleBytes(noBit7));
    PairingScrambleBytes pairCancels = defaults;
    pairCancels.kind2First = 0x90;
    pairCancels.kind2Second = 0x81; // XOR 0x11
    EXPECT_FALSE(setPairingScrambleBytes(pairCancels));
    // Accepted although 0x11 lacks bit 7, because kind 2 uses both bytes together and 0x11 ^ 0xC4
    // = 0xD5 has it.
    PairingScrambleBytes other{0x85, 0x11, 0xC4};
    EXPECT_TRUE(setPairingScrambleBytes(other));
    EXPECT_EQ(scramblePairingData("A", 1), std::string(1, static_cast<char>('A' ^ 0x85)));
    EXPECT_TRUE(setPairingScrambleBytes(defaults));
}

TEST(DeviceIdentity, TypeNamesAndAppTypes)
{
    EXPECT_STREQ(deviceTypeName(0), "Branteq");
    EXPECT_STREQ(deviceTypeName(10), "HovelinVELTRA");
    EXPECT_STREQ(deviceTypeName(11), "Hovelin");
    EXPECT_STREQ(deviceTypeName(34), "DovrethChineseUpgraded");
    EXPECT_STREQ(deviceTypeName(255), "UniversalDebugDevice");
    EXPECT_STREQ(deviceTypeName(35), "unknown");
    EXPECT_STREQ(deviceTypeName(254), "unknown");
    EXPECT_STREQ(deviceTypeName(-1), "unknown");
    std::set<int> apps;
    for (int code = -1; code < 300; ++code)
        if (isAppDeviceTypeCode(code))
            apps.insert(code);
    EXPECT_EQ(apps, (std::set<int>{4, 5, 10, 11, 24, 25, 26, 27, 28, 29, 30}));
}

TEST(DeviceIdentity, QueryValuesAreEncodedAndLineBreaksRefused)
{
    std::string query;
    // The space, &, = and / become %20, %26, %3D and %2F, so a value cannot add a parameter, and
    // an empty system name becomes none. The text starts with & because it follows ?uuid= in the
    // URL.
    ASSERT_TRUE(buildDeviceInfoQuery("Desktop", "2.4 beta&x=1", "3.0", "", "ID/7", query));
    EXPECT_EQ(query, "&dv=Desktop&sv=2.4%20beta%26x%3D1&mv=3.0&sn=none&di=ID%2F7");
    EXPECT_FALSE(buildDeviceInfoQuery("Desktop", "2.4\r\nHost: evil", "3.0", "a", "b", query));
    std::string encoded;
    EXPECT_TRUE(encodeQueryValue("a-b_c.d~e", encoded));
    EXPECT_EQ(encoded, "a-b_c.d~e");
    EXPECT_FALSE(encodeQueryValue("x\ny", encoded));
}

TEST(StdUUID, VersionFourTextFromTheSystemSource)
{
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    std::set<char> variants;
    for (int i = 0; i < 2000; ++i) {
        std::string id = StdUUID().generate();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        // Index 19 is the first digit of the fourth group (8 + 1 + 4 + 1 + 4 + 1), which holds the
        // variant bits.
        variants.insert(id[19]);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

TEST(CloudJson, CompactSortedAndInvalidUtf8Replaced)
{
    // The 0xFF byte is not valid UTF-8. The literal is split after it because the b would
    // otherwise be read as part of the hex escape.
    nlohmann::json request = {{"uniqueFileName", "f"},
                              {"action", "x"},
                              {"prettyFileName",
                               std::string("a\xff"
                                           "b")}};
    EXPECT_EQ(compactJson(request),
              "{\"action\":\"x\",\"prettyFileName\":\"a\xEF\xBF\xBD"
              "b\",\"uniqueFileName\":\"f\"}");
}

TEST(FiveTupleHash, DecimalDigestBytesStableAndBounded)
{
    std::string a = WebsocketEndpoint::fiveTupleHash("127.0.0.1", 50000, "127.0.0.1", 443);
    EXPECT_EQ(a, WebsocketEndpoint::fiveTupleHash("127.0.0.1", 50000, "127.0.0.1", 443));
    EXPECT_NE(a, WebsocketEndpoint::fiveTupleHash("127.0.0.1", 50001, "127.0.0.1", 443));
    // The bounds fit 32 bytes written in decimal without padding, at one to three digits each.
    EXPECT_GE(a.size(), 32u);
    EXPECT_LE(a.size(), 96u);
    EXPECT_EQ(a.find_first_not_of("0123456789"), std::string::npos);
}

TEST(GoingAwayPacer, OnlyAFirstGoingAwayReconnectsAtOnce)
{
    GoingAwayPacer pacer;
    EXPECT_TRUE(pacer.reconnectAtOnce());
    EXPECT_FALSE(pacer.reconnectAtOnce());
    EXPECT_FALSE(pacer.reconnectAtOnce());
}
